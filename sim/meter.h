/*
 * What a scenario run measures while it runs: offered and achieved bytes,
 * drops by cause and queueing delay per host and per class, and the same
 * over time in bins. Counting is a few adds per packet; everything that is
 * formatted or derived happens after the run, in the report.
 *
 * Time only moves forward, so the current bin is found without a division
 * per packet.
 */
#pragma once

#include "sim/flight.h"
#include "sim/scenario.h"
#include "sim/stats.h"

namespace sim
{

struct meter {
        run_stats st;
        u32 bins = 0;
        u64 bin_end = 0; /* ns: the end of the current bin */
        u32 cur_bin = 0;

        /* Sizes the bins for a run of `duration_us`. */
        void start(u64 duration_us);
        /* A host's counters and series, in the scenario's order. */
        void add_host(const std::string &name, u32 ip);

        u32 bin(u64 now)
        {
                while (now >= bin_end && cur_bin + 1 < bins) {
                        cur_bin++;
                        bin_end += st.bin_us * US;
                }
                return cur_bin;
        }

        /*
         * A class's row counts each packet under the class it had when its
         * fate was known (it came out, it was dropped, or the run ended
         * with it on the path), offered and all: so every row balances,
         * offered = achieved + dropped + queued at the end, however a
         * connection's class moved while its packets were on the way.
         */
        dir_stats &class_row(const pkt &p)
        {
                dir_stats &cd = st.classes[p.prio & 7].dir[p.dir];
                cd.offered_bytes += p.len;
                cd.offered_pkts++;
                return cd;
        }

        /* A packet handed to the path: the router (up) or the ISP's buffer (down). */
        void offered(u32 host, int dir, u32 len, u64 now)
        {
                host_stats &h = st.hosts[host];
                h.dir[dir].offered_bytes += len;
                h.dir[dir].offered_pkts++;
                h.offered_series[dir][bin(now)] += len;
        }

        /* A packet that came out of the path: left the modem (up) or reached its host (down). */
        void achieved(u32 host, const pkt &p, u64 now)
        {
                host_stats &h = st.hosts[host];
                u64 d = (u64)p.wait_us + p.hold_us;
                unsigned di = delay_histogram::index(d);
                for (dir_stats *s : {&h.dir[p.dir], &class_row(p)}) {
                        s->achieved_bytes += p.len;
                        s->achieved_pkts++;
                        s->delay.add_at(di, d);
                }
                u32 b = bin(now);
                h.series[p.dir][b] += p.len;
                st.classes[p.prio]
                    .delay_series[p.dir][b * coarse_delay::buckets + coarse_delay::index(d)]++;
        }

        /* A game's packet came out of the path: its delay, by application. */
        void game_packet(u32 app, const pkt &p)
        {
                st.apps[app].delay[p.dir].add((u64)p.wait_us + p.hold_us);
        }

        /* Applications, in the scenario's order; what they report as they go. */
        void add_app(u32 host, u8 kind, u64 start_us, u64 stop_us, u64 chunk_us);
        void page_started(u32 app)
        {
                st.apps[app].pages_started++;
        }
        void page_loaded(u32 app, u64 took_ns)
        {
                st.apps[app].page_load_us.push_back(took_ns / US);
        }
        void chunk_done(u32 app, u64 now)
        {
                st.apps[app].chunk_done_us.push_back(now / US);
        }

        void dropped(u32 host, const pkt &p, drop_cause cause)
        {
                st.hosts[host].dir[p.dir].drops[cause]++;
                class_row(p).drops[cause]++;
        }

        /* A packet still on the path when the run ends. */
        void queued(u32 host, const pkt &p)
        {
                for (dir_stats *s : {&st.hosts[host].dir[p.dir], &class_row(p)}) {
                        s->queued_pkts++;
                        s->queued_bytes += p.len;
                }
        }
};

} // namespace sim
