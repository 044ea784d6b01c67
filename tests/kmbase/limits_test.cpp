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
        void relimit(u32 max_users, u32 max_conns)
        {
                kmbase_exit();
                ASSERT_EQ(kmbase_set_limits(max_users, max_conns), 0);
                ASSERT_EQ(kmbase_init(), 0);
        }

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

TEST_F(limits, a_new_connection_beyond_the_limit_passes_untracked)
{
        relimit(10, 3);
        for (u16 port : {1000, 1001, 1002})
                EXPECT_TRUE(tracked_up(from(1, port)));
        kernel_log_clear();

        /* Neither a new connection of a user held nor one of a new user gets a record. */
        EXPECT_FALSE(tracked_up(from(1, 1003)));
        EXPECT_FALSE(tracked_up(from(2, 1000)));
        EXPECT_EQ(km_conn_count(), 3u);
        EXPECT_EQ(km_user_count(), 1u) << "no user is made for a connection that gets no record";
        EXPECT_TRUE(zet_test::log_has("kmbase: connection limit of 3 reached, a new connection of "
                                      "10.0.0.1 passes untracked\n"))
            << kernel_log_text();

        /* The connections held go on as before, and their replies find them. */
        EXPECT_TRUE(tracked_up(from(1, 1001)));
        size_t seen = fe.seen.size();
        down(reply(from(1, 1002)));
        EXPECT_EQ(fe.seen.size(), seen + 1);

        /* A connection that expires makes room. */
        sim::advance(KM_TIMEOUT_STREAM + 2);
        EXPECT_EQ(km_conn_count(), 0u);
        EXPECT_TRUE(tracked_up(from(2, 1000)));
}

TEST_F(limits, the_hash_tables_have_a_chain_for_each_record_at_the_limit)
{
        const struct {
                u32 users, conns, user_chains, conn_chains;
        } cases[] = {
            {1, 1, 16, 16},
            {1024, 16384, 1024, 16384},
            {1025, 16385, 2048, 32768},
            {KM_MAX_USERS_CEILING, KM_MAX_CONNS_CEILING, 65536, 1048576},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::to_string(c.users) + " users, " + std::to_string(c.conns));
                relimit(c.users, c.conns);
                EXPECT_EQ(km_user_hash_size(), c.user_chains);
                EXPECT_EQ(km_conn_hash_size(), c.conn_chains);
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
