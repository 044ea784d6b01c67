/*
 * The engine's packet path driven directly, for the benchmarks: the
 * module loaded in the simulator, a policy written to /dev/tbq, users and
 * connections made with the base module's own calls, and a pool of
 * packets that are built once and recycled, so that what is timed is the
 * engine and not the allocator.
 *
 * A packet of the pool is always in one of two places: with the workload
 * (it may be offered) or with the engine (the hook took it, result 0). The
 * host installed here takes the packets the timer transmits back into the
 * pool instead of freeing them; a packet the engine frees (a trimmed
 * backlog) is lost to the pool and counted.
 *
 * Connection c belongs to user c % users, so connections are spread evenly
 * and, with 4 connections per user, c / users is the connection's number
 * within its user (the queue a peer scheduler would give it).
 *
 * Header-only: each benchmark program is its own executable.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kernel/host.h"
#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "kernel/time.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "sim/world/sim.h"
#include "tests/packets.h"
#include "zet/engine/engine.h"

namespace zbench
{

/* Rates in the policy documents: bytes per second, K/M/G = 1e3/1e6/1e9; 2000M is no limit. */
inline std::string rule_policy(const std::string &per_ip, const std::string &shared = "2000M")
{
        std::string limit = "{\"Shared\":\"" + shared + "\",\"PerIp\":\"" + per_ip + "\"}";
        return "{\"Rules\":[{\"Name\":\"all\",\"WANID\":1,\"UploadLimit\":" + limit +
               ",\"DownloadLimit\":" + limit + "}],\"MaxBacklogPackets\":1000000}";
}

inline void write_policy(const std::string &doc)
{
        long n = vfs_write_file("/dev/tbq", doc);
        if (n < 0) {
                fprintf(stderr, "zbench: writing the policy failed (%ld)\n", n);
                abort();
        }
}

/* No group rule: every packet is admitted, charged to nothing and passed. */
inline void policy_no_rules()
{
        write_policy("{\"Rules\":[],\"MaxBacklogPackets\":1000000}");
        write_policy("{\"Operation\":\"SetValidWans\",\"WANID\":1}");
}

class world;

namespace detail
{
inline world *current;
void host_xmit(struct sk_buff *skb);
void host_skb_free(struct sk_buff *skb);
inline void host_wait_jiffy()
{
        kernel_clock_tick();
}
inline const struct kernel_host host = {host_wait_jiffy, host_xmit, host_skb_free, nullptr};
inline const struct net_device_ops wan_ops = {};
inline struct net_device wan_dev, lan_dev;
} // namespace detail

/*
 * The base module's limits, read when the first world comes up. By default
 * there is room for the largest world (100,000 connections over 10,000
 * users): beyond its limits a packet would pass untracked, and the forward
 * cases would time no lookup and no hook.
 */
inline u32 base_max_users = 16384, base_max_conns = 131072;

/* Loads the module once per process and plugs in the recycling host. */
inline void engine_up()
{
        static bool up;
        if (up)
                return;
        up = true;
        if (kmbase_set_limits(base_max_users, base_max_conns)) {
                fprintf(stderr, "zbench: the base module's limits cannot be set\n");
                abort();
        }
        sim::boot();
        if (sim::insmod()) {
                fprintf(stderr, "zbench: insmod failed\n");
                abort();
        }
        kernel_set_host(&detail::host);
        snprintf(detail::wan_dev.name, sizeof(detail::wan_dev.name), "wan0");
        detail::wan_dev.netdev_ops = &detail::wan_ops;
        detail::wan_dev.km_flags = 1; /* WAN id 1 */
        register_netdev(&detail::wan_dev);
        snprintf(detail::lan_dev.name, sizeof(detail::lan_dev.name), "lan0");
        detail::lan_dev.netdev_ops = &detail::wan_ops;
        detail::lan_dev.km_flags = KM_IF_LAN;
        register_netdev(&detail::lan_dev);
}

/* Engine state of one user and one connection, and what the base module wraps around it. */
struct footprint {
        size_t engine_user = sizeof(struct tbq_user_area);
        size_t engine_conn = sizeof(struct tbq_flow_area);
        size_t base_user = sizeof(struct km_user);
        /* The key and the tracking entry, padded to whole lines, and the record: one object. */
        size_t base_conn = offsetof(struct km_conn, ext) + sizeof(struct km_ct_ext);
        size_t skb = sizeof(struct sk_buff);
};

class world
{
      public:
        const u32 n_users, n_conns, ip_len;
        std::vector<struct km_user *> users;
        std::vector<struct nf_conn *> conns;
        /* Packet p belongs to connection p % n_conns, for the queued workloads. */
        std::vector<struct sk_buff *> pkts;
        /*
         * A few packets that are bound to a new connection before each
         * offer, as a driver receives every packet into a buffer it has
         * just used: the packet is hot, the connection and user are not.
         */
        static constexpr u32 ring_size = 64;
        std::vector<struct sk_buff *> ring;
        std::vector<u8> away; /* with the engine; pool packets, then the ring */
        std::vector<u32> lost_ids;
        /* What the timer transmitted since the last take_released(), in order. */
        std::vector<struct sk_buff *> released;
        u64 lost = 0;

        world(u32 users_, u32 conns_, u32 ip_len_, u32 per_conn)
            : n_users(users_), n_conns(conns_), ip_len(ip_len_)
        {
                engine_up();
                static const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
                for (u32 u = 0; u < n_users; u++)
                        users.push_back(km_user_alloc(htonl(user_ip(u)), mac));
                for (u32 c = 0; c < n_conns; c++) {
                        u32 u = c % n_users;
                        conns.push_back(km_conn_alloc(users[u], IPPROTO_TCP, htonl(user_ip(u)),
                                                      htons(conn_port(c)),
                                                      htonl(pkt::ip(203, 0, 113, 5)), htons(8080)));
                }
                for (u32 p = 0; p < n_conns * per_conn; p++)
                        pkts.push_back(build(p % n_conns, p));
                /* The ring starts on connection 0; rebind() moves each packet on. */
                for (u32 k = 0; k < ring_size; k++)
                        ring.push_back(build(0, (u32)pkts.size() + k));
                away.assign(pkts.size() + ring.size(), 0);
                released.reserve(pkts.size());
                detail::current = this;
        }

        ~world()
        {
                drain();
                detail::current = nullptr;
                for (struct sk_buff *skb : pkts)
                        if (skb)
                                kfree_skb(skb);
                for (struct sk_buff *skb : ring)
                        if (skb)
                                kfree_skb(skb);
                for (struct nf_conn *ct : conns)
                        nf_conntrack_put(&ct->ct_general);
                for (struct km_user *u : users)
                        km_user_free(u);
        }
        world(const world &) = delete;
        world &operator=(const world &) = delete;

        static u32 user_ip(u32 u)
        {
                return pkt::ip(10, 0, 0, 0) + 1 + u;
        }
        u32 conn_port(u32 c) const
        {
                return 10000 + c / n_users;
        }
        /* A packet of ip_len bytes on connection c, known to the pool as id. */
        struct sk_buff *build(u32 c, u32 id)
        {
                u32 u = c % n_users;
                pkt::desc s = pkt::tcp((u16)conn_port(c), 8080, pkt::bytes(ip_len - 40, 0));
                s.saddr = user_ip(u);
                s.ct = conns[c];
                struct sk_buff *skb = pkt::build(s);
                skb->dev = &detail::wan_dev;
                skb->km_in_dev = &detail::lan_dev;
                skb->host_id = id;
                return skb;
        }

        /* What rebind() writes: precomputed so that the timed loop only stores. */
        struct binding {
                struct nf_conntrack *nfct;
                __be32 saddr;
                __be16 sport;
        };
        struct binding binding_of(u32 c) const
        {
                return {&conns[c]->ct_general, htonl(user_ip(c % n_users)),
                        htons((u16)conn_port(c))};
        }
        /* Gives a ring packet connection b's source address and port. */
        static void readdress(struct sk_buff *skb, const struct binding &b)
        {
                ip_hdr(skb)->saddr = b.saddr;
                reinterpret_cast<struct tcphdr *>(skb->data + sizeof(struct iphdr))->source =
                    b.sport;
        }
        /* Makes a ring packet one of connection b's: its reference, address and port. */
        static void rebind(struct sk_buff *skb, const struct binding &b)
        {
                if (skb->nfct != b.nfct) {
                        nf_conntrack_put(skb->nfct);
                        nf_conntrack_get(b.nfct);
                        skb->nfct = b.nfct;
                }
                readdress(skb, b);
        }

        /*
         * Offers n ring packets, the one of step i bound to connection
         * order[i]. It was bound bind_ahead steps earlier: on the router the
         * conntrack lookup before the hook has just touched the connection's
         * entry, while the engine's own records are as cold as the traffic
         * makes them. Every tick_every steps a jiffy passes. Returns the
         * packets that did not pass; with offer false only the harness runs.
         * With ahead, the packets are handled as on the burst road: the
         * tracker asks for the entries it binds ahead of binding them, and
         * the engine's hint slot is asked for the packets behind at the
         * burst entry's distances.
         */
        static constexpr u32 bind_ahead = 16;
        static_assert(KM_AHEAD_CONN <= bind_ahead && KM_AHEAD_USER <= bind_ahead,
                      "a hint names a packet already bound to its connection");
        template <bool offer = true, bool ahead = false>
        u64 pass_packets(const std::vector<binding> &order, u64 n, u64 &i, u32 tick_every)
        {
                const u64 wrap = order.size() - 1; /* a power of two long */
                u64 not_passed = 0;
                for (u64 k = 0; k < n; k++) {
                        struct sk_buff *next = ring[(i + bind_ahead) & (ring_size - 1)];
                        if (!away[next->host_id])
                                rebind(next, order[(i + bind_ahead) & wrap]);
                        if (ahead) {
                                /* The tracker's own look-ahead: the entry it binds next. */
                                __builtin_prefetch(order[(i + 2 * bind_ahead) & wrap].nfct, 1);
                                hint(ring[(i + KM_AHEAD_CONN) & (ring_size - 1)], KM_HINT_CONN);
                                hint(ring[(i + KM_AHEAD_USER) & (ring_size - 1)], KM_HINT_USER);
                        }
                        struct sk_buff *skb = ring[i & (ring_size - 1)];
                        if (offer && !away[skb->host_id])
                                not_passed += this->offer(skb) != 1;
                        if (++i % tick_every == 0)
                                kernel_clock_tick();
                }
                return not_passed;
        }

        /* The engine's hint for a bound ring packet, as the burst entry gives it. */
        static void hint(const struct sk_buff *skb, u32 step)
        {
                auto *ct = reinterpret_cast<const struct nf_conn *>(skb->nfct);
                if (ct && ct->km_ext && km_zet_tbq_prefetch)
                        km_zet_tbq_prefetch(ct->km_ext, skb->km_dir, step);
        }

        /*
         * The router's whole road for n ring packets: the one of step i is
         * addressed as connection order[i]'s and handed to the base module
         * from the LAN side, which parses it, finds its connection by the
         * tuple (making the record on first sight) and asks the hook.
         * Returns the packets that were not transmitted at once.
         */
        u64 forward_packets(const std::vector<binding> &order, u64 n, u64 &i, u32 tick_every)
        {
                const u64 wrap = order.size() - 1; /* a power of two long */
                u64 not_passed = 0;
                for (u64 k = 0; k < n; k++) {
                        struct sk_buff *skb = ring[i & (ring_size - 1)];
                        if (!away[skb->host_id]) {
                                readdress(skb, order[i & wrap]);
                                int r = kmbase_forward(skb, &detail::lan_dev, &detail::wan_dev);
                                if (r == KM_FWD_STOLEN)
                                        away[skb->host_id] = 1;
                                not_passed += r != KM_FWD_XMIT;
                                released.clear();
                        }
                        if (++i % tick_every == 0)
                                kernel_clock_tick();
                }
                return not_passed;
        }

        /*
         * The same road for packets received together: bursts of KM_BURST
         * ring packets, each addressed as the next connection of the
         * order, through kmbase_forward_burst. A ring packet the engine
         * still holds sits its turn out. n is rounded up to whole bursts;
         * a jiffy passes every tick_every steps (a multiple of KM_BURST).
         */
        u64 forward_burst(const std::vector<binding> &order, u64 n, u64 &i, u32 tick_every)
        {
                const u64 wrap = order.size() - 1; /* a power of two long */
                u64 not_passed = 0;
                struct km_fwd fwd[KM_BURST];
                for (u64 k = 0; k < n; k += KM_BURST) {
                        u32 m = 0;
                        for (u32 j = 0; j < KM_BURST; j++, i++) {
                                struct sk_buff *skb = ring[i & (ring_size - 1)];
                                if (away[skb->host_id])
                                        continue;
                                readdress(skb, order[i & wrap]);
                                fwd[m++] = {skb, &detail::lan_dev, &detail::wan_dev, 0};
                        }
                        kmbase_forward_burst(fwd, m);
                        for (u32 j = 0; j < m; j++) {
                                if (fwd[j].verdict == KM_FWD_STOLEN)
                                        away[fwd[j].skb->host_id] = 1;
                                not_passed += fwd[j].verdict != KM_FWD_XMIT;
                        }
                        released.clear();
                        if (i % tick_every == 0)
                                kernel_clock_tick();
                }
                return not_passed;
        }

        /* Packets the engine freed come back as new ones for the same connection. */
        void replace_lost(std::vector<struct sk_buff *> &ready)
        {
                for (u32 id : lost_ids) {
                        pkts[id] = build(id % n_conns, id);
                        ready.push_back(pkts[id]);
                }
                lost_ids.clear();
        }

        /* The hook's answer; a packet it takes stays with the engine until transmitted. */
        int offer(struct sk_buff *skb)
        {
                int r = tbq_nf_hook(skb);
                if (r == 0)
                        away[skb->host_id] = 1;
                return r;
        }

        /*
         * The hook's answer for a pool packet of the queued rounds. Only ring
         * packets are ever asked whether the engine holds them (they sit
         * their turn out), so a pool packet's flag is left alone: reading
         * its id, a line the hook does not read, would be the harness's own
         * miss on every packet.
         */
        int offer_pooled(struct sk_buff *skb)
        {
                return tbq_nf_hook(skb);
        }

        /* Lets time run until the engine holds none of the pool. */
        void drain()
        {
                for (u32 i = 0; i < 100000 && tbq.backlog_packets; i++)
                        kernel_clock_tick();
                released.clear();
        }

        u32 queued_now() const
        {
                return tbq.backlog_packets;
        }

        /* Called by the host for every packet the timer transmits. */
        void on_xmit(struct sk_buff *skb)
        {
                away[skb->host_id] = 0;
                released.push_back(skb);
        }
        void on_free(struct sk_buff *skb)
        {
                /* The engine freed one of ours (a trim): it is gone from the pool. */
                if (skb->host_id < pkts.size() && pkts[skb->host_id] == skb) {
                        pkts[skb->host_id] = nullptr;
                        away[skb->host_id] = 0;
                        lost_ids.push_back((u32)skb->host_id);
                        lost++;
                } else if (skb->host_id >= pkts.size() && ring[skb->host_id - pkts.size()] == skb) {
                        ring[skb->host_id - pkts.size()] = build(0, (u32)skb->host_id);
                        away[skb->host_id] = 0;
                        lost++;
                }
        }
};

namespace detail
{
inline void host_xmit(struct sk_buff *skb)
{
        if (current)
                current->on_xmit(skb);
}
inline void host_skb_free(struct sk_buff *skb)
{
        if (current)
                current->on_free(skb);
}
} // namespace detail

/* A fixed pseudo-random order of connections, as bindings. */
inline std::vector<world::binding> random_order(const world &z, u32 length, u32 seed = 1)
{
        std::mt19937 rng(seed);
        std::uniform_int_distribution<u32> pick(0, z.n_conns - 1);
        std::vector<world::binding> seq(length);
        for (auto &x : seq)
                x = z.binding_of(pick(rng));
        return seq;
}

/* Counts of connections per class, for a note on what the classifier made of the traffic. */
inline std::string prio_counts()
{
        std::string s;
        for (u32 p = 0; p < TBQ_PRIO_NUM; p++)
                s += (p ? "," : "") + std::to_string(tbq_prio_count[p]);
        return s;
}

} // namespace zbench
