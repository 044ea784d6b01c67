/*
 * The base module under the real engine: hosts of the simulated LAN send
 * through the packet entry, the engine's hook and P2P limit answer.
 */
#include <algorithm>
#include <cstring>
#include <map>

#include "fixture.h"
#include "kmbase/kmbase.h"
#include "packets.h"
#include "sim/world/world.h"
#include "zet/tbq.h"

namespace
{

using namespace zet_test;

class with_engine : public zet_fixture
{
      protected:
        void policy(const std::string &doc)
        {
                ASSERT_GT(vfs_write_file("/dev/tbq", doc), 0) << kernel_log_text();
        }

        static const sim::world_host *host(const std::string &name, u8 last)
        {
                const u8 mac[6] = {0x02, 0, 0, 0, 0, last};
                EXPECT_EQ(sim::world_add_host(name, htonl(pkt_ip(last)), mac), "");
                return sim::world_find_host(name);
        }
        static u32 pkt_ip(u8 last)
        {
                return 0x0a000000u | last; /* 10.0.0.last */
        }

        /* A connection of `h` from local port `lport` to remote port `rport` of 203.0.113.5. */
        static sim::world_conn *conn(const std::string &h, u8 proto, u16 lport, u16 rport)
        {
                std::string name = h + "-" + std::to_string(lport) + "-" + std::to_string(rport);
                EXPECT_EQ(sim::world_add_conn(name, h, proto, lport, htonl(0xcb007105u), rport),
                          "");
                return sim::world_find_conn(name);
        }
};

/* 100K per user both ways on WAN 1, for every LAN address. */
const char *const home_rules =
    R"({"Rules":[{"Name":"home","WANID":1,"UploadLimit":{"Shared":"10M","PerIp":"100K"},)"
    R"("DownloadLimit":{"Shared":"10M","PerIp":"100K"}}]})";

TEST_F(with_engine, one_hosts_many_connections_on_a_port_hold_back_only_that_host)
{
        policy(home_rules);
        host("attacker", 66);
        host("victim", 67);
        for (u16 r = 1; r <= 512; r++)
                ASSERT_EQ(
                    sim::world_send(*conn("attacker", IPPROTO_UDP, 3074, r), sim::WORLD_UP, 100, 1),
                    "");
        EXPECT_EQ(km_conn_count(), 512u);
        kernel_log_clear();

        /* The 513th is refused, with the line that says why. */
        sim::world_conn *c513 = conn("attacker", IPPROTO_UDP, 3074, 513);
        ASSERT_EQ(sim::world_send(*c513, sim::WORLD_UP, 100, 1), "");
        EXPECT_EQ(c513->stats[sim::WORLD_UP].dropped.packets, 1u);
        EXPECT_TRUE(log_has("kmbase: 10.0.0.66 has 513 connections on UDP port 3074, a new one is "
                            "refused\n"))
            << kernel_log_text();

        /* The victim's traffic on the same port passes, new connections and old. */
        for (u16 r = 1; r <= 3; r++) {
                sim::world_conn *v = conn("victim", IPPROTO_UDP, 3074, r);
                ASSERT_EQ(sim::world_send(*v, sim::WORLD_UP, 100, 1), "");
                ASSERT_EQ(sim::world_send(*v, sim::WORLD_DOWN, 100, 1), "");
                EXPECT_EQ(v->stats[sim::WORLD_UP].dropped.packets, 0u);
                EXPECT_EQ(v->stats[sim::WORLD_DOWN].dropped.packets, 0u);
        }
        /* The attacker's admitted connections keep going. */
        sim::world_conn *c1 = sim::world_find_conn("attacker-3074-1");
        ASSERT_EQ(sim::world_send(*c1, sim::WORLD_UP, 100, 1), "");
        EXPECT_EQ(c1->stats[sim::WORLD_UP].dropped.packets, 0u);

        /* With the engine stopped, or no WAN shaped, nothing is refused. */
        ASSERT_GT(vfs_write_file("/sys/module/zet/tbq", "0"), 0);
        ASSERT_EQ(sim::world_send(*c513, sim::WORLD_UP, 100, 1), "");
        EXPECT_EQ(c513->stats[sim::WORLD_UP].dropped.packets, 1u) << "the second try passed";
        sim::world_conn *c514 = conn("attacker", IPPROTO_UDP, 3074, 514);
        ASSERT_GT(vfs_write_file("/sys/module/zet/tbq", "1"), 0);
        policy(R"({"Operation":"SetValidWans","WANID":2})");
        ASSERT_EQ(sim::world_send(*c514, sim::WORLD_UP, 100, 1), "");
        EXPECT_EQ(c514->stats[sim::WORLD_UP].dropped.packets, 0u) << "WAN 1 is not shaped";
}

/*
 * A user's MAC learned late or changed: the engine puts the user where a
 * take-in with that MAC would, and its traffic is shaped so.
 */
TEST_F(with_engine, a_mac_learned_or_changed_brings_or_takes_the_single_rule)
{
        policy(home_rules); /* 100K per user: 1,000 bytes per jiffy */
        policy(R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:0a",)"
               R"("UploadLimit":"50K","DownloadLimit":"300K"}]})");
        const u8 ruled[6] = {0x02, 0, 0, 0, 0, 0x0a}, plain[6] = {0x02, 0, 0, 0, 0, 0x0b};
        const struct {
                const char *what;
                const u8 *first, *then; /* MAC of the first upload frame (none: a download first) */
                s32 down_rate;          /* bytes per jiffy afterwards */
        } cases[] = {
            {"download first, then its frame", nullptr, ruled, 3000},
            {"moved to a MAC with a single rule", plain, ruled, 3000},
            {"moved to a MAC without one", ruled, plain, 1000},
        };
        u8 last = 20;
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                u8 h = last++;
                const u8 *mac0 = c.first ? c.first : plain;
                ASSERT_EQ(sim::world_add_host("h" + std::to_string(h), htonl(pkt_ip(h)), mac0), "");
                sim::world_conn *cn = conn("h" + std::to_string(h), IPPROTO_UDP, 5000, 443);
                if (c.first) {
                        ASSERT_EQ(sim::world_send(*cn, sim::WORLD_UP, 100, 1), "");
                }
                ASSERT_EQ(sim::world_send(*cn, sim::WORLD_DOWN, 1000, 1), "");

                /* The next upload frames carry the new MAC, once the old one has been quiet. */
                if (c.first)
                        sim::advance(KM_MAC_HOLD);
                auto *host = const_cast<sim::world_host *>(cn->host);
                memcpy(host->mac, c.then, 6);
                ASSERT_EQ(sim::world_send(*cn, sim::WORLD_UP, 100, 1), "");

                struct tbq_online_ip_track *t = tbq_track_of(km_user_lookup(htonl(pkt_ip(h))));
                ASSERT_NE(t->ip, nullptr);
                EXPECT_EQ(memcmp(t->mac, c.then, 6), 0);
                EXPECT_EQ(t->rule_mask, 1u);
                EXPECT_EQ(t->sched[1].users[0].tc.rate, c.down_rate);

                /*
                 * Greedy downloads for ten seconds leave at that rate, once
                 * what the wait for the move saved up has gone.
                 */
                for (int j = 0; j < 600; j++) {
                        ASSERT_EQ(sim::world_send(*cn, sim::WORLD_DOWN, 1000, 4), "");
                        sim::step();
                }
                u64 before = cn->stats[sim::WORLD_DOWN].passed.bytes +
                             cn->stats[sim::WORLD_DOWN].later.bytes;
                for (int j = 0; j < 1000; j++) {
                        ASSERT_EQ(sim::world_send(*cn, sim::WORLD_DOWN, 1000, 4), "");
                        sim::step();
                }
                double got = (double)(cn->stats[sim::WORLD_DOWN].passed.bytes +
                                      cn->stats[sim::WORLD_DOWN].later.bytes - before);
                EXPECT_NEAR(got, 1000.0 * c.down_rate, 0.02 * 1000.0 * c.down_rate);
        }
}

/*
 * Two group rules, the host under only the second by its address: a
 * single rule learned with its MAC (its first packet a download) must put
 * it on rule 0 alone, as a take-in would, not leave it on the second
 * rule with the single rule's rates set on an entry it is not charged to.
 */
TEST_F(with_engine, a_download_first_host_goes_under_its_single_rule_whatever_its_group_rules)
{
        policy(R"({"Rules":[{"Name":"other","WANID":1,"IpIncluded":["10.9.0.0-10.9.0.255:1"],)"
               R"("DownloadLimit":{"Shared":"10M","PerIp":"1M"}},)"
               R"({"Name":"all","WANID":1,"DownloadLimit":{"Shared":"10M","PerIp":"1M"}}]})");
        policy(R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:28",)"
               R"("UploadLimit":"50K","DownloadLimit":"50K"}]})"); /* 500 bytes per jiffy */
        host("h", 40);
        sim::world_conn *cn = conn("h", IPPROTO_UDP, 5000, 443);
        ASSERT_EQ(sim::world_send(*cn, sim::WORLD_DOWN, 1000, 1), ""); /* taken in without a MAC */
        struct tbq_online_ip_track *t = tbq_track_of(km_user_lookup(htonl(pkt_ip(40))));
        ASSERT_EQ(t->rule_mask, 2u) << "the second rule alone, by its address";
        ASSERT_EQ(sim::world_send(*cn, sim::WORLD_UP, 100, 1), ""); /* its frame brings its MAC */
        EXPECT_EQ(t->rule_mask, 1u);

        u64 before =
            cn->stats[sim::WORLD_DOWN].passed.bytes + cn->stats[sim::WORLD_DOWN].later.bytes;
        for (int j = 0; j < 1000; j++) {
                ASSERT_EQ(sim::world_send(*cn, sim::WORLD_DOWN, 1000, 2), "");
                sim::step();
        }
        double got = (double)(cn->stats[sim::WORLD_DOWN].passed.bytes +
                              cn->stats[sim::WORLD_DOWN].later.bytes - before);
        EXPECT_NEAR(got, 1000.0 * 500, 0.03 * 1000.0 * 500) << "the single rule's rate";
}

/*
 * A host that takes another's address while that one is using it: the two
 * are one user, under the owner's single rule, and nothing moves however
 * often their frames alternate; only once the owner has gone quiet does
 * the address move to the newcomer's MAC. Every move and every single
 * rule's command rebinds the user it concerns and no other.
 */
TEST_F(with_engine, a_host_taking_an_address_in_use_shares_its_user_and_moves_no_rule)
{
        policy(home_rules);
        policy(R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:0a",)"
               R"("UploadLimit":"50K","DownloadLimit":"300K"}]})");
        const u8 owner[6] = {0x02, 0, 0, 0, 0, 0x0a}, taker[6] = {0x02, 0, 0, 0, 0, 0x0b};
        ASSERT_EQ(sim::world_add_host("owner", htonl(pkt_ip(30)), owner), "");
        host("bystander", 31);
        sim::world_conn *cn = conn("owner", IPPROTO_UDP, 5000, 443);
        sim::world_conn *other = conn("bystander", IPPROTO_UDP, 5000, 443);
        ASSERT_EQ(sim::world_send(*cn, sim::WORLD_UP, 100, 1), "");
        ASSERT_EQ(sim::world_send(*other, sim::WORLD_UP, 100, 1), "");
        struct tbq_online_ip_track *t = tbq_track_of(km_user_lookup(htonl(pkt_ip(30))));
        struct tbq_online_ip_track *b = tbq_track_of(km_user_lookup(htonl(pkt_ip(31))));
        ASSERT_EQ(t->sched[1].users[0].tc.rate, 3000);
        const u32 gen = tbq_user_area_of(t)->rules_gen,
                  bystander_gen = tbq_user_area_of(b)->rules_gen;

        /* Frames of the two hosts in turn, from one address. */
        auto *h = const_cast<sim::world_host *>(cn->host);
        for (int i = 0; i < 200; i++) {
                memcpy(h->mac, i % 2 ? owner : taker, 6);
                ASSERT_EQ(sim::world_send(*cn, sim::WORLD_UP, 100, 1), "");
                ASSERT_EQ(sim::world_send(*other, sim::WORLD_UP, 100, 1), "");
                sim::step();
        }
        EXPECT_EQ(km_user_count(), 2u) << "one user for the address";
        EXPECT_EQ(memcmp(t->mac, owner, 6), 0);
        EXPECT_EQ(t->rule_mask, 1u);
        EXPECT_EQ(t->sched[1].users[0].tc.rate, 3000) << "the owner keeps its single rule";
        EXPECT_EQ(tbq_user_area_of(t)->rules_gen, gen) << "and nothing was rebound";

        /* The owner gone quiet: the address moves to the newcomer, and only its user rebinds. */
        memcpy(h->mac, taker, 6);
        sim::advance(KM_MAC_HOLD);
        ASSERT_EQ(sim::world_send(*cn, sim::WORLD_UP, 100, 1), "");
        EXPECT_EQ(memcmp(t->mac, taker, 6), 0);
        EXPECT_EQ(t->sched[1].users[0].tc.rate, 1000);
        EXPECT_NE(tbq_user_area_of(t)->rules_gen, gen);
        EXPECT_EQ(tbq_user_area_of(b)->rules_gen, bystander_gen);
        struct tbq_flow_ext *f = tbq_flow_ext_of(km_ct_ext_of(
            km_conn_lookup(IPPROTO_UDP, htonl(pkt_ip(31)), 5000, htonl(0xcb007105u), 443)));
        ASSERT_EQ(sim::world_send(*other, sim::WORLD_UP, 100, 1), "");
        EXPECT_EQ(tbq_flow_rules_of(f)->gen, bystander_gen)
            << "the bystander's connection was not bound again";

        /* A single rule's command, likewise, rebinds the user it names alone. */
        const u32 moved_gen = tbq_user_area_of(t)->rules_gen;
        policy(R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:1f",)"
               R"("UploadLimit":"20K","DownloadLimit":"20K"}]})");
        EXPECT_NE(tbq_user_area_of(b)->rules_gen, bystander_gen);
        EXPECT_EQ(tbq_user_area_of(t)->rules_gen, moved_gen);
}

/* Sent fragments by tag (datagram << 8 | fragment), in the order they left. */
struct sent_log {
        std::vector<u64> tags;
        u64 bytes = 0;
        static void sent(void *ctx, sim::world_conn *, sim::world_dir, u64 tag, struct sk_buff *skb,
                         bool)
        {
                auto *l = static_cast<sent_log *>(ctx);
                l->tags.push_back(tag);
                l->bytes += skb->len;
        }
};

TEST_F(with_engine, fragmented_udp_leaves_at_the_rules_rate_in_whole_datagrams_in_order)
{
        policy(R"({"Rules":[{"Name":"home","WANID":1,"UploadLimit":{"Shared":"10M",)"
               R"("PerIp":"100K"}}]})"); /* 1,000 bytes per jiffy */
        sent_log log;
        const sim::world_packet_hooks hooks = {&log, sent_log::sent, nullptr};
        sim::world_set_packet_hooks(&hooks);

        /* A 64 KB datagram every 10 jiffies: 6.5 times the rate, in 44 fragments each. */
        pkt::desc s = pkt::udp(5000, 9000, pkt::bytes(65000, 0x33));
        s.saddr = pkt_ip(30);
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 30};
        const u32 jiffies_n = 6000, every = 10;
        size_t per_datagram = 0;
        for (u32 j = 0; j < jiffies_n; j++) {
                if (j % every == 0) {
                        u32 n = j / every;
                        std::vector<pkt::bytes> frags = pkt::fragments(s, (u16)n, 1480);
                        per_datagram = frags.size();
                        for (size_t i = 0; i < frags.size(); i++)
                                sim::world_send_raw(sim::WORLD_UP, frags[i].data(),
                                                    (u32)frags[i].size(), mac, (u64)n << 8 | i);
                }
                sim::step();
        }
        sim::world_set_packet_hooks(nullptr);
        ASSERT_EQ(per_datagram, 44u);

        const double want = 1000.0 * jiffies_n;
        EXPECT_NEAR((double)log.bytes, want, 0.02 * want);
        EXPECT_GT(log.tags.size(), 0u);
        for (size_t i = 1; i < log.tags.size(); i++)
                ASSERT_LT(log.tags[i - 1], log.tags[i]) << "a fragment left out of order";
        std::map<u64, size_t> per;
        for (u64 t : log.tags)
                per[t >> 8]++;
        for (const auto &[datagram, n] : per)
                EXPECT_EQ(n, per_datagram) << "datagram " << datagram << " left cut";
}

/*
 * One LAN host opens more connections than the whole table holds. It gets
 * its share (an eighth of 16,384) and the rest of its new connections are
 * dropped, so the table never fills: another host's new connections are
 * tracked and held to its rule, and the first host's excess never gets
 * past its own cap.
 */
TEST_F(with_engine, one_host_cannot_fill_the_connection_table_for_everyone)
{
        policy(home_rules);
        host("attacker", 66);
        host("victim", 67);
        sim::world_conn *held = conn("attacker", IPPROTO_UDP, 6000, 9000);
        ASSERT_EQ(sim::world_send(*held, sim::WORLD_UP, 100, 1), "");
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 66};
        u32 next_tuple = 0;
        auto attack = [&](u32 payload) {
                u32 n = next_tuple++;
                pkt::desc s = pkt::udp((u16)(10000 + n % 50000), (u16)(1 + n / 50000));
                s.saddr = pkt_ip(66);
                s.payload.assign(payload, 0);
                struct sk_buff *skb = pkt::build(s);
                memcpy(skb->km_src_mac, mac, 6);
                return kmbase_forward(skb, sim::world_lan(), sim::world_wan(1));
        };
        const u32 share = KM_MAX_CONNS_DEFAULT / 8;
        ASSERT_EQ(km_user_conn_limit(), share);

        /* 17,000 new connections, 40 a jiffy: more than the table holds. */
        for (u32 j = 0; j < 425; j++) {
                for (u32 k = 0; k < 40; k++)
                        attack(18);
                sim::step();
        }
        EXPECT_EQ(km_conn_count(), share);
        EXPECT_TRUE(log_has("kmbase: 10.0.0.66 holds 2048 connections, a new one is dropped\n"))
            << kernel_log_text();

        /*
         * Both hosts send twice their 100K cap: the attacker on a connection
         * it holds and in new ones, the victim in a new connection every
         * half second. The rates are taken after two seconds, once the
         * buckets' first second is spent.
         */
        const u32 warm = 200, span = 1500;
        std::vector<sim::world_conn *> victims;
        auto up_bytes = [](const sim::world_conn *c) {
                return c->stats[sim::WORLD_UP].passed.bytes + c->stats[sim::WORLD_UP].later.bytes;
        };
        auto victim_bytes = [&] {
                u64 sum = 0;
                for (auto *v : victims)
                        sum += up_bytes(v);
                return sum;
        };
        u64 victim_before = 0, attacker_before = 0;
        u32 not_dropped = 0;
        for (u32 j = 0; j < warm + span; j++) {
                if (j == warm) {
                        victim_before = victim_bytes();
                        attacker_before = up_bytes(held);
                }
                if (j % 50 == 0)
                        victims.push_back(conn("victim", IPPROTO_UDP, (u16)(7000 + j / 50), 443));
                ASSERT_EQ(sim::world_send(*victims.back(), sim::WORLD_UP, 1000, 2), "");
                ASSERT_EQ(sim::world_send(*held, sim::WORLD_UP, 1000, 2), "");
                for (u32 k = 0; k < 5; k++)
                        not_dropped += attack(1000) != KM_FWD_DROP;
                sim::step();
        }
        for (auto *v : victims)
                EXPECT_NE(km_conn_lookup(IPPROTO_UDP, htonl(pkt_ip(67)), v->lport, v->raddr, 443),
                          nullptr)
                    << "the victim's new connection on port " << v->lport << " is tracked";
        EXPECT_EQ(not_dropped, 0u) << "the attacker's new connections are dropped, not passed";
        EXPECT_NEAR((double)(victim_bytes() - victim_before), 1000.0 * span, 0.03 * 1000.0 * span);
        EXPECT_NEAR((double)(up_bytes(held) - attacker_before), 1000.0 * span,
                    0.03 * 1000.0 * span);
        EXPECT_EQ(km_conn_count(), share + victims.size());

        /* When all is quiet both tables empty, and the attacker has its share again. */
        sim::advance(KM_TIMEOUT_STREAM + KM_TIMEOUT_USER + 2);
        EXPECT_EQ(km_conn_count(), 0u);
        EXPECT_EQ(km_user_count(), 0u);
        EXPECT_NE(attack(18), KM_FWD_DROP);
        EXPECT_EQ(km_conn_count(), 1u);
}

/*
 * Eight hosts at their share hold the whole table with SYNs nobody
 * answers, and keep sending new ones (each one a jiffy, far more than it
 * takes to hold it). A ninth host opening a connection every second, each
 * at twice its 100K cap, has every one of them tracked, made room for by
 * the attackers' own unreplied connections, and is held to its cap.
 */
TEST_F(with_engine, eight_hosts_at_their_share_cannot_keep_a_ninth_from_being_tracked)
{
        policy(home_rules);
        const u32 share = KM_MAX_CONNS_DEFAULT / 8;
        ASSERT_EQ(km_user_conn_limit(), share);
        std::vector<u32> next_port(8, 1024);
        auto syn = [&](u32 a) {
                pkt::desc s = pkt::tcp((u16)next_port[a]++, 80);
                s.saddr = pkt_ip((u8)(66 + a));
                struct sk_buff *skb = pkt::build(s);
                pkt::transport(skb)[13] = 0x02; /* SYN */
                const u8 mac[6] = {0x02, 0, 0, 0, 0, (u8)(66 + a)};
                memcpy(skb->km_src_mac, mac, 6);
                return kmbase_forward(skb, sim::world_lan(), sim::world_wan(1));
        };
        for (u32 a = 0; a < 8; a++)
                for (u32 k = 0; k < share; k++)
                        syn(a);
        ASSERT_EQ(km_conn_count(), KM_MAX_CONNS_DEFAULT) << "the table is full";
        kernel_log_clear();

        host("ninth", 90);
        const u32 warm = 200, span = 1000;
        std::vector<sim::world_conn *> mine;
        auto up_bytes = [&] {
                u64 sum = 0;
                for (auto *c : mine)
                        sum += c->stats[sim::WORLD_UP].passed.bytes +
                               c->stats[sim::WORLD_UP].later.bytes;
                return sum;
        };
        u64 before = 0;
        for (u32 j = 0; j < warm + span; j++) {
                if (j == warm)
                        before = up_bytes();
                if (j % 100 == 0)
                        mine.push_back(conn("ninth", IPPROTO_UDP, (u16)(7000 + j / 100), 443));
                ASSERT_EQ(sim::world_send(*mine.back(), sim::WORLD_UP, 1000, 2), "");
                for (u32 a = 0; a < 8; a++)
                        syn(a);
                sim::step();
        }
        u32 tracked = 0;
        for (auto *c : mine)
                tracked += km_conn_lookup(IPPROTO_UDP, htonl(pkt_ip(90)), c->lport, c->raddr,
                                          443) != nullptr;
        EXPECT_EQ(tracked, mine.size()) << "of the ninth host's " << mine.size() << " connections";
        EXPECT_NEAR((double)(up_bytes() - before), 1000.0 * span, 0.03 * 1000.0 * span)
            << "the ninth host's upload, at its cap of 1,000 bytes a jiffy";
        EXPECT_EQ(km_conn_count(), KM_MAX_CONNS_DEFAULT);
        EXPECT_EQ(kernel_log_text().find("passes untracked"), std::string::npos)
            << kernel_log_text();
}

/*
 * A LAN that floods the router with new sources and tuples: 100,000
 * distinct sources and 1,000,000 tuples over 50 seconds, beside eight
 * users that keep their upload at twice their 100K cap. The tables stay
 * within their limits, the limit lines are logged (rate-limited), and the
 * eight are shaped to their cap throughout.
 */
TEST_F(with_engine, a_flood_of_sources_and_tuples_stays_within_the_limits)
{
        policy(home_rules);
        std::vector<sim::world_conn *> held;
        for (u8 h = 1; h <= 8; h++) {
                host("user" + std::to_string(h), h);
                held.push_back(conn("user" + std::to_string(h), IPPROTO_UDP, 6000, 9000));
        }
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x77};
        auto flood_packet = [&](u32 i) {
                /*
                 * In turns: a tuple of one of 1,000 busy sources (500 each),
                 * and one of 100,000 other sources, five tuples each, one
                 * source after the other.
                 */
                u32 n = i / 2;
                u32 src = i % 2 ? n % 1000 : 1000 + n / 5;
                u16 port = (u16)(1024 + (i % 2 ? n / 1000 : n % 5));
                pkt::desc s = pkt::udp(port, 53);
                s.saddr = 0x0a400000u + src; /* 10.64.0.0 on */
                struct sk_buff *skb = pkt::build(s);
                memcpy(skb->km_src_mac, mac, 6);
                return skb;
        };
        const u32 tuples = 1000000, per_jiffy = 200, jiffies_n = tuples / per_jiffy;
        u32 most_users = 0, most_conns = 0;
        u64 before[8];
        for (size_t k = 0; k < held.size(); k++)
                before[k] = held[k]->stats[sim::WORLD_UP].passed.bytes +
                            held[k]->stats[sim::WORLD_UP].later.bytes;
        for (u32 j = 0; j < jiffies_n; j++) {
                for (u32 k = 0; k < per_jiffy; k++)
                        kmbase_forward(flood_packet(j * per_jiffy + k), sim::world_lan(),
                                       sim::world_wan(1));
                for (auto *c : held)
                        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 2), "");
                sim::step();
                most_users = std::max(most_users, km_user_count());
                most_conns = std::max(most_conns, km_conn_count());
        }
        EXPECT_LE(most_users, KM_MAX_USERS_DEFAULT);
        EXPECT_LE(most_conns, KM_MAX_CONNS_DEFAULT);
        EXPECT_EQ(most_users, KM_MAX_USERS_DEFAULT) << "the flood filled the user table";
        EXPECT_EQ(most_conns, KM_MAX_CONNS_DEFAULT) << "and the connection table";

        size_t user_lines = 0, conn_lines = 0;
        for (const std::string &l : log_lines()) {
                user_lines += l.rfind("kmbase: user limit of 1024 reached, ", 0) == 0;
                conn_lines += l.rfind("kmbase: connection limit of 16384 reached, ", 0) == 0;
        }
        EXPECT_GT(user_lines, 0u);
        EXPECT_GT(conn_lines, 0u);
        const size_t windows = jiffies_n / DEFAULT_RATELIMIT_INTERVAL + 1;
        EXPECT_LE(user_lines, windows * DEFAULT_RATELIMIT_BURST) << "rate-limited";
        EXPECT_LE(conn_lines, windows * DEFAULT_RATELIMIT_BURST);

        for (size_t k = 0; k < held.size(); k++) {
                double got = (double)(held[k]->stats[sim::WORLD_UP].passed.bytes +
                                      held[k]->stats[sim::WORLD_UP].later.bytes - before[k]);
                EXPECT_NEAR(got, 1000.0 * jiffies_n, 0.02 * 1000.0 * jiffies_n) << "user " << k;
        }

        /* When all is quiet, the records go and the tables empty. */
        sim::advance(KM_TIMEOUT_STREAM + KM_TIMEOUT_USER + 2);
        EXPECT_EQ(km_conn_count(), 0u);
        EXPECT_EQ(km_user_count(), 0u);
}

} // namespace
