/*
 * The conservation ledger on the simulated router: each way the engine
 * gives a packet up is booked under its own cause, and configuration swaps
 * under full backlogs lose nothing: a stop that drains sends every queued
 * packet, and a stop that times out keeps every queued packet waiting
 * under the old rules, which go on shaping them.
 */
#include <functional>
#include <set>

#include "fixture.h"
#include "kernel/netfilter.h"
#include "kmbase/kmbase.h"
#include "sim/soak/ledger.h"
#include "sim/soak/walker.h"
#include "sim/world/world.h"
#include "zet/tbq.h"

using namespace zet_test;

namespace
{

/* One rule over everybody, shared and per user both ways: 10K is 100 bytes per jiffy. */
std::string one_rule(const std::string &name, const std::string &settings,
                     const std::string &rate = "10K")
{
        std::string limit = R"({"Shared":")" + rate + R"(","PerIp":")" + rate + R"("})";
        return R"({"Rules":[{"Name":")" + name + R"(","WANID":1,"UploadLimit":)" + limit +
               R"(,"DownloadLimit":)" + limit + "}]," + settings + "}";
}

class ledger_test : public zet_fixture
{
      public:
        std::unique_ptr<sim::ledger> books;
        std::vector<sim::world_conn *> conns;

        void SetUp() override
        {
                zet_fixture::SetUp();
                books = std::make_unique<sim::ledger>();
                books->attach();
        }

        void TearDown() override
        {
                if (books) {
                        kmbase_flush();
                        if (sim::zet_loaded())
                                sim::rmmod();
                        EXPECT_EQ(books->check(false), std::vector<std::string>{});
                        books.reset();
                }
                zet_fixture::TearDown();
        }

        void policy(const std::string &doc)
        {
                ASSERT_GT(vfs_write_file("/dev/tbq", doc), 0) << kernel_log_text();
        }

        /* `hosts` users with `per_host` UDP connections each. */
        void world(u32 hosts, u32 per_host)
        {
                for (u32 h = 0; h < hosts; h++) {
                        const u8 mac[6] = {0x02, 0, 0, 0, 1, (u8)h};
                        std::string host = "h" + std::to_string(h);
                        ASSERT_EQ(sim::world_add_host(host, htonl(0xc0a80102u + h), mac), "");
                        for (u32 c = 0; c < per_host; c++) {
                                std::string name = host + "c" + std::to_string(c);
                                ASSERT_EQ(sim::world_add_conn(name, host, IPPROTO_UDP,
                                                              (u16)(40000 + c), htonl(0xcb007105u),
                                                              9000),
                                          "");
                                conns.push_back(sim::world_find_conn(name));
                        }
                }
        }

        void send_all(u32 count, u32 len = 1000)
        {
                for (auto *c : conns)
                        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, len, count), "");
        }

        /* The ledger balances and the walker finds the engine sound. */
        void sound(const char *when)
        {
                EXPECT_EQ(books->check(sim::zet_loaded()), std::vector<std::string>{}) << when;
                if (sim::zet_loaded()) {
                        EXPECT_EQ(walker::engine_errors(&books->held()), std::vector<std::string>{})
                            << when;
                }
        }

        std::set<u64> held_now() const
        {
                return std::set<u64>(books->held().begin(), books->held().end());
        }
};

/*
 * Each cause, provoked alone: the packets it gives up are booked under it
 * and nowhere else, and every other packet passed, was sent, or waits.
 */
TEST_F(ledger_test, each_way_of_giving_a_packet_up_has_its_own_cause)
{
        struct scenario {
                const char *name;
                u32 cause;
                std::function<void(ledger_test &)> run;
        };
        const std::vector<scenario> scenarios = {
            {"engine full", TBQ_DROP_FULL,
             [](ledger_test &t) {
                     t.policy(one_rule("r", R"("MaxBacklogPackets":5,"LatencyShift":10)"));
                     t.send_all(20);
             }},
            {"trim", TBQ_DROP_TRIM,
             [](ledger_test &t) {
                     /* A latency budget of one jiffy: 100 bytes may wait per backlog. */
                     t.policy(one_rule("r", R"("LatencyShift":0)"));
                     t.send_all(5);
                     sim::advance(300);
             }},
            {"drop policy", TBQ_DROP_POLICY,
             [](ledger_test &t) {
                     t.policy(one_rule("r", R"("LatencyShift":10)"));
                     /* Video plays; P2P far outweighs it: a new P2P connection is refused. */
                     tbq_prio_count[4] = 1;
                     tbq_prio_count[6] = 1000;
                     const u8 mac[6] = {0x02, 0, 0, 0, 2, 1};
                     ASSERT_EQ(sim::world_add_host("p2p", htonl(0xc0a80150u), mac), "");
                     ASSERT_EQ(sim::world_add_conn("thunder", "p2p", IPPROTO_UDP, 15000,
                                                   htonl(0xcb007106u), 7000),
                               "");
                     ASSERT_EQ(
                         sim::world_send(*sim::world_find_conn("thunder"), sim::WORLD_UP, 200, 1),
                         "");
                     tbq_prio_count[4] -= 1;
                     tbq_prio_count[6] -= 1000;
             }},
            {"reinject verdict", TBQ_DROP_REINJECT,
             [](ledger_test &t) {
                     t.policy(one_rule("r", R"("LatencyShift":10)"));
                     t.send_all(5);
                     unregister_netdev(sim::world_wan(1));
             }},
            {"user release", TBQ_DROP_RELEASE,
             [](ledger_test &t) {
                     t.policy(one_rule("r", R"("LatencyShift":10)"));
                     t.send_all(5);
                     /* Unload cannot wait for them: no time to stop. */
                     ASSERT_EQ(
                         vfs_write_file("/sys/module/zet/parameters/tbq_disable_timeout", "0"), 1);
                     sim::rmmod();
             }},
            {"base module drop", TBQ_DROP_BASE,
             [](ledger_test &t) {
                     t.policy(one_rule("r", R"("LatencyShift":10)"));
                     t.send_all(2);
                     /* No memory for the record of a packet that must wait. */
                     kernel_alloc_fail_next(1);
                     t.send_all(1);
                     kernel_alloc_fail_next(0);
             }},
        };
        for (const scenario &s : scenarios) {
                SCOPED_TRACE(s.name);
                TearDown();
                SetUp();
                conns.clear();
                world(2, 2);
                s.run(*this);
                sound(s.name);
                sim::ledger_figures f = books->figures();
                for (u32 c = 0; c < TBQ_DROP_CAUSES; c++) {
                        if (c == s.cause)
                                EXPECT_GT(f.freed[c], 0u);
                        else
                                EXPECT_EQ(f.freed[c], 0u) << sim::ledger_cause_name(c);
                }
                EXPECT_EQ(f.handed, f.passed + f.sent_later + f.freed_total() + f.held);
        }
}

/* The ledger's own promise: a packet the engine gives up without naming why is a finding. */
TEST_F(ledger_test, a_packet_given_up_without_a_cause_is_a_finding)
{
        policy(one_rule("r", R"("LatencyShift":0)"));
        world(1, 1);
        auto trace = tbq_drop_trace;
        tbq_drop_trace = nullptr;
        send_all(5);
        tbq_drop_trace = trace;
        std::vector<std::string> f = books->check(true);
        ASSERT_FALSE(f.empty());
        bool named = false;
        for (const std::string &e : f)
                named |= e.find("without a cause") != std::string::npos;
        EXPECT_TRUE(named) << f[0];
}

/* Fills every backlog: a first packet per connection passes into debt, the rest wait. */
class full_swap_test : public ledger_test
{
      protected:
        size_t queued = 0;

        void fill(const char *disable_timeout)
        {
                policy(one_rule("before", std::string(R"("LatencyShift":10,"DisableTimeout":)") +
                                              disable_timeout));
                world(3, 2);
                send_all(12);
                sound("full");
                queued = books->held().size();
                ASSERT_GE(queued, 60u);
                ASSERT_EQ(tbq.backlog_packets, queued);
        }
};

/*
 * New rules on a full engine: every waiting packet is taken over, none is
 * lost or sent early, whatever a stop would have had to wait for (with a
 * timeout of one second, 12,000 bytes per user at 100 bytes per jiffy could
 * not drain), and the new rates let them go.
 */
struct full_swap_case {
        const char *disable_timeout;
        const char *rate; /* the new rules' */
        u32 most_jiffies; /* to drain under them */
};

class full_swap_cases : public full_swap_test, public ::testing::WithParamInterface<full_swap_case>
{
};

TEST_P(full_swap_cases, a_swap_takes_every_waiting_packet_over)
{
        const full_swap_case &k = GetParam();
        fill(k.disable_timeout);
        std::set<u64> held_before = held_now();
        sim::ledger_figures before = books->figures();
        policy(one_rule("after", R"("LatencyShift":10)", k.rate));
        sound("after the swap");

        ASSERT_STREQ(tbq.rules[0].Name, "after");
        EXPECT_EQ(tbq.status, (u32)STATUS_RUNNING);
        sim::ledger_figures f = books->figures();
        EXPECT_EQ(f.freed_total(), 0u) << "a swap loses nothing";
        std::set<u64> held_after = held_now();
        for (u64 id : held_after)
                EXPECT_TRUE(held_before.count(id)) << "packet " << id;
        /* Only the new controls' first tokens let anything go at once: one packet a user. */
        EXPECT_LE(f.sent_later - before.sent_later, 3u);
        EXPECT_EQ(held_after.size() + (f.sent_later - before.sent_later), queued);

        u32 waited = 0;
        while (!books->held().empty() && waited < k.most_jiffies) {
                sim::step();
                waited++;
                ASSERT_EQ(walker::engine_errors(&books->held()), std::vector<std::string>{});
        }
        EXPECT_TRUE(books->held().empty());
        EXPECT_EQ(books->figures().freed_total(), 0u);
        EXPECT_EQ(books->figures().sent_later - before.sent_later, queued);
}

INSTANTIATE_TEST_SUITE_P(rates, full_swap_cases,
                         ::testing::Values(full_swap_case{"30", "10K", 100 * 60},
                                           full_swap_case{"1", "10M", 200}));

} // namespace

/*
 * The ledger against what it does not count itself: a packet transmitted
 * twice, one the hook passed that is freed instead, and a live packet the
 * ledger knows nothing of are each a finding.
 */
TEST_F(ledger_test, faults_outside_its_own_books_are_findings)
{
        policy(one_rule("r", R"("LatencyShift":7)"));
        world(1, 1);
        /* A host that keeps what is transmitted, so a packet can be sent twice. */
        static std::vector<struct sk_buff *> kept;
        books.reset();
        const struct kernel_host *prev = kernel_get_host();
        struct kernel_host keep = *prev;
        keep.xmit = [](struct sk_buff *skb) { kept.push_back(skb); };
        kernel_set_host(&keep);
        books = std::make_unique<sim::ledger>();
        books->attach();
        auto finds = [&](const std::string &what, long skb_base = -1) {
                std::vector<std::string> f = books->check(true, skb_base);
                for (const std::string &e : f)
                        if (e.find(what) != std::string::npos)
                                return true;
                ADD_FAILURE() << "no finding \"" << what << "\" among " << f.size();
                return false;
        };

        ASSERT_EQ(sim::world_send(*conns[0], sim::WORLD_UP, 100, 1), "");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(books->check(true), std::vector<std::string>{});
        dev_queue_xmit(kept[0]);
        EXPECT_TRUE(finds("transmitted twice"));

        struct sk_buff *bare = alloc_skb(100, GFP_ATOMIC);
        ASSERT_EQ(km_zet_tbq_enqueue(bare), 1);
        kfree_skb(bare);
        EXPECT_TRUE(finds("freed instead of transmitted"));

        long base = kernel_skb_live(); /* the kept packet: the host's, not the engine's */
        struct sk_buff *stray = alloc_skb(100, GFP_ATOMIC);
        EXPECT_TRUE(finds("live packets", base));
        kfree_skb(stray);

        books.reset();
        kernel_set_host(prev);
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0], kept[1]);
        kfree_skb(kept[0]); /* one packet, kept twice */
        kept.clear();
}
