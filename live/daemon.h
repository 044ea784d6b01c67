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

struct daemon_options {
        u16 queue = 0;
        u32 queue_maxlen = 16384;
        u32 copy_range = nfq_copy_default; /* bytes of each packet the kernel copies to us */
        std::vector<std::string> lan;
        std::vector<std::pair<std::string, u32>> wan; /* interface, WAN id */
        std::string control = "/run/zet/control";
        std::string config; /* a policy written to /dev/tbq at start and on SIGHUP */
        /* The base module's tables: users (LAN addresses) and connections it tracks. */
        u32 max_users = KM_MAX_USERS_DEFAULT;
        u32 max_conns = KM_MAX_CONNS_DEFAULT;
        u32 max_conns_per_user = 0; /* what one LAN host may hold; 0: its share of max_conns */
        /* The bare queue loop, every packet accepted at once: the yardstick for the engine's cost.
         */
        bool passthrough = false;
        /* The users' counters for Prometheus: a file, a loopback port (none by default). */
        metrics_options metrics;
};

/* Runs until SIGTERM or SIGINT; the exit status (0, or 1 with one line on standard error). */
int daemon_run(const daemon_options &opt);

} // namespace live
