/*
 * Flow backlogs: byte and weight counts on enqueue, dequeue, drop and a
 * change of rule set; when an entry joins its bucket; the weight a backlog
 * gives back when it empties; the release of a connection's area.
 */
#include <algorithm>

#include "hierarchy.h"

using namespace zet_test;

namespace
{

class backlog_test : public hierarchy_test
{
      protected:
        /* Four rules over everyone; rule 0 limits each user to 1000 up and 100 down per jiffy. */
        void SetUp() override
        {
                hierarchy_test::SetUp();
                config_builder b;
                b.rule("limited").upload(TBQ_RATE_MAX, 1000).download(TBQ_RATE_MAX, 100);
                b.rule("one");
                b.rule("two");
                b.rule("three");
                apply(b);
        }

        /* Rule set of a connection, as admission would leave it after an application match. */
        static void rule_set(struct nf_conn *ct, u32 set)
        {
                flow(ct)->app_mask = set;
        }

        /* A connection under rule 0 whose user has just spent the jiffy's upload tokens. */
        struct nf_conn *spent_conn(struct km_user *u)
        {
                struct nf_conn *ct = conn(u);
                rule_set(ct, 0x1);
                tick();
                EXPECT_EQ(send(ct, 0, 1500), verdict::passed);
                return ct;
        }

        /* Puts a control in debt on the wheel, its blocked bit with it. */
        static void debt(struct tbq_token_ctrl *tc, u32 *blocked, u32 n)
        {
                local_bh_disable();
                tc->tokens = -1;
                *blocked |= 1u << n;
                tbq_token_ctrl_deactivate(tc);
                local_bh_enable();
        }

        static std::vector<u32> lengths(const struct list_head *head)
        {
                std::vector<u32> out;
                for (const struct list_head *p = head->next; p != head; p = p->next)
                        out.push_back(
                            tbq_skb_ctrl(container_of(p, struct tbq_packet, link)->skb)->len);
                return out;
        }
};

TEST_F(backlog_test, enqueue_and_dequeue_keep_the_counts)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u);
        rule_set(ct, 0x1);
        tick();
        ASSERT_EQ(send(ct, 0, 1500), verdict::passed); /* the user's rule-0 entry is now in debt */
        for (u32 len : {100u, 200u, 300u})
                ASSERT_EQ(send(ct, 0, len), verdict::queued);

        struct tbq_flow_backlog *fb = &flow(ct)->backlog[0];
        struct tbq_user *e = entry(u, 0, 0);
        EXPECT_EQ(fb->base.octets, 600u);
        EXPECT_EQ(e->base.octets, 600u);
        EXPECT_EQ(lengths(&fb->queue), (std::vector<u32>{100, 200, 300}));
        EXPECT_EQ(fb->base.parent, &e->tc);
        /* The entry waits for its own tokens; its bucket has them, so it does not join it. */
        EXPECT_FALSE(tbq_backlog_base_attached(&e->base));
        EXPECT_EQ(e->tc.backlog_octets, 600u);
        EXPECT_EQ(e->tc.backlog_weight, 300u);
        EXPECT_EQ(bucket(0, 0)->tc.backlog_octets, 600u);
        EXPECT_EQ(bucket(0, 0)->tc.backlog_weight, 1u);

        tick(2); /* the debt is paid in advance: 500 tokens left, all three leave */
        EXPECT_EQ(ledger->sent_bytes(ct, SKB_DIR_UPLOAD), 2100u);
        EXPECT_FALSE(tbq_backlog_base_attached(&fb->base));
        EXPECT_EQ(e->base.octets, 0u);
        EXPECT_EQ(e->tc.backlog_octets, 0u);
        EXPECT_EQ(e->tc.backlog_weight, 0u);
        EXPECT_EQ(bucket(0, 0)->tc.backlog_weight, 0u);
}

TEST_F(backlog_test, the_last_packet_takes_the_entry_out_of_its_bucket)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u);
        rule_set(ct, 0x2);
        debt(&bucket(0, 1)->tc, &tbq.sched[0].blocked, 1);
        ASSERT_EQ(send(ct, 0, 700), verdict::queued);
        struct tbq_user *e = entry(u, 0, 1);
        EXPECT_EQ(e->base.parent, &bucket(0, 1)->tc);

        tick(); /* the bucket wakes and serves the user */
        EXPECT_EQ(ledger->sent_bytes(ct, SKB_DIR_UPLOAD), 700u);
        EXPECT_FALSE(tbq_backlog_base_attached(&flow(ct)->backlog[0].base));
        EXPECT_FALSE(tbq_backlog_base_attached(&e->base));
        EXPECT_TRUE(list_empty(&bucket(0, 1)->tc.children));
}

/* An entry joins its bucket on attach unless it is out of tokens while the bucket is not. */
TEST_F(backlog_test, attach_joins_the_bucket_unless_only_the_entry_is_in_debt)
{
        struct attach_case {
                bool bucket_in_debt, entry_in_debt, joins;
        };
        const attach_case cases[] = {
            {false, false, true},
            {true, false, true},
            {false, true, false},
            {true, true, true},
        };
        /* Another user already waits in bucket 2: a joining entry goes behind it. */
        struct km_user *first = user(pkt::ip(192, 168, 1, 1));
        struct nf_conn *waiting = conn(first);
        rule_set(waiting, 0x4);
        debt(&bucket(0, 2)->tc, &tbq.sched[0].blocked, 2);
        ASSERT_EQ(send(waiting, 0, 500), verdict::queued);

        u32 n = 0;
        for (const auto &c : cases) {
                SCOPED_TRACE(n);
                n++;
                /* Rule 2 for the bucket in debt (already is), rule 3 for one that is not. */
                u32 rule = c.bucket_in_debt ? 2 : 3;
                struct km_user *u = user(pkt::ip(192, 168, 2, (u8)n));
                struct nf_conn *ct = conn(u);
                struct tbq_user *e = entry(u, 0, rule);
                if (c.entry_in_debt)
                        debt(&e->tc, &track(u)->sched[0].blocked, rule);

                local_bh_disable();
                tbq_flow_backlog_attach(&flow(ct)->backlog[0], e);
                bool joined = tbq_backlog_base_attached(&e->base);
                EXPECT_EQ(joined, c.joins);
                if (joined) {
                        EXPECT_EQ(e->base.node.next, &bucket(0, rule)->tc.children); /* tail */
                        EXPECT_EQ(e->base.deficit, (s32)e->base.weight * 2048);
                        /* Already there: a second backlog changes neither place nor deficit. */
                        e->base.deficit = 5;
                        struct nf_conn *other = conn(u);
                        tbq_flow_backlog_attach(&flow(other)->backlog[0], e);
                        EXPECT_EQ(e->base.deficit, 5);
                        EXPECT_EQ(e->base.node.next, &bucket(0, rule)->tc.children);
                        tbq_flow_backlog_detach(&flow(other)->backlog[0]);
                }
                tbq_flow_backlog_detach(&flow(ct)->backlog[0]); /* no bytes: the entry leaves */
                EXPECT_FALSE(tbq_backlog_base_attached(&e->base));
                local_bh_enable();
        }
        EXPECT_FALSE(log_has("warning,backlog not attached.\n"));
        local_bh_disable();
        tbq_flow_backlog_detach(&flow(conns.back())->backlog[0]);
        local_bh_enable();
        EXPECT_TRUE(log_has("warning,backlog not attached.\n"));
}

TEST_F(backlog_test, packet_drop_takes_the_newest_first)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = spent_conn(u);
        for (u32 len : {100u, 200u, 300u})
                ASSERT_EQ(send(ct, 0, len), verdict::queued);

        struct tbq_batch batch;
        tbq_batch_init(&batch);
        struct tbq_flow_backlog *fb = &flow(ct)->backlog[0];
        local_bh_disable();
        tbq_flow_backlog_packet_drop(fb, &batch);
        tbq.backlog_packets -= batch.n_drop;
        local_bh_enable();
        EXPECT_EQ(batch.n_drop, 3u);
        EXPECT_EQ(lengths(&batch.drop), (std::vector<u32>{300, 200, 100}));
        EXPECT_FALSE(tbq_backlog_base_attached(&fb->base));
        EXPECT_TRUE(list_empty(&fb->queue));
        EXPECT_EQ(entry(u, 0, 0)->tc.backlog_octets, 0u);
        tbq_batch_flush(&batch);
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::freed), 3u);
}

/*
 * Records taken for sending keep their order on the batch, and each names
 * the one TBQ_BATCH_AHEAD places on (the last ones none), which is what
 * the flush follows to fetch ahead; every one is transmitted.
 */
TEST_F(backlog_test, a_batch_links_each_sent_record_to_one_further_on)
{
        struct nf_conn *ct = spent_conn(user(pkt::ip(192, 168, 1, 7)));
        const u32 n = 2 * TBQ_BATCH_AHEAD + 5;
        std::vector<u32> want;
        for (u32 i = 0; i < n; i++) {
                ASSERT_EQ(send(ct, 0, 60 + i), verdict::queued);
                want.push_back(60 + i);
        }

        struct tbq_batch batch;
        tbq_batch_init(&batch);
        struct tbq_flow_backlog *fb = &flow(ct)->backlog[0];
        local_bh_disable();
        while (!list_empty(&fb->queue))
                tbq_flow_backlog_take(fb, list_first_entry(&fb->queue, struct tbq_packet, link),
                                      &batch, true);
        tbq.backlog_packets -= batch.n_send;
        local_bh_enable();
        ASSERT_EQ(batch.n_send, n);
        EXPECT_EQ(lengths(&batch.send), want);
        std::vector<struct tbq_packet *> recs;
        struct tbq_packet *p;
        list_for_each_entry(p, &batch.send, link) recs.push_back(p);
        for (u32 i = 0; i < n; i++)
                EXPECT_EQ(recs[i]->ahead,
                          i + TBQ_BATCH_AHEAD < n ? recs[i + TBQ_BATCH_AHEAD] : nullptr)
                    << "record " << i;
        tbq_batch_flush(&batch);
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::sent), n + 0u);
}

/*
 * The entries of every rule of the set count a waiting connection's bytes
 * and weight, and lose exactly the weight they were given, whatever the
 * connection's weight has become and whatever its other direction does.
 */
TEST_F(backlog_test, entries_count_the_weight_each_backlog_gave)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *x = conn(u, 1500); /* prio 2 */
        struct nf_conn *y = conn(u, 300);
        rule_set(x, 0x9);
        rule_set(y, 0x9);
        tick();
        ASSERT_EQ(send(x, 0, 1500), verdict::passed);
        ASSERT_EQ(send(x, 0, 1000), verdict::queued);
        for (u32 n : {0u, 3u}) {
                EXPECT_EQ(entry(u, 0, n)->tc.backlog_octets, 1000u) << n;
                EXPECT_EQ(entry(u, 0, n)->tc.backlog_weight, 1500u) << n;
        }
        EXPECT_EQ(entry(u, 0, 1)->tc.backlog_octets, 0u);

        reweigh(x, 800); /* prio 4 while its upload waits */
        ASSERT_EQ(send(x, 1, 1500), verdict::passed);
        ASSERT_EQ(send(x, 1, 1000), verdict::queued); /* the download gives 800 */
        ASSERT_EQ(send(y, 0, 1000), verdict::queued);
        EXPECT_EQ(entry(u, 0, 0)->tc.backlog_weight, 1800u);
        EXPECT_EQ(entry(u, 1, 0)->tc.backlog_weight, 800u);

        tick(2); /* x's upload packet leaves, y's still waits */
        ASSERT_FALSE(tbq_backlog_base_attached(&flow(x)->backlog[0].base));
        ASSERT_TRUE(tbq_backlog_base_attached(&flow(y)->backlog[0].base));
        for (u32 n : {0u, 3u}) {
                EXPECT_EQ(entry(u, 0, n)->tc.backlog_octets, 1000u) << n;
                EXPECT_EQ(entry(u, 0, n)->tc.backlog_weight, 300u) << n;
                EXPECT_EQ(entry(u, 1, n)->tc.backlog_weight, 800u) << n;
        }
        tick(20);
        EXPECT_EQ(entry(u, 1, 0)->tc.backlog_weight, 0u);
        EXPECT_EQ(entry(u, 0, 0)->tc.backlog_weight, 0u);
}

TEST_F(backlog_test, a_new_rule_set_moves_the_waiting_counts)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u, 1500);
        rule_set(ct, 0x3);
        tick();
        ASSERT_EQ(send(ct, 0, 1500), verdict::passed);
        ASSERT_EQ(send(ct, 0, 1000), verdict::queued);
        struct tbq_user *e1 = entry(u, 0, 1);
        u32 e1_octets = e1->tc.backlog_octets, e1_weight = e1->tc.backlog_weight;

        local_bh_disable();
        rule_set(ct, 0x6);
        tbq_flow_backlog_move_masks(&flow(ct)->backlog[0], &track(u)->sched[0], 0x1, 0x4);
        tbq_flow_backlog_move_masks(&flow(ct)->backlog[1], &track(u)->sched[1], 0x1, 0x4);
        local_bh_enable();

        EXPECT_EQ(entry(u, 0, 0)->tc.backlog_octets, 0u);
        EXPECT_EQ(entry(u, 0, 0)->tc.backlog_weight, 0u);
        EXPECT_EQ(entry(u, 0, 2)->tc.backlog_octets, 1000u);
        EXPECT_EQ(entry(u, 0, 2)->tc.backlog_weight, 1500u);
        EXPECT_EQ(e1->tc.backlog_octets, e1_octets);
        EXPECT_EQ(e1->tc.backlog_weight, e1_weight);
        /* The backlog stays where it waits; it leaves charged to its new rules. */
        EXPECT_EQ(flow(ct)->backlog[0].base.parent, &entry(u, 0, 0)->tc);
        tick(2);
        EXPECT_EQ(ledger->sent_bytes(ct, SKB_DIR_UPLOAD), 2500u);
}

TEST_F(backlog_test, freeing_a_connection_releases_its_area)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *unused = km_conn_alloc(u, IPPROTO_UDP, u->ip, htons(1), htonl(1), htons(1));
        tbq_on_flow_free(flow(unused));
        EXPECT_EQ(flow(unused)->link.next, nullptr);
        nf_conntrack_put(&unused->ct_general);

        struct nf_conn *ct = conn(u, 800);
        ASSERT_EQ(tbq_prio_count[4], 1u);
        tbq_on_flow_free(flow(ct));
        EXPECT_EQ(tbq_prio_count[4], 0u);
        const u8 *area = reinterpret_cast<const u8 *>(flow(ct));
        EXPECT_EQ(std::count(area, area + sizeof(struct tbq_flow_ext), 0),
                  (long)sizeof(struct tbq_flow_ext));
        EXPECT_TRUE(list_empty(&tbq.flows));
}

/*
 * A packet's direction is that of the bucket scheduler its control block
 * names; a block naming none of the two is an internal error, not a
 * direction.
 */
TEST_F(backlog_test, a_packet_takes_its_direction_from_its_scheduler)
{
        struct tbq_packet_ctrl pc = {};
        for (u32 d = 0; d < TBQ_DIRS; d++) {
                pc.bucket_sched = &tbq.sched[d];
                EXPECT_EQ(tbq_packet_ctrl_dir(&pc), d);
        }
        static struct tbq_bucket_sched elsewhere; /* not one of the engine's */
        struct tbq_bucket_sched *const wrong[] = {nullptr, &elsewhere};
        for (struct tbq_bucket_sched *bs : wrong) {
                pc.bucket_sched = bs;
                EXPECT_DEATH(
                    {
                            log_to_stderr();
                            tbq_packet_ctrl_dir(&pc);
                    },
                    "kernel BUG");
        }
}

/* No caller queues on a detached backlog; one that did would lose track of the packet. */
TEST_F(backlog_test, queueing_on_a_detached_backlog_is_an_internal_error)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u);
        struct tbq_packet pkt = {};
        INIT_LIST_HEAD(&pkt.link);
        EXPECT_DEATH(
            {
                    log_to_stderr();
                    tbq_flow_backlog_enqueue(&flow(ct)->backlog[0], &pkt, 100);
            },
            "## fb->base not attached:.*kernel BUG");
}

} // namespace
