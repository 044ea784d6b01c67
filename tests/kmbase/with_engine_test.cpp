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
#include "sim/world.h"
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

                /* The next upload frames carry the new MAC. */
                auto *host = const_cast<sim::world_host *>(cn->host);
                memcpy(host->mac, c.then, 6);
                ASSERT_EQ(sim::world_send(*cn, sim::WORLD_UP, 100, 1), "");

                struct tbq_online_ip_track *t = tbq_track_of(km_user_lookup(htonl(pkt_ip(h))));
                ASSERT_NE(t->ip, nullptr);
                EXPECT_EQ(memcmp(t->mac, c.then, 6), 0);
                EXPECT_EQ(t->rule_mask, 1u);
                EXPECT_EQ(t->sched[1].users[0].tc.rate, c.down_rate);

                /* Greedy downloads for ten seconds leave at that rate. */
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
