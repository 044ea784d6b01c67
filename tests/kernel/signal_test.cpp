/*
 * Signals in process context, as on Linux: once a signal has reached the
 * process it stays pending, and every interruptible wait returns at once,
 * until the system call returns to user space and the signal is handled.
 */
#include "fixture.h"

using namespace zet_test;

namespace
{

class signal_test : public kernel_fixture
{
      protected:
        completion never{};

        /* The result of one wait of `timeout` jiffies, and how many jiffies it took. */
        std::pair<long, u32> wait(unsigned long timeout)
        {
                init_completion(&never);
                u32 start = jiffies;
                long r = wait_for_completion_interruptible_timeout(&never, timeout);
                return {r, jiffies - start};
        }
};

TEST_F(signal_test, a_signal_stays_pending_until_the_call_returns)
{
        kernel_signal_after(2);
        EXPECT_EQ(wait(10), std::make_pair(-(long)ERESTARTSYS, 2u));
        EXPECT_TRUE(signal_pending_current());
        EXPECT_EQ(wait(10), std::make_pair(-(long)ERESTARTSYS, 0u))
            << "a second wait in the same call does not sleep";

        kernel_return_to_user();
        EXPECT_FALSE(signal_pending_current());
        EXPECT_EQ(wait(10), std::make_pair(0L, 10u)) << "the next call waits its time again";
}

TEST_F(signal_test, a_signal_on_its_way_outlives_calls_that_never_wait)
{
        kernel_signal_after(5);
        kernel_return_to_user();
        EXPECT_EQ(wait(3), std::make_pair(0L, 3u));
        kernel_return_to_user();
        EXPECT_EQ(wait(10), std::make_pair(-(long)ERESTARTSYS, 2u));
        kernel_return_to_user();
        EXPECT_FALSE(signal_pending_current());
}

/* The file calls and module loads of user space are the calls that return. */
TEST_F(signal_test, a_file_call_handles_the_signal_that_interrupted_it)
{
        ASSERT_EQ(sim::insmod(), 0);
        kernel_signal_after(0);
        EXPECT_EQ(wait(10).first, -ERESTARTSYS);
        std::string text;
        ASSERT_EQ(vfs_read_file("/proc/zet/version", text), 0);
        EXPECT_FALSE(signal_pending_current());

        kernel_signal_after(0);
        EXPECT_EQ(wait(10).first, -ERESTARTSYS);
        ASSERT_EQ(sim::rmmod(), 0);
        EXPECT_FALSE(signal_pending_current());
}

} // namespace
