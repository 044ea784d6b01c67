/*
 * The base module's expiry under a flash crowd: N UDP connections made in
 * one jiffy (a crowd arriving together, or a restart under load), then
 * kept alive for 130 s by packets in random order, each connection seen
 * once in every 10 s window, so that every idle timeout (30 s, one way)
 * comes due for the whole crowd at once while none of it is idle. 64 LAN
 * hosts, the table sized for N (max_conns = N), the engine loaded and
 * shaping with no group rule: it takes every connection in, so that each
 * record carries the engine's state and its free runs the engine's slot,
 * but it queues nothing, so that its own timer has nothing to release.
 *
 * What is timed is the timer alone: each jiffy's packets are forwarded
 * first, untimed, then the clock ticks and the timers run, timed. The
 * iteration time is the timers' total over the 13,000 jiffies.
 *
 * Counters: worst_jiffy_ms (the longest single jiffy of timers, by the
 * clock), worst_jiffy_cpu_ms (the same by the thread's CPU time, which a
 * machine shared with other jobs does not inflate), timer_s
 * (their total), conns (records left at the end: all N, as none was
 * idle), engine_flows (the connections the engine holds state for).
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <random>
#include <vector>

#include "kernel/skbuff.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "sim/world/sim.h"
#include "sim/world/world.h"
#include "tests/packets.h"
#include "zet/engine/engine.h"

namespace
{

constexpr u32 hosts = 64;
constexpr u32 window = 10 * HZ; /* each connection is seen once a window */
constexpr u32 span = 130 * HZ;

void write_policy(const std::string &doc)
{
        if (vfs_write_file("/dev/tbq", doc) < 0) {
                fprintf(stderr, "bench_expiry: writing the policy failed\n");
                abort();
        }
}

/* The thread's own CPU time: a jiffy of a busy machine's clock also holds other programs' turns. */
double thread_cpu_s()
{
        struct timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void up(u32 c)
{
        pkt::desc s = pkt::udp((u16)(1024 + c / hosts), 53);
        s.saddr = pkt::ip(10, 0, (u8)(c % hosts / 256), (u8)(1 + c % hosts % 256));
        struct sk_buff *skb = pkt::build(s);
        skb->km_dir = 0;
        static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};
        memcpy(skb->km_src_mac, mac, 6);
        kmbase_forward(skb, sim::world_lan(), sim::world_wan(1));
}

void bm_expiry(benchmark::State &state)
{
        const u32 n = (u32)state.range(0);
        sim::shutdown();
        if (sim::set_record_limits(hosts, n)) {
                fprintf(stderr, "bench_expiry: the limits cannot be set\n");
                abort();
        }
        sim::boot();
        if (sim::insmod()) {
                fprintf(stderr, "bench_expiry: insmod failed\n");
                abort();
        }
        write_policy("{\"Operation\":\"SetValidWans\",\"WANID\":1}");

        std::mt19937 rng(1);
        std::vector<u32> order(n);
        std::iota(order.begin(), order.end(), 0u);
        double worst = 0, worst_cpu = 0, total = 0;
        for (auto _ : state) {
                for (u32 c = 0; c < n; c++)
                        up(c); /* the crowd, in one jiffy */
                const u32 per_jiffy = (n + window - 1) / window;
                for (u32 j = 0; j < span; j++) {
                        if (j % window == 0)
                                std::shuffle(order.begin(), order.end(), rng);
                        u32 from = j % window * per_jiffy;
                        for (u32 k = from; k < from + per_jiffy && k < n; k++)
                                up(order[k]);
                        double c0 = thread_cpu_s();
                        auto t0 = std::chrono::steady_clock::now();
                        sim::step();
                        double dt =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                .count();
                        worst = std::max(worst, dt);
                        worst_cpu = std::max(worst_cpu, thread_cpu_s() - c0);
                        total += dt;
                }
                state.SetIterationTime(total);
        }
        state.counters["worst_jiffy_ms"] = worst * 1e3;
        state.counters["worst_jiffy_cpu_ms"] = worst_cpu * 1e3;
        state.counters["timer_s"] = total;
        state.counters["conns"] = km_conn_count();
        u32 flows = 0;
        struct list_head *pos;
        list_for_each(pos, &tbq.flows) flows++;
        state.counters["engine_flows"] = flows;
        sim::shutdown();
}

const bool registered = [] {
        for (long n : {10000L, 100000L, (long)KM_MAX_CONNS_CEILING})
                benchmark::RegisterBenchmark("expiry_flash_crowd", bm_expiry)
                    ->ArgName("conns")
                    ->Arg(n)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
        return true;
}();

} // namespace

BENCHMARK_MAIN();
