/*
 * The WAN link and its buffers in a scenario run, and the router between
 * the LAN and the line.
 *
 * Download traffic leaves its remote sender, crosses the internet (a delay
 * line of half the base RTT), waits in the ISP's buffer in front of the
 * line's download capacity, reaches the router, and crosses the LAN to its
 * host. Upload traffic goes from the host to the router, then waits in the
 * modem's buffer in front of the upload capacity, and crosses the internet.
 * The router is the real base module and engine: a packet there is an
 * sk_buff, and the world's hooks say when it leaves or is freed.
 *
 * Every stage's queue sits in one array, scanned for the earliest head:
 * the ISP's buffer, the LAN, the modem's buffer, then per one-way delay
 * the line from the remote ends to the ISP and the line from the modem to
 * the remote ends. A buffer holds at most its size in bytes; a packet that
 * does not fit is dropped at its door.
 */
#pragma once

#include <deque>

#include "sim/world/flight.h"
#include "sim/world/meter.h"
#include "sim/world/scenario.h"
#include "sim/world/traffic.h"

struct sk_buff;

namespace sim
{

struct wan_link {
        const scenario &sc;
        meter &m;
        traffic *tr = nullptr;
        bool engine = true; /* the engine is loaded: ask it for classes */

        u64 now = 0; /* the network's clock, ns from the start of the run */
        pkt_pool pkts;
        enum { Q_ISP, Q_LAN, Q_UPLINK, Q_LINES };
        std::vector<fifo> stages = std::vector<fifo>(Q_LINES);
        std::vector<u64> line_owd; /* per delay line, its one-way delay */
        /*
         * The earliest head of the delay lines and the first line stage
         * that has it: the lines are most of the stages, and their heads
         * change only when one is taken or an empty one is given a packet,
         * so the run loop compares the buffers' heads with this alone.
         */
        u64 lines_head_t = ~0ull;
        size_t lines_first = Q_LINES;
        u64 isp_bytes = 0, isp_free = 0, up_bytes = 0, up_free = 0;
        double isp_ns_per_byte = 0, up_ns_per_byte = 0;
        bool trim_in_forward = false;

        wan_link(const scenario &s, meter &mt) : sc(s), m(mt)
        {
                isp_ns_per_byte = 8e9 / (double)sc.link.down_bps;
                up_ns_per_byte = 8e9 / (double)sc.link.up_bps;
        }

        /* The stages of delay line k: towards the ISP, and from the modem. */
        static size_t down_line(u32 k)
        {
                return Q_LINES + 2 * (size_t)k;
        }
        static size_t up_line(u32 k)
        {
                return Q_LINES + 2 * (size_t)k + 1;
        }
        /* The delay line of a one-way delay, made on first use. */
        u32 line_for(u64 owd);

        /* A new packet of f in direction dir, sent now. */
        u32 new_packet(flow &f, u8 dir, u8 type, u32 len, u32 seq, const u8 *payload, u32 plen);
        /* Its host hands packet i of f to the router. */
        void from_host(flow &f, u32 i);
        /* The remote end sends packet i of f towards the ISP. */
        void from_remote(const flow &f, u32 i);

        void host_send(flow &f, u8 type, u32 len, u32 seq, const u8 *payload = nullptr,
                       u32 plen = 0)
        {
                from_host(f, new_packet(f, WORLD_UP, type, len, seq, payload, plen));
        }
        void remote_send(flow &f, u8 type, u32 len, u32 seq, const u8 *payload = nullptr,
                         u32 plen = 0)
        {
                from_remote(f, new_packet(f, WORLD_DOWN, type, len, seq, payload, plen));
        }

        /* Finds the earliest line head again, after a line's head left. */
        void lines_rescan();
        /* The head of stage `src` leaves it now. */
        void stage_out(size_t src);

        /* The router's packet hooks, with the link as their context. */
        void attach();
        void detach();
        /* The run ends: what is still in a buffer or held by the engine is counted as queued. */
        void count_in_flight();

        /* Packet i enters line stage s at its tail. */
        void line_push(size_t s, u32 i);

      private:
        __attribute__((noinline)) u32 new_packet_apart(flow &f, u8 dir, u8 type, u32 len, u32 seq,
                                                       const u8 *payload, u32 plen);
        void router_in(flow &f, u32 i);
        /* The class the engine has for f now; a change is dated `at`, when the packet came in. */
        u8 class_of(struct sk_buff *skb, flow &f, u64 at);
        u8 class_now(flow &f);
        void uplink_in(u32 i);
        void uplink_out(u32 i);
        void isp_in(u32 i);
        void isp_out(u32 i);
        void lan_out(u32 i);
        static void hook_sent(void *ctx, world_conn *, world_dir dir, u64 tag, struct sk_buff *skb,
                              bool);
        static void hook_dropped(void *ctx, world_conn *, world_dir, u64 tag, struct sk_buff *skb,
                                 bool held, bool in_forward);
};

} // namespace sim
