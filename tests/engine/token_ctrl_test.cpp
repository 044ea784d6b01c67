/*
 * Token controls and the timer wheel: the arithmetic of charge, credit and
 * debt, wheel placement across turns, a late timer catching up, and the
 * stop completion.
 */
#include "fixture.h"
#include "kernel/bh.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

/* The engine loaded, with bucket controls usable as plain controls of rules 0..n-1. */
class token_ctrl_test : public zet_fixture
{
      protected:
        // No configuration is applied here, so eight controls are set up by hand, each earning
        // 1000 bytes per jiffy. At that rate a debt in thousands of bytes reads directly as
        // jiffies to wait.
        void SetUp() override
        {
                zet_fixture::SetUp();
                tbq.rule_count = 8;
                for (u32 i = 0; i < 8; i++) {
                        tbq_bucket *b = &tbq.sched[0].buckets[i];
                        b->sched = &tbq.sched[0];
                        s32 rate = 1000;
                        tbq_token_ctrl_init(&b->tc, b, &rate);
                }
                // The test bodies run with bottom halves off. tick() and TearDown() turn them on
                // again while the clock moves, so each enable must keep its matching disable.
                local_bh_disable();
        }

        // The wheel is drained while the eight controls still count as rules, and only then are
        // the rule count and the global priority count reset for the base teardown. The loop is
        // bounded so that a control that never wakes fails the expectation instead of hanging; the
        // longest debt charged in these tests is 300 jiffies, far below 2000.
        void TearDown() override
        {
                local_bh_enable();
                /* Let every control wake before the engine goes. */
                for (int i = 0; i < 2000 && tbq.wheel.pending; i++)
                        sim::step();
                EXPECT_EQ(tbq.wheel.pending, 0u);
                tbq.rule_count = 0;
                tbq_prio_count[1] = 0;
                zet_fixture::TearDown();
        }

        tbq_token_ctrl *ctrl(u32 i)
        {
                return &tbq.sched[0].buckets[i].tc;
        }

        /* Charges the control the way the rule-mask accounting does. */
        void charge(u32 i, u32 bytes)
        {
                // A zero answer means the charge was not covered. The blocked bit is then set for
                // bit i and the control goes on the wheel; the tests expect the wake-up to clear
                // that same bit.
                if (!tbq_token_ctrl_consume(ctrl(i), bytes)) {
                        tbq.sched[0].blocked |= 1u << i;
                        tbq_token_ctrl_deactivate(ctrl(i));
                }
        }

        void tick(u32 n = 1)
        {
                local_bh_enable();
                sim::advance(n);
                local_bh_disable();
        }
};

struct real_tokens_case {
        s32 rate;
        s32 with_privileged;
};

TEST_F(token_ctrl_test, privileged_flows_lower_every_rate)
{
        // The rows sit on both sides of 1280. 20000000 loses a tenth, but 1400 less a tenth would
        // be 1260 and 1280 is expected instead; from 1280 down the rate is halved, so 1 becomes 0.
        const real_tokens_case cases[] = {
            {20000000, 18000000}, {1400, 1280}, {1280, 640}, {1000, 500}, {10, 5}, {1, 0},
        };
        for (const auto &c : cases) {
                tbq_prio_count[1] = 0;
                EXPECT_EQ(tbq_get_real_tokens(c.rate), c.rate);
                tbq_prio_count[1] = 1;
                EXPECT_EQ(tbq_get_real_tokens(c.rate), c.with_privileged) << c.rate;
        }
}

/* One charge (or feed) from a given state: the answer and the state after it. */
struct charge_case {
        const char *what;
        s32 tokens;
        u32 age; /* jiffies since the last credit */
        u32 bytes;
        int consume;
        bool pending;
        s32 tokens_after;
        u32 wake_in; /* time after, relative to now */
};

TEST_F(token_ctrl_test, charge_credit_and_debt)
{
        // At 1000 bytes per jiffy a debt is rounded up to whole jiffies and the excess stays as
        // balance: 1500 bytes wait 2 jiffies and leave 500. In the row where one earned jiffy does
        // not cover 2500 bytes, that jiffy is not counted: the wait is 3 jiffies from now, leaving
        // 500. With an age of 150, only 100 jiffies are credited, and 100000 - 300 gives 99700.
        const charge_case cases[] = {
            {"covered by the balance", 2000, 0, 1500, 1, false, 500, 0},
            {"same jiffy as the last credit: debt goes on the wheel", 0, 0, 1500, 0, true, 500, 2},
            {"exact debt of one jiffy", 0, 0, 1000, 0, true, 0, 1},
            {"earned tokens cover the debt", 0, 3, 1300, 1, false, 1700, 0},
            {"earned tokens do not cover it", 0, 1, 2500, 0, true, 500, 3},
            {"credit capped at 100 jiffies", 0, 150, 300, 1, false, 99700, 0},
        };
        for (const auto &c : cases) {
                tbq_token_ctrl *k = ctrl(0);
                k->tokens = c.tokens;
                k->time = jiffies - c.age;
                u32 now = jiffies;
                int r = tbq_token_ctrl_consume(k, c.bytes);
                EXPECT_EQ(r, c.consume) << c.what;
                if (!r) {
                        tbq_token_ctrl_deactivate(k);
                        EXPECT_EQ(k->time, now + c.wake_in) << c.what;
                        // The wheel has 256 slots, and a control hangs in the one given by its
                        // wake-up time modulo 256.
                        EXPECT_TRUE(list_empty(&tbq.wheel.slots[(now + c.wake_in) % 256]) == false)
                            << c.what;
                } else if (c.age) {
                        EXPECT_EQ(k->time, now) << c.what;
                }
                EXPECT_EQ(tbq_token_ctrl_pending(k), c.pending) << c.what;
                EXPECT_EQ(k->tokens, c.tokens_after) << c.what;
                // The clock stands still between rows, so a waiting control is unlinked by hand
                // and the pending count lowered with it. Otherwise the next row would start with
                // the control still on the wheel.
                if (tbq_token_ctrl_pending(k)) {
                        list_del_init(&k->wheel_link);
                        tbq.wheel.pending--;
                }
                k->tokens = 0;
        }
}

TEST_F(token_ctrl_test, feed_credits_elapsed_jiffies_up_to_one_second)
{
        tbq_token_ctrl *k = ctrl(0);
        k->tokens = -300;
        k->time = jiffies - 3;
        // Three jiffies earn 3000, which clears the debt of 300 and leaves 2700.
        EXPECT_EQ(tbq_token_ctrl_feed(k), 1);
        EXPECT_EQ(k->tokens, 2700);
        EXPECT_EQ(k->time, (u32)jiffies);

        k->tokens = -300;
        k->time = jiffies - 150;
        EXPECT_EQ(tbq_token_ctrl_feed(k), 1);
        EXPECT_EQ(k->tokens, 99700);

        /* A feed that cannot clear the debt changes nothing. */
        k->tokens = -5000;
        k->time = jiffies - 2;
        u32 before = k->time;
        // Two jiffies earn 2000 against a debt of 5000. Because the time stays where it was too,
        // those jiffies are not lost to a later feed.
        EXPECT_EQ(tbq_token_ctrl_feed(k), 0);
        EXPECT_EQ(k->tokens, -5000);
        EXPECT_EQ(k->time, before);
        k->tokens = 0;
}

TEST_F(token_ctrl_test, rates_below_one_byte_per_jiffy_still_pay_their_debt)
{
        for (s32 rate : {0, -5, 1}) {
                tbq_prio_count[1] = rate == 1; /* 1 halves to 0 while a privileged flow exists */
                tbq_token_ctrl *k = ctrl(1);
                k->rate = rate;
                k->tokens = 0;
                k->time = jiffies;
                // With the effective rate at zero or below, the debt of 3 bytes is paid at one
                // byte per jiffy, so the wake-up lies 3 jiffies ahead.
                charge(1, 3);
                ASSERT_TRUE(tbq_token_ctrl_pending(k)) << rate;
                EXPECT_EQ(k->time, (u32)jiffies + 3) << "one byte per jiffy at the least";
                tick(3);
                EXPECT_FALSE(tbq_token_ctrl_pending(k)) << rate;
                EXPECT_EQ(tbq.sched[0].blocked, 0u);
        }
        tbq_prio_count[1] = 0;
}

TEST_F(token_ctrl_test, wheel_keeps_a_control_across_turns)
{
        tbq_token_ctrl *k = ctrl(2);
        k->tokens = 0;
        k->time = jiffies;
        u32 now = jiffies;
        charge(2, 300 * 1000); /* wakes 300 jiffies ahead */
        ASSERT_EQ(k->time, now + 300);
        EXPECT_FALSE(list_empty(&tbq.wheel.slots[(now + 300) % 256]));
        EXPECT_EQ(tbq.wheel.pending, 1u);

        tick(44); /* the slot is walked 256 jiffies before the wake-up: put back */
        EXPECT_TRUE(tbq_token_ctrl_pending(k));
        EXPECT_FALSE(list_empty(&tbq.wheel.slots[(now + 300) % 256]));
        // This makes 299 jiffies in all, one short of the wake-up; the next tick reaches the same
        // slot for the second time, now with the control due.
        tick(255);
        EXPECT_TRUE(tbq_token_ctrl_pending(k));
        tick(1);
        EXPECT_FALSE(tbq_token_ctrl_pending(k));
        EXPECT_EQ(tbq.wheel.pending, 0u);
        EXPECT_EQ(tbq.sched[0].blocked & (1u << 2), 0u);
}

TEST_F(token_ctrl_test, late_timer_walks_every_missed_slot_in_order)
{
        // One run of the timer brings the wheel's cursor to the jiffy after the current one, which
        // the assertion below relies on.
        tick(1);
        u32 now = jiffies;
        /* Controls waking 1 to 7 jiffies ahead, one per slot. */
        for (u32 i = 0; i < 7; i++) {
                ctrl(i)->tokens = 0;
                ctrl(i)->time = jiffies;
                charge(i, (i + 1) * 1000);
                ASSERT_EQ(ctrl(i)->time, now + i + 1);
        }
        ASSERT_EQ(tbq.wheel.cursor, now + 1);
        local_bh_enable();
        kernel_clock_skip(5); /* the timer runs 5 jiffies late */
        // The clock now stands at now + 6, so this single run has slots now + 1 to now + 6 to
        // walk. Controls 0 to 5 are due there, while control 6 is due at now + 7 and keeps its
        // blocked bit.
        kernel_clock_tick();
        local_bh_disable();
        EXPECT_EQ(tbq.wheel.cursor, now + 7) << "6 slots walked";
        EXPECT_EQ(tbq.sched[0].blocked, 1u << 6) << "the six due controls woke, the seventh waits";
        EXPECT_EQ(tbq.wheel.pending, 1u);
        tick(1);
        EXPECT_EQ(tbq.wheel.pending, 0u);
}

TEST_F(token_ctrl_test, stop_completion_is_signalled_once_nothing_is_pending)
{
        ctrl(0)->tokens = 0;
        ctrl(0)->time = jiffies;
        charge(0, 3000); /* wakes in 3 jiffies */
        // The waiting state is set directly, without a stop request, so that only the timer run
        // can signal the completion.
        tbq.status = STATUS_WAITING_STOP;
        reinit_completion(&tbq.stop_done);
        tick(2);
        EXPECT_EQ(tbq.stop_done.done, 0u) << "a control is still pending";
        // The third jiffy both wakes the control and signals: the run that empties the wheel does
        // not leave the completion to a later one.
        tick(1);
        EXPECT_EQ(tbq.stop_done.done, 1u) << "the run that finds nothing pending signals";
        // Back in the running state, a further run with an empty wheel must leave the count at 1.
        tbq.status = STATUS_RUNNING;
        tick(1);
        EXPECT_EQ(tbq.stop_done.done, 1u) << "only while waiting to stop";
}

} // namespace
