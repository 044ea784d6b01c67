/*
 * Sharing measured over many reactivations, with the invariant walker run
 * after every jiffy: users share a bucket by their weights, connections
 * share a user by theirs, and a bucket sends its rate, no more, no less.
 */
#include "hierarchy.h"

using namespace zet_test;

namespace
{

class sharing_test : public hierarchy_test
{
      protected:
        /* Keeps every connection's upload backlog at least `keep` bytes deep, packets of len. */
        void feed(const std::vector<struct nf_conn *> &cts, u32 keep, u32 len = 1000)
        {
                for (struct nf_conn *ct : cts)
                        for (int i = 0; i < 4096 && flow(ct)->backlog[0].base.octets < keep; i++)
                                if (send(ct, 0, len) == verdict::dropped)
                                        break;
        }

        /* Runs greedy traffic for n jiffies; returns what each connection sent meanwhile. */
        std::vector<u64> run(const std::vector<struct nf_conn *> &cts, u32 n, u32 keep)
        {
                std::vector<u64> before;
                for (struct nf_conn *ct : cts)
                        before.push_back(ledger->sent_bytes(ct, SKB_DIR_UPLOAD));
                for (u32 j = 0; j < n; j++) {
                        feed(cts, keep);
                        tick();
                        if (HasFatalFailure())
                                break;
                }
                std::vector<u64> sent;
                for (size_t i = 0; i < cts.size(); i++)
                        sent.push_back(ledger->sent_bytes(cts[i], SKB_DIR_UPLOAD) - before[i]);
                return sent;
        }
};

TEST_F(sharing_test, users_share_a_bucket_by_their_weights)
{
        config_builder b;
        b.rule("shared")
            .upload(10000, TBQ_RATE_MAX)
            .include(pkt::ip(192, 168, 1, 1), pkt::ip(192, 168, 1, 1), 1)
            .include(pkt::ip(192, 168, 1, 2), pkt::ip(192, 168, 1, 2), 2);
        apply(b);
        struct nf_conn *light = conn(user(pkt::ip(192, 168, 1, 1)));
        struct nf_conn *heavy = conn(user(pkt::ip(192, 168, 1, 2)));

        run({light, heavy}, 100, 20000); /* settle: the first charges spend the initial credit */
        std::vector<u64> sent = run({light, heavy}, 3000, 20000);

        ASSERT_GT(sent[0], 0u);
        EXPECT_NEAR((double)sent[1] / (double)sent[0], 2.0, 2.0 * 0.03);
        EXPECT_NEAR((double)(sent[0] + sent[1]), 10000.0 * 3000, 10000.0 * 3000 * 0.01);
}

TEST_F(sharing_test, connections_share_a_user_by_their_weights)
{
        config_builder b;
        b.rule("per-user").upload(TBQ_RATE_MAX, 200000);
        apply(b);
        struct km_user *u = user(pkt::ip(192, 168, 1, 10));
        struct nf_conn *web = conn(u, 300);          /* prio 0 */
        struct nf_conn *interactive = conn(u, 1500); /* prio 2 */

        run({web, interactive}, 100, 400000);
        std::vector<u64> sent = run({web, interactive}, 3000, 400000);

        ASSERT_GT(sent[0], 0u);
        EXPECT_NEAR((double)sent[1] / (double)sent[0], 5.0, 5.0 * 0.03);
        EXPECT_NEAR((double)(sent[0] + sent[1]), 200000.0 * 3000, 200000.0 * 3000 * 0.01);
}

/* Greedy traffic of several users for 30 s: the bucket sends its rate times the time. */
TEST_F(sharing_test, a_bucket_sends_its_rate_over_time)
{
        const s32 rates[] = {1500, 25000};
        for (s32 rate : rates) {
                SCOPED_TRACE(rate);
                config_builder b;
                b.rule("bucket").upload(rate, TBQ_RATE_MAX);
                apply(b);
                std::vector<struct nf_conn *> cts;
                for (u8 i = 1; i <= 3; i++)
                        cts.push_back(conn(user(pkt::ip(10, 0, 0, i))));

                run(cts, 100, 8000);
                std::vector<u64> sent = run(cts, 3000, 8000);
                u64 total = sent[0] + sent[1] + sent[2];
                EXPECT_NEAR((double)total, (double)rate * 3000, (double)rate * 3000 * 0.01);
                release_all();
        }
}

} // namespace
