/*
 * Queueing a packet that must wait, and handing packets back: what
 * tbq_enqueue answers in each state, and what tbq_reinject does with each
 * verdict and device.
 */
#include "hierarchy.h"

using namespace zet_test;

namespace
{

class enqueue_test : public hierarchy_test
{
      protected:
        void SetUp() override
        {
                hierarchy_test::SetUp();
                config_builder b;
                b.rule("user").upload(TBQ_RATE_MAX, 1000);
                apply(b);
        }

        /* tbq_enqueue as the hook calls it: a refused record is freed with its packet. */
        int enqueue(struct sk_buff *skb)
        {
                struct tbq_packet *p = record(skb);
                int r = tbq_enqueue(p);
                if (r != 0) {
                        kfree(p);
                        kfree_skb(skb);
                }
                return r;
        }
};

TEST_F(enqueue_test, only_a_packet_that_must_wait_is_queued)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u);
        struct tbq_flow_backlog *fb = &flow(ct)->backlog[0];
        struct tbq_user *e = entry(u, 0, 0);
        tick();

        /* Not running: the engine takes nothing. */
        tbq.status = STATUS_STOPPING;
        EXPECT_EQ(enqueue(packet(ct, 0, 500)), -ECANCELED);
        tbq.status = STATUS_RUNNING;
        EXPECT_EQ(e->tc.tokens, 0);

        /* No connection to queue it on. */
        struct sk_buff *orphan = alloc_skb(500, GFP_ATOMIC);
        EXPECT_EQ(enqueue(orphan), 1);
        EXPECT_TRUE(log_has("*TBQ* ct_ext is null\n"));

        /* Its rules turned out to have tokens: charged, and not queued. */
        EXPECT_EQ(enqueue(packet(ct, 0, 500)), -ECANCELED);
        EXPECT_EQ(e->tc.tokens, 500); /* 0 - 500 + one jiffy of 1000 */
        EXPECT_EQ(tbq.backlog_packets, 0u);

        /* The entry in debt: the packet waits, and the connection's weight counts. */
        EXPECT_EQ(enqueue(packet(ct, 0, 1500)), -ECANCELED); /* charged, into debt */
        EXPECT_EQ(enqueue(packet(ct, 0, 1000)), 0);
        EXPECT_EQ(tbq.backlog_packets, 1u);
        EXPECT_EQ(e->tc.backlog_weight, 300u);
        /* Behind a waiting packet, another waits; the weight is counted once. */
        EXPECT_EQ(enqueue(packet(ct, 0, 1000)), 0);
        EXPECT_EQ(tbq.backlog_packets, 2u);
        EXPECT_EQ(e->tc.backlog_weight, 300u);
        EXPECT_EQ(fb->base.octets, 2000u);

        /* Over what it may keep (one jiffy of 1000 bytes now): the newest go, the new one too. */
        tbq.latency_shift = 0;
        EXPECT_EQ(enqueue(packet(ct, 0, 1000)), -EINVAL);
        tbq.latency_shift = 7;
        EXPECT_EQ(tbq.backlog_packets, 1u);
        EXPECT_EQ(fb->base.octets, 1000u);
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::freed),
                  6u); /* all refused or trimmed */
        EXPECT_TRUE(walker::engine_sound(ledger.get()));
        tick(3);
        EXPECT_EQ(ledger->count(walker::packet_ledger::fate::sent), 1u);
}

/*
 * A locally sent packet's hook runs in process context, where the timer's
 * softirq may run between the decision and the queueing: a packet whose
 * rules got their tokens back meanwhile is charged and passes.
 */
TEST_F(enqueue_test, a_packet_free_to_go_after_its_decision_passes)
{
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u);
        struct tbq_user *e = entry(u, 0, 0);
        tick();
        ASSERT_EQ(send(ct, 0, 1500), verdict::passed); /* the entry waits one jiffy */
        ASSERT_TRUE(tbq_token_ctrl_pending(&e->tc));

        struct local_send {
                enqueue_test *t;
                struct nf_conn *ct;
                struct tbq_user *e;
                int r = 99;
        } ls{this, ct, e};
        /*
         * In the jiffy the entry's debt is paid, before its timers: the
         * timer's softirq is pending then.
         */
        sim::set_jiffy_hook(
            [](void *ctx) {
                    auto *l = static_cast<local_send *>(ctx);
                    if (l->e->tc.time != jiffies)
                            return;
                    sim::set_jiffy_hook(nullptr, nullptr);
                    struct sk_buff *skb = l->t->wire_packet(l->ct, 0, 400);
                    kernel_softirq_raise(kernel_clock_run_timers);
                    l->r = km_zet_tbq_enqueue(skb);
                    kernel_softirq_raise(nullptr);
                    if (l->r == 1)
                            dev_queue_xmit(skb);
                    else if (l->r == -1)
                            kfree_skb(skb);
            },
            &ls);
        tick(3);
        EXPECT_EQ(ls.r, 1);
        EXPECT_EQ(e->tc.tokens, 100); /* 500 left after the debt, then charged 400 */
        EXPECT_EQ(tbq.backlog_packets, 0u);
        EXPECT_EQ(ledger->sent_bytes(ct, SKB_DIR_UPLOAD), 1900u);
}

struct reinject_case {
        bool device, ops;
        int verdict;
        bool sent;
};

TEST_F(enqueue_test, reinject_sends_through_a_live_device_and_frees_the_rest)
{
        const reinject_case cases[] = {
            {true, true, 1, true},  {true, false, 1, false}, {false, false, 1, false},
            {true, true, 0, false}, {true, true, 7, false},
        };
        struct net_device gone = {};
        register_netdev(&gone);
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.device << c.ops << " verdict " << c.verdict);
                long skbs = kernel_skb_live(), allocs = kernel_alloc_live();
                u64 sent = ledger->sent_bytes_total();
                struct sk_buff *skb = alloc_skb(100, GFP_ATOMIC);
                skb->dev = c.device ? (c.ops ? &dev : &gone) : nullptr;
                auto *p = static_cast<struct tbq_packet *>(
                    kmalloc(sizeof(struct tbq_packet), GFP_ATOMIC));
                p->skb = skb;
                if (skb->dev)
                        dev_hold(skb->dev); /* as tbq_enqueue does for a waiting packet */
                tbq_reinject(p, c.verdict);
                EXPECT_EQ(ledger->sent_bytes_total() - sent, c.sent ? 100u : 0u);
                EXPECT_EQ(kernel_skb_live(), skbs);
                EXPECT_EQ(kernel_alloc_live(), allocs);
        }
        EXPECT_EQ(log_count("*TBQ* tbq_reinject 186: the verdict is no support and verdict = 7\n"),
                  1u);
}

} // namespace
