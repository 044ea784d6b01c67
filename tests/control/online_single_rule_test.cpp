/*
 * Single-rule commands on users that are online and sending: hosts of the
 * simulated LAN send through the base module's packet entry and the real
 * hook, commands go through the control device, and what each host gets
 * is measured at the far side.
 *
 * After a command, a user already online must be shaped exactly as a user
 * taken in now would be: its connections, also those it had before the
 * command, and its entries' rates.
 */
#include "fixture.h"
#include "sim/world/world.h"
#include "walker.h"
#include "zet/control/single_rule.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

/* 10K is 100 bytes per jiffy; each rule's per-user rate is 100K, 1000 bytes per jiffy. */
const char *const single_10k = R"("UploadLimit":"10K","DownloadLimit":"10K")";

class online_single_rule_test : public zet_fixture
{
      protected:
        static std::string mac_text(u8 last)
        {
                char buf[32];
                snprintf(buf, sizeof(buf), "02:00:00:00:00:%02x", last);
                return buf;
        }

        void single(const char *op, std::initializer_list<u8> hosts, const char *limits = "")
        {
                std::string d = std::string(R"({"Operation":")") + op + R"(","Rules":[)";
                bool first = true;
                for (u8 h : hosts) {
                        d += std::string(first ? "" : ",") + R"({"Mac":")" + mac_text(h) + "\"" +
                             (*limits ? "," : "") + limits + "}";
                        first = false;
                }
                policy(d + "]}");
        }

        /* A host 192.168.1.<last> with MAC 02:00:00:00:00:<last>. */
        void host(u8 last)
        {
                const u8 mac[6] = {0x02, 0, 0, 0, 0, last};
                EXPECT_EQ(
                    sim::world_add_host("h" + std::to_string(last), htonl(0xc0a80100u | last), mac),
                    "");
        }

        /* A UDP connection of host <last> from local port <lport>. */
        sim::world_conn *conn(u8 last, u16 lport)
        {
                std::string h = "h" + std::to_string(last), name = h + "-" + std::to_string(lport);
                EXPECT_EQ(
                    sim::world_add_conn(name, h, IPPROTO_UDP, lport, htonl(0xcb007105u), 9000), "");
                return sim::world_find_conn(name);
        }

        static u64 sent(const sim::world_conn *c)
        {
                return c->stats[0].passed.bytes + c->stats[0].later.bytes;
        }

        /*
         * Four 1000-byte uploads per jiffy on each connection for `settle`
         * jiffies, then `n` more; the bytes each got through in the last n,
         * per jiffy.
         */
        std::vector<double> rates(const std::vector<sim::world_conn *> &conns, u32 n,
                                  u32 settle = 200)
        {
                std::vector<u64> before(conns.size());
                for (u32 j = 0; j < settle + n; j++) {
                        if (j == settle)
                                for (size_t i = 0; i < conns.size(); i++)
                                        before[i] = sent(conns[i]);
                        for (auto *c : conns)
                                EXPECT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 4), "");
                        sim::step();
                        EXPECT_TRUE(walker::engine_sound()) << "jiffy " << j;
                }
                std::vector<double> out;
                for (size_t i = 0; i < conns.size(); i++)
                        out.push_back((double)(sent(conns[i]) - before[i]) / n);
                return out;
        }

        static struct tbq_online_ip_track *track(u8 last)
        {
                return tbq_track_of(km_user_lookup(htonl(0xc0a80100u | last)));
        }
};

struct rebind_case {
        const char *what;
        std::string rules;
        u32 mask_after;    /* the group rules of 192.168.1.x */
        double rate_after; /* bytes per jiffy of a host with two greedy connections on them */
};

void PrintTo(const rebind_case &c, std::ostream *os)
{
        *os << c.what;
}

const char *const office = R"({"Name":"office","WANID":1,"IpIncluded":["10.0.0.0-10.0.0.255"],
    "UploadLimit":{"Shared":"10M","PerIp":"100K"}})";
const char *const home =
    R"({"Name":"home","WANID":1,"UploadLimit":{"Shared":"10M","PerIp":"100K"}})";

class rebind_test : public online_single_rule_test,
                    public ::testing::WithParamInterface<rebind_case>
{
};

/*
 * A host online under its group rules gets a single rule, which shapes
 * the connection it already has and the one it opens under the rule; then
 * the rule is deleted, and the host gets exactly what a host taken in
 * after the deletion gets.
 */
TEST_P(rebind_test, single_rule_added_then_deleted_online)
{
        const rebind_case &c = GetParam();
        double near = c.rate_after * 0.02;
        policy(c.rules);
        host(10);
        sim::world_conn *before_rule = conn(10, 40000);
        rates({before_rule}, 100);

        single("AddSingleRule", {10}, single_10k);
        EXPECT_EQ(track(10)->rule_mask, 1u);
        EXPECT_NEAR(rates({before_rule}, 500)[0], 100.0, 2.0)
            << "the single rule holds the connection taken in before it";
        sim::world_conn *under_rule = conn(10, 40001);
        std::vector<double> r = rates({before_rule, under_rule}, 1000);
        EXPECT_NEAR(r[0] + r[1], 100.0, 2.0) << "and the one taken in under it";

        single("DelSingleRule", {10});
        host(11);
        std::vector<double> after =
            rates({before_rule, under_rule, conn(11, 40000), conn(11, 40001)}, 1000);
        EXPECT_NEAR(after[0] + after[1], c.rate_after, near) << "the host that had the rule";
        EXPECT_NEAR(after[2] + after[3], c.rate_after, near) << "a host taken in now";
        EXPECT_EQ(track(10)->rule_mask, c.mask_after);
        EXPECT_EQ(track(11)->rule_mask, c.mask_after);
}

std::string rules_doc(std::initializer_list<const char *> rules)
{
        std::string d = R"({"Rules":[)";
        for (const char *r : rules)
                d += std::string(d.back() == '[' ? "" : ",") + r;
        return d + "]}";
}

INSTANTIATE_TEST_SUITE_P(
    rules, rebind_test,
    ::testing::Values(rebind_case{"address under no rule", rules_doc({office}), 0, 8000.0},
                      rebind_case{"address under rule 1 alone", rules_doc({office, home}), 2,
                                  1000.0},
                      rebind_case{"address under rule 0", rules_doc({home}), 1, 1000.0}));

} // namespace

namespace
{

/*
 * A deletion stops at the first MAC without a rule. The hosts whose rules
 * it deleted go back to their group rules; a host whose rule comes after
 * the stop keeps it, in the table and on its entries.
 */
TEST_F(online_single_rule_test, deletion_that_stops_keeps_the_rules_it_did_not_reach)
{
        policy(rules_doc({home}));
        host(10);
        host(12);
        single("AddSingleRule", {10, 12}, single_10k);
        sim::world_conn *a = conn(10, 40000), *b = conn(12, 40000);
        std::vector<double> r = rates({a, b}, 500);
        EXPECT_NEAR(r[0], 100.0, 2.0);
        EXPECT_NEAR(r[1], 100.0, 2.0);

        kernel_log_clear();
        single("DelSingleRule", {10, 99, 12});
        EXPECT_TRUE(log_has("*TBQ* node not exist\n"));
        const u8 mac12[6] = {0x02, 0, 0, 0, 0, 12};
        EXPECT_TRUE(find_hnode_by_mac(mac12)) << "the rule after the stop stays";
        r = rates({a, b}, 1000);
        EXPECT_NEAR(r[0], 1000.0, 20.0) << "a deleted rule's host is back on its group rule";
        EXPECT_NEAR(r[1], 100.0, 2.0) << "a host whose rule stays keeps it";
        EXPECT_EQ(track(12)->sched[0].users[0].tc.rate, 100);
        EXPECT_EQ(track(12)->sched[1].users[0].tc.rate, 100);
}

/*
 * A host under no group rule has a queue under its single rule when the
 * rule is deleted, and sends nothing more. A host taken in now would not
 * be shaped at all: the queue leaves as soon as the rule's last debt is
 * paid (a tenth of a second here), not at the deleted rule's rate.
 */
TEST_F(online_single_rule_test, a_queue_left_by_a_deleted_rule_leaves_unshaped)
{
        policy(rules_doc({office}));
        host(10);
        single("AddSingleRule", {10}, single_10k);
        sim::world_conn *a = conn(10, 40000);
        rates({a}, 50);
        u64 waiting = a->stats[0].queued.packets, dropped = a->stats[0].dropped.packets;
        ASSERT_GE(waiting, 5u) << "more than half a second's worth at the rule's rate";

        single("DelSingleRule", {10});
        for (u32 j = 0; j < 20; j++) {
                sim::step();
                ASSERT_TRUE(walker::engine_sound()) << "jiffy " << j;
        }
        EXPECT_EQ(a->stats[0].queued.packets, 0u);
        EXPECT_EQ(a->stats[0].dropped.packets, dropped) << "every waiting packet was sent";
}

/*
 * A single-rule limit whose text does not read is stored as all ones and
 * becomes the largest rate, no limit; like any single-rule limit it takes
 * the place of the group's per-user rate. That is the document's own
 * rule, kept as it is: a host can be exempted from its group's per-user
 * cap on purpose this way, and the log says so.
 */
TEST_F(online_single_rule_test, unreadable_single_limit_is_no_limit_in_place_of_the_group_cap)
{
        policy(rules_doc({home}));
        host(10);
        sim::world_conn *a = conn(10, 40000);
        EXPECT_NEAR(rates({a}, 300)[0], 1000.0, 20.0) << "the group's per-user cap first";

        kernel_log_clear();
        single("AddSingleRule", {10}, R"("UploadLimit":"fast","DownloadLimit":"10K")");
        EXPECT_TRUE(log_has("invalid rate:fast-\n"));
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 10};
        ASSERT_TRUE(find_hnode_by_mac(mac));
        EXPECT_EQ(find_hnode_by_mac(mac)->uplimit, TBQ_RATE_MAX);
        EXPECT_EQ(find_hnode_by_mac(mac)->downlimit, 100);
        EXPECT_NEAR(rates({a}, 500)[0], 4000.0, 40.0) << "all four packets a jiffy pass";
        EXPECT_EQ(track(10)->sched[0].users[0].tc.rate, TBQ_RATE_MAX);
}

} // namespace
