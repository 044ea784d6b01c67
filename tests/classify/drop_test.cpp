/*
 * The drop policy's arithmetic and the P2P port limit the base module asks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/printk.h"
#include "packets.h"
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

class P2pLimit : public DropPolicy
{
      protected:
        static void uses(u16 port, int n)
        {
                for (int i = 0; i < n; i++)
                        __nf_port_add(port);
        }
        static int limit(const pkt::desc &s)
        {
                pkt::skb_ptr skb = pkt::make(s);
                return __tbq_p2p_limit(skb.get());
        }
};

TEST_F(P2pLimit, LocalPortOverTheLimit)
{
        uses(6000, 512);
        EXPECT_EQ(limit(pkt::udp(6000, 53, pkt::text("x"))), 0);
        uses(6000, 1);
        EXPECT_EQ(limit(pkt::udp(6000, 53, pkt::text("x"))), 1);
        /* Download: the local port is the destination. */
        EXPECT_EQ(limit(pkt::udp(53, 6000, pkt::text("x"), SKB_DIR_DOWNLOAD)), 1);
        EXPECT_EQ(limit(pkt::udp(6000, 53, pkt::text("x"), SKB_DIR_DOWNLOAD)), 0);
        /* Neither direction: never limited. */
        EXPECT_EQ(limit(pkt::udp(6000, 53, pkt::text("x"), 0)), 0);
        /* A smaller per-port allowance from the web bulk count. */
        uses(7000, 129);
        set({0, 2, 200});
        EXPECT_EQ(limit(pkt::udp(7000, 53)), 1);
}

TEST_F(P2pLimit, OnlyWellFormedUdpIsExamined)
{
        uses(6000, 600);
        EXPECT_EQ(limit(pkt::tcp(6000, 53)), 0);

        pkt::desc opts = pkt::udp(6000, 53, pkt::text("abcd"));
        opts.ip_option_words = 3;
        EXPECT_EQ(limit(opts), 1);

        /* A later fragment carries no UDP header. */
        pkt::desc frag = pkt::udp(6000, 53, pkt::text("abcd"));
        frag.frag_off = 185;
        EXPECT_EQ(limit(frag), 0);
        frag.frag_off = IP_MF; /* a first fragment still has its ports */
        EXPECT_EQ(limit(frag), 1);

        /* A header length below 5 words, or ports past the packet's end. */
        pkt::skb_ptr bad = pkt::make(pkt::udp(6000, 53));
        pkt::iph(bad.get())->ihl = 4;
        EXPECT_EQ(__tbq_p2p_limit(bad.get()), 0);
        pkt::iph(bad.get())->ihl = 7; /* 28 bytes of header claimed in a 28-byte packet */
        EXPECT_EQ(__tbq_p2p_limit(bad.get()), 0);

        pkt::skb_ptr runt = pkt::make(pkt::udp(6000, 53));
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
