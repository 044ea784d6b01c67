/*
 * The invariant walker itself: every kind of broken promise it is meant to
 * find is reported, so that a silent walker means a sound engine.
 */
#include <functional>

#include "hierarchy.h"

using namespace zet_test;

namespace
{

// Builds a sound engine with one packet passed and two queued, then breaks one counter or bit at a
// time and checks that the walk's message names it. Each damage is undone before the next, so
// every round starts from the same sound state and a report can come from nothing else. The last
// step puts the packet ledger, not the engine, out of step.
class walker_test : public hierarchy_test
{
};

TEST_F(walker_test, each_broken_promise_is_reported)
{
        config_builder b;
        // The first 1500-byte packet overdraws the per-user rate of 1000, so the two 1000-byte
        // packets after it must queue and give the octet and weight figures below something to
        // count.
        b.rule("user").upload(100000, 1000);
        apply(b);
        struct km_user *u = user(pkt::ip(192, 168, 1, 7));
        struct nf_conn *ct = conn(u);
        tick();
        ASSERT_EQ(send(ct, 0, 1500), verdict::passed);
        ASSERT_EQ(send(ct, 0, 1000), verdict::queued);
        ASSERT_EQ(send(ct, 0, 1000), verdict::queued);
        ASSERT_TRUE(walker::engine_sound(ledger.get()));

        struct tbq_flow_backlog *fb = &flow(ct)->backlog[0];
        struct tbq_user *e = entry(u, 0, 0);
        struct corruption {
                const char *what, *reported;
                // The blocked-bit entry ignores the sign because XOR with 1 undoes itself; the
                // others add it, so +1 then -1 restores the old value.
                std::function<void(int)> apply; /* +1 breaks, -1 mends */
        };
        const corruption corruptions[] = {
            {"queued count", "backlog_packets", [](int s) { tbq.backlog_packets += s; }},
            {"backlog octets", "octets", [&](int s) { fb->base.octets += s; }},
            {"entry octets", "octets", [&](int s) { e->base.octets += s; }},
            {"entry weight", "backlog_octets/weight", [&](int s) { e->tc.backlog_weight += s; }},
            {"bucket weight", "backlog_weight",
             [](int s) { tbq.sched[0].buckets[0].tc.backlog_weight += s; }},
            {"blocked bit", "blocked bit", [&](int) { track(u)->sched[0].blocked ^= 1; }},
            {"wheel count", "wheel pending", [](int s) { tbq.wheel.pending += s; }},
            {"class count", "tbq_prio_count", [](int s) { tbq_prio_count[0] += s; }},
            {"weight given", "backlog_octets/weight", [&](int s) { fb->queued_weight += s; }},
        };
        for (const auto &c : corruptions) {
                SCOPED_TRACE(c.what);
                c.apply(+1);
                auto r = walker::engine_sound(ledger.get());
                EXPECT_FALSE(r);
                EXPECT_NE(std::string(r.message()).find(c.reported), std::string::npos)
                    << r.message();
                c.apply(-1);
                EXPECT_TRUE(walker::engine_sound(ledger.get()));
        }

        /* A packet the engine took in that is neither queued nor gone. */
        struct sk_buff *stray = alloc_skb(10, GFP_ATOMIC);
        // Only the ledger hears of this packet; no queue holds it, hence "in 0 queues".
        ledger->queued(stray);
        auto r = walker::engine_sound(ledger.get());
        EXPECT_FALSE(r);
        EXPECT_NE(std::string(r.message()).find("in 0 queues"), std::string::npos);
        kfree_skb(stray); /* gone now: freed once */
        EXPECT_TRUE(walker::engine_sound(ledger.get()));
}

} // namespace
