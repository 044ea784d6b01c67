/*
 * What a run measured: per host and direction, per class and direction,
 * throughput over time, and the queueing delay of every packet that got
 * through, kept in fixed histograms so that counting costs a few adds per
 * packet whatever the length of the run.
 */
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

namespace sim
{

/*
 * Delays in microseconds, log-linear: exact below 128 us, then 64 buckets
 * per power of two (at most 1.6 % apart) up to 2^36 us. 2048 counters.
 */
struct delay_histogram {
        static constexpr unsigned buckets = 2048;
        std::vector<u32> count = std::vector<u32>(buckets);
        u64 n = 0;
        u64 sum_us = 0;
        u64 max_us = 0;

        static unsigned index(u64 us)
        {
                if (us < 128)
                        return (unsigned)us;
                unsigned e = 63 - (unsigned)__builtin_clzll(us) - 6;
                if (e > 30)
                        return buckets - 1;
                return 64 * e + (unsigned)(us >> e);
        }
        /* The middle of a bucket, in microseconds. */
        static double value(unsigned i)
        {
                if (i < 128)
                        return i;
                unsigned e = i / 64 - 1;
                double lo = (double)((u64)(i - 64 * e) << e);
                return lo + (double)(1ull << e) / 2;
        }
        void add(u64 us)
        {
                add_at(index(us), us);
        }
        /* As add, with the bucket of `us` known (one delay counted in two histograms). */
        void add_at(unsigned i, u64 us)
        {
                count[i]++;
                count_one(us);
        }
        /* The totals of one delay whose bucket was counted already. */
        void count_one(u64 us)
        {
                n++;
                sum_us += us;
                if (us > max_us)
                        max_us = us;
        }
        void merge(const delay_histogram &o);
        /* The q-quantile (0..1) in microseconds; 0 with no samples. */
        double quantile(double q) const;
};

/*
 * Delays in a time bin, coarse enough to keep one per class, direction and
 * bin: bucket 0 below 128 us, then four per power of two (at most 19 %
 * apart) up to about 8 s. 64 counters.
 */
struct coarse_delay {
        static constexpr unsigned buckets = 64;
        static unsigned index(u64 us)
        {
                if (us < 128)
                        return 0;
                unsigned e = 63 - (unsigned)__builtin_clzll(us);
                unsigned i = 4 * (e - 7) + (unsigned)((us >> (e - 2)) & 3) + 1;
                return i < buckets ? i : buckets - 1;
        }
        /* The middle of a bucket, in microseconds. */
        static double value(unsigned i)
        {
                if (i == 0)
                        return 64;
                unsigned e = (i - 1) / 4 + 7, q = (i - 1) % 4;
                return (double)((8 + 2 * q + 1) * (1ull << (e - 3)));
        }
        /* The q-quantile of `count` (buckets counters), in microseconds; -1 with no samples. */
        static double quantile(const u32 *count, double q);
};

/*
 * Why a packet was lost: the engine's backlog limit (trim), its packet
 * limit (full), the drop policy and the P2P connection limit (policy), a
 * full link buffer (isp buf), or the base module dropping a fragment of a
 * datagram it was gathering (frag: an overlap, a timeout, no room).
 */
enum drop_cause { DROP_TRIM, DROP_FULL, DROP_POLICY, DROP_ISP, DROP_FRAG, DROP_CAUSES };
extern const char *const drop_cause_names[DROP_CAUSES];

/* One direction of a host or a class. Bytes are IP bytes. */
struct dir_stats {
        u64 offered_bytes = 0, offered_pkts = 0;   /* handed to the path */
        u64 achieved_bytes = 0, achieved_pkts = 0; /* came out of it */
        u64 drops[DROP_CAUSES] = {};
        /*
         * Still on the path when the run ended: in a buffer, held by the
         * engine, or a fragment the base module was still gathering.
         */
        u64 queued_pkts = 0, queued_bytes = 0;
        delay_histogram delay; /* queueing: link buffer and engine, per delivered packet */
};

struct host_stats {
        std::string name;
        u32 ip = 0; /* network byte order */
        bool has_ip6 =
            false; /* a row with an IPv6 address: its host's user by ip6 without one by ip */
        u8 ip6[16] = {};
        s64 cap_bps[2] = {-1, -1};  /* the tightest engine rate over the host; -1 none known */
        dir_stats dir[2];           /* WORLD_UP, WORLD_DOWN */
        std::vector<u64> series[2]; /* achieved bytes per time bin */
        std::vector<u64> offered_series[2];
        u32 rule_mask = 0; /* the group rules the engine put the host under */
};

/* A host's counters, with `bins` empty bins in each of its series. */
host_stats new_host_stats(const std::string &name, u32 ip, u32 bins);
/* Adds one direction's counts and delays to another's (a row of several hosts). */
void dir_stats_add(dir_stats &to, const dir_stats &from);

struct class_stats {
        dir_stats dir[2];
        /* Per direction, coarse_delay::buckets counters per time bin, bin after bin. */
        std::vector<u32> delay_series[2];
};

/*
 * What an application saw, for the figures people ask of it: how long a
 * web page took to load, when a video's chunks arrived, a game's delays.
 */
struct app_stats {
        u32 host = 0;
        u8 kind = 0;                        /* app_kind */
        u64 start_us = 0, stop_us = 0;      /* when it ran, within the run */
        u32 pages_started = 0;              /* web */
        std::vector<u64> page_load_us;      /* web: each page that finished */
        u64 chunk_us = 0;                   /* video: play time of a chunk */
        std::vector<u64> chunk_done_us;     /* video: when each chunk had arrived */
        std::vector<delay_histogram> delay; /* game, call: per direction (WORLD_UP, WORLD_DOWN) */
        /*
         * game, call: per direction, the sum of the differences between the
         * delays of consecutive packets (its mean is the jitter that RFC 3550
         * smooths), and the last packet's delay.
         */
        u64 jitter_us[2] = {}, last_delay_us[2] = {};
};

/* One line of what a control action did. */
struct control_result {
        u64 at_us = 0;
        std::string what;             /* "write /dev/tbq (household-policy.json)" */
        std::string error;            /* "" when the write itself worked */
        std::vector<std::string> log; /* kernel log lines it caused */
        /*
         * The engine took the write but refused the document, or carried
         * out less than it says: `why` tells the reader which, and `log`
         * holds the engine's own lines.
         */
        bool rejected = false;
        std::string why;
        std::vector<std::string> notes; /* what the document means that is easy to miss */
};

struct run_stats {
        std::string title;
        bool engine = true;
        u64 duration_us = 0;
        u64 bin_us = 100000;
        u64 packets = 0; /* handed to the router */
        /*
         * The spans the rates are taken over where they are not the run's
         * duration (0): a replay's offered rates over the time its packets
         * came in, its achieved rates until the last of them left.
         */
        u64 offered_us = 0, achieved_us = 0;
        double wall_s = 0;
        /* The link, for the header: 0 when unknown (replay). */
        u64 down_bps = 0, up_bps = 0, isp_buffer = 0, uplink_buffer = 0, rtt_us = 0;
        std::vector<host_stats> hosts;
        class_stats classes[8];              /* by the engine's prio of the connection */
        std::vector<app_stats> apps;         /* in the scenario's order of hosts and applications */
        std::vector<std::string> rule_names; /* the group rules in force at the end, by index */
        std::vector<control_result> control;
        std::vector<std::string> notes;
        bool stopped = false; /* stopped before any traffic: the engine refused a control action */
        bool damaged = false; /* a replay of a capture that stops being readable before its end */
};

const char *class_name(unsigned prio);

} // namespace sim
