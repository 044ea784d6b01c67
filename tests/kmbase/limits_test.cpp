/*
 * The limits on users and connections: what a packet beyond them gets, the
 * log line, the records the tables keep, and the hash tables sized for the
 * limits.
 */
#include "kmbase_fixture.h"

namespace kmbase_test
{
namespace
{

/* The base module brought up again with small limits; the defaults come back at the end. */
class limits : public kmbase_fixture
{
      protected:
        void TearDown() override
        {
                release_held();
                relimit(KM_MAX_USERS_DEFAULT, KM_MAX_CONNS_DEFAULT);
                kmbase_fixture::TearDown();
        }

        static pkt::desc from(u32 host, u16 sport)
        {
                pkt::desc s = pkt::udp(sport, 53);
                s.saddr = pkt::ip(10, 0, 0, (u8)host);
                return s;
        }

        /* Forwards one upload; true when it reached the engine with a record. */
        bool tracked_up(const pkt::desc &s)
        {
                size_t seen = fe.seen.size();
                u64 sent = delivered();
                EXPECT_EQ(up(s), KM_FWD_XMIT);
                EXPECT_EQ(delivered(), sent + 1) << "a packet beyond a limit is still forwarded";
                return fe.seen.size() == seen + 1 && conn_of(s) != nullptr;
        }
};

TEST_F(limits, a_new_user_beyond_the_limit_passes_untracked_and_the_others_stay_shaped)
{
        relimit(2, 100);
        EXPECT_TRUE(tracked_up(from(1, 1000)));
        EXPECT_TRUE(tracked_up(from(2, 1000)));
        kernel_log_clear();

        EXPECT_FALSE(tracked_up(from(3, 1000)));
        EXPECT_EQ(km_user_count(), 2u);
        EXPECT_TRUE(
            zet_test::log_has("kmbase: user limit of 2 reached, 10.0.0.3 passes untracked\n"))
            << kernel_log_text();

        /* The users held keep reaching the engine, new connections of theirs too. */
        EXPECT_TRUE(tracked_up(from(1, 1000)));
        EXPECT_TRUE(tracked_up(from(2, 1001)));

        /* The line is rate-limited: a flood of newcomers logs ten lines per window. */
        for (u32 h = 10; h < 60; h++)
                EXPECT_FALSE(tracked_up(from(h, 1000)));
        size_t lines = 0;
        for (const std::string &l : zet_test::log_lines())
                lines += l.find("kmbase: user limit of 2 reached") == 0;
        EXPECT_EQ(lines, 10u);

        /* Once the users held expire there is room again. */
        sim::advance(KM_TIMEOUT_UNREPLIED + KM_TIMEOUT_USER + 2);
        EXPECT_EQ(km_user_count(), 0u);
        EXPECT_TRUE(tracked_up(from(3, 1000)));
}

/*
 * A full table makes room as connection tracking does: a connection of the
 * host holding the most goes early, the first unreplied one of its oldest,
 * else the one idle longest, so that a newcomer is tracked.
 */
TEST_F(limits, a_full_table_drops_a_connection_of_the_host_holding_most_to_make_room)
{
        relimit(10, 3, 4); /* one host may hold more than the table here */
        for (u16 port : {1000, 1001, 1002})
                EXPECT_TRUE(tracked_up(from(1, port)));
        down(reply(from(1, 1000)));
        down(reply(from(1, 1002)));
        kernel_log_clear();

        const struct {
                const char *what;
                pkt::desc newcomer, gone;
        } cases[] = {
            {"a new host: its unreplied one goes", from(2, 1000), from(1, 1001)},
            {"the host itself, all replied: the one idle longest", from(1, 1003), from(1, 1000)},
            {"the other again: the newest, unreplied", from(2, 1001), from(1, 1003)},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                sim::advance(2);
                EXPECT_TRUE(tracked_up(from(1, 1002))); /* seen now: never the one idle longest */
                ASSERT_NE(conn_of(c.gone), nullptr);
                EXPECT_TRUE(tracked_up(c.newcomer));
                EXPECT_EQ(conn_of(c.gone), nullptr);
                EXPECT_EQ(km_conn_count(), 3u);
        }
        EXPECT_TRUE(zet_test::log_has("kmbase: connection limit of 3 reached, a connection of "
                                      "10.0.0.1 makes room for one of 10.0.0.2\n"))
            << kernel_log_text();

        /* The connections held go on as before, and their replies find them. */
        EXPECT_TRUE(tracked_up(from(1, 1002)));
        size_t seen = fe.seen.size();
        down(reply(from(2, 1000)));
        EXPECT_EQ(fe.seen.size(), seen + 1);
}

/* A host over its share of connections: the fault is one host filling the table for all. */
TEST_F(limits, a_host_at_its_share_of_connections_has_new_ones_dropped_and_the_others_not)
{
        relimit(10, 100, 4);
        for (u16 port : {1000, 1001, 1002})
                EXPECT_TRUE(tracked_up(from(1, port)));
        /* A connection that starts from the WAN counts for its LAN host too. */
        pkt::desc first_down = reply(from(1, 1003));
        EXPECT_EQ(down(first_down), KM_FWD_XMIT);
        ASSERT_NE(conn_of(from(1, 1003)), nullptr);
        kernel_log_clear();

        /* Its fifth is dropped, either way, and gets no record. */
        const u64 sent = delivered();
        const size_t seen = fe.seen.size();
        EXPECT_EQ(up(from(1, 1004)), KM_FWD_DROP);
        EXPECT_EQ(down(reply(from(1, 1005))), KM_FWD_DROP);
        EXPECT_EQ(delivered(), sent) << "passing it untracked would let the host out of its caps";
        EXPECT_EQ(fe.seen.size(), seen);
        EXPECT_EQ(conn_of(from(1, 1004)), nullptr);
        EXPECT_EQ(conn_of(from(1, 1005)), nullptr);
        EXPECT_EQ(km_conn_count(), 4u);
        EXPECT_TRUE(
            zet_test::log_has("kmbase: 10.0.0.1 holds 4 connections, a new one is dropped\n"))
            << kernel_log_text();

        /* What it holds goes on; other hosts make theirs, to their own share. */
        EXPECT_TRUE(tracked_up(from(1, 1001)));
        for (u16 port : {1000, 1001, 1002, 1003})
                EXPECT_TRUE(tracked_up(from(2, port)));
        EXPECT_EQ(up(from(2, 1004)), KM_FWD_DROP);
        EXPECT_TRUE(tracked_up(from(3, 1000)));

        /* The line is rate-limited. */
        for (u16 port = 2000; port < 2050; port++)
                EXPECT_EQ(up(from(1, port)), KM_FWD_DROP);
        size_t lines = 0;
        for (const std::string &l : zet_test::log_lines())
                lines += l.find("kmbase: 10.0.0.") == 0 && l.find(" holds 4 connections") != l.npos;
        EXPECT_EQ(lines, 10u);
}

TEST_F(limits, a_host_at_its_share_is_dropped_even_when_the_table_is_full)
{
        relimit(10, 4, 2);
        for (u32 host : {1, 2})
                for (u16 port : {1000, 1001})
                        EXPECT_TRUE(tracked_up(from(host, port)));
        kernel_log_clear();
        const u64 sent = delivered();
        EXPECT_EQ(up(from(1, 1002)), KM_FWD_DROP) << "not untracked: it is over its own share";
        EXPECT_EQ(delivered(), sent);
        EXPECT_TRUE(tracked_up(from(3, 1000))) << "a host within its share has room made for it";
        EXPECT_EQ(conn_of(from(1, 1000)), nullptr) << "by the oldest of a host holding most";
        EXPECT_TRUE(
            zet_test::log_has("kmbase: 10.0.0.1 holds 2 connections, a new one is dropped\n"));
        EXPECT_TRUE(zet_test::log_has("kmbase: connection limit of 4 reached, a connection of "
                                      "10.0.0.1 makes room for one of 10.0.0.3\n"))
            << kernel_log_text();
}

TEST_F(limits, a_hosts_count_of_connections_gives_room_back_as_records_go)
{
        relimit(10, 100, 4);
        for (u16 port : {1000, 1001, 1002})
                EXPECT_TRUE(tracked_up(from(1, port)));

        /* A refused P2P attempt leaves no record, and so nothing on the count. */
        fe.p2p_answer = 1;
        for (u16 port = 3000; port < 3020; port++)
                EXPECT_EQ(up(from(1, port)), KM_FWD_DROP);
        fe.p2p_answer = 0;
        EXPECT_TRUE(tracked_up(from(1, 1003)));
        EXPECT_EQ(up(from(1, 1004)), KM_FWD_DROP);

        /*
         * Emptied tables while a queued packet still holds a record: the
         * host's next record counts afresh, and the old one goes with its
         * packet.
         */
        fe.verdict = 0;
        EXPECT_EQ(up(from(1, 1000)), KM_FWD_STOLEN);
        fe.verdict = 1;
        kmbase_flush();
        EXPECT_EQ(km_conn_count(), 0u);
        for (u16 port : {1100, 1101, 1102, 1103})
                EXPECT_TRUE(tracked_up(from(1, port)));
        EXPECT_EQ(up(from(1, 1104)), KM_FWD_DROP);
        release_held();

        /* Once its records expire the host has its whole share again. */
        sim::advance(KM_TIMEOUT_STREAM + KM_TIMEOUT_USER + 2);
        EXPECT_EQ(km_conn_count(), 0u);
        EXPECT_EQ(km_user_count(), 0u);
        for (u16 port : {1200, 1201, 1202, 1203})
                EXPECT_TRUE(tracked_up(from(1, port)));
        EXPECT_EQ(up(from(1, 1204)), KM_FWD_DROP);
        sim::advance(KM_TIMEOUT_STREAM + KM_TIMEOUT_USER + 2);
        EXPECT_EQ(km_conn_count(), 0u);
        EXPECT_EQ(km_user_count(), 0u);
}

TEST_F(limits, a_hosts_share_is_an_eighth_of_the_table_but_at_least_256_unless_given)
{
        const struct {
                u32 conns, per_user, share;
        } cases[] = {
            {16384, 0, 2048}, {4096, 0, 512}, {2048, 0, 256},
            {1000, 0, 256},   {100, 0, 100},  {1, 0, 1},
            {16384, 5, 5},    {3, 10, 10},    {100, KM_MAX_CONNS_CEILING, KM_MAX_CONNS_CEILING},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::to_string(c.conns) + " connections, " +
                             std::to_string(c.per_user));
                relimit(10, c.conns, c.per_user);
                EXPECT_EQ(km_user_conn_limit(), c.share);
                EXPECT_EQ(zet_test::read_file("/sys/module/kmbase/parameters/max_conns_per_user"),
                          std::to_string(c.per_user) + "\n");
        }

        kmbase_exit();
        EXPECT_EQ(kmbase_set_limits(10, 100, KM_MAX_CONNS_CEILING + 1), -EINVAL);
        EXPECT_EQ(km_max_conns_per_user, KM_MAX_CONNS_CEILING) << "nothing changes";
        ASSERT_EQ(kmbase_init(), 0);
        EXPECT_EQ(kmbase_set_limits(10, 100, 5), -EBUSY);
        EXPECT_LT(vfs_write_file("/sys/module/kmbase/parameters/max_conns_per_user", "5\n"), 0);
}

TEST_F(limits, the_tables_have_a_user_chain_a_user_and_two_entries_a_connection_at_the_limit)
{
        const struct {
                u32 users, conns, user_chains;
        } cases[] = {
            {1, 1, 16},
            {1024, 16384, 1024},
            {1025, 16385, 2048},
            {KM_MAX_USERS_CEILING, KM_MAX_CONNS_CEILING, 65536},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::to_string(c.users) + " users, " + std::to_string(c.conns));
                relimit(c.users, c.conns);
                EXPECT_EQ(km_user_hash_size(), c.user_chains);
                /* At most half full at the limit, and a power of two of buckets: not 4x more. */
                EXPECT_GE(km_conn_table_size(), 2 * c.conns);
                if (c.conns > 64) {
                        EXPECT_LE(km_conn_table_size(), 4 * c.conns);
                }
        }
}

TEST_F(limits, are_module_parameters_given_at_load)
{
        EXPECT_EQ(zet_test::read_file("/sys/module/kmbase/parameters/max_users"), "1024\n");
        EXPECT_EQ(zet_test::read_file("/sys/module/kmbase/parameters/max_conns"), "16384\n");
        relimit(300, 5000);
        EXPECT_EQ(zet_test::read_file("/sys/module/kmbase/parameters/max_users"), "300\n");
        EXPECT_EQ(zet_test::read_file("/sys/module/kmbase/parameters/max_conns"), "5000\n");
        EXPECT_LT(vfs_write_file("/sys/module/kmbase/parameters/max_users", "5\n"), 0)
            << "the tables are sized for the limits: they cannot change while up";

        /* Out of range, or while the tables are up, nothing changes. */
        EXPECT_EQ(kmbase_set_limits(10, 10), -EBUSY);
        kmbase_exit();
        EXPECT_EQ(kmbase_set_limits(0, 10), -EINVAL);
        EXPECT_EQ(kmbase_set_limits(10, 0), -EINVAL);
        EXPECT_EQ(kmbase_set_limits(KM_MAX_USERS_CEILING + 1, 10), -EINVAL);
        EXPECT_EQ(kmbase_set_limits(10, KM_MAX_CONNS_CEILING + 1), -EINVAL);
        EXPECT_EQ(km_max_users, 300u);
        EXPECT_EQ(km_max_conns, 5000u);
        ASSERT_EQ(kmbase_init(), 0);
}

} // namespace
} // namespace kmbase_test
