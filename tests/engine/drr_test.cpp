/*
 * Deficit round robin and the backlog limit: deficit arithmetic, the share
 * of the latency budget (wide, saturated, never above its limit), the trim
 * of the newest packets, the move of a backlog to another rule's entry, a
 * packet whose connection is gone, and packets longer than a quantum.
 */
#include "hierarchy.h"

using namespace zet_test;

namespace
{

class drr_test : public hierarchy_test
{
      protected:
        u32 saved_shift = 0;

        void SetUp() override
        {
                hierarchy_test::SetUp();
                saved_shift = tbq.latency_shift;
        }
        /*
         * A connection under rule 0 alone whose user entry is in debt (a
         * 1500-byte packet has passed), `waiting` packets of 1000 bytes behind.
         */
        struct nf_conn *queued_under_rule_0(struct km_user *u, int waiting)
        {
                struct nf_conn *ct = conn(u);
                flow(ct)->app_mask = 0x1;
                tick();
                EXPECT_EQ(send(ct, 0, 1500), verdict::passed);
                for (int i = 0; i < waiting; i++)
                        EXPECT_EQ(send(ct, 0, 1000), verdict::queued);
                return ct;
        }

        /* Five packets of 1000 bytes wait, in an entry of three connections of weight 300. */
        struct nf_conn *one_of_three_waiting(struct km_user *u)
        {
                struct nf_conn *ct = queued_under_rule_0(u, 5);
                for (int i = 0; i < 2; i++) {
                        struct nf_conn *other = conn(u);
                        flow(other)->app_mask = 0x1;
                        EXPECT_EQ(send(other, 0, 1000), verdict::queued);
                }
                EXPECT_EQ(entry(u, 0, 0)->tc.backlog_weight, 900u);
                return ct;
        }

        /*
         * Trims fb with its entry at rate for one jiffy (shift 0), the limit
         * checked first; returns the packets taken. Rate and shift are put
         * back after.
         */
        u32 trim_at(struct km_user *u, struct tbq_flow_backlog *fb, s32 rate, u32 limit)
        {
                const u32 shift = tbq.latency_shift;
                entry(u, 0, 0)->tc.rate = rate;
                tbq.latency_shift = 0;
                struct tbq_batch batch;
                tbq_batch_init(&batch);
                local_bh_disable();
                EXPECT_EQ(tbq_flow_backlog_max_octets(fb), limit);
                tbq_flow_backlog_drop(fb, &batch);
                tbq.backlog_packets -= batch.n_drop;
                local_bh_enable();
                tbq_batch_flush(&batch);
                entry(u, 0, 0)->tc.rate = 1000;
                tbq.latency_shift = shift;
                return batch.n_drop;
        }

        /*
         * Both connections kept busy, one with packets of 5000 bytes, the
         * other of 1000, for `jiffies` after a start of 100: they must send
         * the same bytes.
         */
        void jumbo_against_small(struct nf_conn *jumbo, struct nf_conn *small, int jiffies_n,
                                 bool walk)
        {
                u64 sent_jumbo = 0, sent_small = 0;
                for (int j = 0; j < 100 + jiffies_n; j++) {
                        for (int i = 0; i < 64 && flow(jumbo)->backlog[0].base.octets < 40000; i++)
                                send(jumbo, 0, 5000);
                        for (int i = 0; i < 64 && flow(small)->backlog[0].base.octets < 40000; i++)
                                send(small, 0, 1000);
                        if (j == 100) {
                                sent_jumbo = ledger->sent_bytes(jumbo, SKB_DIR_UPLOAD);
                                sent_small = ledger->sent_bytes(small, SKB_DIR_UPLOAD);
                        }
                        tick(1, walk);
                        ASSERT_FALSE(HasFatalFailure());
                }
                sent_jumbo = ledger->sent_bytes(jumbo, SKB_DIR_UPLOAD) - sent_jumbo;
                sent_small = ledger->sent_bytes(small, SKB_DIR_UPLOAD) - sent_small;
                ASSERT_GT(sent_small, 0u);
                EXPECT_NEAR((double)sent_jumbo / (double)sent_small, 1.0, 0.03);
        }

        void TearDown() override
        {
                tbq.latency_shift = saved_shift;
                tbq_prio_count[1] = 0;
                hierarchy_test::TearDown();
        }
};

/* A parent control with two nodes below it, the one under test at the head. */
struct drr_pair {
        struct tbq_token_ctrl parent = {};
        struct tbq_backlog_base node = {}, other = {};

        drr_pair(u32 weight, s32 deficit)
        {
                INIT_LIST_HEAD(&parent.wheel_link);
                INIT_LIST_HEAD(&parent.children);
                INIT_LIST_HEAD(&node.node);
                INIT_LIST_HEAD(&other.node);
                node.weight = weight;
                other.weight = 1;
                tbq_backlog_base_attach(&node, &parent);
                tbq_backlog_base_attach(&other, &parent);
                node.deficit = deficit;
        }
        bool at_head() const
        {
                return parent.children.next == &node.node;
        }
};

struct charge_case {
        u32 weight;
        s32 deficit;
        u32 len;
        s32 deficit_after;
        u32 weight_after;
        bool moves_to_tail;
};

TEST(drr, a_node_sends_first_and_pays_after)
{
        const charge_case cases[] = {
            {1, 100, 1500, 648, 1, true},         /* 100 - 1500 + 2048 */
            {1, 600, 500, 100, 1, false},         /* still in credit: keeps its place */
            {7, 0, 0, 0, 7, false},               /* exactly used up is not below zero */
            {0, 10, 100, 1958, 1, true},          /* weight 0 counts as 1 */
            {300, 1000, 1500, 613900, 300, true}, /* quantum 614400 */
            {1, 0, 3000, -952, 1, true},          /* longer than a quantum: the debt stays */
            {2, 100, 65535, -61339, 2, true},     /* a merged segment */
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.len);
                drr_pair p(c.weight, c.deficit);
                tbq_backlog_charge(&p.node, c.len);
                EXPECT_EQ(p.node.deficit, c.deficit_after);
                EXPECT_EQ(p.node.weight, c.weight_after);
                EXPECT_EQ(p.at_head(), !c.moves_to_tail);
        }

        /* A detached node is not charged. */
        struct tbq_backlog_base lone = {};
        INIT_LIST_HEAD(&lone.node);
        lone.deficit = 5;
        tbq_backlog_charge(&lone, 1000);
        EXPECT_EQ(lone.deficit, 5);
}

/* A node that still owes gives up its turns until a quantum at a time has paid the debt. */
TEST(drr, a_node_in_debt_gives_up_its_turns)
{
        drr_pair p(1, 2048);
        tbq_backlog_charge(&p.node, 6000); /* 2048 - 6000 + 2048 = -1904 */
        ASSERT_EQ(p.node.deficit, -1904);
        struct turn {
                bool gives_up;
                s32 deficit;
        };
        const turn turns[] = {{true, 144}, {false, 144}};
        for (const auto &t : turns) {
                /* Bring it to the head, as the others' turns would. */
                list_del(&p.node.node);
                list_add(&p.node.node, &p.parent.children);
                EXPECT_EQ(tbq_backlog_base_owes(&p.node), t.gives_up);
                EXPECT_EQ(p.node.deficit, t.deficit);
                EXPECT_EQ(p.at_head(), !t.gives_up);
        }
}

struct share_case {
        s32 rate;
        u32 shift;
        u32 privileged; /* prio 1 connections */
        u32 backlog_weight, weight;
        u32 limit;
        u32 share;
};

TEST_F(drr_test, a_share_is_the_weighted_part_of_the_latency_budget)
{
        const share_case cases[] = {
            {100, 7, 0, 0, 300, TBQ_NO_LIMIT, 12800},   /* nothing waits yet: unscaled */
            {100, 7, 0, 1800, 300, TBQ_NO_LIMIT, 2133}, /* 12800 x 300 / 1800 */
            {100, 7, 0, 1800, 300, 1000, 166},          /* the limit caps the budget first */
            {100, 7, 1, 0, 300, TBQ_NO_LIMIT, 6400},    /* a privileged flow halves small rates */
            {100, 0, 0, 3, 1, TBQ_NO_LIMIT, 33},
            /* A reclassified node may weigh more than all that waits: the whole, not more. */
            {100, 7, 0, 1500, 2048, TBQ_NO_LIMIT, 12800},
            {100, 7, 0, 1500, 2048, 500, 500},
            /* The largest rate at the largest shift: saturated, then shared without wrapping. */
            {TBQ_RATE_MAX, 10, 0, 3, 2, TBQ_NO_LIMIT, 2863311530u},
            {TBQ_RATE_MAX, 10, 0, 510, 255, TBQ_NO_LIMIT, 2147483647u},
            {TBQ_RATE_MAX, 7, 1, 0, 1, TBQ_NO_LIMIT, 18000000u << 7},
            {0, 7, 0, 0, 1, TBQ_NO_LIMIT, 0}, /* no rate: no budget */
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.rate << " << " << c.shift << ", " << c.weight
                                                << "/" << c.backlog_weight);
                drr_pair p(c.weight, 0);
                p.parent.rate = c.rate;
                p.parent.backlog_weight = c.backlog_weight;
                tbq.latency_shift = c.shift;
                tbq_prio_count[1] = c.privileged;
                EXPECT_EQ(tbq_flow_backlog_share(&p.node, c.limit), c.share);
        }
}

TEST_F(drr_test, the_largest_rate_gets_the_largest_budget_at_every_shift)
{
        drr_pair p(1, 0);
        p.parent.rate = TBQ_RATE_MAX;
        for (u32 shift = 0; shift <= 10; shift++) {
                tbq.latency_shift = shift;
                u64 budget = (u64)TBQ_RATE_MAX << shift;
                u32 want = budget > TBQ_NO_LIMIT ? TBQ_NO_LIMIT : (u32)budget;
                EXPECT_EQ(tbq_flow_backlog_share(&p.node, TBQ_NO_LIMIT), want) << shift;
                EXPECT_GE(tbq_flow_backlog_share(&p.node, TBQ_NO_LIMIT), (u32)TBQ_RATE_MAX);
        }
}

/* Rule 0 limits each user's upload; rule 1 each user's at a lower rate. */
config_builder two_limits()
{
        config_builder b;
        b.rule("fast").upload(TBQ_RATE_MAX, 1000);
        b.rule("slow").upload(TBQ_RATE_MAX, 500);
        return b;
}

TEST_F(drr_test, a_trim_takes_the_newest_packets)
{
        apply(two_limits());
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = queued_under_rule_0(u, 5);

        /* 3000 bytes may stay: one jiffy of 3000 bytes, the connection alone in its entry. */
        struct tbq_flow_backlog *fb = &flow(ct)->backlog[0];
        entry(u, 0, 0)->tc.rate = 3000;
        tbq.latency_shift = 0;
        struct tbq_batch batch;
        tbq_batch_init(&batch);
        local_bh_disable();
        EXPECT_EQ(tbq_flow_backlog_max_octets(fb), 3000u);
        tbq_flow_backlog_drop(fb, &batch);
        tbq.backlog_packets -= batch.n_drop;
        local_bh_enable();

        EXPECT_EQ(fb->base.octets, 3000u);
        ASSERT_EQ(batch.n_drop, 2u);
        u64 first = container_of(fb->queue.next, struct tbq_packet, link)->skb->host_id;
        std::vector<u64> dropped;
        for (struct list_head *p = batch.drop.next; p != &batch.drop; p = p->next)
                dropped.push_back(container_of(p, struct tbq_packet, link)->skb->host_id);
        EXPECT_EQ(dropped, (std::vector<u64>{first + 4, first + 3}));
        tbq_batch_flush(&batch);
        tick(5);
        EXPECT_EQ(ledger->sent_bytes(ct, SKB_DIR_UPLOAD), 4500u);
}

/*
 * The trim keeps a backlog at its limit to the byte, the limit rounded
 * down: a connection of weight 300 among three in its entry keeps a third
 * of one jiffy's rate (shift 0), of its five packets of 1000 bytes.
 */
TEST_F(drr_test, a_trim_keeps_the_limit_rounded_down_to_the_byte)
{
        const struct {
                s32 rate;
                u32 limit, left;
        } cases[] = {
            {9000, 3000, 3000},  {8999, 2999, 2000},  {9002, 3000, 3000},
            {15000, 5000, 5000}, {14999, 4999, 4000}, {15002, 5000, 5000},
        };
        apply(two_limits());
        u8 host = 7;
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "rate " << c.rate);
                struct km_user *u = user(pkt::ip(192, 168, 1, host++));
                struct tbq_flow_backlog *fb = &flow(one_of_three_waiting(u))->backlog[0];
                ASSERT_EQ(fb->base.octets, 5000u);
                EXPECT_EQ(trim_at(u, fb, c.rate, c.limit), (5000 - c.left) / 1000);
                EXPECT_EQ(fb->base.octets, c.left);
        }
}

/*
 * A connection reclassified while it waits may weigh more than all that
 * waits in its entry: the trim then keeps the whole budget, not more, and
 * at the weights around that total the budget's part, rounded down.
 */
TEST_F(drr_test, a_trim_of_a_reclassified_backlog_keeps_at_most_the_whole_budget)
{
        const struct {
                u32 weight;
                s32 rate;
                u32 limit, left;
        } cases[] = {
            {2048, 3500, 3500, 3000}, /* 3500 x 2048 / 900 is more than the whole */
            {2048, 2000, 2000, 2000}, {2048, 1999, 1999, 1000}, {901, 3000, 3000, 3000},
            {900, 3000, 3000, 3000},  {899, 3000, 2996, 2000},  {899, 3004, 3000, 3000},
        };
        apply(two_limits());
        u8 host = 7;
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "weight " << c.weight << ", rate " << c.rate);
                struct km_user *u = user(pkt::ip(192, 168, 1, host++));
                struct tbq_flow_backlog *fb = &flow(one_of_three_waiting(u))->backlog[0];
                fb->base.weight = c.weight; /* as admission leaves it after a new class */
                trim_at(u, fb, c.rate, c.limit);
                EXPECT_EQ(fb->base.octets, c.left);
        }
}

/* P2P and bulk keep nothing while they weigh more than the video connections. */
TEST_F(drr_test, bulk_over_its_share_keeps_nothing)
{
        apply(two_limits());
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *p2p = conn(u, 1); /* prio 6 */
        tick();
        ASSERT_EQ(send(p2p, 0, 1500), verdict::passed);
        ASSERT_EQ(send(p2p, 0, 1000), verdict::queued);
        ASSERT_EQ(send(p2p, 0, 1000), verdict::queued);

        walk_opts.check_prio_counts = false;
        tbq_prio_count[4] += 1;   /* one video connection: 800 */
        tbq_prio_count[6] += 800; /* 801 P2P connections weigh more */
        EXPECT_EQ(send(p2p, 0, 1000), verdict::dropped);
        EXPECT_TRUE(list_empty(&flow(p2p)->backlog[0].queue));
        /* Both that waited are freed; the new one was never the engine's. */
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::freed), 2u);
        tbq_prio_count[4] -= 1;
        tbq_prio_count[6] -= 800;
}

/* Another rule of the connection is out of tokens: a service step moves the backlog there. */
TEST_F(drr_test, a_step_moves_the_backlog_to_the_rule_in_debt)
{
        apply(two_limits());
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u);
        tick();
        ASSERT_EQ(send(ct, 0, 1500),
                  verdict::passed); /* entry 0 wakes in 2 jiffies, entry 1 in 3 */
        ASSERT_EQ(send(ct, 0, 1000), verdict::queued);
        struct tbq_flow_backlog *fb = &flow(ct)->backlog[0];
        EXPECT_EQ(fb->base.parent, &entry(u, 0, 0)->tc);

        tick(2);
        EXPECT_EQ(fb->base.parent, &entry(u, 0, 1)->tc);
        EXPECT_EQ(ledger->sent_bytes(ct, SKB_DIR_UPLOAD), 1500u);
        EXPECT_EQ(fb->base.weight, 300u);
        tick();
        EXPECT_EQ(ledger->sent_bytes(ct, SKB_DIR_UPLOAD), 2500u);
}

/* A head packet whose connection is gone can be charged to nothing: it is freed, not found again.
 */
TEST_F(drr_test, a_packet_without_its_connection_is_freed)
{
        apply(two_limits());
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = queued_under_rule_0(u, 2);
        struct sk_buff *skb =
            container_of(flow(ct)->backlog[0].queue.next, struct tbq_packet, link)->skb;
        skb->nfct = nullptr;
        nf_conntrack_put(&ct->ct_general);

        sim::step();
        sim::step();
        EXPECT_TRUE(log_has("*TBQ* ct_ext is null\n"));
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::freed), 1u);
        EXPECT_EQ(ledger->sent_bytes(ct, SKB_DIR_UPLOAD), 2500u);
        EXPECT_EQ(tbq.backlog_packets, 0u);
        EXPECT_TRUE(walker::engine_sound(ledger.get()));
}

/*
 * Packets longer than a quantum: the connection pays the debt with the
 * turns it gives up, so it gets its weight's share like any other.
 */
TEST_F(drr_test, long_packets_get_no_more_than_their_share)
{
        config_builder b;
        b.rule("user").upload(TBQ_RATE_MAX, 20000);
        apply(b);
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *jumbo = conn(u, 1), *small = conn(u, 1);
        jumbo_against_small(jumbo, small, 3000, true);
}

/*
 * A backlog may keep its weight's part of what its user entry can send in
 * the latency budget; while the entry waits in its bucket, that is itself
 * capped by the user's part of the bucket's budget.
 */
TEST_F(drr_test, a_backlog_keeps_no_more_than_its_user_and_bucket_allow)
{
        struct cap_case {
                const char *binding;
                s32 shared, per_ip;
                u32 cap; /* bytes the backlog may keep */
        };
        const cap_case cases[] = {
            /* Two users wait in the bucket: each may keep half of 1000 x 128. */
            {"the bucket", 1000, TBQ_RATE_MAX, 64000},
            /* The bucket has tokens; the entry alone waits: all of its 1000 x 128. */
            {"the user entry", TBQ_RATE_MAX, 1000, 128000},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.binding);
                config_builder b;
                b.rule("user").upload(c.shared, c.per_ip);
                apply(b);
                struct km_user *a = user(pkt::ip(192, 168, 1, 7)),
                               *other = user(pkt::ip(192, 168, 1, 8));
                struct nf_conn *ct = conn(a), *ct_other = conn(other);
                tick();
                ASSERT_EQ(send(ct, 0, 1500), verdict::passed);
                if (c.shared != TBQ_RATE_MAX) {
                        ASSERT_EQ(send(ct_other, 0, 1000), verdict::queued);
                }
                u32 most = 0, dropped = 0;
                for (int i = 0; i < 200; i++) {
                        dropped += send(ct, 0, 1000) == verdict::dropped;
                        most = std::max(most, flow(ct)->backlog[0].base.octets);
                }
                EXPECT_GT(dropped, 0u);
                /* Trimmed back to the cap before each packet joins. */
                EXPECT_GE(most, c.cap);
                EXPECT_LE(most, c.cap + 1000);
                release_all();
        }
}

/*
 * Users of one bucket with packets longer than a user's quantum: the user
 * pays the debt with the turns it gives up, so it gets its weight's share.
 */
TEST_F(drr_test, users_of_long_packets_get_no_more_than_their_share)
{
        config_builder b;
        b.rule("user").upload(20000, TBQ_RATE_MAX);
        apply(b);
        struct nf_conn *jumbo = conn(user(pkt::ip(192, 168, 1, 7)));
        struct nf_conn *small = conn(user(pkt::ip(192, 168, 1, 8)));
        jumbo_against_small(jumbo, small, 1000, false);
}

} // namespace
