/*
 * Packets in flight in a scenario run: one pool of slots, and the FIFOs
 * (stages) that hold them while they cross the network.
 *
 * Every packet in flight is a slot of the pool, in exactly one stage at a
 * time. Each stage is a FIFO whose packets leave in time order, so the next
 * event of the whole network is the earliest of a handful of heads. Slots
 * are reused, never allocated per packet: the sk_buff the router needs is
 * the one allocation a packet costs.
 *
 * Time is kept in nanoseconds from the start of the run.
 */
#pragma once

#include <vector>

#include "kernel/types.h"

namespace sim
{

constexpr u32 NIL = 0xffffffffu;
constexpr u64 UNLIMITED = ~0ull;
constexpr u64 NS = 1;
constexpr u64 US = 1000 * NS;
constexpr u64 MS = 1000 * US;
constexpr u64 SEC = 1000 * MS;

enum pkt_type : u8 { P_DATA, P_ACK, P_PING, P_SYN, P_SYNACK, P_REQ, P_FIN };

/*
 * A packet in flight: one cache line, so that fetching it ahead of its
 * turn brings all of it. Only acks report losses, and only the others
 * carry a payload: the two share a word.
 */
struct alignas(64) pkt {
        u64 t_router; /* when it reached the router */
        u64 t_sent;   /* data: when its sender sent it; ack: that time, echoed */
        union {
                const u8 *payload; /* not an ack: the start of its transport payload (plen bytes) */
                struct {
                        u32 lost;   /* ack: packets missing just below seq */
                        u32 gap_lo; /* ack: the first of them */
                };
        };
        u32 flow;
        u32 seq;     /* data: its number; ack: the next number expected; request: the chunk */
        u32 next;    /* a free slot's link */
        u32 wait_us; /* in link buffers */
        u32 hold_us; /* in the engine */
        u16 len, plen;
        u8 dir, type, prio, tcp_flags;
};
static_assert(sizeof(pkt) == 64, "a packet in flight is one cache line");

/*
 * A stage's queue: a ring of its packets' slots with the times they leave,
 * in order. The scan for the next event reads only the heads' times, kept
 * here; a packet's own line is fetched a few turns before it leaves, as
 * the slots behind the head are known without touching their packets.
 */
struct fifo {
        struct entry {
                u64 t; /* when the packet leaves the stage */
                u32 slot;
        };
        u64 head_t = ~0ull;      /* the head's time, all ones when empty */
        std::vector<entry> ring; /* a power of two long, or empty */
        u32 head = 0, count = 0;

        u32 at(u32 k) const /* the k-th packet from the head */
        {
                return ring[(head + k) & (ring.size() - 1)].slot;
        }
};

/* The slots of every packet in flight; a free slot is linked through `next`. */
struct pkt_pool {
        std::vector<pkt> pkts;
        u32 free_slot = NIL;

        pkt &operator[](u32 i)
        {
                return pkts[i];
        }

        u32 slot()
        {
                u32 i = free_slot;
                if (i != NIL) {
                        free_slot = pkts[i].next;
                } else {
                        i = (u32)pkts.size();
                        pkts.emplace_back();
                }
                pkt &p = pkts[i];
                p.next = NIL;
                p.wait_us = p.hold_us = 0;
                p.lost = p.gap_lo = 0; /* and so no payload */
                p.plen = 0;
                p.t_sent = 0;
                return i;
        }

        void release(u32 i)
        {
                pkts[i].next = free_slot;
                free_slot = i;
        }

        /* Packet i joins the tail of q, to leave at t (not before the packet ahead). */
        void push(fifo &q, u32 i, u64 t)
        {
                if (q.count == q.ring.size())
                        grow(q);
                q.ring[(q.head + q.count) & (q.ring.size() - 1)] = {t, i};
                if (!q.count++)
                        q.head_t = t;
        }

        u32 pop(fifo &q)
        {
                size_t mask = q.ring.size() - 1;
                u32 i = q.ring[q.head].slot;
                q.head = (u32)((q.head + 1) & mask);
                q.count--;
                q.head_t = q.count ? q.ring[q.head].t : ~0ull;
                /*
                 * Long queues outgrow the cache: fetch the packet that leaves
                 * a few turns from now, so it is there when its turn comes.
                 */
                if (q.count > ahead)
                        __builtin_prefetch(&pkts[q.ring[(q.head + ahead) & mask].slot]);
                /* And the ring itself, a few lines on: a long one was written long ago. */
                __builtin_prefetch(&q.ring[(q.head + 4 * ahead) & mask]);
                return i;
        }

      private:
        static constexpr u32 ahead = 4;

        static void grow(fifo &q)
        {
                std::vector<fifo::entry> bigger(q.ring.empty() ? 64 : 2 * q.ring.size());
                for (u32 k = 0; k < q.count; k++)
                        bigger[k] = q.ring[(q.head + k) & (q.ring.size() - 1)];
                q.ring.swap(bigger);
                q.head = 0;
        }
};

} // namespace sim
