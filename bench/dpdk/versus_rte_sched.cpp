/*
 * zet's engine and DPDK's rte_sched side by side, in one program and one
 * run, on the same workload, so that the ratio holds on a noisy machine.
 *
 * Workload: one group rule (rte_sched: one subport) over N users (pipes),
 * each user with its own per-user rate, 4 connections per user (the 4
 * best-effort queues of a pipe), packets of one size spread over all
 * users in a fixed pseudo-random order that both engines follow.
 *
 *   unshaped  rates far above the offered load. zet: every packet is
 *             charged to the rule's bucket and the user's entry and passes
 *             (the charge-and-pass path). rte_sched: bursts of 32 packets
 *             are classified (rte_sched_port_pkt_write), enqueued and
 *             dequeued at once.
 *   binding   per-user rates that bind, every backlog kept busy: 4 packets
 *             wait on every connection, and in each round (one jiffy,
 *             10 ms) what left in the last round is offered again; a
 *             packet an engine refuses or trims is gone on both sides. zet
 *             queues in the hook and releases through its own per-jiffy
 *             timer; rte_sched is enqueued, then dequeued until it has
 *             nothing eligible, once per 10 ms of real time (the time it
 *             waits for its line is not counted). Per-user rates: 32K
 *             bytes/s for 64-byte packets (5 packets a jiffy), 150K for
 *             1500-byte ones (1 a jiffy), so that the rule's shared rate
 *             never binds; rte_sched counts no framing overhead, so both
 *             charge the same bytes.
 *
 * Figures are ns per packet that passed (unshaped) or left the scheduler
 * (binding). With --repeat K each point runs K times and the median is
 * shown: zet's first binding run in a process reads low at large N, and
 * its later runs of that point read higher. The first run's packet
 * records are cut from fresh slab chunks in the order the pool is
 * offered, so the timer meets them in address order; after a drain the
 * free list hands them out in the order they were freed, and the records
 * a round meets lie scattered from then on, as under real traffic
 * (handing the free blocks out in address order again before each run
 * gives the first run's figures back). For zet's binding case, the
 * timer's share is also given per token control that came due in the
 * round ("timer ns/due").
 *
 * rte_sched runs in-process with EAL arguments -l 0 --no-huge --no-pci
 * -m 3072 and RUNTIME_DIRECTORY in a temporary folder; its configuration
 * uses the installed header's structures: 13 traffic classes, queue size
 * 64 for each, best-effort traffic on the 4 WRR queues.
 *
 * Under valgrind --tool=callgrind --collect-atstart=no with --callgrind,
 * collection is switched on only around the measured calls and each
 * measurement is dumped under its own name, with a line
 * "callgrind <name> <packets>" on standard output (scripts/callgrind-bench).
 */
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/dpdk/versus.h"
#include "bench/zet_workload.h"

using namespace versus;

namespace
{

/* ---- zet ---- */

result zet_unshaped(zbench::world &z, const std::vector<u32> &seq)
{
        zbench::write_policy(zbench::rule_policy("1G"));
        std::vector<zbench::world::binding> order(order_len);
        for (u32 i = 0; i < order_len; i++)
                order[i] = z.binding_of(seq[i]);

        auto run = [&](u64 n, u64 &i, u64 &not_passed) {
                not_passed += z.pass_packets(order, n, i, tick_every);
        };
        u64 i = 0, not_passed = 0;
        /* Warm-up: first packets queue until the controls have been credited once. */
        run(std::max<u64>((u64)z.n_conns * 140, 1000000), i, not_passed);
        z.drain();
        not_passed = 0;

        span s;
        callgrind_begin();
        s.start();
        run(opt.packets, i, not_passed);
        s.stop();
        callgrind_end(point("zet", "unshaped", z.n_users, z.ip_len), opt.packets);
        if (not_passed)
                fprintf(stderr, "zet unshaped: %llu packets did not pass\n",
                        (unsigned long long)not_passed);
        /*
         * The same steps with the hook left out: what the driver costs (the
         * line that models the connection-tracking lookup, mostly). Alone it
         * has the cache to itself, so this is a lower bound of its share.
         */
        span h;
        if (!opt.callgrind) {
                h.start();
                z.pass_packets<false>(order, opt.packets, i, tick_every);
                h.stop();
        }
        result res;
        res.ns_per_pkt = (double)s.ns / (double)opt.packets;
        res.harness_ns_per_pkt = (double)h.ns / (double)opt.packets;
        res.packets = opt.packets;
        return res;
}

/* The token controls that come due at the next jiffy. */
u32 controls_due_next()
{
        u32 j = jiffies + 1, n = 0;
        struct tbq_token_ctrl *k;
        list_for_each_entry(k, &tbq.wheel.slots[j % TBQ_WHEEL_SLOTS], wheel_link) n += k->time == j;
        return n;
}

result zet_binding(zbench::world &z)
{
        z.drain();
        zbench::write_policy(zbench::rule_policy(binding_rate_text(z.ip_len)));
        std::vector<struct sk_buff *> ready, again;
        for (struct sk_buff *skb : z.pkts)
                if (skb)
                        ready.push_back(skb);

        /*
         * As on the rte_sched side, a packet the engine refuses (the caller
         * drops it) or trims is gone: it is not offered again, and the pool
         * settles at what the backlogs hold. A packet that passes at once
         * has left the scheduler too and is offered again with the released.
         */
        span hook, timer;
        u64 released = 0, due = 0, refused = 0;
        auto round = [&](bool measure) {
                again.clear();
                if (measure)
                        hook.start();
                for (struct sk_buff *skb : ready) {
                        int r = z.offer(skb);
                        if (r == 1)
                                again.push_back(skb);
                        else if (r < 0 && measure)
                                refused++;
                }
                if (measure) {
                        hook.stop();
                        due += controls_due_next();
                        timer.start();
                }
                kernel_clock_tick();
                if (measure) {
                        timer.stop();
                        released += z.released.size() + again.size();
                }
                z.lost_ids.clear();
                ready.swap(z.released);
                ready.insert(ready.end(), again.begin(), again.end());
                z.released.clear();
        };
        /* Warm-up: every connection well past the classifier's first stages. */
        for (u32 r = 0; r < 200; r++)
                round(false);
        callgrind_begin();
        for (u32 r = 0; r < opt.rounds; r++)
                round(true);
        callgrind_end(point("zet", "binding", z.n_users, z.ip_len), released);
        if (refused)
                fprintf(stderr, "zet binding N=%u: %llu packets refused\n", z.n_users,
                        (unsigned long long)refused);
        z.drain();
        result res;
        res.packets = released;
        res.ns_per_pkt = released ? (double)(hook.ns + timer.ns) / (double)released : 0;
        res.timer_ns_per_due = due ? (double)timer.ns / (double)due : 0;
        return res;
}

long peak_rss_kib()
{
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_maxrss;
}

std::vector<u32> parse_list(const char *s)
{
        std::vector<u32> v;
        for (const char *p = s; *p;) {
                v.push_back((u32)strtoul(p, const_cast<char **>(&p), 10));
                if (*p == ',')
                        p++;
                else if (*p)
                        break;
        }
        return v;
}

int usage()
{
        fprintf(stderr, "usage: bench_versus_rte_sched [--users N,N..] [--sizes S,S..] [--engine "
                        "both|zet|sched]\n"
                        "                              [--load both|unshaped|binding] [--packets "
                        "P] [--rounds R] [--repeat K] [--burst B] [--callgrind]\n");
        return 2;
}

struct row {
        u32 n, size;
        const char *load;
        result zet, sched;
};

void print_tables(const std::vector<row> &rows)
{
        printf("\n| N users | conns | size | load | zet ns/pkt | rte_sched ns/pkt | zet / "
               "rte_sched | zet timer ns/due | zet harness ns/pkt |\n");
        printf("|---:|---:|---:|---|---:|---:|---:|---:|---:|\n");
        for (const row &r : rows) {
                char ratio[32] = "-", timer[32] = "-", harness[32] = "-";
                if (r.zet.ns_per_pkt > 0 && r.sched.ns_per_pkt > 0)
                        snprintf(ratio, sizeof(ratio), "%.2f",
                                 r.zet.ns_per_pkt / r.sched.ns_per_pkt);
                if (r.zet.timer_ns_per_due > 0)
                        snprintf(timer, sizeof(timer), "%.0f", r.zet.timer_ns_per_due);
                if (r.zet.harness_ns_per_pkt > 0)
                        snprintf(harness, sizeof(harness), "%.1f", r.zet.harness_ns_per_pkt);
                printf("| %u | %u | %u | %s | %.1f | %.1f | %s | %s | %s |\n", r.n,
                       r.n * conns_per_user, r.size, r.load, r.zet.ns_per_pkt, r.sched.ns_per_pkt,
                       ratio, timer, harness);
        }
        /* Growth: the cost at the largest N over the cost at the smallest. */
        printf("\n| size | load | engine | ns/pkt at N=%u / at N=%u |\n|---:|---|---|---:|\n",
               opt.users.back(), opt.users.front());
        for (const row &hi : rows) {
                if (hi.n != opt.users.back())
                        continue;
                for (const row &lo : rows) {
                        if (lo.n != opt.users.front() || lo.size != hi.size ||
                            strcmp(lo.load, hi.load))
                                continue;
                        if (lo.zet.ns_per_pkt > 0)
                                printf("| %u | %s | zet | %.2f |\n", hi.size, hi.load,
                                       hi.zet.ns_per_pkt / lo.zet.ns_per_pkt);
                        if (lo.sched.ns_per_pkt > 0)
                                printf("| %u | %s | rte_sched | %.2f |\n", hi.size, hi.load,
                                       hi.sched.ns_per_pkt / lo.sched.ns_per_pkt);
                }
        }
}

} // namespace

int main(int argc, char **argv)
{
        for (int i = 1; i < argc; i++) {
                std::string a = argv[i];
                bool more = i + 1 < argc;
                if (a == "--users" && more)
                        opt.users = parse_list(argv[++i]);
                else if (a == "--sizes" && more)
                        opt.sizes = parse_list(argv[++i]);
                else if (a == "--packets" && more)
                        opt.packets = strtoull(argv[++i], nullptr, 10);
                else if (a == "--rounds" && more)
                        opt.rounds = (u32)strtoul(argv[++i], nullptr, 10);
                else if (a == "--repeat" && more)
                        opt.repeat = (u32)strtoul(argv[++i], nullptr, 10);
                else if (a == "--burst" && more)
                        burst = (u32)strtoul(argv[++i], nullptr, 10);
                else if (a == "--load" && more) {
                        std::string l = argv[++i];
                        opt.unshaped = l == "both" || l == "unshaped";
                        opt.binding = l == "both" || l == "binding";
                } else if (a == "--callgrind")
                        opt.callgrind = true;
                else if (a == "--engine" && more) {
                        std::string e = argv[++i];
                        opt.zet = e == "both" || e == "zet";
                        opt.sched = e == "both" || e == "sched";
                } else
                        return usage();
        }
        if (opt.users.empty() || opt.sizes.empty() || opt.packets == 0 || opt.rounds == 0 ||
            opt.repeat == 0 || burst == 0 || burst > 256)
                return usage();
        std::sort(opt.users.begin(), opt.users.end());

        if (opt.sched) {
                eal_up(argv[0]);
                mbuf_pool_create(opt.users.back());
        }

        std::vector<row> rows;
        zbench::footprint fp;
        for (u32 n : opt.users) {
                for (u32 size : opt.sizes) {
                        row un{n, size, "unshaped", {}, {}}, bi{n, size, "binding", {}, {}};
                        std::vector<u32> seq = conn_order(n * conns_per_user);
                        std::unique_ptr<zbench::world> z;
                        if (opt.zet)
                                z = std::make_unique<zbench::world>(n, n * conns_per_user, size,
                                                                    backlog_per_conn);
                        std::vector<result> uz, bz, us, bs;
                        for (u32 r = 0; r < opt.repeat; r++) {
                                if (opt.zet && opt.unshaped)
                                        uz.push_back(zet_unshaped(*z, seq));
                                if (opt.zet && opt.binding)
                                        bz.push_back(zet_binding(*z));
                                if (opt.sched && opt.unshaped)
                                        us.push_back(sched_unshaped(n, size, seq));
                                if (opt.sched && opt.binding)
                                        bs.push_back(sched_binding(n, size));
                        }
                        z.reset();
                        un.zet = median(uz);
                        bi.zet = median(bz);
                        un.sched = median(us);
                        bi.sched = median(bs);
                        fprintf(stderr,
                                "N=%u size=%u: unshaped zet %.1f rte %.1f, binding zet "
                                "%.1f rte %.1f ns/pkt\n",
                                n, size, un.zet.ns_per_pkt, un.sched.ns_per_pkt, bi.zet.ns_per_pkt,
                                bi.sched.ns_per_pkt);
                        if (opt.unshaped)
                                rows.push_back(un);
                        if (opt.binding)
                                rows.push_back(bi);
                }
        }
        print_tables(rows);

        printf("\nMemory\n\n| engine | per user (bytes) | per connection (bytes) |\n"
               "|---|---:|---:|\n");
        if (opt.zet) {
                printf("| zet engine state | %zu | %zu |\n", fp.engine_user, fp.engine_conn);
                printf("| zet with the base module's records | %zu | %zu |\n", fp.base_user,
                       fp.base_conn);
        }
        if (opt.sched) {
                u32 n = opt.users.back();
                printf("| rte_sched port footprint / N (N=%u; 16 queues of 64 per pipe) | %llu "
                       "| - |\n",
                       n, (unsigned long long)sched_footprint_per_user(n));
        }
        printf("\npeak RSS: %ld KiB (engines: %s%s, largest N %u)\n", peak_rss_kib(),
               opt.zet ? "zet " : "", opt.sched ? "rte_sched" : "", opt.users.back());
        if (opt.sched)
                eal_down();
        return 0;
}
