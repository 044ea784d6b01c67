/*
 * Classification end to end: connections of the simulated LAN classified
 * by their own packets through the hook, the per-class counts and weights
 * that follow, and the drop policy that holds bulk and P2P back while
 * video plays.
 */
#include "fixture.h"
#include "kmbase/kmbase.h"
#include "packets.h"
#include "sim/world/world.h"
#include "walker.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

class classes_test : public zet_fixture
{
      protected:
        u32 next_remote = 0;

        void SetUp() override
        {
                zet_fixture::SetUp();
                ASSERT_GT(vfs_write_file("/dev/tbq", R"({"Rules":[{"Name":"home","WANID":1,
                        "UploadLimit":{"Shared":"2000M","PerIp":"100K"},
                        "DownloadLimit":{"Shared":"2000M","PerIp":"2000M"}}]})"),
                          0);
                for (u8 h = 1; h <= 3; h++) {
                        const u8 mac[6] = {0x02, 0, 0, 0, 0, h};
                        ASSERT_EQ(sim::world_add_host("h" + std::to_string(h),
                                                      htonl(0xc0a80100u | h), mac),
                                  "");
                }
        }

        /* A new connection of host h to a remote address of its own. */
        sim::world_conn *conn(int h, u8 proto, u16 lport, u16 rport)
        {
                std::string name = "c" + std::to_string(next_remote);
                u32 raddr = htonl(0xc6120000u + next_remote++);
                EXPECT_EQ(
                    sim::world_add_conn(name, "h" + std::to_string(h), proto, lport, raddr, rport),
                    "");
                return sim::world_find_conn(name);
        }

        static struct tbq_flow_ext *flow_of(const sim::world_conn *c)
        {
                struct nf_conn *ct =
                    km_conn_lookup(c->proto, c->host->ip, c->lport, c->raddr, c->rport);
                return ct ? tbq_flow_ext_of(km_ct_ext_of(ct)) : nullptr;
        }

        static u32 prio_of(const sim::world_conn *c)
        {
                struct tbq_flow_ext *f = flow_of(c);
                EXPECT_NE(f, nullptr) << c->name << " has no connection record";
                return f ? tbq_flow_class_of(f)->prio : ~0u;
        }

        /* A video connection: HTTPS to a host of the video list. */
        sim::world_conn *video()
        {
                auto *c = conn(1, IPPROTO_TCP, 41000, 443);
                pkt::bytes hello = pkt::tls_client_hello("video.qq.com");
                EXPECT_EQ(sim::world_send(*c, sim::WORLD_UP,
                                          sim::world_min_len(*c, (u32)hello.size()), 1, hello),
                          "");
                return c;
        }

        /* Bulk on a web port: enough download packets of middling size for the rate test. */
        sim::world_conn *web_bulk(u16 lport)
        {
                auto *c = conn(2, IPPROTO_TCP, lport, 80);
                EXPECT_EQ(sim::world_send(*c, sim::WORLD_DOWN, 500, 200), "");
                return c;
        }
};

TEST_F(classes_test, video_moves_its_count_and_its_weights)
{
        auto *c = video();
        EXPECT_EQ(prio_of(c), 4u);
        EXPECT_EQ(tbq_prio_count[4], 1u);
        EXPECT_EQ(tbq_prio_count[0], 0u);
        for (u16 w : flow_of(c)->weights)
                EXPECT_EQ(w, 800u);
        EXPECT_TRUE(walker::engine_sound());
}

TEST_F(classes_test, web_bulk_over_the_video_share_is_dropped)
{
        video();
        std::vector<sim::world_conn *> bulk;
        for (u16 i = 0; i < 13; i++) {
                bulk.push_back(web_bulk((u16)(42000 + i)));
                ASSERT_EQ(prio_of(bulk.back()), 5u) << i;
                EXPECT_EQ(bulk.back()->stats[sim::WORLD_DOWN].dropped.packets, 0u) << i;
        }
        EXPECT_EQ(tbq_prio_count[5], 13u);
        /* 1 x 800 < 13 x 64: the next packet that proposes web bulk is dropped. */
        auto *next = web_bulk(43000);
        EXPECT_EQ(next->stats[sim::WORLD_DOWN].dropped.packets, 1u);
        EXPECT_EQ(prio_of(next), 5u);
        EXPECT_TRUE(walker::engine_sound());
}

TEST_F(classes_test, p2p_backlog_keeps_nothing_while_its_class_is_over_its_share)
{
        video();
        std::vector<sim::world_conn *> p2p;
        /* Two P2P ports: one local port may carry 512 connections. */
        for (int i = 0; i < 801; i++) {
                auto *c = conn(3, IPPROTO_UDP, i % 2 ? 12345 : 15000, (u16)(10000 + i));
                ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 100, 1), "");
                p2p.push_back(c);
        }
        ASSERT_EQ(prio_of(p2p[0]), 6u);
        ASSERT_EQ(tbq_prio_count[6], 801u) << "800 < 801: P2P is over the video share";
        sim::advance(200);
        EXPECT_EQ(tbq.backlog_packets, 0u) << "waiting P2P packets were trimmed away";

        /* Greedy P2P on one connection: nothing may wait; what the rate refuses is dropped. */
        auto *c = p2p[0];
        u64 later = c->stats[0].later.packets;
        for (int j = 0; j < 50; j++) {
                ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 10), "");
                EXPECT_LE(c->stats[0].queued.packets, 1u) << "jiffy " << j;
                sim::step();
                ASSERT_TRUE(walker::engine_sound());
        }
        EXPECT_EQ(c->stats[0].later.packets, later) << "nothing that waited was sent";
        EXPECT_GT(c->stats[0].dropped.packets, 0u);
}

} // namespace
