/*
 * What the two sides of the comparison share: the options, the workload's
 * constants, the measured span and the callgrind switches. Each engine
 * lives in its own file, since the platform layer's list and container
 * macros and DPDK's share names.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/callgrind_switch.h"

namespace versus
{

struct options {
        std::vector<std::uint32_t> users = {16, 1024, 4096, 10000};
        std::vector<std::uint32_t> sizes = {64, 1500};
        bool zet = true, sched = true;
        bool unshaped = true, binding = true; /* --load */
        std::uint64_t packets = 2000000;      /* unshaped: packets measured per engine and point */
        std::uint32_t rounds = 50;            /* binding: rounds measured */
        std::uint32_t warm_rounds = 20;       /* binding: rte_sched rounds before measuring */
        std::uint64_t warm_packets = 1000000; /* unshaped: zet's warm-up, at least (--warm) */
        std::uint32_t repeat = 1;             /* runs per point, engines taking turns; median */
        bool callgrind = false;
};
inline options opt;

constexpr std::uint32_t conns_per_user = 4;
constexpr std::uint32_t backlog_per_conn = 4;
inline std::uint32_t burst = 32; /* rte_sched enqueue and dequeue burst (--burst) */
constexpr std::uint32_t order_len = 1u << 20;
constexpr std::uint32_t tick_every = 8192;
constexpr std::uint32_t queue_size = 64;
constexpr std::uint64_t round_ns = 10000000; /* one jiffy */
/* rte_sched's dequeue loop polls at least this often (--poll-us). */
inline std::uint64_t poll_ns = 1000000;
/* The connection tracker's lookup runs this many packets ahead of the shaper, on both sides. */
constexpr std::uint32_t bind_ahead = 16;

inline std::uint64_t now_ns()
{
        return (std::uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

/*
 * The edges of a measured span, for an instruction counter outside the
 * program (QEMU's execution log, scripts/mips-insns): it sees calls, not
 * their argument, and counts the instructions from each odd call to the
 * next.
 */
__attribute__((noinline, noipa)) inline void versus_mark(int on)
{
        asm volatile("" ::"r"(on) : "memory");
}
/* The end of a measurement: what was counted since the last one is its total. */
__attribute__((noinline, noipa)) inline void versus_dump()
{
        asm volatile("" ::: "memory");
}

/* A measured span: wall time, and under callgrind the collection switch. */
struct span {
        std::uint64_t ns = 0, t0 = 0;
        void start()
        {
                if (opt.callgrind) {
                        CALLGRIND_TOGGLE_COLLECT;
                        versus_mark(1);
                }
                t0 = now_ns();
        }
        void stop()
        {
                ns += now_ns() - t0;
                if (opt.callgrind) {
                        versus_mark(0);
                        CALLGRIND_TOGGLE_COLLECT;
                }
        }
};

inline void callgrind_begin()
{
        if (opt.callgrind)
                CALLGRIND_ZERO_STATS;
}
inline void callgrind_end(const std::string &name, std::uint64_t packets)
{
        if (!opt.callgrind)
                return;
        CALLGRIND_DUMP_STATS_AT(name.c_str());
        versus_dump();
        printf("callgrind %s %llu\n", name.c_str(), (unsigned long long)packets);
        fflush(stdout);
}

/* Bytes per second of the binding per-user rate, and the text the policy takes. */
inline std::uint64_t binding_rate(std::uint32_t size)
{
        /*
         * 5 packets a jiffy of 64 bytes, 1 of 1500 bytes: at 10,000 users
         * the rates add up to less than the largest shared rate a rule can
         * have (2,000,000,000 bytes/s), so only the per-user rates bind.
         */
        return size == 64 ? 32000 : 150000;
}
inline std::string binding_rate_text(std::uint32_t size)
{
        return std::to_string(binding_rate(size) / 1000) + "K";
}

/* The connection order both engines follow in the unshaped case. */
inline std::vector<std::uint32_t> conn_order(std::uint32_t conns)
{
        std::mt19937 rng(7);
        std::uniform_int_distribution<std::uint32_t> pick(0, conns - 1);
        std::vector<std::uint32_t> seq(order_len);
        for (auto &c : seq)
                c = pick(rng);
        return seq;
}

/*
 * What a shaper released in each measured round of the binding load
 * against its budget: every user's (pipe's) rate, one round's worth.
 */
struct budget_check {
        std::uint64_t budget = 0, rounds = 0, total = 0, lo = UINT64_MAX, hi = 0;
        budget_check() = default;
        explicit budget_check(std::uint64_t b) : budget(b) {}
        void round(std::uint64_t released)
        {
                rounds++;
                total += released;
                lo = std::min(lo, released);
                hi = std::max(hi, released);
        }
        /* Every round exactly on budget, or all of them within slack packets of it. */
        bool ok(std::uint64_t slack) const
        {
                if (!rounds)
                        return false;
                if (!slack)
                        return lo == budget && hi == budget;
                std::uint64_t want = rounds * budget;
                return total + slack >= want && total <= want + slack;
        }
        std::string text() const
        {
                char b[128];
                snprintf(b, sizeof(b), "%llu-%llu a round, budget %llu, %.4f of it over %llu",
                         (unsigned long long)lo, (unsigned long long)hi, (unsigned long long)budget,
                         rounds ? (double)total / (double)(rounds * budget) : 0.0,
                         (unsigned long long)rounds);
                return b;
        }
};

struct result {
        double ns_per_pkt = 0;
        double burst_ns_per_pkt = 0; /* zet unshaped: the burst road */
        double timer_ns_per_due = 0;
        std::uint64_t packets = 0;
        double harness_ns_per_pkt = 0; /* zet unshaped: the driver's share, measured alone */
        double polls_per_round = 0;    /* rte_sched binding */
        budget_check budget;           /* binding */
};

/* The run with the median ns per packet, with the median timer and burst road figures. */
inline result median(std::vector<result> runs)
{
        if (runs.empty())
                return {};
        auto mid = [&](double result::*f) {
                std::vector<double> v;
                for (const result &r : runs)
                        v.push_back(r.*f);
                std::sort(v.begin(), v.end());
                return v[v.size() / 2];
        };
        double timer = mid(&result::timer_ns_per_due), burst = mid(&result::burst_ns_per_pkt);
        std::sort(runs.begin(), runs.end(),
                  [](const result &a, const result &b) { return a.ns_per_pkt < b.ns_per_pkt; });
        result m = runs[runs.size() / 2];
        m.timer_ns_per_due = timer;
        m.burst_ns_per_pkt = burst;
        return m;
}

inline std::string point(const char *engine, const char *load, std::uint32_t n, std::uint32_t size)
{
        return std::string(engine) + "-" + load + "-N" + std::to_string(n) + "-" +
               std::to_string(size);
}

/* The DPDK side (rte_side.cpp). */
void eal_up(const char *argv0);
void eal_down();
void mbuf_pool_create(std::uint32_t largest_n);
result sched_unshaped(std::uint32_t n, std::uint32_t size, const std::vector<std::uint32_t> &seq);
result sched_binding(std::uint32_t n, std::uint32_t size);
result meter_unshaped(std::uint32_t n, std::uint32_t size, const std::vector<std::uint32_t> &seq);
/* rte_sched_port_get_memory_footprint of the configuration for n users, over n. */
std::uint64_t sched_footprint_per_user(std::uint32_t n);

} // namespace versus
