/*
 * zetd: the engine shaping the forwarded packets of a Linux router.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kernel/types.h"
#include "kmbase/kmbase.h"
#include "live/metrics.h"
#include "live/nfq.h"

namespace live
{

/* Reader threads beyond the box's processors only take turns at the one "cpu" lock. */
constexpr u32 max_queues = 64;

struct daemon_options {
        /*
         * The queues zetd reads, queue to queue + queues - 1: the rule
         * spreads packets over them (--queue-balance, by CPU with
         * --queue-cpu-fanout) and each has a reader thread of its own.
         */
        u16 queue = 0;
        u16 queues = 1;
        u32 queue_maxlen = 16384;
        u32 copy_range = nfq_copy_default; /* bytes of each packet the kernel copies to us */
        /*
         * The CPUs the reader threads run on: queue + i's reader on the i-th,
         * round the list again when there are more queues than CPUs. Empty:
         * wherever the system puts them. The other threads keep zetd's own
         * affinity.
         */
        std::vector<int> reader_cpus;
        std::vector<std::string> lan;
        std::vector<std::pair<std::string, u32>> wan; /* interface, WAN id */
        std::string control = "/run/zet/control";
        std::string config; /* a policy written to /dev/tbq at start and on SIGHUP */
        /* Seconds after start with no packet before the log warns of a missing queue rule; 0:
         * never. */
        u32 idle_warning_s = 30;
        /* The base module's tables: users (LAN addresses) and connections it tracks. */
        u32 max_users = KM_MAX_USERS_DEFAULT;
        u32 max_conns = KM_MAX_CONNS_DEFAULT;
        u32 max_conns_per_user = 0; /* what one LAN host may hold; 0: its share of max_conns */
        /* The bare queue loop, every packet accepted at once: the yardstick for the engine's cost.
         */
        bool passthrough = false;
        /*
         * A full queue passes packets unshaped rather than dropping them
         * (the kernel's fail-open): the caps no longer hold under overload.
         */
        bool fail_open = false;
        /* The users' counters for Prometheus: a file, a loopback port (none by default). */
        metrics_options metrics;
};

/*
 * A list of CPUs as an operator writes one ("3", "2-5", "0,2,4-6"), in
 * its order; false for anything else, a CPU named twice included.
 */
bool cpu_list_parse(const std::string &text, std::vector<int> &cpus);

/*
 * Runs until SIGTERM or SIGINT; the exit status: 0, or 1 with the reason
 * on standard error (a policy in --config that cannot be read or that the
 * engine would refuse stops it before anything is bound).
 */
int daemon_run(const daemon_options &opt);

/*
 * The base module and the engine, loaded as zetd loads them (a fresh hash
 * seed, the tables' limits). 0, or a negative errno with nothing loaded.
 * The live host runs (host_start).
 */
int engine_load(u32 max_users, u32 max_conns, u32 max_conns_per_user);
/*
 * Takes the engine and the base module down while packets still come, and
 * ends the host's threads on the way: `stop_packets` returns once no thread
 * feeds packets any more. The timer thread is stopped too; host_stop is
 * left to the caller.
 */
void engine_stop(void (*stop_packets)(void *ctx), void *ctx);

} // namespace live
