/*
 * zetd: the shaping engine on a Linux router, fed by netfilter's queue.
 *
 *   zetd --lan IFACE... [--queue N|A:B] [--queue-maxlen N] [--copy-range N]
 *        [--cpus LIST] [--wan IFACE=ID]... [--control PATH]
 *        [--config FILE] [--max-users N] [--max-conns N] [--max-conns-per-user N]
 *        [--fail-open] [--idle-warning S] [--verbose] [--passthrough]
 *        [--metrics-file FILE] [--metrics-interval SECONDS] [--metrics-port PORT]
 *   zetd --check FILE [--wan IFACE=ID]...
 *   zetd --version
 *
 * Every interface not named by --lan is WAN, with WAN id 1 unless --wan
 * gives another; without a LAN interface nothing would be shaped, so zetd
 * does not start. --check reads a policy as the engine would, says what it
 * means and warns of what it ignores; it needs no privilege. --max-users and --max-conns bound the
 * base module's tables (a new user or connection past them passes unshaped); --max-conns-per-user
 * is what one LAN host may hold (0, the default: an eighth of --max-conns, at least 256), and a new
 * connection past it is dropped. SIGHUP writes the --config policy
 * again; SIGTERM and SIGINT unload the engine (every held packet gets its verdict) and exit.
 * --queue A:B reads queues A to B, a thread each (the rule spreads packets over them with
 * --queue-balance A:B --queue-cpu-fanout); --cpus LIST pins queue A+i's reader to the i-th CPU of
 * LIST ("2-5", "0,2,4"; round the list again past its end; zetd's other threads keep its own
 * affinity). --copy-range is how many bytes of each packet the kernel
 * copies to zetd (512; up to 65535 for whole packets): the engine reads headers and the first
 * payload bytes only. When zetd cannot keep up, the kernel drops what the queue cannot hold, so
 * that the caps hold; --fail-open has it pass that unshaped instead.
 * --metrics-file rewrites FILE every --metrics-interval seconds (5) with the users' counters
 * in Prometheus's text format, for node_exporter's textfile collector; --metrics-port serves
 * the same at http://127.0.0.1:PORT/metrics.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "live/daemon.h"
#include "live/log.h"
#include "live/policy_file.h"

namespace
{

int usage(FILE *to = stderr)
{
        fprintf(
            to,
            "usage: zetd --lan IFACE... [--queue N|A:B] [--queue-maxlen N] [--copy-range N]\n"
            "            [--cpus LIST] [--wan IFACE=ID]... [--control PATH]\n"
            "            [--config FILE] [--max-users N] [--max-conns N] [--max-conns-per-user N]\n"
            "            [--fail-open] [--idle-warning S]\n"
            "            [--verbose] [--passthrough]\n"
            "            [--metrics-file FILE] [--metrics-interval SECONDS] [--metrics-port "
            "PORT]\n"
            "       zetd --check FILE [--wan IFACE=ID]...\n"
            "       zetd --version\n"
            "the operator's guide: docs/zetd.md (installed under share/doc/zet/docs/)\n");
        return to == stderr ? 2 : 0;
}

/* A whole decimal number in [lo, hi]. */
bool parse_u32(const char *s, unsigned long lo, unsigned long hi, u32 &out)
{
        char *end;
        errno = 0;
        unsigned long v = strtoul(s, &end, 10);
        if (!*s || *end || errno || v < lo || v > hi || *s == '-')
                return false;
        out = (u32)v;
        return true;
}

} // namespace

int main(int argc, char **argv)
{
        live::daemon_options o;
        bool verbose = false;
        std::string check;
        for (int i = 1; i < argc; i++) {
                std::string a = argv[i];
                const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
                u32 n;
                if (a == "--passthrough") {
                        o.passthrough = true;
                        continue;
                }
                if (a == "--verbose") {
                        verbose = true;
                        continue;
                }
                if (a == "--fail-open") {
                        o.fail_open = true;
                        continue;
                }
                if (a == "--help" || a == "-h")
                        return usage(stdout);
                if (a == "--version") {
                        printf("zetd (zet) %s\n", ZET_PACKAGE_VERSION);
                        return 0;
                }
                if (!v)
                        return usage();
                i++;
                if (a == "--queue") {
                        const char *colon = strchr(v, ':');
                        std::string first = colon ? std::string(v, (size_t)(colon - v)) : v;
                        u32 last;
                        if (!parse_u32(first.c_str(), 0, 65535, n) ||
                            !parse_u32(colon ? colon + 1 : first.c_str(), n, 65535, last) ||
                            last - n >= live::max_queues) {
                                fprintf(stderr,
                                        "zetd: --queue takes N or A:B, A <= B, at most %u queues\n",
                                        live::max_queues);
                                return 2;
                        }
                        o.queue = (u16)n;
                        o.queues = (u16)(last - n + 1);
                } else if (a == "--queue-maxlen" && parse_u32(v, 1, 0xffffffffUL, n)) {
                        o.queue_maxlen = n;
                } else if (a == "--copy-range" &&
                           parse_u32(v, live::nfq_copy_min, live::nfq_copy_max, n)) {
                        o.copy_range = n;
                } else if (a == "--cpus") {
                        if (!live::cpu_list_parse(v, o.reader_cpus)) {
                                fprintf(stderr,
                                        "zetd: --cpus takes a list of CPUs, each once, such as "
                                        "2-5 or 0,2,4: %s\n",
                                        v);
                                return 2;
                        }
                } else if (a == "--lan") {
                        /* Several, blank-separated, as the unit passes its ZETD_LAN ("" for none).
                         */
                        std::istringstream names(v);
                        for (std::string name; names >> name;)
                                o.lan.push_back(name);
                } else if (a == "--wan") {
                        const char *eq = strchr(v, '=');
                        if (!eq || eq == v || !parse_u32(eq + 1, 1, 0x7fffffffUL, n)) {
                                fprintf(stderr, "zetd: --wan takes IFACE=ID, ID from 1: %s\n", v);
                                return 2;
                        }
                        o.wan.push_back({std::string(v, (size_t)(eq - v)), n});
                } else if (a == "--max-users" || a == "--max-conns") {
                        bool users = a == "--max-users";
                        if (!parse_u32(v, 1, users ? KM_MAX_USERS_CEILING : KM_MAX_CONNS_CEILING,
                                       n)) {
                                fprintf(stderr,
                                        "zetd: --max-users takes 1 to %u and --max-conns 1 to %u\n",
                                        KM_MAX_USERS_CEILING, KM_MAX_CONNS_CEILING);
                                return 2;
                        }
                        (users ? o.max_users : o.max_conns) = n;
                } else if (a == "--max-conns-per-user") {
                        if (!parse_u32(v, 0, KM_MAX_CONNS_CEILING, n)) {
                                fprintf(stderr, "zetd: --max-conns-per-user takes 0 to %u\n",
                                        KM_MAX_CONNS_CEILING);
                                return 2;
                        }
                        o.max_conns_per_user = n;
                } else if (a == "--metrics-file" && *v) {
                        o.metrics.file = v;
                } else if (a == "--metrics-interval" || a == "--metrics-port") {
                        bool port = a == "--metrics-port";
                        if (!parse_u32(v, 1, port ? 65535 : 3600, n)) {
                                fprintf(stderr, "zetd: %s takes 1 to %u\n", a.c_str(),
                                        port ? 65535u : 3600u);
                                return 2;
                        }
                        (port ? o.metrics.port : o.metrics.interval_s) = n;
                } else if (a == "--control" && *v) {
                        o.control = v;
                } else if (a == "--config" && *v) {
                        o.config = v;
                } else if (a == "--check" && *v) {
                        check = v;
                } else if (a == "--idle-warning" && parse_u32(v, 0, 86400, n)) {
                        o.idle_warning_s = n;
                } else {
                        return usage();
                }
        }
        live::log_setup(verbose);
        live::wan_ids wans = live::wan_ids_of(o.wan);
        if (!check.empty())
                return live::policy_check_main(check, wans);
        if (o.lan.empty() && !o.passthrough) {
                fprintf(stderr, "zetd: no LAN interface: name each one with --lan IFACE (every "
                                "other interface is WAN); without one nothing is shaped\n");
                return 2;
        }
        return live::daemon_run(o);
}
