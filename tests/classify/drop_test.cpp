/*
 * The drop policy's arithmetic and the P2P port limit the base module asks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "kernel/printk.h"
#include "kmbase/kmbase.h"
#include "packets.h"
#include "sim/world/world.h"
#include "zet/classify/classify.h"
#include "zet/engine/engine.h"

namespace
{

struct prio_counts {
        s32 video, web, p2p;
};

class DropPolicy : public ::testing::Test
{
      protected:
        u32 saved[TBQ_PRIO_NUM];
        void SetUp() override
        {
                memcpy(saved, tbq_prio_count, sizeof(saved));
                memset(tbq_prio_count, 0, sizeof(tbq_prio_count));
                nf_port_init();
                kernel_log_clear();
                kernel_ratelimit_reset_all();
        }
        void TearDown() override
        {
                nf_port_fini();
                memcpy(tbq_prio_count, saved, sizeof(saved));
        }
        static void set(prio_counts c)
        {
                tbq_prio_count[4] = (u32)c.video;
                tbq_prio_count[5] = (u32)c.web;
                tbq_prio_count[6] = (u32)c.p2p;
        }
};

TEST_F(DropPolicy, ReachMax)
{
        struct {
                prio_counts counts;
                s32 prio;
                u32 full;
        } cases[] = {
            {{0, 1000, 100000}, 5, 0}, /* no video: nothing is full */
            {{0, 1000, 100000}, 6, 0}, {{-1, 1000, 100000}, 5, 0},
            {{1, 12, 0}, 5, 0},  /* 800 < 768 is false */
            {{1, 13, 0}, 5, 1},  /* 800 < 832 */
            {{1, 0, 800}, 6, 0}, /* 800 < 800 is false */
            {{1, 0, 801}, 6, 1},       {{2, 0, 1601}, 6, 1},
            {{1, 13, 801}, 4, 0}, /* only classes 5 and 6 are limited */
            {{1, 13, 801}, 7, 0},      {{1, 13, 801}, -1, 0},
            {{1, 13, 801}, 0, 0},
        };
        for (const auto &c : cases) {
                set(c.counts);
                EXPECT_EQ(tbq_flow_reach_max(c.prio), c.full)
                    << c.counts.video << "/" << c.counts.web << "/" << c.counts.p2p << " prio "
                    << c.prio;
                EXPECT_EQ(tbq_drop_lower_flow_packet(nullptr, nullptr, c.prio), c.full);
        }
}

TEST_F(DropPolicy, MaxFlowsPerPort)
{
        struct {
                prio_counts counts;
                s32 limit;
        } cases[] = {
            {{0, 0, 100000}, 512}, {{0, -3, 100000}, 512}, {{0, 2, 200}, 128},
            {{0, 2, 100}, 512},    {{0, 2, 128}, 512},     {{0, 10, 1000}, 640},
        };
        for (const auto &c : cases) {
                set(c.counts);
                EXPECT_EQ(tbq_get_max_p2p_flow_num(), c.limit)
                    << c.counts.web << "/" << c.counts.p2p;
        }
}

/*
 * The limit as the base module asks it: the connections counted are those
 * that one LAN host made through the packet entry, the engine not loaded
 * (so none is refused), and the packet asked about carries its connection.
 * The engine record is set up as for a shaped packet: running, WAN 1 valid.
 */
class P2pLimit : public zet_test::kernel_fixture
{
      protected:
        u32 saved_counts[TBQ_PRIO_NUM];
        u32 saved_status, saved_wanid;
        int made = 0; /* connections made so far, each to a remote port of its own */

        void SetUp() override
        {
                kernel_fixture::SetUp();
                memcpy(saved_counts, tbq_prio_count, sizeof(saved_counts));
                memset(tbq_prio_count, 0, sizeof(tbq_prio_count));
                saved_status = tbq.status;
                saved_wanid = wanid_bit;
                tbq.status = STATUS_RUNNING;
                wanid_bit = 1;
                kernel_ratelimit_reset_all();
        }
        void TearDown() override
        {
                memcpy(tbq_prio_count, saved_counts, sizeof(saved_counts));
                tbq.status = saved_status;
                wanid_bit = saved_wanid;
                kernel_fixture::TearDown();
        }
        static void set(prio_counts c)
        {
                tbq_prio_count[4] = (u32)c.video;
                tbq_prio_count[5] = (u32)c.web;
                tbq_prio_count[6] = (u32)c.p2p;
        }
        /* A packet of the host's i-th connection from local UDP port `port`, either way. */
        static pkt::desc on(u16 port, int i, u32 dir = SKB_DIR_UPLOAD, u8 host = 10)
        {
                pkt::desc s = pkt::udp(port, (u16)(20000 + i), pkt::text("x"));
                s.saddr = pkt::ip(10, 0, 0, host);
                if (dir == SKB_DIR_DOWNLOAD) {
                        std::swap(s.saddr, s.daddr);
                        std::swap(s.sport, s.dport);
                }
                s.dir = dir;
                return s;
        }
        void uses(u16 port, int n, u8 host = 10)
        {
                for (int i = 0; i < n; i++)
                        kmbase_forward(pkt::build(on(port, made++, SKB_DIR_UPLOAD, host)),
                                       sim::world_lan(), sim::world_wan(1));
        }
        /* __tbq_p2p_limit of the packet, with the connection the base module gave its tuple. */
        static int limit(pkt::desc s)
        {
                bool down = s.dir == SKB_DIR_DOWNLOAD;
                u32 lan = down ? s.daddr : s.saddr, wan = down ? s.saddr : s.daddr;
                u16 lport = down ? s.dport : s.sport, wport = down ? s.sport : s.dport;
                s.ct = km_conn_lookup(s.protocol, htonl(lan), lport, htonl(wan), wport);
                pkt::skb_ptr skb = pkt::make(s);
                skb->dev = sim::world_wan(1);
                return __tbq_p2p_limit(skb.get());
        }
};

TEST_F(P2pLimit, LocalPortOverTheLimit)
{
        uses(6000, 512);
        EXPECT_EQ(limit(on(6000, 0)), 0);
        uses(6000, 1);
        EXPECT_EQ(limit(on(6000, 0)), 1);
        EXPECT_EQ(limit(on(6000, 512)), 1);
        /* Download: the local port is the destination. */
        EXPECT_EQ(limit(on(6000, 0, SKB_DIR_DOWNLOAD)), 1);
        /* Neither direction: never limited. */
        pkt::desc none = on(6000, 0);
        none.dir = 0;
        EXPECT_EQ(limit(none), 0);
        /* A smaller per-port allowance from the web bulk count. */
        uses(7000, 129);
        set({0, 2, 200});
        EXPECT_EQ(limit(on(7000, 513)), 1);
}

TEST_F(P2pLimit, CountsPerLanHost)
{
        uses(3074, 513, 10);
        uses(3074, 1, 11);
        EXPECT_EQ(limit(on(3074, 0, SKB_DIR_UPLOAD, 10)), 1);
        EXPECT_EQ(limit(on(3074, 513, SKB_DIR_UPLOAD, 11)), 0)
            << "another host's connection on the same port is its own count";
        /* A packet without a connection record has nothing counted. */
        pkt::skb_ptr bare = pkt::make(on(3074, 0));
        bare->dev = sim::world_wan(1);
        EXPECT_EQ(__tbq_p2p_limit(bare.get()), 0);
}

TEST_F(P2pLimit, HoldsOnlyWhileTheEngineShapesThePacket)
{
        uses(6000, 513);
        const struct {
                u32 status, wanid;
                int limited;
        } cases[] = {
            {STATUS_RUNNING, 1, 1}, {STATUS_RUNNING, 3, 1},  {STATUS_RUNNING, 0, 0},
            {STATUS_RUNNING, 2, 0}, /* the packet's WAN 1 not shaped */
            {STATUS_STOPPED, 1, 0}, {STATUS_STOPPING, 1, 0}, {STATUS_WAITING_STOP, 1, 0},
        };
        for (const auto &c : cases) {
                tbq.status = c.status;
                wanid_bit = c.wanid;
                EXPECT_EQ(limit(on(6000, 0)), c.limited)
                    << "status " << c.status << ", wanid_bit " << c.wanid;
        }
}

TEST_F(P2pLimit, OnlyWellFormedUdpIsExamined)
{
        uses(6000, 600);
        pkt::desc tcp = on(6000, 0);
        tcp.protocol = IPPROTO_TCP;
        EXPECT_EQ(limit(tcp), 0);

        pkt::desc opts = on(6000, 0);
        opts.ip_option_words = 3;
        EXPECT_EQ(limit(opts), 1);

        /* A later fragment carries no UDP header. */
        pkt::desc frag = on(6000, 0);
        frag.frag_off = 185;
        EXPECT_EQ(limit(frag), 0);
        frag.frag_off = IP_MF; /* a first fragment still has its ports */
        EXPECT_EQ(limit(frag), 1);

        /* A header length below 5 words, or ports past the packet's end. */
        pkt::desc first = on(6000, 0);
        first.payload.clear();
        first.ct = km_conn_lookup(IPPROTO_UDP, htonl(first.saddr), 6000, htonl(first.daddr), 20000);
        pkt::skb_ptr bad = pkt::make(first);
        bad->dev = sim::world_wan(1);
        EXPECT_EQ(__tbq_p2p_limit(bad.get()), 1);
        pkt::iph(bad.get())->ihl = 4;
        EXPECT_EQ(__tbq_p2p_limit(bad.get()), 0);
        pkt::iph(bad.get())->ihl = 7; /* 28 bytes of header claimed in a 28-byte packet */
        EXPECT_EQ(__tbq_p2p_limit(bad.get()), 0);

        pkt::skb_ptr runt = pkt::make(first);
        runt->dev = sim::world_wan(1);
        runt->len = 12;
        EXPECT_EQ(__tbq_p2p_limit(runt.get()), 0);
}

TEST_F(P2pLimit, MissingPacketOrHeader)
{
        EXPECT_EQ(__tbq_p2p_limit(nullptr), -1);
        pkt::skb_ptr skb = pkt::make(pkt::udp(6000, 53));
        skb->network_header = 0xffff;
        EXPECT_EQ(__tbq_p2p_limit(skb.get()), -1);
        EXPECT_EQ(kernel_log_text(), "*TBQ* skb is null\n*TBQ* iph is null\n");
        EXPECT_EQ(kernel_log_records().at(0).level, 6);
}

} // namespace
