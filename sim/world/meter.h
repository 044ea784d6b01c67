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

#include "sim/world/flight.h"
#include "sim/world/scenario.h"
#include "sim/world/stats.h"

namespace sim
{

struct meter {
        run_stats st;
        u32 bins = 0;
        u64 bin_end = 0; /* ns: the end of the current bin */
        u32 cur_bin = 0;

        /* Per host and direction (2 * host + dir), where a packet out is counted. */
        struct host_lines {
                dir_stats *dir;
                u32 *delay_count;
                u64 *series;
        };
        std::vector<host_lines> lines;
        /* Per class and direction (2 * prio + dir): its row and its delays over time. */
        struct class_lines {
                dir_stats *dir;
                u32 *delay_series;
        };
        class_lines class_at[16] = {};
        /* The packet out whose counts are not made yet; none when `host` is null. */
        struct late_counts {
                dir_stats *host = nullptr, *cls = nullptr;
                u32 *host_bucket = nullptr;
                u64 *host_bin = nullptr;
                u64 d = 0;
                unsigned di = 0;
                u32 len = 0;
        } late;

        void count_late()
        {
                if (!late.host)
                        return;
                late.host->achieved_bytes += late.len;
                late.host->achieved_pkts++;
                ++*late.host_bucket;
                late.host->delay.count_one(late.d);
                late.cls->achieved_bytes += late.len;
                late.cls->achieved_pkts++;
                late.cls->delay.add_at(late.di, late.d);
                *late.host_bin += late.len;
                late.host = nullptr;
        }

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
                dir_stats &cd = *class_at[2 * (p.prio & 7) + p.dir].dir;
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

        /*
         * A packet that came out of the path: left the modem (up) or reached
         * its host (down). A hundred hosts' counters do not stay in cache,
         * so a packet's counts are asked for now and made at the next
         * packet out (or at `finish`): adds commute, and nothing reads the
         * counts before the run ends. It is inlined into the two places a
         * packet comes out: saving and restoring registers for a call
         * cost about as much as the counting itself.
         */
        __attribute__((always_inline)) void achieved(u32 host, const pkt &p, u64 now)
        {
                u64 d = (u64)p.wait_us + p.hold_us;
                unsigned di = delay_histogram::index(d);
                u32 b = bin(now);
                dir_stats &cd = class_row(p);
                const host_lines &hl = lines[2 * host + p.dir];
                dir_stats *hd = hl.dir;
                const char *line = reinterpret_cast<const char *>(&hd->achieved_bytes);
                __builtin_prefetch(line, 1);
                __builtin_prefetch(line + 64, 1);
                __builtin_prefetch(reinterpret_cast<const char *>(&hd->delay.max_us), 1);
                __builtin_prefetch(hl.delay_count + di, 1);
                __builtin_prefetch(hl.series + b, 1);
                __builtin_prefetch(cd.delay.count.data() + di, 1);
                count_late();
                late = {hd, &cd, hl.delay_count + di, hl.series + b, d, di, p.len};
                class_at[2 * (p.prio & 7) + p.dir]
                    .delay_series[b * coarse_delay::buckets + coarse_delay::index(d)]++;
        }
        /* Makes the counts still waiting; before anything reads them. */
        void finish()
        {
                count_late();
        }

        /*
         * A game's or a call's packet came out of the path: its delay, by
         * application, and how far it moved from the packet's before.
         */
        void game_packet(u32 app, const pkt &p)
        {
                app_stats &a = st.apps[app];
                u64 d = (u64)p.wait_us + p.hold_us;
                a.delay[p.dir].add(d);
                if (a.delay[p.dir].n > 1)
                        a.jitter_us[p.dir] += d > a.last_delay_us[p.dir]
                                                  ? d - a.last_delay_us[p.dir]
                                                  : a.last_delay_us[p.dir] - d;
                a.last_delay_us[p.dir] = d;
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
