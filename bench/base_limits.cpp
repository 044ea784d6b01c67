/*
 * The base module at its default limits (1,024 users, 16,384
 * connections, the tables sized for them): ns per packet on the whole
 * forward road (parse, connection lookup and bookkeeping, the hook under a
 * rule that never binds, the transmit) with 1 connection, 1,000 over 100
 * users, the limits filled, and twice the connection limit offered, where
 * a packet of a connection the full table does not hold makes room for it
 * by an early drop (a record made, another freed, on every such packet).
 * 64-byte packets, connections in a fixed random order, a jiffy every
 * 8,192 packets.
 *
 * Counters: ns_per_pkt (the figure), conns and users (records the tables
 * hold), beyond (share of the connections offered that the table could not
 * hold at once).
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/gbench_main.h"
#include "bench/zet_workload.h"

namespace
{

constexpr u32 pkt_len = 64;
constexpr u32 tick_every = 8192;

std::unique_ptr<zbench::world> w;
std::vector<zbench::world::binding> order;

zbench::world &world_for(u32 conns, u32 users)
{
        if (!w || w->n_conns != conns || w->n_users != users) {
                w.reset();
                kmbase_flush();
                w = std::make_unique<zbench::world>(users, conns, pkt_len, 4);
                order = zbench::random_order(*w, 1u << 20);
                zbench::write_policy(zbench::rule_policy("2000M"));
                u64 i = 0;
                w->forward_packets(order, (u64)conns * 140, i, tick_every);
        }
        return *w;
}

void bm_forward(benchmark::State &state)
{
        zbench::world &z = world_for((u32)state.range(0), (u32)state.range(1));
        u64 i = 0;
        u32 held = km_conn_count();
        for (auto _ : state)
                z.forward_packets(order, 1, i, tick_every);
        state.counters["ns_per_pkt"] = benchmark::Counter(
            (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["conns"] = km_conn_count();
        state.counters["users"] = km_user_count();
        state.counters["beyond"] = z.n_conns > held ? (double)(z.n_conns - held) / z.n_conns : 0.0;
}

} // namespace

int main(int argc, char **argv)
{
        zbench::base_max_users = KM_MAX_USERS_DEFAULT;
        zbench::base_max_conns = KM_MAX_CONNS_DEFAULT;
        const long points[][2] = {{1, 1},
                                  {1000, 100},
                                  {KM_MAX_CONNS_DEFAULT, KM_MAX_USERS_DEFAULT},
                                  {2 * KM_MAX_CONNS_DEFAULT, KM_MAX_USERS_DEFAULT}};
        for (const auto &p : points)
                benchmark::RegisterBenchmark("forward", bm_forward)
                    ->ArgNames({"conns", "users"})
                    ->Args({p[0], p[1]});
        return zbench::run_registered(argc, argv);
}
