/*
 * The router's road for an IPv6 packet against an IPv4 one, ns per
 * packet, in the same run and the same worlds: each packet goes through
 * the base module (its parse, the connection lookup by tuple, its
 * bookkeeping of the connection and the user), then the hook, then the
 * transmit, under one rule whose rates never bind (packet_path's
 * charge_pass policy).
 *
 *   forward_ipv4   a TCP upload of 64 bytes: IPv4 header, TCP header;
 *   forward_ipv6   the same upload over IPv6 (84 bytes: the header is 20
 *                  bytes longer), connections by the IPv6 tuple, users
 *                  joined by MAC;
 *   forward_ipv6_ext  the IPv6 upload behind two extension headers
 *                  (hop-by-hop and destination options, 16 bytes), which
 *                  the base module and the engine walk.
 *
 * with 1,000 connections over 100 users and 100,000 over 10,000 (ten
 * a user). A ring of 64 packets is built once per road and readdressed
 * before each packet as the next connection of a fixed random order; the
 * base module makes its records on first sight, so each road warms up
 * (every connection past the classifier's first 128 packets) before it
 * is timed. A jiffy passes every 8,192 packets.
 *
 * Counters: ns_per_pkt (the figure), not_passed (should be 0).
 */
#include <benchmark/benchmark.h>

#include "bench/gbench_main.h"
#include "bench/zet_workload.h"

namespace
{

constexpr u32 tick_every = 8192;
constexpr u32 ring_size = 64;
constexpr u32 order_len = 1u << 20;

enum class family { ipv4, ipv6, ipv6_ext };

struct road;
road *current;

/*
 * The recycling host: a ring packet transmitted (at once or by the timer)
 * comes back to the ring; one the engine frees is built again.
 */
void road_xmit(struct sk_buff *skb);
void road_skb_free(struct sk_buff *skb);
void road_wait_jiffy()
{
        kernel_clock_tick();
}
const struct kernel_host road_host = {road_wait_jiffy, road_xmit, road_skb_free, nullptr};

struct road {
        family fam;
        u32 conns, users;
        std::vector<struct sk_buff *> ring;
        std::vector<u8> away; /* with the engine */
        std::vector<u32> order;
        bool warm = false;

        road(family f, u32 c, u32 u) : fam(f), conns(c), users(u)
        {
                std::mt19937 rng(1);
                std::uniform_int_distribution<u32> pick(0, conns - 1);
                order.resize(order_len);
                for (u32 &x : order)
                        x = pick(rng);
                for (u32 k = 0; k < ring_size; k++)
                        ring.push_back(build(k));
                away.assign(ring_size, 0);
                current = this;
                kernel_set_host(&road_host);
        }
        ~road()
        {
                for (u32 k = 0; k < 100000 && tbq.backlog_packets; k++)
                        kernel_clock_tick();
                current = nullptr;
                for (u32 k = 0; k < ring_size; k++)
                        if (!away[k])
                                kfree_skb(ring[k]);
        }
        road(const road &) = delete;
        road &operator=(const road &) = delete;

        struct sk_buff *build(u32 id) const
        {
                struct sk_buff *skb;
                if (fam == family::ipv4) {
                        pkt::desc s = pkt::tcp(10000, 8080, pkt::bytes(24, 0));
                        skb = pkt::build(s);
                } else {
                        pkt::desc6 s = pkt::tcp6(10000, 8080, pkt::bytes(24, 0));
                        if (fam == family::ipv6_ext)
                                s.ext = {IPPROTO_HOPOPTS, IPPROTO_DSTOPTS};
                        skb = pkt::build6(s);
                }
                skb->km_dir = 0;
                skb->km_src_mac[0] = 0x02;
                skb->host_id = id;
                return skb;
        }

        /* Makes a ring packet one of connection c's: its user's address and MAC, its port. */
        void readdress(struct sk_buff *skb, u32 c) const
        {
                u32 u = c % users;
                u16 port = htons((u16)(10000 + c / users));
                u8 *p = skb->data;
                skb->km_src_mac[4] = (u8)(u >> 8);
                skb->km_src_mac[5] = (u8)u;
                if (fam == family::ipv4) {
                        ip_hdr(skb)->saddr = htonl(pkt::ip(10, 0, 0, 0) + 1 + u);
                        memcpy(p + sizeof(struct iphdr), &port, sizeof(port));
                        return;
                }
                p[8 + 14] = (u8)(u >> 8);
                p[8 + 15] = (u8)u;
                u32 th = sizeof(struct ipv6hdr) + (fam == family::ipv6_ext ? 16 : 0);
                memcpy(p + th, &port, sizeof(port));
        }

        u64 forward(u64 n, u64 &i)
        {
                u64 not_passed = 0;
                for (u64 k = 0; k < n; k++, i++) {
                        if (i % tick_every == tick_every - 1)
                                kernel_clock_tick();
                        u32 slot = (u32)(i & (ring_size - 1));
                        if (away[slot])
                                continue;
                        struct sk_buff *skb = ring[slot];
                        readdress(skb, order[i & (order_len - 1)]);
                        away[slot] = 1;
                        int r =
                            kmbase_forward(skb, &zbench::detail::lan_dev, &zbench::detail::wan_dev);
                        not_passed += r != KM_FWD_XMIT;
                }
                return not_passed;
        }
};

void road_xmit(struct sk_buff *skb)
{
        if (current && skb->host_id < ring_size && current->ring[skb->host_id] == skb)
                current->away[skb->host_id] = 0;
}

void road_skb_free(struct sk_buff *skb)
{
        if (current && skb->host_id < ring_size && current->ring[skb->host_id] == skb) {
                current->ring[skb->host_id] = current->build((u32)skb->host_id);
                current->away[skb->host_id] = 0;
        }
}

void bm_forward(benchmark::State &state, family fam)
{
        static std::unique_ptr<road> r;
        static bool policy;
        zbench::engine_up();
        if (!policy) {
                zbench::write_policy(zbench::rule_policy("2000M"));
                policy = true;
        }
        u32 conns = (u32)state.range(0), users = (u32)state.range(1);
        if (!r || r->fam != fam || r->conns != conns || r->users != users) {
                r.reset();
                kmbase_flush();
                r = std::make_unique<road>(fam, conns, users);
        }
        u64 i = 0, not_passed = 0;
        if (!r->warm) {
                r->forward((u64)conns * 140, i);
                r->warm = true;
        }
        for (auto _ : state)
                not_passed += r->forward(1, i);
        state.counters["ns_per_pkt"] = benchmark::Counter(
            (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["not_passed"] = (double)not_passed;
        state.counters["conns_tracked"] = (double)km_conn_count();
}

/* Both families in each world, one after the other: same run, same N. */
void register_all()
{
        for (auto [conns, users] : {std::pair<long, long>{1000, 100}, {100000, 10000}}) {
                for (auto [name, fam] :
                     {std::pair<const char *, family>{"forward_ipv4", family::ipv4},
                      {"forward_ipv6", family::ipv6},
                      {"forward_ipv6_ext", family::ipv6_ext}})
                        benchmark::RegisterBenchmark(name, bm_forward, fam)
                            ->ArgNames({"conns", "users"})
                            ->Args({conns, users});
        }
}

} // namespace

int main(int argc, char **argv)
{
        register_all();
        return zbench::run_registered(argc, argv);
}
