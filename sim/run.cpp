/*
 * The scenario runner: traffic models, the WAN link and the measurements
 * around the real engine.
 *
 * Every packet in flight is a slot of one pool, linked into exactly one
 * stage at a time: a delay line (the internet, one per one-way delay, in
 * each direction), the ISP's buffer, the router (where it is a real
 * sk_buff that the base module and the engine handle), the LAN, the
 * modem's buffer. Each stage is a FIFO whose packets leave in time order,
 * so the next event of the whole network is the earliest of a handful of
 * heads; only application and retransmission timers use a heap. Slots and
 * flows are reused or kept, never allocated per packet: the sk_buff the
 * router needs is the one allocation a packet costs.
 *
 * Time is kept in nanoseconds from the start of the run. The engine's
 * clock is the jiffy: the traffic of jiffy j's interval reaches the router
 * while jiffies is j, and what the engine's timer releases at the end of
 * that jiffy leaves at the end of the interval.
 */
#include "sim/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <unistd.h>

#include "kernel/netfilter.h"
#include "kernel/printk.h"
#include "kernel/skbuff.h"
#include "kernel/time.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "sim/sim.h"
#include "sim/world.h"
#include "zet/tbq.h"

namespace sim
{

namespace
{

// Marks "no slot" or "no flow" wherever a u32 index is kept, so index zero stays usable for a real
// entry.
constexpr u32 NIL = 0xffffffffu;
// Means "no end" in flow::to_send. The code that decrements or tops up to_send tests for this
// value first, because arithmetic on it would turn an endless transfer into a finite one.
constexpr u64 UNLIMITED = ~0ull;
constexpr u64 NS = 1;
constexpr u64 US = 1000 * NS;
constexpr u64 MS = 1000 * US;
constexpr u64 SEC = 1000 * MS;
constexpr u64 JIFFY = SEC / HZ;

constexpr u32 TCP_MSS_PACKET = 1500; /* IP length of a full TCP segment */
constexpr u32 UTP_PACKET = 1400;     /* P2P over UDP keeps below common tunnel MTUs */
constexpr u32 TCP_ACK = 40;
constexpr u32 UTP_ACK = 48;
constexpr double MAX_CWND = 4096;
constexpr u64 RTO_MIN = 200 * MS, RTO_MAX = 60 * SEC, CTL_RETRY = 1 * SEC;

// P_PING and P_FIN cause no reaction at either end: they cross the network, are measured, and
// their slot is released on arrival.
enum pkt_type : u8 { P_DATA, P_ACK, P_PING, P_SYN, P_SYNACK, P_REQ, P_FIN };

/* A packet in flight. */
struct pkt {
        u64 t_event;  /* when it leaves the stage it is in */
        u64 next_t;   /* t_event of the packet behind it in its stage */
        u64 t_sent;   /* data: when its sender sent it; ack: that time, echoed */
        u64 t_router; /* when it reached the router */
        const u8 *payload;
        u32 flow;
        u32 seq;     /* data: its number; ack: the next number expected; request: the chunk */
        u32 lost;    /* ack: packets missing just below seq */
        u32 gap_lo;  /* ack: the first of them */
        // Also links the free list while the slot is unused, so a slot must be out of its stage
        // before it is released.
        u32 next;    /* the stage's link */
        u32 wait_us; /* in link buffers */
        u32 hold_us; /* in the engine */
        u16 len, plen;
        u8 dir, type, prio, tcp_flags;
};

/* A stage's queue; the time of its head is kept here so the scan stays in cache. */
struct fifo {
        u64 head_t = ~0ull; /* the head's t_event, all ones when empty */
        u32 head = NIL, tail = NIL;
};

enum flow_kind : u8 { K_TCP, K_UTP, K_PING };

/* One connection and both of its ends. */
struct flow {
        world_conn conn;
        u32 index = 0; /* in the runner's flows */
        u32 app = 0, host = 0, serial = 0;
        u8 kind = K_TCP;
        u8 data_dir = WORLD_DOWN; /* who sends the data: the remote end (down) or the host */
        u8 prio = 0;              /* the engine's class, as last seen */
        // open lets the sender transmit, and done records that what was granted so far is
        // finished. done is cleared again when the next chunk is requested on the same connection.
        bool syn_acked = false, req_seen = false, open = false, done = false;
        u16 mss = TCP_MSS_PACKET, ack_len = TCP_ACK;
        u32 line = 0; /* delay line (one-way delay) in each direction */
        /* Sender. */
        double cwnd = 10, ssthresh = 1e9;
        // Sequence numbers are not reused: a lost packet is replaced by a new one with the next
        // number. Below resolved everything was received or reported lost, so next_seq - resolved
        // is what is in flight. recover is next_seq at the last window cut, and rto_floor is the
        // number below which a timeout has already handed the losses back to to_send.
        u32 next_seq = 0, resolved = 0, recover = 0, rto_floor = 0;
        u64 to_send = 0; /* packets; UNLIMITED for as long as it runs */
        u64 srtt = 0, rttvar = 0, rto = 1 * SEC;
        // The deadline moves with each re-arming while the timer in the heap stays where it is;
        // rto_fired compares the two. rto_armed says the deadline counts, rto_queued that a heap
        // entry exists.
        u64 rto_deadline = 0;
        bool rto_armed = false, rto_queued = false;
        u64 min_rtt = ~0ull;
        u64 pace_next = 0; /* the earliest time pacing lets the next packet go */
        u64 last_send = 0;
        u64 handshake_at = 0; /* when this end sent its SYN or SYN-ACK */
        bool pace_queued = false;
        /* Receiver. */
        u32 rcv_next = 0, unacked = 0, lost_pending = 0, gap_lo = 0;
        // The send time of the latest data packet received, returned in the next ack so that the
        // sender can measure the round trip without keeping a record per packet.
        u64 echo = 0;
        bool delack_listed = false;
        /* Host side of requests. */
        bool ctl_queued = false;
        // Data packets received since the last request. Zero when the control timer fires means
        // that the request or its whole answer went missing, and the request is repeated.
        u32 rx_since_req = 0;
        // The host numbers its requests in chunk_req and the remote end remembers the highest one
        // served in chunk_seen. A repeated request carries the same number and so grants no second
        // chunk.
        u32 chunk_req = 0, chunk_seen = 0;
        u64 chunk_packets = 0;
};

// The kind decides what timer::id refers to: an index into apps for the T_APP kinds, an index into
// flows for the others.
enum timer_kind : u8 { T_APP_START, T_APP_TICK, T_APP_STOP, T_RTO, T_CTL, T_PACE };

struct timer {
        u64 t;
        u32 serial;
        u32 id;
        u8 kind;
        // Used through std::greater to turn the standard max-heap into one with the earliest timer
        // in front. Equal times are settled by serial, the order of creation, so that a run
        // repeats exactly instead of depending on the heap's layout.
        bool operator>(const timer &o) const
        {
                return t != o.t ? t > o.t : serial > o.serial;
        }
};

struct app {
        app_spec spec;
        u32 host = 0, id = 0;
        std::vector<u8> req, resp;
        std::vector<u32> flows;
        u32 started = 0; /* connections opened so far */
        u32 ping = NIL, video = NIL;
        u32 active = 0; /* web: connections of the page still loading */
        // Video: the time before which the next chunk is not requested, even when the current one
        // has already arrived.
        u64 next_at = 0;
        bool stopped = false;
        // Each application has a generator state of its own, so the draws of one do not shift the
        // random numbers of another.
        u64 rng = 0;
};

// SplitMix64: the state advances by a fixed odd constant and the output is a mix of it, so any
// seed works, zero included. The state is passed by reference and is changed by the call.
u64 rng_next(u64 &s)
{
        s += 0x9e3779b97f4a7c15ull;
        u64 z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
}

// Takes the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result is at
// least 0 and strictly below 1, which transfer_done needs when it takes the logarithm of 1 minus
// it.
double rng_unit(u64 &s)
{
        return (double)(rng_next(s) >> 11) / 9007199254740992.0;
}

// The result is in network byte order, ready to be stored as an address; do arithmetic on
// addresses before htonl, not after.
u32 ip4(u8 a, u8 b, u8 c, u8 d)
{
        return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

// Writes a big-endian 16-bit value over two bytes that must already exist; it does not grow the
// vector, and higher bits of v are cut off.
void put16(std::vector<u8> &b, size_t at, size_t v)
{
        b[at] = (u8)(v >> 8);
        b[at + 1] = (u8)v;
}

/* A TLS 1.2 ClientHello in a record of version 3.1 with a server_name extension. */
std::vector<u8> client_hello(const std::string &name)
{
        // The message is built from the inside out, since each layer begins with the length of
        // what it encloses. The three lengths here nest as well: a name of 3 bytes gives 8 for the
        // extension, 6 for the list in it and 3 for the name itself.
        std::vector<u8> ext = {0x00, 0x00, 0, 0, 0, 0, 0x00, 0, 0};
        put16(ext, 2, name.size() + 5);
        put16(ext, 4, name.size() + 3);
        put16(ext, 7, name.size());
        for (char c : name)
                ext.push_back((u8)c);
        /* supported_groups (x25519), then supported_versions (TLS 1.3, 1.2) */
        ext.insert(ext.end(), {0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d});
        ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03});

        std::vector<u8> body = {0x03, 0x03};
        for (u8 i = 0; i < 32; i++)
                body.push_back((u8)(0x5a ^ (i * 37 + 11)) | 1); /* random, no zero bytes */
        body.push_back(0x00);                                   /* no session id */
        body.insert(body.end(), {0x00, 0x04, 0x13, 0x01, 0x13, 0x02, 0x01, 0x00});
        // These two bytes hold the place of the extensions' length. put16 must fill them before
        // the extensions are appended, because it finds them as the last two of the body.
        body.push_back(0);
        body.push_back(0);
        put16(body, body.size() - 2, ext.size());
        body.insert(body.end(), ext.begin(), ext.end());

        // The handshake length has three bytes, of which the highest stays zero, so the body has
        // to fit in 16 bits. The record's length below has only 16 bits anyway.
        std::vector<u8> hs = {0x01, 0, 0, 0};
        hs[2] = (u8)(body.size() >> 8);
        hs[3] = (u8)body.size();
        hs.insert(hs.end(), body.begin(), body.end());
        std::vector<u8> rec = {0x16, 0x03, 0x01, 0, 0};
        put16(rec, 3, hs.size());
        rec.insert(rec.end(), hs.begin(), hs.end());
        return rec;
}

std::vector<u8> text_bytes(const std::string &s)
{
        return std::vector<u8>(s.begin(), s.end());
}

// The state of one run. It keeps references to the scenario and the options, which must outlive
// it. run() prepares everything and then steps the clock; jiffy_hook moves the traffic from inside
// each step, and the packet hooks take over where the router lets go of a packet.
struct runner {
        const scenario &sc;
        const run_options &opt;
        run_stats st;

        // The pool grows in slot(), which may move it, so a pkt reference must not be used after a
        // call that can send something. Indexes stay valid.
        std::vector<pkt> pkts;
        u32 free_slot = NIL;
        // A deque because flow references are held while new flows are opened: adding at its end
        // leaves existing elements where they are, which a vector would not.
        std::deque<flow> flows;
        std::vector<app> apps;
        // One-way delays in nanoseconds. Entry k belongs to the two queues that down_line(k) and
        // up_line(k) return, so the entries must not be reordered or removed during a run.
        std::vector<u64> line_owd;
        /*
         * Every stage's queue in one array, scanned for the earliest head:
         * the ISP's buffer, the LAN, the modem's buffer, then per one-way
         * delay the line from the remote ends to the ISP and the line from
         * the modem to the remote ends.
         */
        enum { Q_ISP, Q_LAN, Q_UPLINK, Q_LINES };
        std::vector<fifo> stages = std::vector<fifo>(Q_LINES);
        // The queues come in pairs behind the three fixed ones: delay 1 has index 5 towards the
        // ISP and 6 towards the remote ends. process_until tells the directions apart by this
        // parity. line_for may move the array, so the reference is for immediate use.
        fifo &down_line(u32 k)
        {
                return stages[Q_LINES + 2 * k];
        }
        fifo &up_line(u32 k)
        {
                return stages[Q_LINES + 2 * k + 1];
        }
        // Per link, the bytes in its buffer, including the packet being sent, and the time at
        // which everything accepted so far will have left.
        u64 isp_bytes = 0, isp_free = 0, up_bytes = 0, up_free = 0;
        double isp_ns_per_byte = 0, up_ns_per_byte = 0;
        std::vector<timer> heap;
        u32 timer_serial = 0;
        // Flows that owe an ack for a single packet, emptied by flush_delacks at the end of the
        // jiffy. delack_listed keeps a flow from being entered twice.
        std::vector<u32> delack;
        std::vector<u16> next_port;
        u64 now = 0;
        u32 jiffy0 = 0;
        u64 total_jiffies = 0;
        size_t next_control = 0;
        std::vector<size_t> control_order;
        // Above zero while jiffy_hook is at work, so that a nested call of it processes traffic
        // but does not start the control actions again.
        int depth = 0;
        // Whether the engine has trimmed its backlog while forwarding the current packet.
        // router_in clears it for each packet and engine_drop_cause sets and reads it.
        bool trim_in_forward = false;
        u32 bins = 0;

        runner(const scenario &s, const run_options &o) : sc(s), opt(o) {}

        /* ---- slots and stages ---- */

        u32 slot()
        {
                // Reuses a freed slot if there is one and otherwise grows the pool. Just some
                // fields are reset here: fill() has to set the others, and t_event and t_router
                // are written when the packet enters a stage or the router.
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
                p.payload = nullptr;
                p.plen = 0;
                p.lost = p.gap_lo = 0;
                p.t_sent = 0;
                return i;
        }

        // Puts the slot at the front of the free list, so it is also the next to be reused. The
        // caller must have taken it out of its stage, and may not release it twice, since that
        // would tie the list into a loop.
        void release(u32 i)
        {
                pkts[i].next = free_slot;
                free_slot = i;
        }

        // t_event must be set before the call and must not be earlier than that of the tail, since
        // process_until looks at heads alone. The time is copied into head_t or into next_t of the
        // packet ahead, so changing t_event afterwards has no effect on the order.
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

        // The queue must not be empty. process_until ensures this, because an empty queue's head_t
        // of all ones is not below any end time.
        u32 pop(fifo &q)
        {
                u32 i = q.head;
                q.head = pkts[i].next;
                if (q.head == NIL) {
                        q.tail = NIL;
                        q.head_t = ~0ull;
                } else {
                        // The time comes from the slot just removed, which is in use anyway;
                        // reading the next head's own t_event would wait for memory in a long
                        // queue.
                        q.head_t = pkts[i].next_t;
                        /* Long queues outgrow the cache: fetch the next head early. */
                        __builtin_prefetch(&pkts[q.head]);
                }
                return i;
        }

        void timer_add(u64 t, u8 kind, u32 id)
        {
                heap.push_back(timer{t, timer_serial++, id, kind});
                std::push_heap(heap.begin(), heap.end(), std::greater<timer>());
        }

        // Returns the line with this one-way delay and adds a pair of queues when it is new. Flows
        // with equal delay share a line: with the same delay for all its packets, whatever enters
        // first also leaves first, as a FIFO stage needs.
        u32 line_for(u64 owd)
        {
                for (u32 k = 0; k < line_owd.size(); k++)
                        if (line_owd[k] == owd)
                                return k;
                line_owd.push_back(owd);
                stages.emplace_back();
                stages.emplace_back();
                return (u32)line_owd.size() - 1;
        }

        /* ---- measurements ---- */

        /* The time bin of now; time only moves forward, so no division per packet. */
        u64 bin_end = 0;
        u32 cur_bin = 0;
        // Moves on by as many bins as time has passed: with bins of 100 ms, a first call at 250 ms
        // goes from bin 0 to bin 2, whose end is 300 ms. The last bin takes whatever comes later,
        // so the index stays within the series.
        u32 bin()
        {
                while (now >= bin_end && cur_bin + 1 < bins) {
                        cur_bin++;
                        bin_end += st.bin_us * US;
                }
                return cur_bin;
        }

        // Uses the class last seen on the flow, because the engine has not handled this packet
        // yet. Upstream this is called as the host sends, downstream as the packet reaches the
        // ISP's buffer, so both count what is offered to the bottleneck.
        void count_offered(const flow &f, int dir, u32 len)
        {
                host_stats &h = st.hosts[f.host];
                dir_stats &hd = h.dir[dir], &cd = st.classes[f.prio].dir[dir];
                hd.offered_bytes += len;
                hd.offered_pkts++;
                cd.offered_bytes += len;
                cd.offered_pkts++;
                h.offered_series[dir][bin()] += len;
        }

        // Counts under the class the packet itself had when the router released it. The delay is
        // waiting time alone, in microseconds: link buffers plus engine, without transmission or
        // propagation, so an idle path gives zero.
        void count_achieved(const flow &f, const pkt &p)
        {
                host_stats &h = st.hosts[f.host];
                dir_stats &hd = h.dir[p.dir], &cd = st.classes[p.prio].dir[p.dir];
                u64 d = (u64)p.wait_us + p.hold_us;
                hd.achieved_bytes += p.len;
                hd.achieved_pkts++;
                hd.delay.add(d);
                cd.achieved_bytes += p.len;
                cd.achieved_pkts++;
                cd.delay.add(d);
                h.series[p.dir][bin()] += p.len;
        }

        void count_drop(const flow &f, const pkt &p, drop_cause cause)
        {
                st.hosts[f.host].dir[p.dir].drops[cause]++;
                st.classes[p.prio].dir[p.dir].drops[cause]++;
        }

        /* ---- the path ---- */

        /* The host hands a packet to the router. */
        void host_send(flow &f, u8 type, u32 len, u32 seq, const u8 *payload = nullptr,
                       u32 plen = 0)
        {
                // The packet is counted before it enters the router, because router_in may already
                // have released the slot when it returns.
                u32 i = slot();
                fill(i, f, WORLD_UP, type, len, seq, payload, plen);
                count_offered(f, WORLD_UP, len);
                router_in(i);
        }

        /* The remote end sends a packet towards the ISP. */
        void remote_send(flow &f, u8 type, u32 len, u32 seq, const u8 *payload = nullptr,
                         u32 plen = 0)
        {
                u32 i = slot();
                fill(i, f, WORLD_DOWN, type, len, seq, payload, plen);
                // Not counted yet: the packet is on the internet's delay line, and isp_in counts
                // it when it arrives.
                pkts[i].t_event = now + line_owd[f.line];
                push(down_line(f.line), i);
        }

        void fill(u32 i, flow &f, u8 dir, u8 type, u32 len, u32 seq, const u8 *payload, u32 plen)
        {
                pkt &p = pkts[i];
                p.flow = f.index;
                p.dir = dir;
                p.type = type;
                p.len = (u16)len;
                p.seq = seq;
                p.payload = payload;
                p.plen = (u16)plen;
                p.prio = f.prio;
                // For data this is what the receiver echoes. send_ack replaces it with the echoed
                // time after calling fill.
                p.t_sent = now;
                p.tcp_flags = type == P_SYN      ? 0x02
                              : type == P_SYNACK ? 0x12
                              : type == P_FIN    ? 0x11
                                                 : 0x10;
        }

        // Hands the packet to the router under its slot index as the tag, by which the hooks find
        // it again. From then on the hooks own the slot: hook_sent moves it to the next stage,
        // hook_dropped releases it, at once or in a later jiffy if the engine holds it.
        void router_in(u32 i)
        {
                pkt &p = pkts[i];
                flow &f = flows[p.flow];
                p.t_router = now;
                st.packets++;
                trim_in_forward = false;
                int r = world_send_tagged(f.conn, (world_dir)p.dir, p.len, p.payload, p.plen,
                                          p.tcp_flags, i);
                // In this case the drop is counted and the slot released here, which relies on no
                // hook having done so for the same packet.
                if (r == -2) {
                        count_drop(f, p, DROP_FULL);
                        release(i);
                }
        }

        // Reads the engine's current class from the connection's conntrack extension and keeps it
        // in the flow for packets that are not with the engine. Without a conntrack entry or
        // extension the last known class stands; in a run without the engine it is the one
        // new_flow assigned. The mask keeps the value from 0 to 7.
        u8 class_of(struct sk_buff *skb, flow &f)
        {
                if (opt.engine) {
                        auto *ct = reinterpret_cast<struct nf_conn *>(skb->nfct);
                        struct km_ct_ext *ext = ct ? km_ct_ext_of(ct) : nullptr;
                        if (ext)
                                f.prio = (u8)(tbq_flow_class_of(tbq_flow_ext_of(ext))->prio & 7);
                }
                return f.prio;
        }

        // Called when a packet leaves the router, either straight away or when the engine releases
        // it. What it waited in between becomes hold_us, and the class is read now, as the engine
        // may have recognised the connection since the packet was filled in.
        static void hook_sent(void *ctx, world_conn *, world_dir dir, u64 tag, struct sk_buff *skb,
                              bool)
        {
                auto *r = static_cast<runner *>(ctx);
                u32 i = (u32)tag;
                pkt &p = r->pkts[i];
                flow &f = r->flows[p.flow];
                p.hold_us = (u32)((r->now - p.t_router) / US);
                p.prio = r->class_of(skb, f);
                if (dir == WORLD_DOWN) {
                        p.t_event = r->now;
                        // Queued with the current time instead of delivered here: the host may
                        // answer with packets into the router, and that has to happen from the
                        // event loop, not while the router is still inside this hook.
                        r->push(r->stages[Q_LAN], i);
                } else {
                        r->uplink_in(i);
                }
        }

        // The engine's drops end here. The class is brought up to date before counting, and the
        // slot is released last, because count_drop still reads it.
        static void hook_dropped(void *ctx, world_conn *, world_dir, u64 tag, struct sk_buff *skb,
                                 bool held, bool in_forward)
        {
                auto *r = static_cast<runner *>(ctx);
                u32 i = (u32)tag;
                pkt &p = r->pkts[i];
                flow &f = r->flows[p.flow];
                p.prio = r->class_of(skb, f);
                drop_cause cause = engine_drop_cause(held, in_forward, r->trim_in_forward);
                r->count_drop(f, p, cause);
                r->release(i);
        }

        // The modem's buffer with tail drop. At 1 Mbit/s a byte takes 8000 ns, so a packet of 1500
        // bytes takes 12 ms; if the link is busy for another 5 ms, the packet waits 5000 us and
        // leaves 17 ms from now.
        void uplink_in(u32 i)
        {
                pkt &p = pkts[i];
                if (up_bytes + p.len > sc.link.uplink_buffer) {
                        count_drop(flows[p.flow], p, DROP_ISP);
                        release(i);
                        return;
                }
                u64 start = std::max(now, up_free);
                p.wait_us += (u32)((start - now) / US);
                up_free = start + (u64)(p.len * up_ns_per_byte);
                up_bytes += p.len;
                p.t_event = up_free;
                push(stages[Q_UPLINK], i);
        }

        void uplink_out(u32 i)
        {
                pkt &p = pkts[i];
                flow &f = flows[p.flow];
                // The bytes leave the buffer's count only now, when transmission has ended, so a
                // packet being sent still takes up room in the buffer.
                up_bytes -= p.len;
                count_achieved(f, p);
                p.t_event = now + line_owd[f.line];
                push(up_line(f.line), i);
        }

        void isp_in(u32 i)
        {
                pkt &p = pkts[i];
                flow &f = flows[p.flow];
                // The class may have become known while the packet was on the delay line, so it is
                // refreshed before the packet is counted or dropped.
                p.prio = f.prio;
                count_offered(f, WORLD_DOWN, p.len);
                if (isp_bytes + p.len > sc.link.isp_buffer) {
                        // Dropped before the router sees it: such losses are the link's and not
                        // the engine's, which is why they have a cause of their own.
                        count_drop(f, p, DROP_ISP);
                        release(i);
                        return;
                }
                u64 start = std::max(now, isp_free);
                p.wait_us = (u32)((start - now) / US);
                isp_free = start + (u64)(p.len * isp_ns_per_byte);
                isp_bytes += p.len;
                p.t_event = isp_free;
                push(stages[Q_ISP], i);
        }

        void isp_out(u32 i)
        {
                isp_bytes -= pkts[i].len;
                router_in(i);
        }

        void lan_out(u32 i)
        {
                pkt &p = pkts[i];
                flow &f = flows[p.flow];
                // Must come before host_receive, which releases the slot.
                count_achieved(f, p);
                host_receive(f, i);
        }

        /* ---- the ends of a connection ---- */

        void send_data_packet(flow &f)
        {
                // Only packet 0 carries real bytes: the server's response on a download, the
                // request on an upload. Later packets have a length but no payload. As numbers are
                // not reused, the replacement of a lost packet 0 carries no payload either.
                const app &a = apps[f.app];
                u32 seq = f.next_seq++;
                const std::vector<u8> *first = nullptr;
                if (seq == 0)
                        first = f.data_dir == WORLD_DOWN ? &a.resp : &a.req;
                const u8 *pl = first && !first->empty() ? first->data() : nullptr;
                u32 plen = pl ? (u32)first->size() : 0;
                if (f.data_dir == WORLD_DOWN)
                        remote_send(f, P_DATA, f.mss, seq, pl, plen);
                else
                        host_send(f, P_DATA, f.mss, seq, pl, plen);
        }

        // Moves the deadline without touching the heap when a timer is already queued. Re-arming
        // happens with almost every ack, and this way a flow has at most one retransmission timer
        // in the heap.
        void arm_rto(flow &f)
        {
                f.rto_deadline = now + f.rto;
                f.rto_armed = true;
                if (!f.rto_queued) {
                        f.rto_queued = true;
                        timer_add(f.rto_deadline, T_RTO, f.index);
                }
        }

        /*
         * Sends what the window allows, paced as current senders pace: at
         * twice the window per round trip in slow start, 1.2 times after,
         * in bursts of a millisecond or two packets. A sender idle for longer than
         * its retransmission timeout starts again from the initial window.
         */
        void try_send(flow &f)
        {
                if (!f.open || !f.to_send)
                        return;
                if (f.next_seq == f.resolved && f.last_send && now - f.last_send > f.rto &&
                    f.cwnd > 10)
                        f.cwnd = 10;
                bool sent = false;
                double ns_per_packet = 0;
                // Until there is a round trip sample the interval stays 0 and the window goes out
                // as one burst. With 40 ms and a window of 20 it is 1 ms per packet in slow start
                // and about 1.67 ms after.
                if (f.srtt)
                        ns_per_packet = (double)f.srtt / f.cwnd / (f.cwnd < f.ssthresh ? 2.0 : 1.2);
                while (f.to_send > 0 && (double)(f.next_seq - f.resolved) < f.cwnd) {
                        // pace_next may run ahead of now by the size of a burst. At 1 ms per
                        // packet the limit is 2 ms: three packets go at once, pace_next is then 3
                        // ms ahead, and the timer resumes sending 2 ms from now. The timer is
                        // never set in the past, since pace_next is more than 1 ms ahead in this
                        // branch.
                        if (ns_per_packet > 0 &&
                            f.pace_next > now + std::max<u64>(1 * MS, 2 * (u64)ns_per_packet)) {
                                if (!f.pace_queued) {
                                        f.pace_queued = true;
                                        timer_add(f.pace_next - 1 * MS, T_PACE, f.index);
                                }
                                break;
                        }
                        send_data_packet(f);
                        if (f.to_send != UNLIMITED)
                                f.to_send--;
                        sent = true;
                        // Counting from now when pace_next has passed keeps an idle time from
                        // building up credit for a large burst.
                        f.pace_next = std::max(f.pace_next, now) + (u64)ns_per_packet;
                }
                if (sent) {
                        f.last_send = now;
                        // A running timer is left alone: only acks that make progress push the
                        // deadline back, in ack_window. Otherwise steady sending would keep a
                        // timeout from happening.
                        if (!f.rto_armed)
                                arm_rto(f);
                }
        }

        // t is the time the timer was set for. The timer may be outdated: if nothing is armed it
        // is ignored, and if the deadline has moved on it is queued again for the new one.
        void rto_fired(flow &f, u64 t)
        {
                f.rto_queued = false;
                if (!f.rto_armed)
                        return;
                if (f.rto_deadline > t) {
                        f.rto_queued = true;
                        timer_add(f.rto_deadline, T_RTO, f.index);
                        return;
                }
                f.rto_armed = false;
                u32 inflight = f.next_seq - f.resolved;
                if (!inflight)
                        return;
                /* Everything in flight counts as lost; start over from one packet. */
                f.ssthresh = std::max(f.cwnd / 2, 2.0);
                f.cwnd = 1;
                // Lost packets go back into the amount to send and will leave under new numbers.
                // An endless transfer has no amount to correct.
                if (f.to_send != UNLIMITED)
                        f.to_send += inflight;
                // Empties the flight and marks its end. Late acks for these packets no longer
                // advance resolved, losses below rto_floor are not credited a second time, and
                // losses below recover do not halve the window again.
                f.resolved = f.rto_floor = f.recover = f.next_seq;
                f.rto = std::min(f.rto * 2, RTO_MAX);
                try_send(f);
                check_done(f);
        }

        void sender_ack(flow &f, const pkt &p)
        {
                if (p.t_sent)
                        rtt_sample(f, now - p.t_sent);
                ack_window(f, p);
        }

        // The smoothing of TCP: 7/8 old and 1/8 new for the mean, 3/4 and 1/4 for the deviation. A
        // first sample of 40 ms gives 40 + 4 * 20 = 120 ms, raised to the 200 ms minimum. A second
        // one of 80 ms gives a deviation of 25 ms and a mean of 45 ms.
        void rtt_sample(flow &f, u64 sample)
        {
                {
                        if (!f.srtt) {
                                f.srtt = sample;
                                f.rttvar = sample / 2;
                        } else {
                                u64 diff = f.srtt > sample ? f.srtt - sample : sample - f.srtt;
                                f.rttvar = (3 * f.rttvar + diff) / 4;
                                f.srtt = (7 * f.srtt + sample) / 8;
                        }
                        f.rto = std::clamp(f.srtt + 4 * f.rttvar, RTO_MIN, RTO_MAX);
                        /*
                         * Leave slow start once the round trip grows (a queue is
                         * building), as HyStart does, rather than overshoot into
                         * the buffers.
                         */
                        f.min_rtt = std::min(f.min_rtt, sample);
                        // With a shortest round trip of 40 ms the slack is 5 ms, so a sample above
                        // 45 ms ends slow start once the window is at least 16. Setting ssthresh
                        // to the window is enough: the tests of cwnd < ssthresh then choose slow
                        // growth and slower pacing.
                        u64 slack = std::clamp<u64>(f.min_rtt / 8, 4 * MS, 16 * MS);
                        if (f.cwnd < f.ssthresh && f.cwnd >= 16 && sample > f.min_rtt + slack)
                                f.ssthresh = f.cwnd;
                }
        }

        void ack_window(flow &f, const pkt &p)
        {
                u32 newly = 0;
                // The signed difference keeps the comparison right when the 32-bit numbers wrap,
                // and makes an ack that is older than resolved count for nothing.
                if ((s32)(p.seq - f.resolved) > 0) {
                        newly = p.seq - f.resolved;
                        f.resolved = p.seq;
                }
                if (p.lost) {
                        u32 hi = p.gap_lo + p.lost;
                        // The part of the gap below rto_floor was already credited by a timeout.
                        // With a gap from 10 of 5 packets and a floor of 12, only 12 to 14 are
                        // sent again.
                        u32 lo = (s32)(p.gap_lo - f.rto_floor) > 0 ? p.gap_lo : f.rto_floor;
                        if ((s32)(hi - lo) > 0 && f.to_send != UNLIMITED)
                                f.to_send += hi - lo;
                        // A loss at or beyond recover belongs to packets sent after the last cut,
                        // so it halves the window once more. Losses from the same window lie below
                        // it and leave the window alone.
                        if ((s32)(hi - f.recover) > 0) {
                                /* One halving per window of losses. */
                                f.ssthresh = std::max(f.cwnd / 2, 2.0);
                                f.cwnd = f.ssthresh;
                                f.recover = f.next_seq;
                        }
                } else if (newly && (s32)(f.resolved - f.recover) >= 0) {
                        // Slow start adds one packet per packet acknowledged, doubling the window
                        // per round trip. After that the sum over a full window is about one
                        // packet per round trip. There is no growth until the losses of the last
                        // cut are behind resolved.
                        if (f.cwnd < f.ssthresh)
                                f.cwnd += newly;
                        else
                                f.cwnd += newly / f.cwnd;
                        if (f.cwnd > MAX_CWND)
                                f.cwnd = MAX_CWND;
                }
                // With nothing in flight there is nothing to time out. The entry in the heap is
                // left there, and rto_fired ignores it because rto_armed is off.
                if (f.resolved == f.next_seq)
                        f.rto_armed = false;
                else if (newly)
                        arm_rto(f);
                try_send(f);
                check_done(f);
        }

        void receiver_data(flow &f, const pkt &p)
        {
                // The stages keep packets in order, so a jump in the numbers is read as loss at
                // once, without waiting for duplicates. With 5 expected and 8 received, the gap is
                // 3 packets from 5 and the next number expected is 9. A number below the expected
                // one leaves this state unchanged.
                if ((s32)(p.seq - f.rcv_next) >= 0) {
                        if (p.seq != f.rcv_next) {
                                if (!f.lost_pending)
                                        f.gap_lo = f.rcv_next;
                                f.lost_pending += p.seq - f.rcv_next;
                        }
                        f.rcv_next = p.seq + 1;
                }
                f.unacked++;
                f.echo = p.t_sent;
                f.rx_since_req++;
                // A loss is reported immediately and otherwise every second packet is
                // acknowledged. A single packet waits for a second one or for flush_delacks at the
                // end of the jiffy.
                if (f.lost_pending || f.unacked >= 2) {
                        send_ack(f);
                } else if (!f.delack_listed) {
                        f.delack_listed = true;
                        delack.push_back(f.index);
                }
        }

        void send_ack(flow &f)
        {
                u32 i = slot();
                u8 dir = f.data_dir == WORLD_DOWN ? WORLD_UP : WORLD_DOWN;
                fill(i, f, dir, P_ACK, f.ack_len, f.rcv_next, nullptr, 0);
                pkt &p = pkts[i];
                p.lost = f.lost_pending;
                p.gap_lo = f.gap_lo;
                // fill() stored the current time; the sender needs the data packet's own send time
                // to measure the whole round trip.
                p.t_sent = f.echo;
                // Cleared once copied into the packet, so each gap is reported in one ack and not
                // credited twice by the sender.
                f.unacked = 0;
                f.lost_pending = 0;
                if (dir == WORLD_UP) {
                        count_offered(f, WORLD_UP, p.len);
                        router_in(i);
                } else {
                        p.t_event = now + line_owd[f.line];
                        push(down_line(f.line), i);
                }
        }

        // A transfer is complete when nothing is left to send and nothing is in flight. An endless
        // one cannot get here until app_stop sets its remainder to 0. done makes transfer_done run
        // once per chunk.
        void check_done(flow &f)
        {
                if (f.done || !f.open || f.to_send != 0 || f.resolved != f.next_seq)
                        return;
                f.done = true;
                transfer_done(f);
        }

        void send_request(flow &f)
        {
                app &a = apps[f.app];
                // Reset before sending, so that ctl_fired sees whether any data came after this
                // request and not after an earlier one.
                f.rx_since_req = 0;
                u32 min = world_min_len(f.conn, 0);
                const std::vector<u8> &req = a.req;
                // The first request carries the application's real bytes, the ClientHello or the
                // HTTP request, also when it is repeated. Later chunk requests have 160 bytes
                // beyond the minimum length and no payload.
                bool first = f.chunk_req <= 1;
                u32 plen = first ? (u32)req.size() : 0;
                u32 len = min + (first ? plen : 160);
                host_send(f, P_REQ, len, f.chunk_req, plen ? req.data() : nullptr, plen);
                if (!f.ctl_queued) {
                        f.ctl_queued = true;
                        timer_add(now + CTL_RETRY, T_CTL, f.index);
                }
        }

        void ctl_fired(flow &f)
        {
                // The timer has just left the heap, so the mark is cleared first; otherwise
                // send_request would believe one is still queued and the retries would stop.
                f.ctl_queued = false;
                // A video connection is reused and its done stays set until the next request
                // reaches the server. If that request is lost, done is still true and the request
                // must be repeated all the same.
                if (f.done && apps[f.app].spec.kind != app_kind::video)
                        return;
                if (f.kind == K_TCP && !f.syn_acked) {
                        host_send(f, P_SYN, TCP_ACK, 0);
                        f.ctl_queued = true;
                        // The handshake is retried every second until the SYN-ACK arrives. In the
                        // other branch send_request queues the next check, and once data has come
                        // since the request nothing is queued.
                        timer_add(now + CTL_RETRY, T_CTL, f.index);
                } else if (f.data_dir == WORLD_DOWN && !f.rx_since_req && f.chunk_req) {
                        send_request(f);
                }
        }

        void host_receive(flow &f, u32 i)
        {
                pkt &p = pkts[i];
                switch (p.type) {
                case P_DATA:
                        receiver_data(f, p);
                        break;
                case P_ACK:
                        sender_ack(f, p);
                        break;
                case P_SYNACK:
                        // A repeated SYN can bring a second SYN-ACK; acting on it would send the
                        // request twice.
                        if (f.syn_acked)
                                break;
                        f.syn_acked = true;
                        if (!f.srtt && f.handshake_at)
                                rtt_sample(f, now - f.handshake_at);
                        if (f.data_dir == WORLD_DOWN) {
                                if (!f.chunk_req)
                                        f.chunk_req = 1;
                                send_request(f);
                        } else {
                                f.open = true;
                                try_send(f);
                        }
                        break;
                default:
                        break;
                }
                // By index, because p may point to old memory by now: the handlers above can send
                // packets, and sending can grow the pool.
                release(i);
        }

        void remote_receive(flow &f, u32 i)
        {
                pkt &p = pkts[i];
                switch (p.type) {
                case P_DATA:
                        receiver_data(f, p);
                        break;
                case P_ACK:
                        sender_ack(f, p);
                        break;
                case P_SYN:
                        f.handshake_at = now;
                        remote_send(f, P_SYNACK, TCP_ACK, 0);
                        break;
                case P_REQ:
                        /* The handshake gave the server its first round trip: it paces from it. */
                        if (!f.srtt && f.handshake_at)
                                rtt_sample(f, now - f.handshake_at);
                        // Only a request with a higher number grants data. A repeat sent because
                        // the answer was slow has the same number and is ignored.
                        if ((s32)(p.seq - f.chunk_seen) > 0) {
                                f.chunk_seen = p.seq;
                                // An endless download works through the same sum: to_send is 0 at
                                // first, and adding UNLIMITED gives UNLIMITED.
                                if (f.to_send != UNLIMITED)
                                        f.to_send += f.chunk_packets;
                                f.open = true;
                                f.done = false;
                                try_send(f);
                        }
                        break;
                default:
                        break;
                }
                release(i);
        }

        /* ---- applications ---- */

        flow &new_flow(app &a, u8 kind, u8 proto, u32 raddr, u16 rport, u16 lport)
        {
                // Opens a flow for the application without sending anything. The callers set what
                // depends on the direction afterwards, and must do so before their first packet.
                flows.emplace_back();
                flow &f = flows.back();
                f.index = (u32)flows.size() - 1;
                f.app = a.id;
                f.host = a.host;
                f.serial = a.started++;
                f.kind = kind;
                // Half the round trip in each direction, in nanoseconds: 40000 us becomes
                // 20,000,000 ns. The application's own round trip takes precedence, and zero
                // stands for the link's.
                f.line = line_for((a.spec.rtt_us ? a.spec.rtt_us : sc.link.rtt_us) * US / 2);
                if (kind == K_UTP) {
                        /* P2P transports start gently: two packets, as LEDBAT's do. */
                        f.mss = UTP_PACKET;
                        f.ack_len = UTP_ACK;
                        f.cwnd = 2;
                }
                world_conn_setup(f.conn, host_of(a.host), proto, lport, raddr, rport);
                // Gives the flow the class recorded for the same connection in another run, so
                // that a run in which no engine classifies can still be reported per class.
                if (opt.classes_from) {
                        auto it = opt.classes_from->find(flow_key(f));
                        if (it != opt.classes_from->end())
                                f.prio = it->second;
                }
                a.flows.push_back(f.index);
                return f;
        }

        // The application's index in the upper half, its connection count in the lower one.
        // Neither depends on the ports, addresses or timing of a run, so the n-th connection of an
        // application has the same key in two runs of one scenario.
        static u64 flow_key(const flow &f)
        {
                return (u64)f.app << 32 | f.serial;
        }

        const world_host *host_of(u32 h)
        {
                return world_find_host(sc.hosts[h].name);
        }

        u16 port_for(u32 h)
        {
                u16 p = next_port[h]++;
                // Ports run from 40000 to 64999 per host and then start over, so a port comes back
                // after 25000 connections.
                if (next_port[h] >= 65000)
                        next_port[h] = 40000;
                return p;
        }

        /* A TCP transfer: handshake, request, then `packets` of data (UNLIMITED: greedy). */
        flow &open_tcp(app &a, u32 raddr, u16 rport, u8 data_dir, u64 packets)
        {
                flow &f = new_flow(a, K_TCP, IPPROTO_TCP, raddr, rport, port_for(a.host));
                f.data_dir = data_dir;
                f.chunk_packets = packets;
                // An upload has its amount from the start but waits for the SYN-ACK to set open. A
                // download starts at 0, and the request grants chunk_packets.
                if (data_dir == WORLD_UP)
                        f.to_send = packets;
                f.handshake_at = now;
                host_send(f, P_SYN, TCP_ACK, 0);
                f.ctl_queued = true;
                timer_add(now + CTL_RETRY, T_CTL, f.index);
                return f;
        }

        // Rounds up over the payload of a full packet, 40 bytes of headers less than its length.
        // At 1500 bytes that is 1460 per packet, so 3000 bytes take 3 packets. Zero bytes still
        // take one, because a transfer without packets would never report its end.
        static u64 packets_for(u64 bytes, u32 mss)
        {
                u64 per = mss - 40;
                return std::max<u64>(1, (bytes + per - 1) / per);
        }

        void web_page(app &a)
        {
                // Set before the connections open; transfer_done counts it down and the page is
                // loaded when it reaches zero.
                a.active = a.spec.connections;
                for (u32 k = 0; k < a.spec.connections; k++) {
                        // Each connection gets between half and one and a half times an equal
                        // share: with a page of 600000 bytes over 6 connections, from 50000 to
                        // just under 150000. The order of the draws, size before address, is part
                        // of what makes a seed repeat the same run.
                        u64 bytes = (u64)((double)a.spec.page / a.spec.connections *
                                          (0.5 + rng_unit(a.rng)));
                        u32 raddr = ip4(203, 0, 113, (u8)(1 + rng_next(a.rng) % 199));
                        open_tcp(a, raddr, 443, WORLD_DOWN, packets_for(bytes, TCP_MSS_PACKET));
                }
        }

        void app_start(app &a)
        {
                const app_spec &s = a.spec;
                switch (s.kind) {
                case app_kind::game: {
                        flow &f = new_flow(a, K_PING, IPPROTO_UDP,
                                           ip4(198, 51, 100, (u8)(1 + a.id % 250)), 27015, 3074);
                        a.ping = f.index;
                        // Sends the first packets right away; each tick then queues the next one.
                        app_tick(a);
                        break;
                }
                case app_kind::chat: {
                        // Uses TCP as its protocol but K_PING as its kind: no SYN is sent, and its
                        // packets are neither acknowledged nor retransmitted.
                        flow &f = new_flow(a, K_PING, IPPROTO_TCP, ip4(203, 0, 113, 200), 14000,
                                           port_for(a.host));
                        a.ping = f.index;
                        app_tick(a);
                        break;
                }
                case app_kind::web:
                        web_page(a);
                        break;
                case app_kind::video: {
                        // A chunk holds as many bytes as the bitrate needs for its playing time: 8
                        // Mbit/s and 2 s give 2,000,000 bytes, which are 1370 packets.
                        u64 bytes = s.bitrate / 8 * s.chunk_us / 1000000;
                        flow &f =
                            open_tcp(a, ip4(192, 0, 2, (u8)(1 + a.id % 250)), s.http ? 80 : 443,
                                     WORLD_DOWN, packets_for(bytes, TCP_MSS_PACKET));
                        a.video = f.index;
                        a.next_at = now + s.chunk_us;
                        break;
                }
                case app_kind::bulk:
                        for (u32 k = 0; k < s.streams; k++) {
                                // A total is shared equally among the streams, and zero means that
                                // they run until the application stops.
                                u64 packets = s.total
                                                  ? packets_for(s.total / s.streams, TCP_MSS_PACKET)
                                                  : UNLIMITED;
                                open_tcp(a, ip4(198, 18, (u8)(a.id % 250), (u8)(1 + k)), 80,
                                         s.dir == app_dir::up ? WORLD_UP : WORLD_DOWN, packets);
                        }
                        break;
                case app_kind::p2p:
                        for (int d = 0; d < 2; d++) {
                                u8 dir = d ? WORLD_UP : WORLD_DOWN;
                                if ((s.dir == app_dir::down && dir == WORLD_UP) ||
                                    (s.dir == app_dir::up && dir == WORLD_DOWN))
                                        continue;
                                for (u32 k = 0; k < s.peers; k++) {
                                        // Gives each peer an address of its own: the application
                                        // in the bits from 12 up, the direction in bit 11, the
                                        // peer below it. Application 1, upload, peer 3 is 4096 +
                                        // 2048 + 3 = 6147. This stays unique below 1024
                                        // applications and 2048 peers per direction.
                                        u32 peer = (a.id & 0x3ff) << 12 | (u32)(d << 11) | k;
                                        u32 raddr = htonl(0x64400000u + peer + 1);
                                        u16 rport = (u16)(10000 + rng_next(a.rng) % 50000);
                                        flow &f =
                                            new_flow(a, K_UTP, IPPROTO_UDP, raddr, rport, s.port);
                                        f.data_dir = dir;
                                        f.chunk_packets = UNLIMITED;
                                        // There is no handshake on this transport, so uploads open
                                        // at once and downloads start with their request.
                                        f.syn_acked = true;
                                        if (dir == WORLD_UP) {
                                                f.to_send = UNLIMITED;
                                                f.open = true;
                                                try_send(f);
                                        } else {
                                                f.to_send = 0;
                                                f.chunk_req = 1;
                                                send_request(f);
                                        }
                                }
                        }
                        break;
                }
        }

        void app_tick(app &a)
        {
                // Returning without queuing another tick is what ends the chain of ticks after a
                // stop.
                if (a.stopped)
                        return;
                const app_spec &s = a.spec;
                if (s.kind == app_kind::game || s.kind == app_kind::chat) {
                        /* The game's packets are known by their first two bytes. */
                        static const u8 game_payload[2] = {0x01, 0x02};
                        flow &f = flows[a.ping];
                        const u8 *pl = s.kind == app_kind::game ? game_payload : nullptr;
                        u32 plen = pl ? 2 : 0;
                        // Both ends send at the same moment and independently of each other, so
                        // each direction gets a steady flow even when the other one loses packets.
                        host_send(f, P_PING, s.size, 0, pl, plen);
                        remote_send(f, P_PING, s.size, 0, pl, plen);
                        timer_add(now + s.interval_us * US, T_APP_TICK, a.id);
                } else if (s.kind == app_kind::web) {
                        web_page(a);
                } else if (s.kind == app_kind::video) {
                        flow &f = flows[a.video];
                        // The new number is what makes the server accept this as a request for
                        // more and not as a repeat.
                        f.chunk_req++;
                        send_request(f);
                        a.next_at = now + s.chunk_us;
                }
        }

        // Ends endless transfers by leaving them nothing more to send. What is in flight is still
        // acknowledged, and packets reported lost from then on are sent again. Transfers of a
        // fixed size run to their end, but transfer_done starts nothing after them.
        void app_stop(app &a)
        {
                a.stopped = true;
                for (u32 fi : a.flows) {
                        flow &f = flows[fi];
                        if (f.to_send == UNLIMITED)
                                f.to_send = 0;
                }
        }

        void transfer_done(flow &f)
        {
                app &a = apps[f.app];
                // A video connection stays open for the next chunk, so it gets no FIN.
                if (f.kind == K_TCP && a.spec.kind != app_kind::video)
                        host_send(f, P_FIN, TCP_ACK, 0);
                if (a.stopped)
                        return;
                if (a.spec.kind == app_kind::web && a.active && --a.active == 0) {
                        // An exponentially distributed pause with think_us as its mean: a draw of
                        // 0.5 gives 0.69 times the mean. The argument of the logarithm is above
                        // zero because rng_unit stays below 1.
                        double think = -std::log(1 - rng_unit(a.rng)) * (double)a.spec.think_us;
                        timer_add(now + (u64)think * US, T_APP_TICK, a.id);
                } else if (a.spec.kind == app_kind::video) {
                        /* The next chunk when the player wants it, or now if it is late. */
                        timer_add(std::max(now, a.next_at), T_APP_TICK, a.id);
                }
        }

        // Creates all applications before the clock starts. The vector does not grow later, so
        // references to its elements hold throughout the run. Nothing is sent here; the start
        // times are queued as timers.
        void build_apps()
        {
                for (u32 h = 0; h < sc.hosts.size(); h++) {
                        for (const app_spec &s : sc.hosts[h].apps) {
                                apps.emplace_back();
                                app &a = apps.back();
                                a.spec = s;
                                a.host = h;
                                a.id = (u32)apps.size() - 1;
                                // Depends on the scenario's seed and the application's index, so
                                // inserting an application shifts the random numbers of those
                                // behind it.
                                a.rng =
                                    sc.seed * 0x2545f4914f6cdd1dull + a.id * 0x9e3779b97f4a7c15ull;
                                std::string host = s.server;
                                switch (s.kind) {
                                case app_kind::web:
                                        a.req = client_hello(host);
                                        break;
                                case app_kind::video:
                                        if (s.http) {
                                                a.req = text_bytes(
                                                    "GET /video/seg-1.mp4 HTTP/1.1\r\nHost: " +
                                                    host + "\r\n\r\n");
                                                a.resp =
                                                    text_bytes("HTTP/1.1 200 OK\r\nContent-Type: "
                                                               "video/mp4\r\n\r\n");
                                        } else {
                                                a.req = client_hello(host);
                                        }
                                        break;
                                case app_kind::bulk:
                                        if (s.dir == app_dir::up) {
                                                a.req = text_bytes("POST /upload HTTP/1.1\r\nHost: "
                                                                   "files.example.net\r\n\r\n");
                                        } else {
                                                a.req = text_bytes(
                                                    "GET /files/image.iso HTTP/1.1\r\nHost: "
                                                    "files.example.net\r\n\r\n");
                                                a.resp = text_bytes(
                                                    "HTTP/1.1 200 OK\r\nContent-Type: "
                                                    "application/octet-stream\r\nContent-Length: "
                                                    "4294967296\r\n\r\n");
                                        }
                                        break;
                                case app_kind::p2p:
                                        a.req = text_bytes("d1:ad2:id20:zetsim-peer-request");
                                        break;
                                default:
                                        break;
                                }
                                timer_add(s.start_us * US, T_APP_START, a.id);
                                // A stop at or after the end of the run needs no timer.
                                if (s.stop_us < sc.duration_us)
                                        timer_add(s.stop_us * US, T_APP_STOP, a.id);
                        }
                }
        }

        /* ---- the event loop ---- */

        void dispatch_timer(const timer &t)
        {
                switch (t.kind) {
                case T_APP_START:
                        app_start(apps[t.id]);
                        break;
                case T_APP_TICK:
                        app_tick(apps[t.id]);
                        break;
                case T_APP_STOP:
                        app_stop(apps[t.id]);
                        break;
                case T_RTO:
                        // Passes the time the timer was set for, which can be earlier than now
                        // when the clock had already moved past it.
                        rto_fired(flows[t.id], t.t);
                        break;
                case T_CTL:
                        ctl_fired(flows[t.id]);
                        break;
                case T_PACE:
                        // Must be cleared before try_send, which otherwise would not queue the
                        // next pacing timer and the flow would stall until an ack arrives.
                        flows[t.id].pace_queued = false;
                        try_send(flows[t.id]);
                        break;
                }
        }

        /* Runs every event of the network before `end`, in time order. */
        void process_until(u64 end)
        {
                // Each round picks the earliest head or timer and handles it. Times must be
                // strictly before end, so an event exactly at end belongs to the next jiffy. On a
                // tie a packet goes before a timer, and the stage with the lower index before the
                // others, which keeps runs repeatable.
                for (;;) {
                        u64 best = end;
                        size_t src = ~(size_t)0;
                        for (size_t k = 0; k < stages.size(); k++) {
                                if (stages[k].head_t < best) {
                                        best = stages[k].head_t;
                                        src = k;
                                }
                        }
                        bool timer_first = !heap.empty() && heap.front().t < best;
                        if (timer_first)
                                best = heap.front().t;
                        else if (src == ~(size_t)0)
                                return;
                        // An event may be due earlier than now, for instance after a control
                        // action moved the clock; it is then handled at now, as time must not go
                        // back.
                        if (best > now)
                                now = best;
                        if (timer_first) {
                                std::pop_heap(heap.begin(), heap.end(), std::greater<timer>());
                                // Copied out of the heap first, because the handlers add timers
                                // and may move the heap's memory.
                                timer t = heap.back();
                                heap.pop_back();
                                dispatch_timer(t);
                                continue;
                        }
                        u32 i = pop(stages[src]);
                        switch (src) {
                        case Q_ISP:
                                isp_out(i);
                                break;
                        case Q_LAN:
                                lan_out(i);
                                break;
                        case Q_UPLINK:
                                uplink_out(i);
                                break;
                        default:
                                if ((src - Q_LINES) % 2 == 0)
                                        isp_in(i);
                                else
                                        remote_receive(flows[pkts[i].flow], i);
                                break;
                        }
                }
        }

        void flush_delacks()
        {
                for (u32 fi : delack) {
                        flow &f = flows[fi];
                        f.delack_listed = false;
                        // The flow may have sent its ack since it was listed, when a second packet
                        // came, and then owes nothing.
                        if (f.unacked)
                                send_ack(f);
                }
                delack.clear();
        }

        // Carries out the actions due before end, in order of time, ahead of the jiffy's traffic.
        // Without an engine they are recorded as skipped, so the report lists the same actions for
        // both kinds of run.
        void run_controls(u64 end)
        {
                while (next_control < control_order.size()) {
                        const control_spec &c = sc.control[control_order[next_control]];
                        if (c.at_us * US >= end)
                                break;
                        next_control++;
                        if (c.at_us * US > now)
                                now = c.at_us * US;
                        control_result res;
                        res.at_us = c.at_us;
                        res.what = c.where + ": write " + c.path;
                        if (!opt.engine) {
                                res.error = "skipped: no engine in this run";
                                st.control.push_back(res);
                                continue;
                        }
                        control_write(c.path, c.text, res);
                        st.control.push_back(res);
                }
        }

        static void jiffy_hook(void *ctx)
        {
                auto *r = static_cast<runner *>(ctx);
                // The difference is taken in 32 bits so that it stays right when jiffies wraps
                // during the run, and is widened only then for the product in nanoseconds.
                u64 end = (u64)(u32)(jiffies - r->jiffy0) * JIFFY;
                if (r->depth == 0) {
                        r->depth++;
                        r->run_controls(end);
                        r->depth--;
                }
                r->depth++;
                r->process_until(end);
                // Puts the delayed acks into the last nanosecond of the interval, still ahead of
                // what the engine releases at its end.
                if (r->now < end - 1)
                        r->now = end - 1;
                r->flush_delacks();
                r->depth--;
                /* What the engine's timer releases now leaves at the end of the interval. */
                r->now = end;
        }

        void read_caps()
        {
                if (opt.engine)
                        read_engine_caps(st.hosts);
        }

        void run()
        {
                auto t0 = std::chrono::steady_clock::now();
                st.title = sc.name;
                st.engine = opt.engine;
                st.duration_us = sc.duration_us;
                // Aims at no more than 600 bins, with a width of at least 100 ms that is rounded
                // up to 10 ms. A run of 60 s has 600 bins of 100 ms; one of 100 s has bins of 170
                // ms and 589 of them.
                st.bin_us = std::max<u64>(100000, (sc.duration_us / 600 + 9999) / 10000 * 10000);
                bins = (u32)((sc.duration_us + st.bin_us - 1) / st.bin_us);
                bin_end = st.bin_us * US;
                st.down_bps = sc.link.down_bps;
                st.up_bps = sc.link.up_bps;
                st.isp_buffer = sc.link.isp_buffer;
                st.uplink_buffer = sc.link.uplink_buffer;
                st.rtt_us = sc.link.rtt_us;
                // Eight bits per byte over the rate, in nanoseconds: 80 at 100 Mbit/s, so 1500
                // bytes take 120 us.
                isp_ns_per_byte = 8e9 / (double)sc.link.down_bps;
                up_ns_per_byte = 8e9 / (double)sc.link.up_bps;

                boot();
                if (opt.engine) {
                        int err = insmod();
                        // A failed load is noted in the report and the run goes on.
                        if (err)
                                st.notes.push_back(std::string("insmod failed: ") +
                                                   kernel_strerror(err));
                }
                kernel_log_clear();
                // The hosts are added in the scenario's order, because flow::host is used as an
                // index into both sc.hosts and st.hosts. The series get their full length here,
                // and bin() stays within it.
                for (const host_spec &hs : sc.hosts) {
                        world_add_host(hs.name, hs.ip, hs.mac);
                        host_stats h;
                        h.name = hs.name;
                        h.ip = hs.ip;
                        for (int d = 0; d < 2; d++) {
                                h.series[d].assign(bins, 0);
                                h.offered_series[d].assign(bins, 0);
                        }
                        st.hosts.push_back(std::move(h));
                }
                next_port.assign(sc.hosts.size(), 40000);
                for (size_t i = 0; i < sc.control.size(); i++)
                        control_order.push_back(i);
                // A stable sort, so that actions at the same time run in the order the scenario
                // gives them.
                std::stable_sort(
                    control_order.begin(), control_order.end(),
                    [&](size_t a, size_t b) { return sc.control[a].at_us < sc.control[b].at_us; });
                build_apps();

                world_packet_hooks hooks{this, hook_sent, hook_dropped};
                world_set_packet_hooks(&hooks);
                // Taken before the hook is set, since the hook measures time from it.
                jiffy0 = jiffies;
                set_jiffy_hook(jiffy_hook, this);
                // Rounded up, so a duration that is not a whole number of jiffies is still covered
                // to its end.
                total_jiffies = (sc.duration_us * US + JIFFY - 1) / JIFFY;
                progress_bar bar;
                bar.on = opt.progress;
                while ((u32)(jiffies - jiffy0) < total_jiffies) {
                        // Advances the clock by way of the kernel; the traffic of the interval is
                        // moved by jiffy_hook from within.
                        step();
                        if (bar.on && (jiffies & 31) == 0)
                                bar.update(now / US, sc.duration_us);
                }
                bar.finish();
                // The hooks go before the flush and the shutdown, so that packets still held are
                // not counted as drops of the run, and so that nothing calls into this object or
                // the local hooks structure after run() has returned.
                set_jiffy_hook(nullptr, nullptr);
                world_set_packet_hooks(nullptr);
                // Read while the engine is still loaded, as the caps come from its live tables.
                read_caps();
                if (opt.classes_out)
                        for (const flow &f : flows)
                                (*opt.classes_out)[flow_key(f)] = f.prio;
                kmbase_flush();
                shutdown();
                st.wall_s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
};

} // namespace

// Notes the length of the kernel log before the write and takes over the records added since,
// without their line ends. A negative result is an error number and becomes res.error; on success
// res.error is left as it was.
void control_write(const std::string &path, const std::string &text, control_result &res)
{
        size_t before = kernel_log_records().size();
        long r = vfs_write_file(path, text);
        if (r < 0)
                res.error = kernel_strerror((int)r);
        const auto &recs = kernel_log_records();
        for (size_t k = before; k < recs.size(); k++) {
                std::string line = recs[k].text;
                while (!line.empty() && line.back() == '\n')
                        line.pop_back();
                res.log.push_back(line);
        }
}

// The order of the tests matters: a waiting packet that is dropped was trimmed, a newcomer refused
// after a trim in the same forward belongs to that trim, and only then does a full backlog count.
// What remains is a decision of policy. trim_in_forward carries over between calls, so the caller
// must clear it for each new packet.
drop_cause engine_drop_cause(bool held, bool in_forward, bool &trim_in_forward)
{
        if (held) {
                /* The backlog limit trims the newest waiting packets. */
                if (in_forward)
                        trim_in_forward = true;
                return DROP_TRIM;
        }
        /* A backlog that had to be trimmed refuses the newcomer too. */
        if (trim_in_forward)
                return DROP_TRIM;
        if (tbq.backlog_packets >= tbq.max_backlog_packets)
                return DROP_FULL;
        return DROP_POLICY;
}

// Finds the tightest limit per host and direction: for each rule that applies, the lower of the
// user's own rate and the shared bucket's rate, then the lowest over the rules. Hosts the engine
// does not know, or has no track for, keep the value they came with.
void read_engine_caps(std::vector<host_stats> &hosts)
{
        for (host_stats &h : hosts) {
                struct km_user *u = km_user_lookup(h.ip);
                if (!u)
                        continue;
                struct tbq_online_ip_track *track = tbq_track_of(u);
                if (!track->ip)
                        continue;
                for (int d = 0; d < 2; d++) {
                        /* The engine's directions: 0 upload, 1 download, as the world's. */
                        s64 best = -1;
                        u32 n;
                        tbq_for_each_bit(n, track->rule_mask)
                        {
                                s64 r = std::min(track->sched[d].users[n].tc.rate,
                                                 tbq.sched[d].buckets[n].tc.rate);
                                // TBQ_RATE_MAX is treated as no limit, so a host with only such
                                // rules ends up with -1, no cap.
                                if (r < TBQ_RATE_MAX && (best < 0 || r < best))
                                        best = r;
                        }
                        // Converts from bytes per jiffy to bits per second: if HZ were 100, a rate
                        // of 1250 would give 1,000,000.
                        h.cap_bps[d] = best < 0 ? -1 : best * 8 * HZ;
                }
        }
}

// The runner lives on the heap for the length of the run, and its statistics are moved out at the
// end, which spares a copy of the time series.
run_stats run_scenario(const scenario &s, const run_options &opt)
{
        auto r = std::make_unique<runner>(s, opt);
        r->run();
        return std::move(r->st);
}

// Draws on stderr, which keeps the report on another stream free of it, and only when the whole
// percentage has changed. At 45 percent 18 of the 40 places are filled. A total of zero is refused
// because it is the divisor.
void progress_bar::update(u64 done_us, u64 total_us)
{
        if (!on || !total_us)
                return;
        int pct = (int)(done_us * 100 / total_us);
        if (pct > 100)
                pct = 100;
        if (pct == last)
                return;
        last = pct;
        char bar[41];
        int fill = pct * 40 / 100;
        for (int i = 0; i < 40; i++)
                bar[i] = i < fill ? '#' : ' ';
        bar[40] = 0;
        fprintf(stderr, "\r[%s] %3d%%  %.1f of %.1f s", bar, pct, (double)done_us / 1e6,
                (double)total_us / 1e6);
        fflush(stderr);
}

// Blanks the line if anything was drawn on it, and resets last so that the same bar can be used
// for another run.
void progress_bar::finish()
{
        if (on && last >= 0) {
                fprintf(stderr, "\r%70s\r", "");
                fflush(stderr);
        }
        last = -1;
}

} // namespace sim
