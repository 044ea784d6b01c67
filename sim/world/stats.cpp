/*
 * Histograms and names of what a run measures.
 */
#include "sim/world/stats.h"

#include <algorithm>

namespace sim
{

// Builds, sums and reads the counters of a run. new_host_stats sizes the series up front,
// dir_stats_add folds several hosts into one row and merges their delay histograms, and the two
// quantile functions walk bucket counts from the low end until enough samples are seen. The names
// below are indexed by drop_cause, so their order must follow that enum.
const char *const drop_cause_names[DROP_CAUSES] = {"trim", "full", "policy", "isp_buffer",
                                                   "fragment"};

host_stats new_host_stats(const std::string &name, u32 ip, u32 bins)
{
        host_stats h;
        h.name = name;
        h.ip = ip;
        for (int d = 0; d < 2; d++) {
                h.series[d].assign(bins, 0);
                h.offered_series[d].assign(bins, 0);
        }
        return h;
}

void dir_stats_add(dir_stats &to, const dir_stats &from)
{
        to.offered_bytes += from.offered_bytes;
        to.offered_pkts += from.offered_pkts;
        to.achieved_bytes += from.achieved_bytes;
        to.achieved_pkts += from.achieved_pkts;
        for (int c = 0; c < DROP_CAUSES; c++)
                to.drops[c] += from.drops[c];
        to.queued_pkts += from.queued_pkts;
        to.queued_bytes += from.queued_bytes;
        to.delay.merge(from.delay);
}

// Returns -1 for an empty bin, which a reader can tell from a short delay, since bucket 0 already
// reads as 64.
double coarse_delay::quantile(const u32 *count, double q)
{
        u64 n = 0;
        for (unsigned i = 0; i < buckets; i++)
                n += count[i];
        if (!n)
                return -1;
        // Adding 0.999999 rounds the rank up: 10 samples at q 0.95 give 9.5, so rank 10. The floor
        // of 1 keeps q = 0 from stopping at an empty first bucket.
        u64 want = std::max<u64>(1, (u64)((double)n * q + 0.999999));
        u64 seen = 0;
        for (unsigned i = 0; i < buckets; i++) {
                seen += count[i];
                if (seen >= want)
                        return value(i);
        }
        return value(buckets - 1);
}

void delay_histogram::merge(const delay_histogram &o)
{
        for (unsigned i = 0; i < buckets; i++)
                count[i] += o.count[i];
        n += o.n;
        sum_us += o.sum_us;
        if (o.max_us > max_us)
                max_us = o.max_us;
}

double delay_histogram::quantile(double q) const
{
        if (!n)
                return 0;
        /* The smallest bucket that holds at least q of the samples. */
        u64 want = (u64)((double)n * q + 0.999999);
        if (want < 1)
                want = 1;
        u64 seen = 0;
        for (unsigned i = 0; i < buckets; i++) {
                seen += count[i];
                if (seen >= want) {
                        double v = value(i);
                        // A bucket's middle can lie above every sample in it: a single delay of
                        // 128 us reads as 129, so the true maximum caps it.
                        return v > (double)max_us ? (double)max_us : v;
                }
        }
        return (double)max_us;
}

const char *class_name(unsigned prio)
{
        // The mask keeps the index inside the eight names whatever prio is passed.
        static const char *const names[8] = {
            "unclassified", "game (privileged)", "interactive",  "class 3",
            "video",        "web bulk",          "P2P and bulk", "class 7"};
        return names[prio & 7];
}

} // namespace sim
