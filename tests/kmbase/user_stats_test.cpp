/*
 * The users' counters under the real engine: what the page says each host
 * got must be what the simulated network saw happen to its packets.
 */
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "fixture.h"
#include "kmbase/kmbase.h"
#include "sim/world/world.h"
#include "zet/tbq.h"

namespace
{

using namespace zet_test;

struct counts {
        u64 pkts[KM_OUTCOMES] = {};
        u64 bytes[KM_OUTCOMES] = {};
};
/* Key: ip, direction ("up"/"down"), class. */
using page_rows = std::map<std::tuple<std::string, std::string, u32>, counts>;

/* The page's rows; its header lines are checked as they go by. */
page_rows read_page(std::string *mac_of_first = nullptr)
{
        std::istringstream in(read_file("/proc/kmbase/stats"));
        std::string line;
        EXPECT_TRUE(std::getline(in, line) && line.rfind("jiffies: ", 0) == 0) << line;
        EXPECT_TRUE(std::getline(in, line) && line.rfind("users: ", 0) == 0) << line;
        EXPECT_TRUE(std::getline(in, line) &&
                    line == "ip mac dir class passed_packets passed_bytes delayed_packets "
                            "delayed_bytes dropped_packets dropped_bytes")
            << line;
        page_rows rows;
        while (std::getline(in, line)) {
                std::istringstream f(line);
                std::string ip, mac, dir;
                u32 cls;
                counts c;
                f >> ip >> mac >> dir >> cls;
                for (u32 o = 0; o < KM_OUTCOMES; o++)
                        f >> c.pkts[o] >> c.bytes[o];
                EXPECT_FALSE(f.fail()) << line;
                if (mac_of_first && mac_of_first->empty())
                        *mac_of_first = mac;
                EXPECT_EQ(rows.count({ip, dir, cls}), 0u) << "one line per user, direction, class";
                rows[{ip, dir, cls}] = c;
        }
        return rows;
}

u32 prio_of(const sim::world_conn &c)
{
        struct nf_conn *ct = km_conn_lookup(c.proto, c.host->ip, c.lport, c.raddr, c.rport);
        EXPECT_NE(ct, nullptr);
        return ct ? tbq_flow_class_of(tbq_flow_ext_of(km_ct_ext_of(ct)))->prio : 99;
}

class user_stats : public zet_fixture
{
      protected:
        static const sim::world_host *host(const std::string &name, u8 last)
        {
                const u8 mac[6] = {0x02, 0, 0, 0, 0, last};
                EXPECT_EQ(sim::world_add_host(name, htonl(0xc0a80100u | last), mac), "");
                return sim::world_find_host(name);
        }
        static sim::world_conn *conn(const std::string &name, const std::string &h, u8 proto,
                                     u16 lport, u16 rport)
        {
                EXPECT_EQ(sim::world_add_conn(name, h, proto, lport, htonl(0xcb007105u), rport),
                          "");
                return sim::world_find_conn(name);
        }
};

/*
 * A per-user cap that binds, bursts past the backlogs' limits and a full
 * engine: packets pass at once, wait and leave, are trimmed from their
 * backlog or refused. Per host and direction, summed over its classes, the
 * page agrees with the network's own count of every outcome; once the
 * connections are classified, each one's packets go to the row of its
 * class.
 */
TEST_F(user_stats, every_outcome_is_counted_once_in_its_class)
{
        policy(R"({"Rules":[{"Name":"home","WANID":1,"UploadLimit":{"Shared":"10M","PerIp":"2K"},)"
               R"("DownloadLimit":{"Shared":"10M","PerIp":"50K"}}],"MaxBacklogPackets":40})");
        host("alice", 10);
        host("bob", 11);
        const std::vector<u8> http = {'H', 'T', 'T', 'P', '/', '1', '.', '1'};
        sim::world_conn *web = conn("web", "alice", IPPROTO_TCP, 40000, 80);
        sim::world_conn *dns = conn("dns", "alice", IPPROTO_UDP, 5353, 53);
        sim::world_conn *bulk = conn("bulk", "bob", IPPROTO_TCP, 40001, 8080);
        sim::world_conn *ping = conn("ping", "bob", IPPROTO_ICMP, 0, 0);
        const std::vector<sim::world_conn *> all = {web, dns, bulk, ping};
        auto traffic = [&](int rounds) {
                for (int round = 0; round < rounds; round++) {
                        ASSERT_EQ(sim::world_send(*web, sim::WORLD_UP, 400, 3), "");
                        ASSERT_EQ(sim::world_send(*web, sim::WORLD_DOWN, 1500, 8, http), "");
                        ASSERT_EQ(sim::world_send(*dns, sim::WORLD_UP, 80, 8), "");
                        ASSERT_EQ(sim::world_send(*bulk, sim::WORLD_UP, 1200, 6), "");
                        ASSERT_EQ(sim::world_send(*bulk, sim::WORLD_DOWN, 1500, 20), "");
                        ASSERT_EQ(sim::world_send(*ping, sim::WORLD_UP, 84, 1), "");
                        sim::advance(2);
                }
                /* Everything held leaves (within the connections' idle timeouts). */
                for (int i = 0; i < 20; i++) {
                        u64 queued = 0;
                        for (const sim::world_conn *c : all)
                                queued += c->stats[0].queued.packets + c->stats[1].queued.packets;
                        if (!queued)
                                break;
                        sim::advance(100);
                }
        };
        /* The first packets of a connection go by before it is classified. */
        traffic(20);
        page_rows before = read_page();
        std::map<const sim::world_conn *, sim::world_dir_stats> start;
        std::map<const sim::world_conn *, u32> cls;
        for (const sim::world_conn *c : all) {
                start[c] = c->stats[0];
                cls[c] = prio_of(*c);
        }
        traffic(30);
        for (const sim::world_conn *c : all)
                EXPECT_EQ(prio_of(*c), cls[c]) << "reclassified: a weak case";
        page_rows rows = read_page();

        u64 seen[KM_OUTCOMES] = {};
        for (const sim::world_conn *c : all)
                for (u32 d = 0; d < 2; d++) {
                        const sim::world_dir_stats &w = c->stats[d];
                        EXPECT_EQ(w.queued.packets, 0u);
                        seen[KM_OUT_PASSED] += w.passed.packets;
                        seen[KM_OUT_DELAYED] += w.later.packets;
                        seen[KM_OUT_DROPPED] += w.dropped.packets;
                }
        for (u32 o = 0; o < KM_OUTCOMES; o++)
                EXPECT_GT(seen[o], 0u) << "outcome " << o << " never happened: a weak case";

        /* Per host and direction: the page's rows against the sum of its connections. */
        struct {
                const char *ip;
                std::vector<const sim::world_conn *> conns;
        } hosts[] = {{"192.168.1.10", {web, dns}}, {"192.168.1.11", {bulk, ping}}};
        for (const auto &h : hosts)
                for (u32 d = 0; d < 2; d++) {
                        SCOPED_TRACE(std::string(h.ip) + (d ? " down" : " up"));
                        counts want, got;
                        for (const sim::world_conn *c : h.conns) {
                                const sim::world_dir_stats &w = c->stats[d];
                                const sim::traffic_count *t[KM_OUTCOMES] = {&w.passed, &w.later,
                                                                            &w.dropped};
                                for (u32 o = 0; o < KM_OUTCOMES; o++) {
                                        want.pkts[o] += t[o]->packets;
                                        want.bytes[o] += t[o]->bytes;
                                }
                        }
                        for (const auto &[key, c] : rows)
                                if (std::get<0>(key) == h.ip &&
                                    std::get<1>(key) == (d ? "down" : "up"))
                                        for (u32 o = 0; o < KM_OUTCOMES; o++) {
                                                got.pkts[o] += c.pkts[o];
                                                got.bytes[o] += c.bytes[o];
                                        }
                        for (u32 o = 0; o < KM_OUTCOMES; o++) {
                                EXPECT_EQ(got.pkts[o], want.pkts[o]) << "outcome " << o;
                                EXPECT_EQ(got.bytes[o], want.bytes[o]) << "outcome " << o;
                        }
                }

        /* Alice's two connections are in classes of their own: each row grew by its connection. */
        ASSERT_NE(cls[web], cls[dns]);
        for (const sim::world_conn *c : {web, dns}) {
                SCOPED_TRACE("class " + std::to_string(cls[c]));
                const counts &a = before[{"192.168.1.10", "up", cls[c]}];
                const counts &b = rows[{"192.168.1.10", "up", cls[c]}];
                const sim::world_dir_stats &w0 = start[c], &w1 = c->stats[0];
                EXPECT_EQ(b.pkts[KM_OUT_PASSED] - a.pkts[KM_OUT_PASSED],
                          w1.passed.packets - w0.passed.packets);
                EXPECT_EQ(b.pkts[KM_OUT_DELAYED] - a.pkts[KM_OUT_DELAYED],
                          w1.later.packets - w0.later.packets);
                EXPECT_EQ(b.bytes[KM_OUT_DROPPED] - a.bytes[KM_OUT_DROPPED],
                          w1.dropped.bytes - w0.dropped.bytes);
        }
}

/*
 * Packets that pass at once are kept in short runs per class before they
 * reach their counters: three classes taking turns on one host, and one
 * class for longer than a run may hold, still land exactly where they
 * belong.
 */
TEST_F(user_stats, passes_in_turns_of_three_classes_and_past_a_runs_length)
{
        policy(R"({"Rules":[{"Name":"home","WANID":1,"UploadLimit":{"Shared":"1G","PerIp":"1G"},)"
               R"("DownloadLimit":{"Shared":"1G","PerIp":"1G"}}]})");
        host("dave", 13);
        host("erin", 14);
        const std::vector<u8> http = {'H', 'T', 'T', 'P', '/', '1', '.', '1'};
        sim::world_conn *web = conn("web", "dave", IPPROTO_TCP, 41000, 80);
        sim::world_conn *small = conn("small", "dave", IPPROTO_UDP, 41001, 3478);
        sim::world_conn *big = conn("big", "dave", IPPROTO_TCP, 41002, 8080);
        /* Classified first: an HTTP answer, small packets, large ones. */
        ASSERT_EQ(sim::world_send(*web, sim::WORLD_DOWN, 1500, 1, http), "");
        ASSERT_EQ(sim::world_send(*small, sim::WORLD_UP, 80, 130), "");
        ASSERT_EQ(sim::world_send(*big, sim::WORLD_UP, 1500, 130), "");
        sim::advance(10);
        page_rows before = read_page();
        std::map<const sim::world_conn *, u32> cls;
        std::map<const sim::world_conn *, sim::traffic_count> start;
        for (const sim::world_conn *c : {web, small, big}) {
                cls[c] = prio_of(*c);
                start[c] = c->stats[0].passed;
        }
        ASSERT_EQ(std::set<u32>({cls[web], cls[small], cls[big]}).size(), 3u)
            << "three classes: " << cls[web] << " " << cls[small] << " " << cls[big];
        for (int i = 0; i < 40; i++)
                for (sim::world_conn *c : {web, small, big}) {
                        /* A jiffy apart: each finds the user's tokens paid back. */
                        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 100 + 10 * i, 1), "");
                        sim::advance(1);
                }
        /* A protocol the engine leaves alone: class 0, 70,000 packets in one run. */
        sim::world_conn *esp = conn("esp", "erin", 50, 0, 0);
        ASSERT_EQ(sim::world_send(*esp, sim::WORLD_UP, 40, 70000), "");

        page_rows after = read_page();
        for (const sim::world_conn *c : {web, small, big}) {
                SCOPED_TRACE("class " + std::to_string(cls[c]));
                EXPECT_EQ(prio_of(*c), cls[c]);
                EXPECT_EQ(c->stats[0].passed.packets - start[c].packets, 40u) << "not all at once";
                const counts &a = before[{"192.168.1.13", "up", cls[c]}];
                const counts &b = after[{"192.168.1.13", "up", cls[c]}];
                EXPECT_EQ(b.pkts[KM_OUT_PASSED] - a.pkts[KM_OUT_PASSED],
                          c->stats[0].passed.packets - start[c].packets);
                EXPECT_EQ(b.bytes[KM_OUT_PASSED] - a.bytes[KM_OUT_PASSED],
                          c->stats[0].passed.bytes - start[c].bytes);
        }
        const counts &e = after[{"192.168.1.14", "up", 0}];
        EXPECT_EQ(e.pkts[KM_OUT_PASSED], 70000u);
        EXPECT_EQ(e.bytes[KM_OUT_PASSED], 70000u * 40);
}

/*
 * The page's lines as a tool reads them, and the counters without the
 * engine: the page is the base module's, every packet then passes in
 * class 0, and what was counted before stays.
 */
TEST_F(user_stats, the_page_and_its_lines_with_and_without_the_engine)
{
        EXPECT_EQ(read_page().size(), 0u) << "no user: the header alone";
        host("carol", 12);
        sim::world_conn *c = conn("c", "carol", IPPROTO_UDP, 7000, 7000);
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_DOWN, 300, 2), "");
        u32 cls = prio_of(*c);
        ASSERT_EQ(sim::rmmod(), 0);
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_DOWN, 100, 1), "");
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 50, 1), "");

        std::string text = read_file("/proc/kmbase/stats");
        EXPECT_NE(text.find("\nusers: 1 connections: 1\n"), std::string::npos) << text;
        std::string mac;
        page_rows rows = read_page(&mac);
        EXPECT_EQ(mac, "02:00:00:00:00:0c");
        counts before = rows[{"192.168.1.12", "down", cls}];
        EXPECT_EQ(before.pkts[KM_OUT_PASSED], cls == 0 ? 3u : 2u);
        EXPECT_EQ(before.bytes[KM_OUT_PASSED], cls == 0 ? 700u : 600u);
        counts up = rows[{"192.168.1.12", "up", 0}];
        EXPECT_EQ(up.pkts[KM_OUT_PASSED], 1u);
        EXPECT_EQ(up.bytes[KM_OUT_PASSED], 50u);
        ASSERT_EQ(sim::insmod(), 0);
}

} // namespace
