/*
 * zet's engine and DPDK's shapers side by side, in one program and one
 * run, on the same workload, so that the ratio holds on a noisy machine.
 *
 * Workload: one group rule (rte_sched: one subport) over N users (pipes),
 * each user with its own per-user rate, 4 connections per user (the 4
 * best-effort queues of a pipe), packets of one size spread over all
 * users in a fixed pseudo-random order that every engine follows.
 *
 *   unshaped  rates far above the offered load. zet: every packet is
 *             charged to the rule's bucket and the user's entry and passes
 *             (the charge-and-pass path). Its peer is rte_meter: a trTCM
 *             per user and direction, the colour-blind check of each
 *             packet, and it passes or is dropped. rte_sched's enqueue and
 *             dequeue of bursts of 32 is shown beside them; it is the
 *             peer of the queued path, not of this one.
 *             Every side pays the same classification step: the
 *             connection tracker's touch of the packet's connection entry,
 *             16 packets ahead of the shaper (zet: the tracking entry's
 *             reference and the packet's addresses; DPDK: an entry of one
 *             line holding the pipe and queue, written into the mbuf).
 *   binding   per-user rates that bind, every backlog kept busy: 4 packets
 *             wait on every connection, and in each round (one jiffy,
 *             10 ms) what left in the last round is offered again; a
 *             packet an engine refuses or trims is gone on both sides.
 *             Packets keep their connection (zet) or their pipe and queue
 *             (rte_sched): neither side classifies them again. zet queues
 *             in the hook and releases through its own per-jiffy timer;
 *             rte_sched is enqueued at the round's start and dequeued
 *             through the round as a DPDK application's loop would, every
 *             --poll-us (1 ms; the time between polls, the line's, is not
 *             counted). Per-user rates: 32K bytes/s for 64-byte packets (5
 *             packets a jiffy), 150K for 1500-byte ones (1 a jiffy), so
 *             that the rule's shared rate never binds; rte_sched counts no
 *             framing overhead, so both charge the same bytes. Each side
 *             must release its budget (every user's rate, one round's
 *             worth) in every measured round: zet exactly in each round,
 *             rte_sched, on real time, within one packet a pipe over all
 *             the rounds. The bench prints both and fails if either is off.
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
 * DPDK runs in-process with EAL arguments -l 0 --no-huge --no-pci
 * -m 3072 and RUNTIME_DIRECTORY in a temporary folder; rte_sched's
 * configuration (rte_side.cpp) uses the installed header's structures: a
 * 25 Gbit/s port, 13 traffic classes of which only best effort has
 * queues (4 WRR queues of 64), the others size 0.
 *
 * Under valgrind --tool=callgrind --collect-atstart=no with --callgrind,
 * collection is switched on only around the measured calls and each
 * measurement is dumped under its own name, with a line
 * "callgrind <name> <packets>" on standard output (scripts/callgrind-bench).
 * rte_sched's rounds run on real time, so under callgrind its budget is
 * only reported.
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

static_assert(zbench::world::bind_ahead == bind_ahead, "both sides classify as far ahead");

namespace
{

/* ---- zet ---- */

result zet_unshaped(zbench::world &z, const std::vector<u32> &seq)
{
        zbench::write_policy(zbench::rule_policy("1G"));
        std::vector<zbench::world::binding> order(order_len);
        for (u32 i = 0; i < order_len; i++)
                order[i] = z.binding_of(seq[i]);

        u64 i = 0, not_passed = 0;
        /* Warm-up: first packets queue until the controls have been credited once. */
        not_passed += z.pass_packets(order, std::max<u64>((u64)z.n_conns * 140, opt.warm_packets),
                                     i, tick_every);
        z.drain();
        not_passed = 0;

        /* One measured run: one packet at a time, or the burst road (records asked for ahead). */
        auto measured = [&](bool ahead, const char *name) {
                span s;
                callgrind_begin();
                s.start();
                not_passed += ahead ? z.pass_packets<true, true>(order, opt.packets, i, tick_every)
                                    : z.pass_packets(order, opt.packets, i, tick_every);
                s.stop();
                callgrind_end(point(name, "unshaped", z.n_users, z.ip_len), opt.packets);
                return (double)s.ns / (double)opt.packets;
        };
        result res;
        res.ns_per_pkt = measured(false, "zet");
        res.burst_ns_per_pkt = measured(true, "zetburst");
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
        u64 rate = binding_rate(z.ip_len);
        budget_check check((u64)z.n_users * (rate / 100 / z.ip_len));
        auto round = [&](bool measure) {
                again.clear();
                if (measure)
                        hook.start();
                for (size_t k = 0; k < ready.size(); k++) {
                        /*
                         * The burst road: as the burst entry reads each packet
                         * KM_BURST - 1 before its turn and asks for its chain
                         * KM_AHEAD_CHAIN before, the packet's buffer is asked
                         * for as far ahead, then the connection it keeps and its
                         * headers; then the records of the packets behind.
                         */
                        if (k + KM_BURST - 1 < ready.size()) {
                                /* Its three lines: the hook reads every one. */
                                struct sk_buff *b = ready[k + KM_BURST - 1];
                                __builtin_prefetch(b);
                                __builtin_prefetch(&b->len);
                                __builtin_prefetch(&b->km_counts);
                        }
                        if (k + KM_AHEAD_CHAIN < ready.size()) {
                                struct sk_buff *b = ready[k + KM_AHEAD_CHAIN];
                                __builtin_prefetch(b->nfct);
                                __builtin_prefetch(skb_network_header(b));
                        }
                        if (k + KM_AHEAD_CONN < ready.size())
                                z.hint(ready[k + KM_AHEAD_CONN], KM_HINT_CONN);
                        if (k + KM_AHEAD_USER < ready.size())
                                z.hint(ready[k + KM_AHEAD_USER], KM_HINT_USER);
                        struct sk_buff *skb = ready[k];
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
                        check.round(z.released.size() + again.size());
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
        res.budget = check;
        return res;
}

/*
 * rte_sched's clock is the TSC, and a resync converts at most 2^24 cycles
 * at a time: a process that the shared machine stops for longer than that
 * (6 ms here) loses time, and the round releases less, or later more. A
 * DPDK application owns its core and is never stopped; so a run off its
 * budget is run again, up to twice, and only a third one counts as off.
 */
result sched_binding_on_budget(u32 n, u32 size)
{
        result r = sched_binding(n, size);
        for (int again = 0; again < 2 && !opt.callgrind && !r.budget.ok(n); again++) {
                fprintf(stderr, "rte_sched binding N=%u size=%u off its budget (%s): run again\n",
                        n, size, r.budget.text().c_str());
                r = sched_binding(n, size);
        }
        return r;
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
                        "P] [--rounds R] [--repeat K] [--burst B]\n"
                        "                              [--poll-us U] [--warm P] [--callgrind]\n");
        return 2;
}

struct row {
        u32 n, size;
        const char *load;
        result zet, sched, meter;
};

/* zet must release its budget in every round, rte_sched within a packet a pipe over all. */
bool budget_ok(const char *engine, const result &r, u32 n, u32 size, u64 slack)
{
        bool ok = r.budget.ok(slack);
        printf("budget %s N=%u size=%u: %s%s\n", engine, n, size, r.budget.text().c_str(),
               ok ? "" : "  OFF BUDGET");
        return ok;
}

void print_tables(const std::vector<row> &rows)
{
        printf("\nUnshaped rows: every side pays the same classification step (the "
               "connection entry touched %u packets ahead); zet's peer is rte_meter. Binding "
               "rows: no classification on either side; zet's peer is rte_sched, polled every "
               "%llu us.\n",
               bind_ahead, (unsigned long long)(poll_ns / 1000));
        printf("\n| N users | conns | size | load | zet ns/pkt | zet one by one ns/pkt | "
               "rte_meter ns/pkt | zet / rte_meter | rte_sched ns/pkt | zet / rte_sched | zet "
               "timer ns/due | zet harness ns/pkt |\n");
        printf("|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        auto fmt = [](char *b, size_t len, const char *f, double v) {
                if (v > 0)
                        snprintf(b, len, f, v);
        };
        for (const row &r : rows) {
                char ratio[32] = "-", timer[32] = "-", harness[32] = "-", meter[32] = "-",
                     mratio[32] = "-", single[32] = "-";
                /* zet's figure is its burst road's; the hook one packet at a time beside it. */
                double zet = r.zet.burst_ns_per_pkt > 0 ? r.zet.burst_ns_per_pkt : r.zet.ns_per_pkt;
                if (r.zet.burst_ns_per_pkt > 0)
                        fmt(single, sizeof(single), "%.1f", r.zet.ns_per_pkt);
                if (zet > 0 && r.sched.ns_per_pkt > 0)
                        snprintf(ratio, sizeof(ratio), "%.2f", zet / r.sched.ns_per_pkt);
                if (zet > 0 && r.meter.ns_per_pkt > 0)
                        snprintf(mratio, sizeof(mratio), "%.2f", zet / r.meter.ns_per_pkt);
                fmt(meter, sizeof(meter), "%.1f", r.meter.ns_per_pkt);
                fmt(timer, sizeof(timer), "%.0f", r.zet.timer_ns_per_due);
                fmt(harness, sizeof(harness), "%.1f", r.zet.harness_ns_per_pkt);
                printf("| %u | %u | %u | %s | %.1f | %s | %s | %s | %.1f | %s | %s | %s |\n", r.n,
                       r.n * conns_per_user, r.size, r.load, zet, single, meter, mratio,
                       r.sched.ns_per_pkt, ratio, timer, harness);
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
                        if (lo.zet.burst_ns_per_pkt > 0)
                                printf("| %u | %s | zet, burst road | %.2f |\n", hi.size, hi.load,
                                       hi.zet.burst_ns_per_pkt / lo.zet.burst_ns_per_pkt);
                        if (lo.meter.ns_per_pkt > 0)
                                printf("| %u | %s | rte_meter | %.2f |\n", hi.size, hi.load,
                                       hi.meter.ns_per_pkt / lo.meter.ns_per_pkt);
                        if (lo.sched.ns_per_pkt > 0)
                                printf("| %u | %s | rte_sched | %.2f |\n", hi.size, hi.load,
                                       hi.sched.ns_per_pkt / lo.sched.ns_per_pkt);
                }
        }
}

} // namespace

int main(int argc, char **argv)
{
#ifdef VERSUS_NO_DPDK
        opt.sched = false; /* built without DPDK (bench_versus_zet): zet's side alone */
#endif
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
                else if (a == "--warm" && more)
                        opt.warm_packets = strtoull(argv[++i], nullptr, 10);
                else if (a == "--poll-us" && more)
                        poll_ns = 1000 * strtoull(argv[++i], nullptr, 10);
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
#ifdef VERSUS_NO_DPDK
        if (opt.sched)
                return usage();
#endif
        if (opt.users.empty() || opt.sizes.empty() || opt.packets == 0 || opt.rounds == 0 ||
            opt.repeat == 0 || burst == 0 || burst > 256 || poll_ns == 0)
                return usage();
        std::sort(opt.users.begin(), opt.users.end());

        if (opt.sched) {
                eal_up(argv[0]);
                mbuf_pool_create(opt.users.back());
        }

        std::vector<row> rows;
        zbench::footprint fp;
        u32 off_budget = 0;
        for (u32 n : opt.users) {
                for (u32 size : opt.sizes) {
                        row un{n, size, "unshaped", {}, {}, {}}, bi{n, size, "binding", {}, {}, {}};
                        std::vector<u32> seq = conn_order(n * conns_per_user);
                        std::unique_ptr<zbench::world> z;
                        if (opt.zet)
                                z = std::make_unique<zbench::world>(n, n * conns_per_user, size,
                                                                    backlog_per_conn);
                        std::vector<result> uz, bz, us, bs, um;
                        for (u32 r = 0; r < opt.repeat; r++) {
                                if (opt.zet && opt.unshaped)
                                        uz.push_back(zet_unshaped(*z, seq));
                                if (opt.zet && opt.binding)
                                        bz.push_back(zet_binding(*z));
                                if (opt.sched && opt.unshaped) {
                                        um.push_back(meter_unshaped(n, size, seq));
                                        us.push_back(sched_unshaped(n, size, seq));
                                }
                                if (opt.sched && opt.binding)
                                        bs.push_back(sched_binding_on_budget(n, size));
                        }
                        z.reset();
                        un.zet = median(uz);
                        bi.zet = median(bz);
                        un.sched = median(us);
                        un.meter = median(um);
                        bi.sched = median(bs);
                        fprintf(stderr,
                                "N=%u size=%u: unshaped zet %.1f (burst road %.1f) rte_meter %.1f "
                                "rte_sched %.1f, binding zet %.1f rte_sched %.1f ns/pkt\n",
                                n, size, un.zet.ns_per_pkt, un.zet.burst_ns_per_pkt,
                                un.meter.ns_per_pkt, un.sched.ns_per_pkt, bi.zet.ns_per_pkt,
                                bi.sched.ns_per_pkt);
                        /* Every run of the point, not only the median's. */
                        for (const result &r : bz)
                                off_budget += !budget_ok("zet", r, n, size, 0);
                        for (const result &r : bs)
                                off_budget +=
                                    !budget_ok("rte_sched", r, n, size, n) && !opt.callgrind;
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
                printf("| rte_sched port footprint / N (N=%u; 4 queues of 64 per pipe) | %llu "
                       "| - |\n",
                       n, (unsigned long long)sched_footprint_per_user(n));
        }
        printf("\npeak RSS: %ld KiB (engines: %s%s, largest N %u)\n", peak_rss_kib(),
               opt.zet ? "zet " : "", opt.sched ? "rte_sched" : "", opt.users.back());
        if (opt.sched)
                eal_down();
        if (off_budget) {
                fprintf(stderr, "bench_versus_rte_sched: %u binding runs off their budget\n",
                        off_budget);
                return 1;
        }
        return 0;
}
