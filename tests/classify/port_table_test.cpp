/*
 * The port table: where ports hash, how uses are counted and withdrawn,
 * when a port joins the P2P list, and what an allocation failure leaves.
 */
#include <gtest/gtest.h>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "zet/classify/classify.h"

namespace
{

// Adds and deletes port uses and checks the bucket lists, the use counts, the P2P list and the log
// that result. Tests share the global table, so the fixture initialises it before a test and
// releases it afterwards, then requires the number of live allocations to be back where it
// started. That makes each test a leak check as well.
class PortTable : public ::testing::Test
{
      protected:
        long live = 0;
        void SetUp() override
        {
                live = kernel_alloc_live();
                nf_port_init();
                kernel_log_clear();
        }
        void TearDown() override
        {
                nf_port_fini();
                EXPECT_EQ(kernel_alloc_live(), live);
        }
        static void add(u16 port, int times)
        {
                for (int i = 0; i < times; i++)
                        __nf_port_add(port);
        }
        static std::vector<u16> bucket(u32 b)
        {
                std::vector<u16> ports;
                struct nf_port_node *node;
                list_for_each_entry(node, &g_nf_port[b], list) ports.push_back(node->port);
                return ports;
        }
};

TEST_F(PortTable, PortsHashModulo1023NewestFirst)
{
        add(5, 1);
        add(1028, 2);
        add(1023, 1);
        // 1028 - 1023 = 5, so both ports share bucket 5, with the later one in front. Port 1023
        // itself wraps to bucket 0.
        EXPECT_EQ(bucket(5), (std::vector<u16>{1028, 5}));
        EXPECT_EQ(bucket(0), (std::vector<u16>{1023}));
        EXPECT_EQ(nf_get_port_count(5), 1);
        EXPECT_EQ(nf_get_port_count(1028), 2);
        EXPECT_EQ(nf_get_port_count(6), 0);
}

TEST_F(PortTable, EveryPortAvoidsTheLastBucket)
{
        // The counter is wider than a port: a u16 would wrap from 65535 to 0 and the loop would
        // not end.
        for (u32 p = 0; p <= 0xffff; p++)
                __nf_port_add((u16)p);
        EXPECT_TRUE(list_empty(&g_nf_port[NF_PORT_BUCKETS - 1]));
        // Multiples of 1023 up to 64 * 1023 = 65472, with 0 included, make 65 ports.
        EXPECT_EQ(bucket(0).size(), 65u); /* 0, 1023, ..., 65472 */
}

TEST_F(PortTable, OnlyTheLow16BitsCount)
{
        add(80, 3);
        EXPECT_EQ(nf_get_port_count(65536 + 80), 3);
        __nf_port_del((u16)(65536 + 80));
        EXPECT_EQ(nf_get_port_count(80), 2);
}

TEST_F(PortTable, LastDeleteRemovesTheNodeAndLaterDeletesAreIgnored)
{
        add(7000, 3);
        for (int i = 0; i < 3; i++)
                __nf_port_del(7000);
        EXPECT_EQ(nf_get_port_count(7000), 0);
        EXPECT_TRUE(bucket(nf_port_hash(7000)).empty());
        __nf_port_del(7000);
        __nf_port_del(9999); /* never seen */
        EXPECT_EQ(nf_get_port_count(7000), 0);
}

TEST_F(PortTable, FiftiethUseListsThePortOnce)
{
        add(6881, 49);
        EXPECT_EQ(nf_is_p2p_port(6881), 0);
        add(6881, 1);
        EXPECT_EQ(nf_is_p2p_port(6881), 1);
        EXPECT_EQ(g_p2p_port_num, 1);
        // The count goes from 50 to 60, down to 59 and back to 60, and the port must not be listed
        // a second time on the way.
        add(6881, 10);
        __nf_port_del(6881);
        add(6881, 1); /* count back at 60: still listed once */
        EXPECT_EQ(g_p2p_port_num, 1);
}

TEST_F(PortTable, BuiltInPortsAndTheFullList)
{
        tbq_init_p2p_port();
        tbq_init_p2p_port(); /* no port is listed twice */
        EXPECT_EQ(g_p2p_port_num, 2);
        EXPECT_EQ(g_p2p_port_list[0], 12345u);
        EXPECT_EQ(g_p2p_port_list[1], 15000u);
        EXPECT_EQ(nf_is_p2p_port(12345), 1);
        EXPECT_EQ(nf_is_p2p_port(15000), 1);
        EXPECT_EQ(nf_is_p2p_port(0), 0);
        EXPECT_EQ(nf_is_p2p_port(-12345), 0);

        // Fills the remaining places, so that the two ports below find the list full. Uses are
        // still counted then: 6881 reaches 50 without being listed.
        for (u32 p = 20000; g_p2p_port_num < NF_P2P_PORT_MAX; p++)
                nf_add_p2p_port(p);
        add(6881, 50);
        nf_add_p2p_port(6882);
        EXPECT_EQ(g_p2p_port_num, NF_P2P_PORT_MAX);
        EXPECT_EQ(nf_is_p2p_port(6881), 0);
        EXPECT_EQ(nf_is_p2p_port(6882), 0);
        EXPECT_EQ(nf_get_port_count(6881), 50);
}

TEST_F(PortTable, EmptyListHoldsNothing)
{
        EXPECT_EQ(nf_is_p2p_port(12345), 0);
}

TEST_F(PortTable, FailedAllocationCountsNothing)
{
        // Makes just the next allocation fail, so the second add of the same port succeeds and
        // starts its count at 1.
        kernel_alloc_fail_next(1);
        __nf_port_add(5000);
        EXPECT_EQ(nf_get_port_count(5000), 0);
        EXPECT_EQ(kernel_log_text(), "malloc port node error.\n");
        __nf_port_add(5000);
        EXPECT_EQ(nf_get_port_count(5000), 1);
}

TEST_F(PortTable, ShowPrintsBucketsAndList)
{
        add(5, 1);
        add(1028, 2);
        add(80, 1);
        nf_add_p2p_port(12345);
        nf_port_show();
        // The total counts ports and not uses: 5, 1028 and 80 make 3, although 1028 was added
        // twice.
        EXPECT_EQ(kernel_log_text(), "[5] (1028:2)-->(5:1)\n"
                                     "[80] (80:1)\n"
                                     "######p2p port list##########\n"
                                     "0 12345 \n"
                                     "\n"
                                     "########total=3#############\n");
}

} // namespace
