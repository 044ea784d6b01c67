/*
 * Users: which rules cover a user and with what weight, single rules in
 * place of the per-user rates, and the release of a user with packets
 * queued and controls on the wheel.
 */
#include <cstring>

#include "hierarchy.h"
#include "zet/control/single_rule.h"

using namespace zet_test;

namespace
{

class user_test : public hierarchy_test
{
      protected:
        /* A single rule for u's MAC, in thousands of bytes per second. */
        void single_rule(struct km_user *u, u32 up_k, u32 down_k)
        {
                struct tbq_single_rule rule = {};
                memcpy(rule.mac, u->mac, 6);
                rule.UploadLimit = up_k;
                rule.DownloadLimit = down_k;
                struct tbq_single_config list = {&rule, 1};
                update_user_tbq_info(&list);
        }
};

/* Rule 0: 192.168.1.0/24 weight 3 (and a later, overlapping range); rule 1: no lists; rule 2: only
 * excluded. */
config_builder three_rules()
{
        config_builder b;
        b.rule("lan")
            .both(TBQ_RATE_MAX, 4000)
            .include(pkt::ip(192, 168, 1, 0), pkt::ip(192, 168, 1, 255), 3)
            .include(pkt::ip(192, 168, 1, 0), pkt::ip(192, 168, 1, 15), 9);
        b.rule("everyone").upload(TBQ_RATE_MAX, 5000).download(TBQ_RATE_MAX, 6000);
        b.rule("nobody")
            .both(TBQ_RATE_MAX, 7000)
            .exclude(pkt::ip(10, 0, 0, 0), pkt::ip(10, 0, 0, 255));
        return b;
}

TEST_F(user_test, rules_and_weights_come_from_the_address)
{
        apply(three_rules());
        struct rule_case {
                u32 ip;
                u32 mask;
                u8 weights[3];
        };
        const rule_case cases[] = {
            {pkt::ip(192, 168, 1, 7), 0x3, {3, 1, 0}}, /* the first matching range wins */
            {pkt::ip(192, 168, 1, 200), 0x3, {3, 1, 0}},
            {pkt::ip(10, 0, 0, 1), 0x2, {0, 1, 0}},
            {pkt::ip(172, 16, 0, 1), 0x2, {0, 1, 0}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.ip);
                struct km_user *u = user(c.ip);
                conn(u);
                struct tbq_online_ip_track *t = track(u);
                EXPECT_EQ(t->rule_mask, c.mask);
                for (u32 d = 0; d < TBQ_DIRS; d++) {
                        for (u32 n = 0; n < 3; n++) {
                                struct tbq_user *e = entry(u, d, n);
                                EXPECT_EQ(tbq_user_ready(e), c.weights[n] != 0) << n;
                                if (!c.weights[n])
                                        continue;
                                EXPECT_EQ(e->base.weight, c.weights[n]);
                                EXPECT_EQ(e->tc.rate, (s32)bucket(d, n)->per_ip_rate);
                                EXPECT_EQ(e->tc.owner, bucket(d, n));
                        }
                }
        }
        EXPECT_EQ(entry(users[0], 1, 1)->tc.rate, 6000);
}

TEST_F(user_test, with_no_group_rules_a_user_has_no_entries)
{
        apply(config_builder());
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        conn(u);
        EXPECT_EQ(track(u)->rule_mask, 0u);
        EXPECT_EQ(tbq_user_sched_ready_mask(&track(u)->sched[0]), 0u);
        EXPECT_EQ(send(conns[0], 0, 1500), verdict::passed);
}

/*
 * A single rule gives the user its own limits through rule 0, unless any
 * rule excludes its address. Rule 0 need not cover the user by address:
 * its rule-0 entries are then set up for the single rule, weight 1.
 */
TEST_F(user_test, single_rules_replace_the_per_user_rates)
{
        config_builder b = three_rules();
        b.rules[2].exclude(pkt::ip(192, 168, 1, 100), pkt::ip(192, 168, 1, 100));
        apply(b);
        struct single_case {
                const char *what;
                u32 ip;
                u32 mask;
                s32 up, down; /* rates of the rule-0 entries */
                u32 weight0;
        };
        const single_case cases[] = {
            {"covered by rule 0", pkt::ip(192, 168, 1, 7), 0x1, 1000, 2000, 3},
            {"not covered by rule 0", pkt::ip(172, 16, 0, 9), 0x1, 1000, 2000, 1},
            {"excluded by rule 2", pkt::ip(192, 168, 1, 100), 0x3, 4000, 4000, 3},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                struct km_user *u = user(c.ip);
                single_rule(u, 100, 200); /* 100,000 and 200,000 bytes per second */
                struct nf_conn *ct = conn(u);
                EXPECT_EQ(track(u)->rule_mask, c.mask);
                EXPECT_EQ(entry(u, 0, 0)->tc.rate, c.up);
                EXPECT_EQ(entry(u, 1, 0)->tc.rate, c.down);
                EXPECT_EQ(entry(u, 0, 0)->base.weight, c.weight0);
                /* Traffic of the connection goes through rule 0 and is shaped there. */
                EXPECT_EQ(send(ct, 0, 1500), verdict::passed);
                EXPECT_EQ(send(ct, 0, 1500), verdict::queued);
                EXPECT_EQ(flow(ct)->backlog[0].base.parent, &entry(u, 0, 0)->tc);
                tick(5);
        }
}

/*
 * Releasing a user frees what it had queued, takes its own controls off
 * the wheel and leaves its buckets as they are.
 */
TEST_F(user_test, release_frees_queued_packets_and_pending_controls)
{
        config_builder b;
        b.rule("a");
        b.rule("b");
        b.rule("slow").upload(1000, 1000);
        apply(b);
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u);
        ASSERT_EQ(flow(ct)->app_mask & flow(ct)->rule_mask, 0x7u);
        tick(); /* controls charged in the jiffy they were set up in have earned nothing yet */

        EXPECT_EQ(send(ct, 0, 1500), verdict::passed); /* bucket 2 and entry 2 fall in debt */
        for (int i = 0; i < 3; i++)
                EXPECT_EQ(send(ct, 0, 1000), verdict::queued);
        ASSERT_TRUE(walker::engine_sound(ledger.get()));
        EXPECT_EQ(tbq.backlog_packets, 3u);
        EXPECT_EQ(tbq.wheel.pending, 2u);
        EXPECT_EQ(tbq.sched[0].blocked, 0x4u);
        EXPECT_EQ(track(u)->sched[0].blocked, 0x4u);

        tbq_on_user_free(track(u));

        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::freed), 3u);
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::sent), 0u);
        EXPECT_EQ(tbq.backlog_packets, 0u);
        EXPECT_EQ(tbq.wheel.pending, 1u); /* the bucket still waits */
        EXPECT_EQ(tbq.sched[0].blocked, 0x4u);
        EXPECT_EQ(track(u)->sched[0].blocked, 0u);
        EXPECT_EQ(track(u)->ip, nullptr);
        for (u32 n = 0; n < 3; n++) {
                struct tbq_user *e = entry(u, 0, n);
                EXPECT_FALSE(tbq_backlog_base_attached(&e->base));
                EXPECT_FALSE(tbq_token_ctrl_pending(&e->tc));
                EXPECT_EQ(e->base.octets, 0u);
                EXPECT_EQ(e->tc.backlog_octets, 0u);
                EXPECT_EQ(e->tc.backlog_weight, 0u);
        }
        EXPECT_EQ(bucket(0, 2)->tc.backlog_octets, 0u);
        EXPECT_EQ(bucket(0, 2)->tc.backlog_weight, 0u);
        EXPECT_TRUE(walker::engine_sound(ledger.get()));

        /* An area not in use: nothing happens. */
        tbq_on_user_free(track(u));
        EXPECT_EQ(tbq.wheel.pending, 1u);
        /* The user comes back with its next connection's packets. */
        struct nf_conn *again = conn(u);
        EXPECT_NE(track(u)->ip, nullptr);
        EXPECT_EQ(send(again, 0, 1000), verdict::queued); /* bucket 2 still in debt */
        tick(3);
}

/*
 * A single rule moves an online user to rule 0 while a connection taken
 * in under its earlier rules still waits there: the release must empty
 * those entries too, not only the ones of the current mask.
 */
TEST_F(user_test, release_covers_entries_of_earlier_rules)
{
        config_builder b;
        b.rule("far").include(pkt::ip(10, 0, 0, 0), pkt::ip(10, 0, 0, 255));
        b.rule("lan").upload(TBQ_RATE_MAX, 500);
        apply(b);
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *old = conn(u);
        tick();
        EXPECT_EQ(send(old, 0, 1500), verdict::passed);
        EXPECT_EQ(send(old, 0, 1500), verdict::queued);
        EXPECT_EQ(send(old, 0, 1500), verdict::queued);

        single_rule(u, 50, 50);
        EXPECT_EQ(track(u)->rule_mask, 0x1u);
        struct nf_conn *fresh = conn(u);
        EXPECT_EQ(flow(fresh)->app_mask & flow(fresh)->rule_mask, 0x1u);
        EXPECT_EQ(send(fresh, 0, 1000), verdict::passed);
        EXPECT_EQ(send(fresh, 0, 1000), verdict::queued);
        EXPECT_TRUE(walker::engine_sound(ledger.get()));

        tbq_on_user_free(track(u));
        EXPECT_EQ(tbq.backlog_packets, 0u);
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::freed), 3u);
        EXPECT_EQ(tbq.wheel.pending, 0u);
        EXPECT_TRUE(walker::engine_sound(ledger.get()));
}

/* FlushSingleRule: users go back to their group rules' rates; tokens stay. */
TEST_F(user_test, flushing_single_rules_restores_group_rates)
{
        apply(three_rules());
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        single_rule(u, 100, 200);
        conn(u);
        ASSERT_EQ(track(u)->rule_mask, 0x1u);
        entry(u, 0, 0)->tc.tokens = 77;

        user_tbq_list_flush();
        tbq_user_flush_single_resume_group_token();

        EXPECT_EQ(track(u)->rule_mask, 0x3u);
        EXPECT_EQ(entry(u, 0, 0)->tc.rate, 4000);
        EXPECT_EQ(entry(u, 1, 0)->tc.rate, 4000);
        EXPECT_EQ(entry(u, 0, 1)->tc.rate, 5000);
        EXPECT_EQ(entry(u, 1, 1)->tc.rate, 6000);
        EXPECT_EQ(entry(u, 0, 0)->tc.tokens, 77);
}

} // namespace
