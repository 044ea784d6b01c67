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

        /* A packet handed to the path: the router (up) or the ISP's buffer (down). */
        void offered(u32 host, u8 prio, int dir, u32 len, u64 now)
        {
                host_stats &h = st.hosts[host];
                dir_stats &hd = h.dir[dir], &cd = st.classes[prio].dir[dir];
                hd.offered_bytes += len;
                hd.offered_pkts++;
                cd.offered_bytes += len;
                cd.offered_pkts++;
                h.offered_series[dir][bin(now)] += len;
        }

        /* A packet that came out of the path: left the modem (up) or reached its host (down). */
        void achieved(u32 host, const pkt &p, u64 now)
        {
                host_stats &h = st.hosts[host];
                dir_stats &hd = h.dir[p.dir], &cd = st.classes[p.prio].dir[p.dir];
                u64 d = (u64)p.wait_us + p.hold_us;
                hd.achieved_bytes += p.len;
                hd.achieved_pkts++;
                hd.delay.add(d);
                cd.achieved_bytes += p.len;
                cd.achieved_pkts++;
                cd.delay.add(d);
                h.series[p.dir][bin(now)] += p.len;
        }

        void dropped(u32 host, const pkt &p, drop_cause cause)
        {
                st.hosts[host].dir[p.dir].drops[cause]++;
                st.classes[p.prio].dir[p.dir].drops[cause]++;
        }
};

} // namespace sim
