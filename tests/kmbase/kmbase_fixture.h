/*
 * The base module alone, with a stand-in engine in its hook slots that
 * records what it is called with and answers as the test says. Packets are
 * forwarded between the simulator's LAN and WAN interfaces.
 */
#pragma once

#include <functional>
#include <vector>

#include "fixture.h"
#include "kernel/bh.h"
#include "kmbase/kmbase.h"
#include "packets.h"
#include "sim/world/world.h"

namespace kmbase_test
{

struct fake_engine {
        int verdict = 1;    /* what the packet slot answers */
        int p2p_answer = 0; /* what the P2P-limit slot answers */
        bool in_enqueue = false;
        std::function<void(struct sk_buff *)> on_enqueue; /* runs inside the packet slot */
        std::vector<struct sk_buff *> held;               /* packets it owns (verdict 0) */
        std::vector<struct sk_buff *> seen;               /* every packet the slot got, in order */
        std::vector<u32> seen_dir;
        int p2p_calls = 0;
        std::vector<u16> ports_added, ports_deleted;
        std::vector<void *> flows_freed, users_freed;
        std::vector<std::pair<void *, std::vector<u8>>> macs_changed; /* area, new MAC */
        bool freed_inside_enqueue = false; /* a free slot ran while the packet slot ran */
};

inline fake_engine *engine;

inline int fake_enqueue(struct sk_buff *skb)
{
        engine->seen.push_back(skb);
        engine->seen_dir.push_back(skb->km_dir);
        engine->in_enqueue = true;
        if (engine->on_enqueue)
                engine->on_enqueue(skb);
        engine->in_enqueue = false;
        if (engine->verdict == 0)
                engine->held.push_back(skb);
        return engine->verdict;
}
inline int fake_p2p_limit(struct sk_buff *)
{
        engine->p2p_calls++;
        return engine->p2p_answer;
}
inline void fake_port_add(u16 port)
{
        engine->ports_added.push_back(port);
}
inline void fake_port_del(u16 port)
{
        engine->ports_deleted.push_back(port);
}
inline void fake_track_free(void *p)
{
        engine->freed_inside_enqueue |= engine->in_enqueue;
        engine->flows_freed.push_back(p);
}
inline void fake_user_free(void *area)
{
        engine->freed_inside_enqueue |= engine->in_enqueue;
        engine->users_freed.push_back(area);
}

inline void fake_user_mac_change(void *area, const u8 *mac)
{
        engine->macs_changed.push_back({area, std::vector<u8>(mac, mac + 6)});
}

constexpr u8 mac_a[6] = {0x02, 0, 0, 0, 0, 0x0a};
constexpr u8 mac_b[6] = {0x02, 0, 0, 0, 0, 0x0b};

class kmbase_fixture : public zet_test::kernel_fixture
{
      protected:
        fake_engine fe;

        void SetUp() override
        {
                kernel_fixture::SetUp();
                engine = &fe;
                km_zet_tbq_enqueue = fake_enqueue;
                km_tbq_p2p_limit = fake_p2p_limit;
                km_nf_port_add = fake_port_add;
                km_nf_port_del = fake_port_del;
                km_zet_track_tbq_free = fake_track_free;
                km_zet_user_tbq_free = fake_user_free;
                km_zet_user_mac_change = fake_user_mac_change;
        }

        void TearDown() override
        {
                release_held();
                kmbase_flush();
                EXPECT_EQ(km_conn_count(), 0u);
                EXPECT_EQ(km_user_count(), 0u);
                EXPECT_EQ(km_deferred_count(), 0u);
                km_zet_tbq_enqueue = nullptr;
                km_tbq_p2p_limit = nullptr;
                km_nf_port_add = nullptr;
                km_nf_port_del = nullptr;
                km_zet_track_tbq_free = nullptr;
                km_zet_user_tbq_free = nullptr;
                km_zet_user_mac_change = nullptr;
                engine = nullptr;
                kernel_fixture::TearDown();
        }

        /* The base module brought up again with these limits (a test that uses it restores them).
         */
        static void relimit(u32 max_users, u32 max_conns, u32 max_conns_per_user = 0)
        {
                kmbase_exit();
                ASSERT_EQ(kmbase_set_limits(max_users, max_conns, max_conns_per_user), 0);
                ASSERT_EQ(kmbase_init(), 0);
        }

        /* The packets through the burst entry, or one by one through the plain one: the verdicts.
         */
        static std::vector<int> forward_all(std::vector<struct km_fwd> &fwd, bool burst)
        {
                std::vector<int> verdicts;
                if (burst) {
                        kmbase_forward_burst(fwd.data(), (u32)fwd.size());
                        for (const struct km_fwd &f : fwd)
                                verdicts.push_back(f.verdict);
                } else {
                        for (const struct km_fwd &f : fwd)
                                verdicts.push_back(kmbase_forward(f.skb, f.in, f.out));
                }
                return verdicts;
        }

        /* Frees what the stand-in engine still holds. */
        void release_held()
        {
                for (struct sk_buff *skb : fe.held)
                        kfree_skb(skb);
                fe.held.clear();
        }

        /* A packet as the host hands it over: the frame's source MAC filled in. */
        static struct sk_buff *packet(const pkt::desc &s, const u8 *src_mac = mac_a)
        {
                struct sk_buff *skb = pkt::build(s);
                skb->km_dir = 0;
                memcpy(skb->km_src_mac, src_mac, 6);
                return skb;
        }

        /* A packet of these IP bytes (a fragment, say) as the host hands it over. */
        static struct sk_buff *raw_packet(const pkt::bytes &ip, const u8 *src_mac = mac_a)
        {
                struct sk_buff *skb = alloc_skb((u32)ip.size(), GFP_ATOMIC);
                memcpy(skb->data, ip.data(), ip.size());
                skb->km_dir = 0;
                memcpy(skb->km_src_mac, src_mac, 6);
                return skb;
        }

        static int up(const pkt::desc &s, const u8 *src_mac = mac_a)
        {
                return kmbase_forward(packet(s, src_mac), sim::world_lan(), sim::world_wan(1));
        }

        /* A TCP packet with these flags (byte 13 of its header). */
        static int up_tcp_flags(const pkt::desc &s, u8 flags)
        {
                struct sk_buff *skb = packet(s);
                pkt::transport(skb)[13] = flags;
                return kmbase_forward(skb, sim::world_lan(), sim::world_wan(1));
        }

        /* The reply of `s`: addresses and ports swapped, WAN to LAN. */
        static pkt::desc reply(pkt::desc s)
        {
                std::swap(s.saddr, s.daddr);
                std::swap(s.sport, s.dport);
                return s;
        }

        static int down(const pkt::desc &s)
        {
                static const u8 wan_mac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
                return kmbase_forward(packet(s, wan_mac), sim::world_wan(1), sim::world_lan());
        }

        static struct nf_conn *conn_of(const pkt::desc &upload)
        {
                u16 lport = upload.sport, rport = upload.dport;
                if (upload.protocol != IPPROTO_TCP && upload.protocol != IPPROTO_UDP)
                        lport = rport = 0;
                return km_conn_lookup(upload.protocol, htonl(upload.saddr), lport,
                                      htonl(upload.daddr), rport);
        }

        static u64 delivered()
        {
                return sim::world_delivered(sim::WORLD_UP).packets +
                       sim::world_delivered(sim::WORLD_DOWN).packets;
        }
};

} // namespace kmbase_test
