/*
 * Packets in flight in a scenario run: one pool of slots, and the FIFOs
 * (stages) that hold them while they cross the network.
 *
 * Every packet in flight is a slot of the pool, linked into exactly one
 * stage at a time. Each stage is a FIFO whose packets leave in time order,
 * so the next event of the whole network is the earliest of a handful of
 * heads. Slots are reused, never allocated per packet: the sk_buff the
 * router needs is the one allocation a packet costs.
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
 * A packet in flight: one cache line, so that fetching a stage's next head
 * early brings all of it. Fields that are never needed at once share a
 * word: a packet waits either in a stage or in the router, and only acks
 * report losses while only the others carry a payload.
 */
struct alignas(64) pkt {
        u64 t_event; /* when it leaves the stage it is in */
        union {
                u64 next_t;   /* in a stage: t_event of the packet behind it */
                u64 t_router; /* in the router: when it reached it */
        };
        u64 t_sent; /* data: when its sender sent it; ack: that time, echoed */
        union {
                const u8 *payload; /* not an ack: the start of its transport payload (plen bytes) */
                struct {
                        u32 lost;   /* ack: packets missing just below seq */
                        u32 gap_lo; /* ack: the first of them */
                };
        };
        u32 flow;
        u32 seq;     /* data: its number; ack: the next number expected; request: the chunk */
        u32 next;    /* the stage's link */
        u32 wait_us; /* in link buffers */
        u32 hold_us; /* in the engine */
        u16 len, plen;
        u8 dir, type, prio, tcp_flags;
};
static_assert(sizeof(pkt) == 64, "a packet in flight is one cache line");

/* A stage's queue; the time of its head is kept here so the scan stays in cache. */
struct fifo {
        u64 head_t = ~0ull; /* the head's t_event, all ones when empty */
        u32 head = NIL, tail = NIL;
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
                if (i != NIL)
                        free_slot = pkts[i].next;
                else
                        i = grow();
                pkt &p = pkts[i];
                p.next = NIL;
                p.wait_us = p.hold_us = 0;
                p.lost = p.gap_lo = 0; /* and so no payload */
                p.plen = 0;
                p.t_sent = 0;
                return i;
        }

        /*
         * A new slot at the end, while the run's packets in flight still
         * grow: apart, so that taking a free slot needs no call.
         */
        __attribute__((noinline)) u32 grow()
        {
                pkts.emplace_back();
                return (u32)pkts.size() - 1;
        }

        void release(u32 i)
        {
                pkts[i].next = free_slot;
                free_slot = i;
        }

        void push(fifo &q, u32 i)
        {
                pkts[i].next = NIL;
                if (q.tail == NIL) {
                        q.head = i;
                        q.head_t = pkts[i].t_event;
                } else {
                        /* The tail was just written: it is in cache, the next head may not be. */
                        pkts[q.tail].next = i;
                        pkts[q.tail].next_t = pkts[i].t_event;
                }
                q.tail = i;
        }

        u32 pop(fifo &q)
        {
                u32 i = q.head;
                q.head = pkts[i].next;
                if (q.head == NIL) {
                        q.tail = NIL;
                        q.head_t = ~0ull;
                } else {
                        q.head_t = pkts[i].next_t;
                        /* Long queues outgrow the cache: fetch the next head (one line) early. */
                        __builtin_prefetch(&pkts[q.head]);
                }
                return i;
        }
};

} // namespace sim
