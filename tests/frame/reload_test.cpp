/*
 * What one load leaves to the next, and how long an unload may take: a
 * host of the simulated LAN sends through the base module's packet entry
 * and the real hook, the control plane is reached through its files.
 */
#include "fixture.h"
#include "kernel/bh.h"
#include "sim/world/world.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

class reload_test : public zet_fixture
{
      protected:
        sim::world_conn *alice()
        {
                const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};
                EXPECT_EQ(sim::world_add_host("alice", htonl(0xc0a8010au), mac), "");
                EXPECT_EQ(sim::world_add_conn("web", "alice", IPPROTO_UDP, 40000,
                                              htonl(0xcb007105u), 9000),
                          "");
                return sim::world_find_conn("web");
        }

        static struct tbq_online_ip_track *alice_track()
        {
                return tbq_track_of(km_user_lookup(htonl(0xc0a8010au)));
        }
};

/* A rule that names no WAN id: only "SetValidWans" makes anything shaped. */
const char *const no_wan_rule =
    R"({"Rules":[{"Name":"home","UploadLimit":{"Shared":"1K","PerIp":"1K"}}]})";

TEST_F(reload_test, a_new_load_shapes_nothing_until_the_wan_ids_are_set_again)
{
        policy(R"({"Operation":"SetValidWans","WANID":5})");
        policy(no_wan_rule);
        sim::world_conn *c = alice();
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 3), "");
        EXPECT_EQ(c->stats[0].queued.packets, 2u) << "shaped under the first load";
        ASSERT_EQ(sim::rmmod(), 0);

        ASSERT_EQ(sim::insmod(), 0);
        EXPECT_EQ(read_file("/proc/zet/wanid"), "wan_id:0x00000000\n");
        policy(no_wan_rule);
        u64 passed = c->stats[0].passed.packets;
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 3), "");
        EXPECT_EQ(c->stats[0].passed.packets, passed + 3) << "no WAN id is valid yet";
        EXPECT_FALSE(alice_track()->ip) << "and no user was taken in";

        policy(R"({"Operation":"SetValidWans","WANID":1})");
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 3), "");
        EXPECT_TRUE(alice_track()->ip) << "shaped once the control plane names the WAN";
}

/*
 * New rules take no stop: a 65,535-byte packet on a 1K rule, which would
 * keep a stop waiting for 65 seconds, and a pending signal, which would
 * cut one short, hold nothing up. The write succeeds in no time, the
 * packet that waited waits under the new rules, and the signal is still
 * there for the writer.
 */
TEST_F(reload_test, new_rules_wait_for_no_stop)
{
        policy(R"({"Operation":"SetValidWans","WANID":1})");
        policy(no_wan_rule);
        sim::world_conn *web = alice();
        ASSERT_EQ(sim::world_send(*web, sim::WORLD_UP, 65535, 1), "");
        ASSERT_EQ(sim::world_send(*web, sim::WORLD_UP, 1000, 1), "");
        ASSERT_EQ(tbq.backlog_packets, 1u);

        const std::string other = R"({"Rules":[{"Name":"other","WANID":1,)"
                                  R"("UploadLimit":{"Shared":"1K","PerIp":"1K"}}]})";
        kernel_signal_after(0);
        u32 start = jiffies;
        u64 grace = kernel_grace_periods();
        EXPECT_EQ(vfs_write_file("/dev/tbq", other), (long)other.size());
        EXPECT_EQ(jiffies, start);
        EXPECT_EQ(kernel_grace_periods(), grace) << "no status was changed";
        EXPECT_TRUE(signal_pending_current());
        kernel_signal_clear();
        EXPECT_STREQ(tbq.rules[0].Name, "other");
        EXPECT_EQ(tbq.status, (u32)STATUS_RUNNING);
        EXPECT_EQ(web->stats[0].dropped.packets, 0u);
        EXPECT_EQ(web->stats[0].queued.packets + web->stats[0].later.packets, 1u);
}

/*
 * One 65,535-byte packet on a 1K rule leaves the rule's bucket 65 seconds
 * in debt, and a second packet waits behind it. Unload waits for the stop
 * request, at most disable_timeout seconds, or not at all when a signal
 * is pending; then it drops what waits and frees the engine, without
 * waiting for the debt.
 */
struct unload_case {
        const char *what;
        bool signal;
        u32 most_jiffies;
        const char *stop_line;
};

void PrintTo(const unload_case &c, std::ostream *os)
{
        *os << c.what;
}

class unload_test : public reload_test, public ::testing::WithParamInterface<unload_case>
{
};

TEST_P(unload_test, is_bounded_by_the_stop_whatever_the_debt)
{
        const unload_case &c = GetParam();
        policy(R"({"Operation":"SetValidWans","WANID":1})");
        policy(no_wan_rule);
        sim::world_conn *web = alice();
        ASSERT_EQ(sim::world_send(*web, sim::WORLD_UP, 65535, 1), "");
        ASSERT_EQ(sim::world_send(*web, sim::WORLD_UP, 1000, 1), "");
        ASSERT_EQ(web->stats[0].queued.packets, 1u);
        ASSERT_GT(tbq.wheel.pending, 0u);

        kernel_log_clear();
        if (c.signal)
                kernel_signal_after(0);
        u32 start = jiffies;
        ASSERT_EQ(sim::rmmod(), 0);
        EXPECT_LE(jiffies - start, c.most_jiffies);
        EXPECT_TRUE(log_has(c.stop_line));
        EXPECT_TRUE(log_has("*TBQ* unload dropped 1 queued packets\n"));
        EXPECT_EQ(web->stats[0].queued.packets, 0u);
        EXPECT_EQ(web->stats[0].dropped.packets, 1u);
        EXPECT_FALSE(signal_pending_current()) << "handled when the unload returned";

        /* The next load starts clean and shapes again. */
        ASSERT_EQ(sim::insmod(), 0);
        policy(R"({"Operation":"SetValidWans","WANID":1})");
        policy(no_wan_rule);
        ASSERT_EQ(sim::world_send(*web, sim::WORLD_UP, 1000, 2), "");
        EXPECT_EQ(web->stats[0].queued.packets, 1u);
        /* The fixture checks that nothing is left allocated after the last unload. */
}

INSTANTIATE_TEST_SUITE_P(stops, unload_test,
                         ::testing::Values(unload_case{"stop times out", false, 2 * HZ,
                                                       "*TBQ* disable timeout\n"},
                                           unload_case{"signal pending", true, 0,
                                                       "*TBQ* disable canceled on signal\n"}));

} // namespace
