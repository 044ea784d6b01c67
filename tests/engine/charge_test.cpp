/*
 * Rule-mask accounting: which entry a packet waits under (the bucket level
 * before the user level, lowest rule first), what a packet that may leave
 * is charged, and which controls that charge puts on the wheel. Also the
 * bucket schedulers' check when rules are replaced.
 */
#include "hierarchy.h"

using namespace zet_test;

namespace
{

class charge_test : public hierarchy_test
{
      protected:
        config_builder rules;

        void SetUp() override
        {
                hierarchy_test::SetUp();
                for (const char *name : {"zero", "one", "two", "three"})
                        rules.rule(name).both(100, 100);
                apply(rules);
        }

        static void debt(struct tbq_token_ctrl *tc, u32 *blocked, u32 n)
        {
                tc->tokens = -1;
                *blocked |= 1u << n;
                tbq_token_ctrl_deactivate(tc);
        }
};

struct charge_case {
        const char *what;
        u32 set;                        /* the connection's rule set */
        u32 bucket_debt, user_debt;     /* rules whose controls wait on the wheel already */
        s32 bucket_tokens, user_tokens; /* balance of every other control */
        u32 len;
        int waits_under;                  /* rule of the entry returned; -1: none, it leaves */
        u32 charged;                      /* rules whose two controls are charged len */
        u32 bucket_blocked, user_blocked; /* the bitmaps afterwards */
};

const charge_case charge_cases[] = {
    {"an empty rule set passes uncharged", 0x0, 0x0, 0x0, 5000, 5000, 1500, -1, 0x0, 0x0, 0x0},
    {"a bucket in debt wins over a lower entry in debt", 0x5, 0x4, 0x1, 5000, 5000, 1500, 2, 0x0,
     0x4, 0x1},
    {"the bucket level is tested before the user level", 0x6, 0x4, 0x2, 5000, 5000, 1500, 2, 0x0,
     0x4, 0x2},
    {"with no bucket in debt, the lowest entry in debt", 0xb, 0x0, 0xa, 5000, 5000, 1500, 1, 0x0,
     0x0, 0xa},
    {"debt outside the rule set does not matter", 0x1, 0x2, 0x4, 5000, 5000, 1500, -1, 0x1, 0x2,
     0x4},
    {"every rule is charged; buckets left in debt wait, the packet leaves", 0xa, 0x0, 0x0, 1000,
     100000, 1500, -1, 0xa, 0xa, 0x0},
    {"a bucket with 1000 and an entry with 200, charged 500", 0x1, 0x0, 0x0, 1000, 200, 500, -1,
     0x1, 0x0, 0x1},
};

TEST_F(charge_test, the_rule_set_decides_where_a_packet_waits_and_what_it_pays)
{
        for (const auto &c : charge_cases) {
                SCOPED_TRACE(c.what);
                struct km_user *u = user(pkt::ip(192, 168, 1, (u8)(users.size() + 1)));
                struct nf_conn *ct = conn(u);
                flow(ct)->app_mask = c.set;
                s32 bucket_before[4], user_before[4];

                local_bh_disable();
                for (u32 n = 0; n < 4; n++) {
                        if (!tbq_token_ctrl_pending(&bucket(0, n)->tc))
                                bucket(0, n)->tc.tokens = c.bucket_tokens;
                        entry(u, 0, n)->tc.tokens = c.user_tokens;
                        if ((c.bucket_debt >> n) & 1)
                                debt(&bucket(0, n)->tc, &tbq.sched[0].blocked, n);
                        if ((c.user_debt >> n) & 1)
                                debt(&entry(u, 0, n)->tc, &track(u)->sched[0].blocked, n);
                        bucket_before[n] = bucket(0, n)->tc.tokens;
                        user_before[n] = entry(u, 0, n)->tc.tokens;
                }
                struct tbq_packet_ctrl pc = {&tbq.sched[0], &track(u)->sched[0], 0xffffffffu,
                                             c.len};
                struct tbq_user *r = tbq_packet_ctrl_consume(&pc, flow(ct));
                local_bh_enable();

                EXPECT_EQ(r, c.waits_under < 0 ? nullptr : entry(u, 0, (u32)c.waits_under));
                EXPECT_EQ(tbq.sched[0].blocked, c.bucket_blocked);
                EXPECT_EQ(track(u)->sched[0].blocked, c.user_blocked);
                for (u32 n = 0; n < 4; n++) {
                        SCOPED_TRACE(n);
                        const struct tbq_token_ctrl *b = &bucket(0, n)->tc,
                                                    *e = &entry(u, 0, n)->tc;
                        bool charged = (c.charged >> n) & 1;
                        /* A control charged into debt waits on the wheel, its debt paid ahead. */
                        if (charged && tbq_token_ctrl_pending(b) && !((c.bucket_debt >> n) & 1))
                                EXPECT_GE(b->tokens, 0);
                        else
                                EXPECT_EQ(b->tokens, bucket_before[n] - (charged ? (s32)c.len : 0));
                        if (charged && tbq_token_ctrl_pending(e) && !((c.user_debt >> n) & 1))
                                EXPECT_GE(e->tokens, 0);
                        else
                                EXPECT_EQ(e->tokens, user_before[n] - (charged ? (s32)c.len : 0));
                }
                /* Start the next case with every control back off the wheel. */
                apply(rules);
        }
}

/*
 * Rules are charged lowest first, and the charge that puts one of them in
 * debt comes in the middle of the set: the rules before it are charged
 * once, it and the rules after it once, in both directions alike.
 */
TEST_F(charge_test, a_rule_in_the_middle_of_the_set_going_into_debt_costs_each_rule_once)
{
        for (u32 d = 0; d < TBQ_DIRS; d++) {
                SCOPED_TRACE(d);
                struct km_user *u = user(pkt::ip(192, 168, 2, (u8)(d + 1)));
                struct nf_conn *ct = conn(u);
                flow(ct)->app_mask = 0xd; /* rules 0, 2 and 3 */
                local_bh_disable();
                for (u32 n = 0; n < 4; n++) {
                        bucket(d, n)->tc.tokens = 5000;
                        entry(u, d, n)->tc.tokens = n == 2 ? 200 : 5000;
                }
                struct tbq_packet_ctrl pc = {&tbq.sched[d], &track(u)->sched[d], 0xffffffffu, 500};
                EXPECT_EQ(tbq_packet_ctrl_consume(&pc, flow(ct)), nullptr);
                local_bh_enable();

                for (u32 n : {0u, 3u}) {
                        EXPECT_EQ(bucket(d, n)->tc.tokens, 4500) << n;
                        EXPECT_EQ(entry(u, d, n)->tc.tokens, 4500) << n;
                }
                EXPECT_EQ(bucket(d, 1)->tc.tokens, 5000);
                EXPECT_EQ(entry(u, d, 1)->tc.tokens, 5000);
                EXPECT_EQ(bucket(d, 2)->tc.tokens, 4500);
                /* 300 bytes of debt that the jiffies since its last credit did not pay. */
                EXPECT_TRUE(tbq_token_ctrl_pending(&entry(u, d, 2)->tc));
                EXPECT_EQ(tbq.sched[d].blocked, 0x0u);
                EXPECT_EQ(track(u)->sched[d].blocked, 0x4u);
                apply(rules);
        }
}

/*
 * A bucket still on the wheel when its rules are replaced means the wheel
 * and the scheduler disagree: its state is shown, then the engine stops.
 */
TEST_F(charge_test, a_bucket_left_on_the_wheel_at_replacement_is_an_internal_error)
{
        local_bh_disable();
        debt(&bucket(0, 3)->tc, &tbq.sched[0].blocked, 3);
        local_bh_enable();
        EXPECT_DEATH(
            {
                    log_to_stderr();
                    tbq_bucket_sched_cleanup(&tbq.sched[0]);
            },
            "~~~~~ TC DUMP: .*@\\[three\\] ~~~~~\ntokens:          99\n"
            "bytes per jiffy: 100\npending:         1\nbacklog empty:   1\n"
            "backlog octets:  0\nbacklog weight:  0\n~~~~~ TC DUMP END ~~~~~\n"
            ".*kernel BUG.*still waits on the wheel");
        local_bh_disable();
        tbq_bucket_sched_cleanup(&tbq.sched[1]); /* nothing waits: nothing to say */
        local_bh_enable();
        for (const auto &rec : kernel_log_records())
                EXPECT_EQ(rec.text.find("TC DUMP"), std::string::npos);
}

} // namespace
