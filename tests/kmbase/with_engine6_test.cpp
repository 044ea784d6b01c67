/*
 * IPv6 under the real engine: a host's IPv6 traffic is shaped as the same
 * user as its IPv4 traffic, an IPv6-only host by the prefix that names
 * it, and the classifier, the P2P port limit and the drop policy read
 * IPv6 packets as they read IPv4 ones.
 */
#include <cstring>

#include "fixture.h"
#include "kmbase/kmbase.h"
#include "packets.h"
#include "sim/world/sim.h"
#include "sim/world/world.h"
#include "zet/classify/classify.h"
#include "zet/tbq.h"

namespace
{

using namespace zet_test;

constexpr u8 mac_pc[6] = {0x02, 0, 0, 0, 0, 10};
constexpr u8 mac_v6[6] = {0x02, 0, 0, 0, 0, 20};

class with_engine6 : public zet_fixture
{
      protected:
        static int send(sim::world_dir dir, const pkt::bytes &b, const u8 *mac = mac_pc)
        {
                static const u8 wan_mac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
                return sim::world_send_raw(dir, b.data(), (u32)b.size(),
                                           dir == sim::WORLD_UP ? mac : wan_mac, 0);
        }
        /* The reply of an upload. */
        static pkt::desc6 down_of(pkt::desc6 s)
        {
                std::swap(s.saddr, s.daddr);
                std::swap(s.sport, s.dport);
                return s;
        }
        static pkt::desc down_of(pkt::desc s)
        {
                std::swap(s.saddr, s.daddr);
                std::swap(s.sport, s.dport);
                return s;
        }
        static u64 delivered_down()
        {
                return sim::world_delivered(sim::WORLD_DOWN).bytes;
        }
        /*
         * The host's downloads on the connections given, each far above
         * the cap, for `seconds` after a second of warm-up: bytes per
         * second that reached the LAN.
         */
        static double download_rate(const std::vector<pkt::bytes> &downs, u32 per_jiffy,
                                    u32 seconds)
        {
                u64 from = 0;
                for (u32 j = 0; j < (seconds + 1) * HZ; j++) {
                        if (j == HZ)
                                from = delivered_down();
                        for (const pkt::bytes &d : downs)
                                for (u32 i = 0; i < per_jiffy; i++)
                                        send(sim::WORLD_DOWN, d);
                        sim::step();
                }
                return (double)(delivered_down() - from) / seconds;
        }
        static struct km_ct_ext *ext6(const pkt::desc6 &up)
        {
                struct nf_conn *ct =
                    km_conn_lookup6(up.protocol, &up.saddr, up.sport, &up.daddr, up.dport);
                return ct ? km_ct_ext_of(ct) : nullptr;
        }
};

/* 100K per user down on WAN 1 (1,000 bytes a jiffy) for the IPv4 LAN. */
const char *const home =
    R"({"Rules":[{"Name":"home","WANID":1,"IpIncluded":["10.0.0.1-10.0.0.254"],)"
    R"("UploadLimit":{"Shared":"10M","PerIp":"100K"},"DownloadLimit":{"Shared":"10M","PerIp":"100K"}}]})";

TEST_F(with_engine6, a_dual_stack_hosts_families_and_addresses_share_its_one_cap)
{
        struct rate_case {
                const char *name;
                bool v4;                      /* an IPv4 download too */
                std::vector<const char *> v6; /* the host's IPv6 addresses in use */
                bool v6_first;                /* the host's first packet is IPv6 */
        };
        const rate_case cases[] = {
            {"IPv4 alone", true, {}, false},
            {"IPv6 alone", false, {"2001:db8:1::10"}, false},
            {"IPv4 and IPv6 at once", true, {"2001:db8:1::10"}, false},
            {"IPv6 before IPv4, both at once", true, {"2001:db8:1::10"}, true},
            {"three IPv6 addresses",
             false,
             {"2001:db8:1::10", "2001:db8:1::a1", "2001:db8:1::b2"},
             false},
        };
        for (const rate_case &c : cases) {
                SCOPED_TRACE(c.name);
                kmbase_flush();
                policy(home);
                std::vector<pkt::bytes> downs;
                /* The host is dual-stack: it has sent from its IPv4 address. */
                pkt::desc s4 = pkt::tcp(40000, 443);
                s4.saddr = pkt::ip(10, 0, 0, 10);
                if (!c.v6_first)
                        send(sim::WORLD_UP, pkt::wire(s4));
                u16 port = 41000;
                for (const char *a : c.v6) {
                        pkt::desc6 s = pkt::tcp6(port++, 443);
                        s.saddr = pkt::a6(a);
                        send(sim::WORLD_UP, pkt::wire6(s));
                        pkt::desc6 d = down_of(s);
                        d.payload.assign(1380, 0);
                        downs.push_back(pkt::wire6(d));
                }
                if (c.v6_first)
                        send(sim::WORLD_UP, pkt::wire(s4));
                if (c.v4) {
                        pkt::desc d = down_of(s4);
                        d.payload.assign(1400, 0);
                        downs.push_back(pkt::wire(d));
                }
                EXPECT_EQ(km_user_count(), 1u);
                double rate = download_rate(downs, 4, 20);
                EXPECT_NEAR(rate, 100000.0, 3000.0);
                RecordProperty(c.name, (int)rate);
        }
}

/*
 * A host seen over IPv6 first takes its single rule by MAC; when its IPv4
 * address comes and a group rule excludes that address, it leaves the
 * single rule for its group rates, as a take-in with that address would.
 */
TEST_F(with_engine6, a_user_that_takes_its_ipv4_address_goes_by_that_addresss_rules)
{
        policy(R"({"Rules":[{"Name":"home","WANID":1,"IpIncluded":["10.0.0.1-10.0.0.254"],)"
               R"("Ip6Included":["2001:db8:1::/64"],"IpExcluded":["10.0.0.10"],)"
               R"("DownloadLimit":{"Shared":"10M","PerIp":"100K"}}]})");
        policy(R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:0a",)"
               R"("UploadLimit":"50K","DownloadLimit":"300K"}]})");
        pkt::desc6 s6 = pkt::tcp6(40000, 443);
        send(sim::WORLD_UP, pkt::wire6(s6));
        struct km_user *u = ext6(s6)->user;
        struct tbq_online_ip_track *t = tbq_track_of(u);
        ASSERT_NE(t->ip, nullptr);
        EXPECT_EQ(t->rule_mask, 1u);
        EXPECT_EQ(t->sched[1].users[0].tc.rate, 3000) << "the single rule, by MAC";

        pkt::desc s4 = pkt::tcp(40000, 443);
        s4.saddr = pkt::ip(10, 0, 0, 10);
        send(sim::WORLD_UP, pkt::wire(s4));
        ASSERT_EQ(km_user_lookup(htonl(s4.saddr)), u);
        EXPECT_EQ(t->sched[1].ip, htonl(s4.saddr));
        EXPECT_EQ(t->rule_mask, 1u);
        EXPECT_EQ(t->sched[1].users[0].tc.rate, 1000) << "an excluded address has no single rule";
}

/*
 * What has no ports is shaped too: echo, and a header chain past the
 * walk's bounds. (The far end is outside 2001:db8::/32 on purpose: the
 * byte an IPv4 reader would take for the protocol is then no shaped
 * protocol's.)
 */
TEST_F(with_engine6, echo_and_an_overlong_chain_are_held_to_the_cap)
{
        pkt::desc s4 = pkt::tcp(40000, 443);
        s4.saddr = pkt::ip(10, 0, 0, 10);
        pkt::desc6 echo = pkt::icmp6(128);
        echo.daddr = pkt::a6("fd00::5");
        pkt::desc6 chain = pkt::tcp6(40001, 443);
        chain.daddr = pkt::a6("fd00::5");
        chain.ext.assign(KM_IP6_EXT_MAX + 1, IPPROTO_DSTOPTS);
        for (pkt::desc6 *up : {&echo, &chain}) {
                SCOPED_TRACE(up == &echo ? "echo" : "chain");
                kmbase_flush();
                policy(home);
                send(sim::WORLD_UP, pkt::wire(s4));
                send(sim::WORLD_UP, pkt::wire6(*up));
                pkt::desc6 d = down_of(*up);
                d.icmp_type = 129;
                d.payload.assign(1380, 0);
                EXPECT_NEAR(download_rate({pkt::wire6(d)}, 4, 10), 100000.0, 3000.0);
        }
}

/*
 * An IPv6-only host has no IPv4 user to join: the rule whose prefix holds
 * its address names it; a host outside every prefix and range is in no
 * rule, as an IPv4 host outside the ranges is.
 */
TEST_F(with_engine6, an_ipv6_only_host_is_capped_by_the_rule_naming_its_prefix)
{
        /*
         * "v6" is for IPv6-only hosts alone: its IPv4 range holds no host.
         * "any" has prefixes only, and so covers every IPv4 host, as it
         * did for a reader that ignores the prefixes.
         */
        policy(
            R"({"Rules":[)"
            R"({"Name":"home","WANID":1,"IpIncluded":["10.0.0.1-10.0.0.254"],)"
            R"("DownloadLimit":{"Shared":"10M","PerIp":"100K"}},)"
            R"({"Name":"v6","WANID":1,"IpIncluded":["0.0.0.0"],"Ip6Included":["2001:db8:2::/48"],)"
            R"("DownloadLimit":{"Shared":"10M","PerIp":"50K"}},)"
            R"({"Name":"any","WANID":1,"Ip6Included":["2001:db8:9::/48"],)"
            R"("DownloadLimit":{"Shared":"10M","PerIp":"1M"}}]})");
        struct named_case {
                const char *addr;
                double rate; /* bytes per second reaching it, 0: all it is sent */
        };
        /* The IPv4 host: in "home" and "any", not in "v6". */
        pkt::desc s4 = pkt::tcp(40000, 443);
        s4.saddr = pkt::ip(10, 0, 0, 10);
        send(sim::WORLD_UP, pkt::wire(s4));
        struct km_user *v4 = km_user_lookup(htonl(s4.saddr));
        ASSERT_NE(v4, nullptr);
        EXPECT_EQ(tbq_track_of(v4)->rule_mask, 0x5u);

        const named_case cases[] = {{"2001:db8:2:7::20", 50000.0}, {"2001:db8:3::20", 0}};
        for (const named_case &c : cases) {
                SCOPED_TRACE(c.addr);
                kmbase_flush();
                pkt::desc6 s = pkt::tcp6(40000, 443);
                s.saddr = pkt::a6(c.addr);
                send(sim::WORLD_UP, pkt::wire6(s), mac_v6);
                ASSERT_NE(ext6(s), nullptr);
                EXPECT_TRUE(ext6(s)->user->v6only);
                pkt::desc6 d = down_of(s);
                d.payload.assign(1380, 0);
                const pkt::bytes wire = pkt::wire6(d);
                double rate = download_rate({wire}, 1, 10);
                double want = c.rate ? c.rate : (double)wire.size() * HZ;
                EXPECT_NEAR(rate, want, 0.03 * want);
                RecordProperty(c.addr, (int)rate);
        }
}

TEST_F(with_engine6, a_tls_name_over_ipv6_classes_the_connection_as_on_ipv4)
{
        policy(home);
        pkt::desc6 s = pkt::tcp6(40000, 443, pkt::tls_client_hello("video.qq.com"));
        send(sim::WORLD_UP, pkt::wire6(s));
        struct km_ct_ext *e = ext6(s);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tbq_flow_class_of(tbq_flow_ext_of(e))->prio, 4u) << "video";
        /* The same behind extension headers. */
        pkt::desc6 t = pkt::tcp6(40001, 443, pkt::tls_client_hello("video.qq.com"));
        t.ext = {IPPROTO_HOPOPTS, IPPROTO_DSTOPTS};
        send(sim::WORLD_UP, pkt::wire6(t));
        ASSERT_NE(ext6(t), nullptr);
        EXPECT_EQ(tbq_flow_class_of(tbq_flow_ext_of(ext6(t)))->prio, 4u);
}

TEST_F(with_engine6, the_p2p_port_limit_and_the_drop_policy_hold_on_ipv6)
{
        policy(home);
        for (u16 r = 1; r <= 512; r++) {
                pkt::desc6 s = pkt::udp6(3074, r, pkt::text("x"));
                ASSERT_EQ(send(sim::WORLD_UP, pkt::wire6(s)), KM_FWD_XMIT);
        }
        kernel_log_clear();
        pkt::desc6 extra = pkt::udp6(3074, 513, pkt::text("x"));
        EXPECT_EQ(send(sim::WORLD_UP, pkt::wire6(extra)), KM_FWD_DROP);
        EXPECT_TRUE(log_has("kmbase: 2001:db8:1::10 has 513 connections on UDP port 3074, a new "
                            "one is refused\n"))
            << kernel_log_text();
        kmbase_flush();

        /* P2P (the thunder port) while video plays and P2P is over its share: dropped. */
        u32 saved[TBQ_PRIO_NUM];
        memcpy(saved, tbq_prio_count, sizeof(saved));
        for (bool v6 : {false, true}) {
                SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
                tbq_prio_count[4] = 1;
                tbq_prio_count[6] = 801;
                int r;
                if (v6) {
                        r = send(sim::WORLD_UP, pkt::wire6(pkt::udp6(15000, 6000, pkt::text("x"))));
                } else {
                        pkt::desc s = pkt::udp(15000, 6000, pkt::text("x"));
                        s.saddr = pkt::ip(10, 0, 0, 10);
                        r = send(sim::WORLD_UP, pkt::wire(s));
                }
                EXPECT_EQ(r, KM_FWD_DROP);
                memcpy(tbq_prio_count, saved, sizeof(saved));
                kmbase_flush();
        }
}

/*
 * A host inventing IPv6 addresses by the thousand, each opening
 * connections: it stays one user within its own share, the address
 * table stays bounded, and its neighbour keeps its cap.
 */
TEST_F(with_engine6, a_flood_of_invented_addresses_leaves_the_others_their_caps)
{
        policy(home);
        pkt::desc s4 = pkt::tcp(40000, 443);
        s4.saddr = pkt::ip(10, 0, 0, 10);
        send(sim::WORLD_UP, pkt::wire(s4));
        pkt::desc6 s = pkt::tcp6(40000, 443);
        send(sim::WORLD_UP, pkt::wire6(s));
        pkt::desc6 d = down_of(s);
        d.payload.assign(1380, 0);
        const pkt::bytes victim = pkt::wire6(d);
        u64 from = 0;
        u32 invented = 0;
        for (u32 j = 0; j < 11 * HZ; j++) {
                if (j == HZ)
                        from = delivered_down();
                for (u32 i = 0; i < 20; i++, invented++) {
                        pkt::desc6 f = pkt::udp6((u16)(1024 + invented % 60000), 53);
                        f.saddr = pkt::a6("2001:db8:1:66::");
                        f.saddr.s6_addr[12] = (u8)(invented >> 24);
                        f.saddr.s6_addr[13] = (u8)(invented >> 16);
                        f.saddr.s6_addr[14] = (u8)(invented >> 8);
                        f.saddr.s6_addr[15] = (u8)invented;
                        send(sim::WORLD_UP, pkt::wire6(f), mac_v6);
                }
                for (u32 i = 0; i < 4; i++)
                        send(sim::WORLD_DOWN, victim);
                sim::step();
        }
        double rate = (double)(delivered_down() - from) / 10;
        EXPECT_NEAR(rate, 100000.0, 3000.0) << "the neighbour keeps its cap";
        EXPECT_EQ(km_user_count(), 2u);
        EXPECT_LE(km_addr6_count(), 2 * KM_USER_ADDRS6);
        EXPECT_LE(km_conn_count(), 2 + km_user_conn_limit())
            << "the neighbour's two, the flood's share";
        RecordProperty("invented_addresses", (int)invented);
        RecordProperty("neighbour_rate", (int)rate);
}

/*
 * A dual-stack host whose IPv4 traffic has not come yet is known by its
 * IPv4 address from the neighbour table: under a policy that names only
 * IPv4 ranges it is capped as that address's user, whether the table
 * names it before or after its first IPv6 packet.
 */
TEST_F(with_engine6, a_neighbour_gives_an_ipv6_host_its_ipv4_users_cap)
{
        const km_neigh pc = {{0x02, 0, 0, 0, 0, 10}, htonl(pkt::ip(10, 0, 0, 10))};
        for (bool neigh_first : {false, true}) {
                SCOPED_TRACE(neigh_first ? "neighbour known first" : "IPv6 first");
                kmbase_flush();
                policy(home);
                if (neigh_first)
                        kmbase_neigh_learn(&pc, 1);
                pkt::desc6 s6 = pkt::tcp6(40000, 443);
                send(sim::WORLD_UP, pkt::wire6(s6));
                struct km_user *u = ext6(s6)->user;
                EXPECT_EQ(u->v6only, !neigh_first);
                if (!neigh_first)
                        kmbase_neigh_learn(&pc, 1);
                EXPECT_FALSE(u->v6only);
                ASSERT_EQ(km_user_lookup(pc.ip), u);
                EXPECT_EQ(tbq_track_of(u)->rule_mask, 1u);
                EXPECT_EQ(tbq_track_of(u)->sched[1].ip, pc.ip);
                pkt::desc6 d = down_of(s6);
                d.payload.assign(1380, 0);
                double rate = download_rate({pkt::wire6(d)}, 4, 10);
                EXPECT_NEAR(rate, 100000.0, 3000.0);
                RecordProperty(neigh_first ? "neighbour first" : "IPv6 first", (int)rate);
        }
}

/*
 * What packets taught wins over the table: an address that has its user
 * is not handed to another MAC, a MAC with an IPv4 user keeps it, and a
 * pair the table has not named again for a while is not used.
 */
TEST_F(with_engine6, packets_win_over_the_neighbour_table)
{
        policy(home);
        pkt::desc s4 = pkt::tcp(40000, 443);
        s4.saddr = pkt::ip(10, 0, 0, 10);
        send(sim::WORLD_UP, pkt::wire(s4));
        struct km_user *pc = km_user_lookup(htonl(s4.saddr));
        ASSERT_NE(pc, nullptr);
        const km_neigh lies[] = {
            {{0x02, 0, 0, 0, 0, 20}, htonl(pkt::ip(10, 0, 0, 10))}, /* mac_v6 claims .10 */
            {{0x02, 0, 0, 0, 0, 10}, htonl(pkt::ip(10, 0, 0, 99))}, /* mac_pc said to be .99 */
        };
        kmbase_neigh_learn(lies, 2);
        pkt::desc6 v6 = pkt::tcp6(40000, 443);
        v6.saddr = pkt::a6("2001:db8:1::20");
        send(sim::WORLD_UP, pkt::wire6(v6), mac_v6);
        ASSERT_NE(ext6(v6), nullptr);
        EXPECT_TRUE(ext6(v6)->user->v6only);
        kmbase_neigh_learn(lies, 2);
        EXPECT_TRUE(ext6(v6)->user->v6only);
        EXPECT_EQ(km_user_lookup(htonl(s4.saddr)), pc);
        pkt::desc6 mine = pkt::tcp6(40001, 443);
        send(sim::WORLD_UP, pkt::wire6(mine));
        EXPECT_EQ(ext6(mine)->user, pc);
        EXPECT_EQ(km_user_lookup(lies[1].ip), nullptr);

        /* A stale pair: the table has not named the host for over a minute. */
        const km_neigh late = {{0x02, 0, 0, 0, 0, 30}, htonl(pkt::ip(10, 0, 0, 30))};
        kmbase_neigh_learn(&late, 1);
        for (u32 j = 0; j < KM_NEIGH_TIMEOUT + HZ; j++)
                sim::step();
        pkt::desc6 s = pkt::tcp6(40002, 443);
        s.saddr = pkt::a6("2001:db8:1::30");
        send(sim::WORLD_UP, pkt::wire6(s), late.mac);
        ASSERT_NE(ext6(s), nullptr);
        EXPECT_TRUE(ext6(s)->user->v6only);

        /* The list is bounded: a MAC beyond it takes the place of the stalest. */
        std::vector<km_neigh> many(KM_NEIGH_MAX + 1);
        for (u32 i = 0; i < many.size(); i++)
                many[i] = {{0x02, 1, 0, 0, (u8)(i >> 8), (u8)i}, htonl(pkt::ip(10, 1, 0, 1) + i)};
        kmbase_neigh_learn(many.data(), (u32)many.size());
        EXPECT_EQ(km_neigh_count(), KM_NEIGH_MAX);
}

} // namespace
