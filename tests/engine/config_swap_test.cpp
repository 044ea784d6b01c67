/*
 * Live configuration: a swap of group rules on a stopped engine, and
 * single-rule rates pushed to online users while traffic flows.
 */
#include <algorithm>
#include <cstring>

#include "hierarchy.h"
#include "zet/control/single_rule.h"

using namespace zet_test;

namespace
{

class config_swap_test : public hierarchy_test
{
      protected:
        static struct tbq_single_rule single(const struct km_user *u, u32 up_k = 0, u32 down_k = 0)
        {
                struct tbq_single_rule r = {};
                memcpy(r.mac, u->mac, 6);
                r.UploadLimit = up_k;
                r.DownloadLimit = down_k;
                return r;
        }

        /* A rule over 192.168.1.0/24 at 4000/5000 per user, and one over everyone. */
        static config_builder lan_rules()
        {
                config_builder b;
                b.rule("lan")
                    .upload(900000, 4000)
                    .download(800000, 5000)
                    .include(pkt::ip(192, 168, 1, 0), pkt::ip(192, 168, 1, 255), 2);
                b.rule("all").upload(700000, 6000).download(600000, 7000);
                return b;
        }
};

TEST_F(config_swap_test, a_swap_builds_the_buckets_from_the_new_rules)
{
        config_builder b = lan_rules();
        apply(b);
        EXPECT_EQ(tbq.rule_count, 2u);
        struct bucket_case {
                u32 dir, rule;
                const char *name;
                s32 shared;
                u32 per_ip;
        };
        const bucket_case cases[] = {
            {0, 0, "lan", 900000, 4000},
            {1, 0, "lan", 800000, 5000},
            {0, 1, "all", 700000, 6000},
            {1, 1, "all", 600000, 7000},
        };
        for (const auto &c : cases) {
                struct tbq_bucket *bk = bucket(c.dir, c.rule);
                EXPECT_STREQ(bk->name, c.name);
                EXPECT_EQ(bk->name, tbq.rules[c.rule].Name);
                EXPECT_EQ(bk->dir, c.dir);
                EXPECT_EQ(bk->sched, &tbq.sched[c.dir]);
                EXPECT_EQ(bk->tc.owner, bk);
                EXPECT_EQ(bk->tc.rate, c.shared);
                EXPECT_EQ(bk->tc.tokens, 0);
                EXPECT_EQ(bk->per_ip_rate, c.per_ip);
        }
        EXPECT_EQ(tbq.sched[0].blocked | tbq.sched[1].blocked, 0u);
}

/*
 * A swap while packets wait: the stop lets them leave first, then every
 * user and connection is released and taken in again by its next packet.
 */
TEST_F(config_swap_test, a_swap_releases_users_and_connections)
{
        config_builder b;
        b.rule("slow").upload(3000, 1000);
        apply(b);
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *a = conn(u, 800), *c = conn(u, 1500);
        tick();
        for (int i = 0; i < 4; i++) {
                send(a, 0, 1000);
                send(c, 0, 1000);
        }
        ASSERT_GT(tbq.backlog_packets, 0u);
        size_t queued = ledger->count(walker::packet_ledger::fate::queued);

        apply(config_builder()); /* no rules */
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::sent), queued);
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::freed), 0u);
        EXPECT_TRUE(list_empty(&tbq.users));
        EXPECT_TRUE(list_empty(&tbq.flows));
        for (u32 p = 0; p < TBQ_PRIO_NUM; p++)
                EXPECT_EQ(tbq_prio_count[p], 0u) << p;
        EXPECT_EQ(track(u)->ip, nullptr);
        const u8 *area = reinterpret_cast<const u8 *>(flow(a));
        EXPECT_EQ(std::count(area, area + sizeof(struct tbq_flow_ext), 0),
                  (long)sizeof(struct tbq_flow_ext));
        EXPECT_TRUE(walker::engine_sound(ledger.get()));

        /* Without rules nothing waits. */
        take_in(a, 300);
        for (int i = 0; i < 10; i++)
                EXPECT_EQ(send(a, 0, 1500), verdict::passed);
        EXPECT_EQ(track(u)->rule_mask, 0u);
}

/*
 * A swap releases the users with their connections. Whatever rules come
 * in, a connection's next packet takes its user in again before the
 * connection itself, in either direction: no connection taken in ever
 * names a user out of use, which is what lets a pass skip the user's
 * first line.
 */
TEST_F(config_swap_test, after_a_swap_a_connection_takes_its_user_in_again_first)
{
        config_builder other;
        other.rule("other").upload(800000, 5000).download(800000, 6000);
        struct swap_case {
                const char *name;
                config_builder rules;
                u32 rule_mask; /* the user's rules after the swap */
        };
        const swap_case cases[] = {
            {"the same rules", lan_rules(), 0x3u},
            {"other rules", other, 0x1u},
            {"no rules", config_builder(), 0},
        };
        for (const swap_case &c : cases) {
                SCOPED_TRACE(c.name);
                apply(lan_rules());
                struct km_user *u = user(pkt::ip(192, 168, 1, (u8)(10 + users.size())));
                struct nf_conn *up = conn(u), *down = conn(u);
                tick();
                EXPECT_EQ(send(up, 0, 1000), verdict::passed);
                EXPECT_EQ(send(down, 1, 1000), verdict::passed);

                apply(c.rules);
                ASSERT_EQ(track(u)->ip, nullptr);
                ASSERT_EQ(flow(up)->link.next, nullptr);
                EXPECT_EQ(send(up, 0, 1000), verdict::passed);
                EXPECT_EQ(send(down, 1, 1000), verdict::passed);
                EXPECT_EQ(track(u)->ip, &u->ip);
                EXPECT_EQ(track(u)->rule_mask, c.rule_mask);
                for (struct nf_conn *ct : {up, down}) {
                        EXPECT_NE(flow(ct)->link.next, nullptr);
                        EXPECT_EQ(flow(ct)->rule_mask, c.rule_mask);
                }
                /* Charged to every entry of the user's rules: a first charge leaves each in debt.
                 */
                EXPECT_EQ(track(u)->sched[0].blocked, c.rule_mask);
                EXPECT_EQ(track(u)->sched[1].blocked, c.rule_mask);
                EXPECT_TRUE(walker::engine_sound(ledger.get()));
                tick(2);
        }
}

TEST_F(config_swap_test, no_configuration_leaves_no_rules_and_no_settings)
{
        apply(lan_rules());
        ASSERT_EQ(tbq_disable(), 0);
        tbq_global_set_config(nullptr);
        EXPECT_EQ(tbq.rules, nullptr);
        EXPECT_EQ(tbq.rule_count, 0u);
        EXPECT_EQ(tbq.max_backlog_packets, 0u);
        EXPECT_EQ(tbq.latency_shift, 0u);
        EXPECT_EQ(tbq.disable_timeout, 0u);
}

/* Nothing the engine took for users, connections, packets or rules outlives them. */
TEST_F(config_swap_test, nothing_is_left_once_everything_is_released)
{
        long loaded = kernel_alloc_live();
        apply(lan_rules());
        for (u8 i = 1; i <= 4; i++) {
                struct km_user *u = user(pkt::ip(192, 168, 1, i));
                struct nf_conn *ct = conn(u);
                tick();
                for (int n = 0; n < 20; n++)
                        send(ct, n % 2, 1200);
        }
        ASSERT_GT(tbq.backlog_packets, 0u);
        tick(3);
        release_all();
        EXPECT_EQ(tbq.backlog_packets, 0u);
        apply(config_builder());
        EXPECT_EQ(kernel_alloc_live(), loaded);
}

TEST_F(config_swap_test, a_single_rule_reaches_an_online_user)
{
        apply(lan_rules());
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct km_user *other = user(pkt::ip(192, 168, 1, 8));
        conn(u);
        conn(other);
        entry(u, 0, 0)->tc.tokens = 300;

        tbq_update_user_token(u->mac, 1234, 5678);
        EXPECT_EQ(log_count("update mac up:1234,down:5678\n"), 1u);
        EXPECT_EQ(track(u)->rule_mask, 0x1u);
        EXPECT_EQ(entry(u, 0, 0)->tc.rate, 1234);
        EXPECT_EQ(entry(u, 0, 0)->tc.tokens, 0);
        EXPECT_EQ(entry(u, 1, 0)->tc.rate, 5678);
        EXPECT_EQ(entry(u, 1, 0)->tc.tokens, 0);
        EXPECT_EQ(track(other)->rule_mask, 0x3u);
        EXPECT_EQ(entry(other, 0, 0)->tc.rate, 4000);

        kernel_log_clear();
        const u8 nobody[6] = {0x02, 0xff, 0xff, 0xff, 0xff, 0xff};
        tbq_update_user_token(nobody, 1, 1);
        EXPECT_TRUE(kernel_log_records().empty());
}

/*
 * A user that rule 0 does not cover is moved to rule 0 by its single rule:
 * its rule-0 entries are set up first, and its new connections are shaped
 * there at the single rule's rate.
 */
TEST_F(config_swap_test, a_single_rule_sets_up_the_rule_0_entries_it_needs)
{
        apply(lan_rules());
        struct km_user *u = user(pkt::ip(10, 1, 2, 3)); /* only rule "all" covers it */
        conn(u);
        ASSERT_EQ(track(u)->rule_mask, 0x2u);
        ASSERT_FALSE(tbq_user_ready(entry(u, 0, 0)));

        tbq_update_user_token(u->mac, 2000, 3000);
        ASSERT_TRUE(tbq_user_ready(entry(u, 0, 0)));
        EXPECT_EQ(entry(u, 0, 0)->base.weight, 1u);
        EXPECT_EQ(entry(u, 0, 0)->tc.owner, bucket(0, 0));
        struct nf_conn *ct = conn(u);
        EXPECT_EQ(flow(ct)->app_mask & flow(ct)->rule_mask, 0x1u);
        tick();
        u64 before = 0;
        for (int j = 0; j < 200; j++) {
                for (int i = 0; i < 10 && flow(ct)->backlog[0].base.octets < 10000; i++)
                        send(ct, 0, 1000);
                if (j == 100)
                        before = ledger->sent_bytes(ct, SKB_DIR_UPLOAD);
                tick();
        }
        /* 100 jiffies at 2000 bytes, give or take a packet at either end. */
        EXPECT_NEAR((double)(ledger->sent_bytes(ct, SKB_DIR_UPLOAD) - before), 2000.0 * 100,
                    2000.0);
}

TEST_F(config_swap_test, deleted_single_rules_give_users_their_group_rates_back)
{
        apply(lan_rules());
        struct km_user *a = user(pkt::ip(192, 168, 1, 7));
        struct km_user *b = user(pkt::ip(10, 0, 0, 9));
        struct km_user *offline = user(pkt::ip(10, 0, 0, 10));
        struct tbq_single_rule rules[] = {single(a, 10, 20), single(b, 30, 40), single(offline)};
        struct tbq_single_config list = {rules, 3};
        update_user_tbq_info(&list);
        conn(a);
        conn(b);
        ASSERT_EQ(track(a)->rule_mask, 0x1u);
        ASSERT_EQ(track(b)->rule_mask, 0x1u);
        ASSERT_EQ(entry(b, 1, 0)->tc.rate, 400);
        entry(a, 0, 0)->tc.tokens = 50;

        user_tbq_list_del(&list);
        EXPECT_EQ(tbq_resume_user_group_token(&list), 3);

        EXPECT_EQ(track(a)->rule_mask, 0x3u);
        EXPECT_EQ(entry(a, 0, 0)->tc.rate, 4000);
        EXPECT_EQ(entry(a, 1, 0)->tc.rate, 5000);
        EXPECT_EQ(entry(a, 0, 1)->tc.rate, 6000);
        EXPECT_EQ(entry(a, 0, 0)->tc.tokens, 50);
        EXPECT_EQ(track(b)->rule_mask, 0x2u);
        EXPECT_EQ(entry(b, 0, 1)->tc.rate, 6000);
        EXPECT_EQ(entry(b, 1, 1)->tc.rate, 7000);
}

TEST_F(config_swap_test, without_group_rules_single_rules_change_nothing)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        conn(u);
        tbq_update_user_token(u->mac, 1000, 1000);
        struct tbq_single_rule r = single(u);
        struct tbq_single_config list = {&r, 1};
        EXPECT_EQ(tbq_resume_user_group_token(&list), 1);
        EXPECT_EQ(track(u)->rule_mask, 0u);
        EXPECT_FALSE(log_has("update mac up:1000,down:1000\n"));
}

} // namespace
