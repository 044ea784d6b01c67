/*
 * The packet path, ns per packet, for the three roads a packet takes
 * through the hook:
 *
 *   pass_no_rules   no group rule: admitted, charged to nothing, passed;
 *   charge_pass     one rule whose rates never bind: charged to the
 *                   rule's bucket and the user's entry, passed;
 *   queued_release  a per-user rate that binds (640 bytes per jiffy,
 *                   ten packets) with every backlog kept busy: queued by
 *                   the hook, released by the per-jiffy timer, transmitted.
 *
 * each with 1, 1,000 and 100,000 connections spread over 1, 100 and
 * 10,000 users, 64-byte packets. Packets are built once and recycled.
 * The pass cases offer connections in a fixed random order, each packet
 * bound to its connection a few packets ahead as conntrack would have
 * done before the hook (harness_only times that binding alone), and let a
 * jiffy pass every 8192 packets (the timer's cost is included, as on the
 * router). The queued case runs in rounds of one jiffy: every packet the
 * timer released in the last round is offered again, so the offered load
 * is exactly what the rates let through; an iteration is one round and the
 * figure is per released packet. Every case warms up first, so that the
 * connections are past the classifier's first stages.
 *
 * record_floor is a yardstick, not a road: the same steps as harness_only,
 * and for each packet only the dependent reads that any charge of it
 * needs, in the order they depend on each other: the connection's record
 * (for its user and rule set), then the user's record and the entry of
 * the rule charged first. At 10,000 users these lines are mostly out of
 * the cache, so this is what the records' layout alone costs per packet,
 * with no engine work at all.
 *
 * charge_pass_ahead is charge_pass on the burst road's hints: the
 * engine's hint slot is asked for the connection's lines of the packet
 * KM_AHEAD_CONN behind and for the user's of the one KM_AHEAD_USER
 * behind, as the base module's burst entry asks for them. The hook is the
 * same; the base module's own steps are left out (forward_burst has them).
 *
 * forward is the road a router really pays for, under charge_pass's
 * policy: each packet goes through the base module (its parse, the
 * connection lookup by tuple, its bookkeeping of the connection and the
 * user), then the hook, then the transmit. The base module makes its own
 * records on first sight, so this case warms up through the same road.
 *
 * forward_burst is forward on the burst road: bursts of 32 packets
 * through the base module's burst entry, which asks for each packet's
 * table bucket, record, engine lines and user a few packets ahead of its
 * turn (an iteration is one burst; the figure is per packet). Both, and
 * queued_release, also run with 160 connections over 16 users, ten a user
 * as in the largest world, so that the cost at 10,000 users can be set
 * against the cost at 16.
 *
 * queued_release_ahead is queued_release with its offers on the burst
 * road's hints. On the router a packet that reaches the hook has just
 * been received, its record and headers written by the driver, and the
 * burst entry asks for its connection's and user's lines a few packets
 * ahead; queued_release offers packets the timer released a round before,
 * long out of the cache. Here the packet's record is asked for 24 offers
 * ahead, its headers and connection entry 16 ahead, and the engine's hint
 * slot at the burst entry's distances (KM_AHEAD_CONN, KM_AHEAD_USER).
 * The release side is the same in both.
 *
 * Under callgrind (scripts/cache-misses) the program runs without
 * instrumentation until the first measured case is warm, so that the
 * long warm-ups cost little. Each of the queued rows, forward and
 * forward_burst then runs on uncollected until its packets have been
 * through every connection twice (and at least 65,536 packets), so that
 * the simulated caches hold what the real ones would; its timed loop
 * alone is collected and dumped under its name, and "cachesim NAME
 * PACKETS" on standard output gives the packets that dump covers.
 *
 * Counters: ns_per_pkt (the figure), not_passed (should be 0 in the pass
 * cases), queued_frac (share of offered packets the hook queued), lost
 * (packets the engine trimmed: 0 when the backlogs stay within limits).
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/callgrind_switch.h"
#include "bench/gbench_main.h"
#include "bench/zet_workload.h"

namespace
{

constexpr u32 pkt_len = 64;
constexpr u32 tick_every = 8192;
constexpr u32 order_len = 1u << 20;
constexpr u32 queued_pkts_per_jiffy = 10; /* per user: 640 bytes per jiffy */

enum class road { pass_no_rules, charge_pass, queued_release };

/* Packets per connection: enough that a queued backlog never runs dry within a round. */
u32 pool_per_conn(u32 conns, u32 users)
{
        u32 per_user_conns = conns / users;
        u32 per_round = (queued_pkts_per_jiffy + per_user_conns - 1) / per_user_conns;
        return per_round * 2 > 4 ? per_round * 2 : 4;
}

std::unique_ptr<zbench::world> w;
std::vector<zbench::world::binding> order;
int policy = -1;
bool forward_warm; /* the base module has its records for this world's connections */

zbench::world &world_for(u32 conns, u32 users)
{
        if (!w || w->n_conns != conns || w->n_users != users) {
                w.reset();
                w = std::make_unique<zbench::world>(users, conns, pkt_len,
                                                    pool_per_conn(conns, users));
                order = zbench::random_order(*w, order_len);
                policy = -1;
                forward_warm = false;
        }
        return *w;
}

template <bool offer = true>
u64 pass_run(zbench::world &z, u64 n, u64 &i)
{
        return z.pass_packets<offer>(order, n, i, tick_every);
}

/*
 * The distances of queued_release_ahead's offers: the packet's record a
 * receive would have just written, then its headers and connection entry
 * (read through the record), then the engine's hints as the burst entry
 * gives them.
 */
constexpr u32 ahead_record = 24, ahead_entry = 16;

/* The look-ahead of the offer of ready[k]; see the header comment. */
void offer_look_ahead(const std::vector<struct sk_buff *> &ready, size_t k)
{
        size_t m = ready.size();
        if (k + ahead_record < m) {
                const char *rec = reinterpret_cast<const char *>(ready[k + ahead_record]);
                __builtin_prefetch(rec);
                __builtin_prefetch(rec + 64);
        }
        if (k + ahead_entry < m) {
                const struct sk_buff *skb = ready[k + ahead_entry];
                __builtin_prefetch(skb_network_header(skb));
                __builtin_prefetch(&reinterpret_cast<const struct nf_conn *>(skb->nfct)->km_ext);
        }
        if (k + KM_AHEAD_CONN < m)
                zbench::world::hint(ready[k + KM_AHEAD_CONN], KM_HINT_CONN);
        if (k + KM_AHEAD_USER < m)
                zbench::world::hint(ready[k + KM_AHEAD_USER], KM_HINT_USER);
}

/* One jiffy of the closed loop: offer what is ready, let the timer release. */
struct loop_counts {
        u64 offered = 0, queued = 0, released = 0;
};
template <bool ahead = false>
void queued_round(zbench::world &z, std::vector<struct sk_buff *> &ready, loop_counts &n)
{
        std::vector<struct sk_buff *> again;
        for (size_t k = 0; k < ready.size(); k++) {
                struct sk_buff *skb = ready[k];
                if (ahead)
                        offer_look_ahead(ready, k);
                n.offered++;
                if (z.offer_pooled(skb) == 0)
                        n.queued++;
                else
                        again.push_back(skb); /* passed or dropped: ours, offered next round */
        }
        kernel_clock_tick();
        if (!z.lost_ids.empty())
                z.replace_lost(z.released);
        n.released += z.released.size();
        ready.swap(z.released);
        ready.insert(ready.end(), again.begin(), again.end());
        z.released.clear();
}

std::vector<struct sk_buff *> ready;

void set_road(zbench::world &z, road r)
{
        if (policy == (int)r)
                return;
        z.drain();
        ready.clear();
        switch (r) {
        case road::pass_no_rules:
                zbench::policy_no_rules();
                break;
        case road::charge_pass:
                zbench::write_policy(zbench::rule_policy("2000M"));
                break;
        case road::queued_release:
                /* Bytes per second: per jiffy times HZ, in K. */
                zbench::write_policy(zbench::rule_policy(
                    std::to_string(queued_pkts_per_jiffy * pkt_len * HZ / 1000) + "K"));
                break;
        }
        policy = (int)r;
        /* Warm up: every connection past the classifier's first 128 packets. */
        u64 i = 0;
        if (r != road::queued_release) {
                pass_run(z, (u64)z.n_conns * 140, i);
                for (u32 k = 0; k < 3; k++)
                        kernel_clock_tick();
                z.drain();
                return;
        }
        for (struct sk_buff *skb : z.pkts)
                if (skb)
                        ready.push_back(skb);
        u64 rounds = 140ull * z.n_conns * pool_per_conn(z.n_conns, z.n_users) /
                     ((u64)z.n_users * queued_pkts_per_jiffy);
        loop_counts n;
        for (u64 k = 0; k < rounds + 64; k++)
                queued_round(z, ready, n);
}

/* The figure: wall time per packet, for n packets over the timed loop. */
void count_ns_per_pkt(benchmark::State &state, u64 n)
{
        state.counters["ns_per_pkt"] = benchmark::Counter(
            (double)n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/*
 * The simulated caches' warm-up and the collected span; step() does one
 * iteration of the case and returns the packets it handled.
 */
template <class Step>
void cachesim_begin(const zbench::world &z, Step step)
{
        if (!RUNNING_ON_VALGRIND)
                return;
        static bool instrumented;
        if (!instrumented) {
                CALLGRIND_START_INSTRUMENTATION;
                instrumented = true;
        }
        for (u64 done = 0; done < std::max<u64>(2ull * z.n_conns, 1u << 16);)
                done += step();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
}

void cachesim_end(const char *row, const zbench::world &z, u64 packets)
{
        if (!RUNNING_ON_VALGRIND)
                return;
        CALLGRIND_TOGGLE_COLLECT;
        std::string name = std::string(row) + "/conns:" + std::to_string(z.n_conns) +
                           "/users:" + std::to_string(z.n_users);
        CALLGRIND_DUMP_STATS_AT(name.c_str());
        printf("cachesim %s %llu\n", name.c_str(), (unsigned long long)packets);
        fflush(stdout);
}

void bm_pass(benchmark::State &state, road r)
{
        zbench::world &z = world_for((u32)state.range(0), (u32)state.range(1));
        set_road(z, r);
        u64 i = 0, not_passed = 0;
        for (auto _ : state)
                not_passed += pass_run(z, 1, i);
        state.SetItemsProcessed((int64_t)state.iterations());
        count_ns_per_pkt(state, state.iterations());
        state.counters["not_passed"] = (double)not_passed;
        state.SetLabel("prio " + zbench::prio_counts());
}

void bm_harness(benchmark::State &state)
{
        zbench::world &z = world_for((u32)state.range(0), (u32)state.range(1));
        u64 i = 0;
        for (auto _ : state)
                pass_run<false>(z, 1, i);
        count_ns_per_pkt(state, state.iterations());
}

/* The connection record of a packet bound to its connection. */
struct km_ct_ext *ext_of(const struct sk_buff *skb)
{
        return km_ct_ext_of(reinterpret_cast<const struct nf_conn *>(skb->nfct));
}
/* The direction the hook asks the records of: download's, else upload's. */
u32 hint_dir(const struct sk_buff *skb)
{
        return tbq_skb_dir(skb) > 0 ? 1 : 0;
}

/* The reads a charge cannot do without, one after the other: see the header comment. */
u64 floor_reads(const struct sk_buff *skb)
{
        struct km_ct_ext *ext = ext_of(skb);
        const struct tbq_flow_ext *f = tbq_flow_ext_of(ext);
        u32 set = f->app_mask & f->rule_mask;
        struct km_user *user = ext->user;
        if (!user)
                return 0;
        const struct tbq_user_sched *us = &tbq_track_of(user)->sched[hint_dir(skb)];
        const struct tbq_user *entry = &us->users[set ? tbq_lowest_bit(set) : 0];
        return (u64)(u32)entry->tc.tokens + us->blocked;
}

void bm_floor(benchmark::State &state)
{
        zbench::world &z = world_for((u32)state.range(0), (u32)state.range(1));
        set_road(z, road::charge_pass);
        u64 i = 0, sink = 0;
        for (auto _ : state) {
                z.pass_packets<false>(order, 1, i, tick_every);
                sink += floor_reads(z.ring[(i - 1) & (zbench::world::ring_size - 1)]);
        }
        benchmark::DoNotOptimize(sink);
        count_ns_per_pkt(state, state.iterations());
}

void bm_pass_ahead(benchmark::State &state)
{
        zbench::world &z = world_for((u32)state.range(0), (u32)state.range(1));
        set_road(z, road::charge_pass);
        u64 i = 0, not_passed = 0;
        for (auto _ : state)
                not_passed += z.pass_packets<true, true>(order, 1, i, tick_every);
        count_ns_per_pkt(state, state.iterations());
        state.counters["not_passed"] = (double)not_passed;
}

/* The whole road through the base module, a packet or a burst of KM_BURST at a time. */
template <u64 (zbench::world::*road_of)(const std::vector<zbench::world::binding> &, u64, u64 &,
                                        u32),
          u64 per_call>
void bm_forward_road(benchmark::State &state, const char *row)
{
        zbench::world &z = world_for((u32)state.range(0), (u32)state.range(1));
        set_road(z, road::charge_pass);
        u64 i = 0, not_passed = 0;
        if (!forward_warm) {
                (z.*road_of)(order, (u64)z.n_conns * 140, i, tick_every);
                forward_warm = true;
        }
        cachesim_begin(z, [&] {
                (z.*road_of)(order, per_call, i, tick_every);
                return per_call;
        });
        for (auto _ : state)
                not_passed += (z.*road_of)(order, per_call, i, tick_every);
        cachesim_end(row, z, state.iterations() * per_call);
        count_ns_per_pkt(state, state.iterations() * per_call);
        state.counters["not_passed"] = (double)not_passed;
}

void bm_forward(benchmark::State &state)
{
        bm_forward_road<&zbench::world::forward_packets, 1>(state, "forward");
}

void bm_forward_burst(benchmark::State &state)
{
        bm_forward_road<&zbench::world::forward_burst, KM_BURST>(state, "forward_burst");
}

template <bool ahead>
void bm_queued(benchmark::State &state, const char *row)
{
        zbench::world &z = world_for((u32)state.range(0), (u32)state.range(1));
        set_road(z, road::queued_release);
        cachesim_begin(z, [&] {
                loop_counts warm;
                queued_round<ahead>(z, ready, warm);
                return warm.released;
        });
        loop_counts n;
        u64 lost0 = z.lost;
        for (auto _ : state)
                queued_round<ahead>(z, ready, n);
        cachesim_end(row, z, n.released);
        state.SetItemsProcessed((int64_t)n.released);
        count_ns_per_pkt(state, n.released);
        state.counters["queued_frac"] = n.offered ? (double)n.queued / (double)n.offered : 0;
        state.counters["lost"] = (double)(z.lost - lost0);
        state.SetLabel("prio " + zbench::prio_counts());
}

void with_world(benchmark::internal::Benchmark *b, long conns, long users)
{
        b->ArgNames({"conns", "users"})->Args({conns, users});
}

void register_queued(long conns, long users)
{
        with_world(
            benchmark::RegisterBenchmark("queued_release", bm_queued<false>, "queued_release"),
            conns, users);
        with_world(benchmark::RegisterBenchmark("queued_release_ahead", bm_queued<true>,
                                                "queued_release_ahead"),
                   conns, users);
}

/* Registered world by world, so that each world is built once for all its cases. */
void register_all()
{
        for (auto [conns, users] :
             {std::pair<long, long>{1, 1}, {160, 16}, {1000, 100}, {100000, 10000}}) {
                if (users == 16) {
                        /* The small end of the scale, for the roads set against 10,000 users. */
                        with_world(benchmark::RegisterBenchmark("forward", bm_forward), conns,
                                   users);
                        with_world(benchmark::RegisterBenchmark("forward_burst", bm_forward_burst),
                                   conns, users);
                        register_queued(conns, users);
                        continue;
                }
                with_world(benchmark::RegisterBenchmark("harness_only", bm_harness), conns, users);
                with_world(
                    benchmark::RegisterBenchmark("pass_no_rules", bm_pass, road::pass_no_rules),
                    conns, users);
                with_world(benchmark::RegisterBenchmark("charge_pass", bm_pass, road::charge_pass),
                           conns, users);
                with_world(benchmark::RegisterBenchmark("record_floor", bm_floor), conns, users);
                with_world(benchmark::RegisterBenchmark("charge_pass_ahead", bm_pass_ahead), conns,
                           users);
                with_world(benchmark::RegisterBenchmark("forward", bm_forward), conns, users);
                with_world(benchmark::RegisterBenchmark("forward_burst", bm_forward_burst), conns,
                           users);
                register_queued(conns, users);
        }
}

} // namespace

int main(int argc, char **argv)
{
        register_all();
        int rc = zbench::run_registered(argc, argv);
        w.reset();
        return rc;
}
