/*
 * Shaping end to end: hosts of the simulated LAN send through the base
 * module's packet entry, the engine admits, queues or drops, and the timer
 * releases to the links. The invariant walker runs after every jiffy.
 */
#include "fixture.h"
#include "kernel/bh.h"
#include "kmbase/kmbase.h"
#include "sim/world/world.h"
#include "walker.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

// Helpers that load a policy, drive traffic and count what got out. A fatal ASSERT_ returns from
// the helper alone, so after a failure in policy() or greedy() the calling test carries on with
// its next statement.
class shaping_test : public zet_fixture
{
      protected:
        // Expects the write to be accepted and puts the kernel log into the failure message. Tests
        // of refused documents call vfs_write_file() themselves, because they compare the error
        // code.
        void policy(const std::string &doc)
        {
                ASSERT_GT(vfs_write_file("/dev/tbq", doc), 0) << kernel_log_text();
        }

        // `last` ends both the MAC and the IP, so a test can rebuild either from the host number:
        // host 100 has a MAC ending in 64 hex. Hosts within one test take different numbers.
        sim::world_conn *host_conn(const std::string &name, u8 last, u16 lport = 40000)
        {
                const u8 mac[6] = {0x02, 0, 0, 0, 0, last};
                u32 ip = htonl(0xc0a80100u | last);
                EXPECT_EQ(sim::world_add_host(name, ip, mac), "");
                EXPECT_EQ(sim::world_add_conn(name + "-bulk", name, IPPROTO_UDP, lport,
                                              htonl(0xcb007105u), 9000),
                          "");
                return sim::world_find_conn(name + "-bulk");
        }

        /* Every jiffy, `per_jiffy` packets of `len` bytes on each connection; the walker after
         * each. */
        void greedy(std::vector<sim::world_conn *> conns, sim::world_dir dir, u32 jiffies_n,
                    u32 per_jiffy = 4, u32 len = 1000)
        {
                // By default 4000 bytes are offered per jiffy against the 1000 a 100K user may
                // send, so the limit keeps binding. The step comes after the sends, so the walker
                // sees the state the timer left.
                for (u32 j = 0; j < jiffies_n; j++) {
                        for (auto *c : conns)
                                ASSERT_EQ(sim::world_send(*c, dir, len, per_jiffy), "");
                        sim::step();
                        ASSERT_TRUE(walker::engine_sound()) << "jiffy " << j;
                }
        }

        // Bytes that left the router, whether at once or later through the timer. Packets still
        // waiting or dropped are not counted.
        static u64 sent(const sim::world_conn *c, sim::world_dir dir)
        {
                return c->stats[dir].passed.bytes + c->stats[dir].later.bytes;
        }
};

/* Rule "home": per-user rate 100K (1000 bytes per jiffy), shared rate as given. */
std::string home_rule(const char *shared, const char *dir = "UploadLimit")
{
        // Rates are per second and a jiffy is a hundredth of one: 100K is 1000 bytes per jiffy,
        // 10M is 100000. With 10M shared, a lone user reaches its own cap long before the shared
        // one.
        return std::string(R"({"Rules":[{"Name":"home","WANID":1,")") + dir + R"(":{"Shared":")" +
               shared + R"(","PerIp":"100K"}}]})";
}

TEST_F(shaping_test, per_user_cap_holds_over_thirty_seconds)
{
        for (auto dir : {sim::WORLD_UP, sim::WORLD_DOWN}) {
                policy(home_rule("10M", dir == sim::WORLD_UP ? "UploadLimit" : "DownloadLimit"));
                auto *c = host_conn(dir == sim::WORLD_UP ? "up" : "down", 10 + dir);
                greedy({c}, dir, 3000);
                double got = (double)sent(c, dir);
                // 3000 jiffies at 1000 bytes make 3000000, out of 12000000 offered. The margin of
                // one percent is 30 jiffies' worth.
                EXPECT_NEAR(got, 3000000.0, 30000.0) << "direction " << dir;
                EXPECT_GT(c->stats[dir].dropped.packets, 0u) << "greedy traffic is trimmed";
                // `!dir` is the opposite direction, which relies on the two directions being 0 and
                // 1.
                EXPECT_EQ(c->stats[!dir].arrived.packets, 0u);
        }
}

TEST_F(shaping_test, two_users_share_a_binding_bucket)
{
        policy(home_rule("150K")); /* 1500 bytes per jiffy for both */
        auto *a = host_conn("a", 20), *b = host_conn("b", 21);
        greedy({a, b}, sim::WORLD_UP, 3000);
        double ta = (double)sent(a, sim::WORLD_UP), tb = (double)sent(b, sim::WORLD_UP);
        // Each user alone could send 1000 bytes per jiffy, 2000 together, so the shared 1500 is
        // what binds: 1500 times 3000 jiffies is 4500000. The ratio then checks that neither user
        // starves the other, at about 750 bytes each.
        EXPECT_NEAR(ta + tb, 4500000.0, 45000.0);
        EXPECT_NEAR(ta / tb, 1.0, 0.05);
}

TEST_F(shaping_test, waiting_backlog_queues_the_next_packet_despite_tokens)
{
        policy(home_rule("10M"));
        auto *c = host_conn("q", 30);
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 3), "");
        /* First leaves (debt), the second and third wait behind it. */
        EXPECT_EQ(c->stats[0].passed.packets, 1u);
        EXPECT_EQ(c->stats[0].queued.packets, 2u);
        sim::step(); /* one leaves; the user's control waits again, its bucket does not */

        /*
         * Give the user's control its tokens back without serving the
         * backlog, as if the timer had not come round yet: nothing is
         * blocked, and still a packet behind waiting ones must wait.
         */
        auto *t = tbq_track_of(km_user_lookup(htonl(0xc0a80100u | 30)));
        struct tbq_user *entry = &t->sched[0].users[0];
        struct tbq_bucket *bucket = &tbq.sched[0].buckets[0];
        // The timer works on the same wheel and token controls, so bottom halves stay off while
        // they are edited by hand.
        local_bh_disable();
        // The edit below takes just the user's control off the wheel, so it must be waiting there
        // and the bucket's must not.
        ASSERT_TRUE(tbq_token_ctrl_pending(&entry->tc));
        ASSERT_FALSE(tbq_token_ctrl_pending(&bucket->tc));
        list_del_init(&entry->tc.wheel_link);
        // The wheel counts the controls linked on it, so unlinking one by hand has to lower the
        // count as well.
        tbq.wheel.pending--;
        t->sched[0].blocked = 0;
        // Enough for a hundred packets of 1000 bytes, so a lack of tokens cannot be what makes the
        // next packet wait.
        entry->tc.tokens = 100000;
        local_bh_enable();
        u64 queued = c->stats[0].queued.packets;
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 500, 1), "");
        // Still 1, because the packet released by sim::step() counts as `later`. A packet that
        // overtook the waiting ones would make it 2.
        EXPECT_EQ(c->stats[0].passed.packets, 1u);
        EXPECT_EQ(c->stats[0].queued.packets, queued + 1) << "queued behind, tokens or not";

        /* Serve it as the timer would have. */
        struct tbq_batch batch;
        // Dequeuing collects packets in the batch while bottom halves are off; the flush hands
        // them on once they are enabled again.
        tbq_batch_init(&batch);
        local_bh_disable();
        // A user that hangs below a bucket is served through that bucket, one without a parent
        // directly.
        if (entry->base.parent)
                tbq_bucket_dequeue(bucket, &batch);
        else
                tbq_user_dequeue(entry, &batch);
        // The dequeue calls leave the engine-wide count to their caller. Sent and dropped packets
        // have both left the queues, so both are subtracted.
        tbq.backlog_packets -= batch.n_send + batch.n_drop;
        local_bh_enable();
        tbq_batch_flush(&batch);
        EXPECT_EQ(c->stats[0].queued.packets, 0u);
        EXPECT_TRUE(walker::engine_sound());
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 500, 1), "");
        EXPECT_EQ(c->stats[0].passed.packets, 2u) << "an empty backlog with tokens: passes";
}

TEST_F(shaping_test, full_engine_drops_what_would_wait)
{
        policy(home_rule("10M"));
        // A document without "Rules" changes the setting and leaves the home rule in force. With a
        // limit of 0 no packet may wait: of the five, the first passes on its tokens and the other
        // four are dropped.
        policy(R"({"MaxBacklogPackets":0})");
        auto *c = host_conn("full", 40);
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 5), "");
        EXPECT_EQ(c->stats[0].passed.packets, 1u);
        EXPECT_EQ(c->stats[0].dropped.packets, 4u);
        EXPECT_EQ(c->stats[0].queued.packets, 0u);
}

TEST_F(shaping_test, stopping_engine_passes_new_packets_and_drains_old_ones)
{
        policy(home_rule("10M"));
        auto *c = host_conn("stop", 50);
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 20), "");
        u64 queued = c->stats[0].queued.packets;
        // At one packet of 1000 bytes per jiffy, more than five waiting ones keep the stop busy
        // for several jiffies, long enough for scheduled traffic to arrive meanwhile.
        ASSERT_GT(queued, 5u);
        /* During the stop request, every jiffy brings more traffic. */
        for (u32 j = 1; j <= 100; j++)
                sim::schedule(jiffies + j, [c] { sim::world_send(*c, sim::WORLD_UP, 1000, 1); });
        // The write waits for the queues to drain, and the sends scheduled above run inside it.
        // Its result of 1 is the length of "0".
        ASSERT_EQ(vfs_write_file("/sys/module/zet/tbq", "0"), 1);
        EXPECT_EQ(read_file("/sys/module/zet/tbq"), "tbq status: stopped\n");
        EXPECT_EQ(c->stats[0].queued.packets, 0u);
        // Equality shows two things: no waiting packet was dropped, and no new one joined the
        // queue during the stop.
        EXPECT_EQ(c->stats[0].later.packets, queued) << "the queued ones left through the timer";
        EXPECT_GT(c->stats[0].passed.packets, 1u) << "new ones passed unshaped";
        EXPECT_EQ(tbq.backlog_packets, 0u);
}

TEST_F(shaping_test, waiting_packets_of_a_device_that_goes_away_are_freed)
{
        policy(home_rule("10M"));
        auto *c = host_conn("gone", 60);
        ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 6), "");
        ASSERT_EQ(c->stats[0].queued.packets, 5u);
        struct net_device *wan = sim::world_wan(1);
        // Read while the five packets wait, as each of them holds a reference to the device. Those
        // five and the registration make the 6 expected to be gone afterwards.
        int refs = wan->refcnt;
        unregister_netdev(wan);
        EXPECT_EQ(c->stats[0].queued.packets, 0u);
        EXPECT_EQ(c->stats[0].dropped.packets, 5u);
        EXPECT_EQ(wan->refcnt, refs - 6) << "the packets and the registration let go";
        EXPECT_EQ(tbq.backlog_packets, 0u);
        EXPECT_TRUE(walker::engine_sound());
        register_netdev(wan); /* the world tears it down itself */
        wan->netdev_ops = sim::world_lan()->netdev_ops;
}

TEST_F(shaping_test, new_rules_while_traffic_waits)
{
        policy(home_rule("10M"));
        auto *c = host_conn("swap", 70);
        greedy({c}, sim::WORLD_UP, 50);
        ASSERT_GT(tbq.backlog_packets, 0u);
        /* Greedy traffic keeps coming while the rules change. */
        for (u32 j = 1; j <= 200; j++)
                sim::schedule(jiffies + j, [c] { sim::world_send(*c, sim::WORLD_UP, 1000, 4); });
        // New group rules stop the engine, drain the queues, replace the old rules and start it
        // again, so status and rule table are checked right after the write.
        policy(
            R"({"Rules":[{"Name":"fast","WANID":1,"UploadLimit":{"Shared":"10M","PerIp":"300K"}}]})");
        EXPECT_EQ(tbq.status, (u32)STATUS_RUNNING);
        ASSERT_EQ(tbq.rule_count, 1u);
        EXPECT_STREQ(tbq.sched[0].buckets[0].name, "fast");
        // Runs out what is left of the 200 scheduled jiffies, so that from here on greedy() is the
        // sole source of traffic.
        sim::advance(200);
        /* Past the first second of credit and the filling of the backlog: the steady state. */
        greedy({c}, sim::WORLD_UP, 500);
        u64 before = sent(c, sim::WORLD_UP);
        greedy({c}, sim::WORLD_UP, 1000);
        // 300K is 3000 bytes per jiffy, 3000000 in 1000 jiffies. greedy() offers 4000 per jiffy,
        // so the new rate still binds.
        EXPECT_NEAR((double)(sent(c, sim::WORLD_UP) - before), 3000000.0, 30000.0)
            << "shaped by the new per-user rate";
}

/*
 * New rules while greedy traffic waits keep every cap: what leaves in each
 * half second before, across and after the write stays within the rate in
 * force (the larger of the two across it), and the new rate is reached.
 * A stop before the swap would have let every new packet through unshaped
 * until the queue drained. The same rules again change nothing at all:
 * the user, its tokens and its queue stay, and no status is changed.
 */
TEST_F(shaping_test, new_rules_keep_every_cap_across_the_write)
{
        struct swap_case {
                const char *what;
                std::string doc;
                u32 per_jiffy_after; /* the user's rate afterwards, bytes per jiffy */
                bool same;
        };
        const swap_case cases[] = {
            {"the same rules", home_rule("10M"), 1000, true},
            {"the same rates under another name",
             R"({"Rules":[{"Name":"again","WANID":1,"UploadLimit":{"Shared":"10M","PerIp":"100K"}}]})",
             1000, false},
            {"a lower per-user rate",
             R"({"Rules":[{"Name":"lower","WANID":1,"UploadLimit":{"Shared":"10M","PerIp":"50K"}}]})",
             500, false},
            {"the same rates at LatencyShift 2",
             R"({"LatencyShift":2,"Rules":[{"Name":"short","WANID":1,"UploadLimit":{"Shared":"10M","PerIp":"100K"}}]})",
             1000, false},
        };
        constexpr u32 window = 50, slack = 2000;
        auto *c = host_conn("caps", 75);
        for (const swap_case &k : cases) {
                SCOPED_TRACE(k.what);
                policy(home_rule("10M"));
                policy(R"({"LatencyShift":7})");
                greedy({c}, sim::WORLD_UP, 300);
                ASSERT_GT(tbq.backlog_packets, 10u);
                for (u32 w = 0; w < 6; w++) {
                        u32 most = (w < 2 ? 1000 : std::max(1000u, k.per_jiffy_after)) * window;
                        u64 before = sent(c, sim::WORLD_UP);
                        if (w == 2) {
                                /* The traffic keeps coming whatever the write waits for. */
                                u32 start = jiffies;
                                for (u32 j = 1; j <= window; j++)
                                        sim::schedule(start + j, [c] {
                                                sim::world_send(*c, sim::WORLD_UP, 1000, 4);
                                        });
                                struct tbq_online_ip_track *track =
                                    tbq_track_of(km_user_lookup(htonl(0xc0a8014bu)));
                                u32 waiting = tbq.backlog_packets;
                                s32 tokens = track->sched[0].users[0].tc.tokens;
                                u64 grace = kernel_grace_periods();
                                kernel_log_clear();
                                policy(k.doc);
                                EXPECT_EQ(kernel_grace_periods(), grace) << "nothing stopped";
                                EXPECT_EQ(log_has("*TBQ* group rules unchanged: 1 rules kept, "
                                                  "nothing stopped\n"),
                                          k.same);
                                if (k.same) {
                                        EXPECT_TRUE(track->ip) << "the user stays";
                                        EXPECT_EQ(tbq.backlog_packets, waiting);
                                        EXPECT_EQ(track->sched[0].users[0].tc.tokens, tokens);
                                }
                                while (jiffies - start < window) {
                                        sim::step();
                                        ASSERT_TRUE(walker::engine_sound());
                                }
                        } else {
                                if (w > 2)
                                        most = k.per_jiffy_after * window;
                                greedy({c}, sim::WORLD_UP, window);
                        }
                        u64 out = sent(c, sim::WORLD_UP) - before;
                        EXPECT_LE(out, most + slack) << "half second " << w;
                        if (w > 3) {
                                EXPECT_GE(out, most * 9 / 10) << "half second " << w;
                        }
                }
        }
}

TEST_F(shaping_test, unload_with_queues_that_cannot_drain_frees_nothing_early)
{
        policy(home_rule("10M"));
        policy(R"({"DisableTimeout":0})");
        auto *c = host_conn("unload", 90);
        greedy({c}, sim::WORLD_UP, 20);
        ASSERT_GT(tbq.backlog_packets, 0u);
        // No jiffy passes between this reading and the unload, so the logged number of dropped
        // packets must match it exactly.
        u32 waiting = tbq.backlog_packets;
        // Unloading succeeds even though the drain times out; what still waits is dropped and
        // counted in the log.
        ASSERT_EQ(sim::rmmod(), 0);
        EXPECT_TRUE(log_has("*TBQ* disable timeout\n"));
        EXPECT_TRUE(
            log_has("*TBQ* unload dropped " + std::to_string(waiting) + " queued packets\n"));
        EXPECT_EQ(c->stats[0].queued.packets, 0u);
        /* The fixture checks that nothing is left allocated. */
}

TEST_F(shaping_test, single_rule_reaches_an_online_user_and_a_later_one)
{
        policy(home_rule("10M"));
        auto *c = host_conn("solo", 100);
        greedy({c}, sim::WORLD_UP, 10);
        kernel_log_clear();
        // The MAC ends in 64 hex, host 100, whose user is already known. 300K and 50K become the
        // 3000 and 500 bytes per jiffy in the log line.
        policy(R"({"Operation":"AddSingleRule","Rules":[
                {"Mac":"02:00:00:00:00:64","UploadLimit":"300K","DownloadLimit":"50K"}]})");
        EXPECT_TRUE(log_has("update mac up:3000,down:500\n"));
        auto *t = tbq_track_of(km_user_lookup(htonl(0xc0a80100u | 100)));
        // The single rule changes the rate within the user's existing entry; the mask keeps just
        // the bit of the group rule.
        EXPECT_EQ(t->rule_mask, 1u);
        EXPECT_EQ(t->sched[0].users[0].tc.rate, 3000);

        // This MAC belongs to host 101, which does not exist yet, so the rule has to be kept until
        // that host's user appears.
        policy(R"({"Operation":"AddSingleRule","Rules":[
                {"Mac":"02:00:00:00:00:65","UploadLimit":"200K","DownloadLimit":"50K"}]})");
        auto *later = host_conn("later", 101, 41000);
        greedy({later}, sim::WORLD_UP, 1);
        auto *lt = tbq_track_of(km_user_lookup(htonl(0xc0a80100u | 101)));
        EXPECT_EQ(lt->sched[0].users[0].tc.rate, 2000) << "taken in with its single rule";

        policy(R"({"Operation":"DelSingleRule","Rules":[{"Mac":"02:00:00:00:00:64"}]})");
        EXPECT_EQ(t->sched[0].users[0].tc.rate, 1000) << "back on the group rule";
        greedy({c, later}, sim::WORLD_UP, 5);
}

} // namespace

namespace
{

TEST_F(shaping_test, packet_path_allocates_one_record_per_waiting_packet_only)
{
        policy(home_rule("10M"));
        auto *c = host_conn("alloc", 110);
        greedy({c}, sim::WORLD_UP, 200); /* the connection and its user exist */
        sim::advance(300);               /* and everything has drained */
        ASSERT_EQ(tbq.backlog_packets, 0u);
        for (int j = 0; j < 50; j++) {
                // With an empty backlog, one of the four packets passes and three wait, which
                // makes three allocations. Packets that pass or are dropped must add none.
                u64 before = kernel_alloc_total();
                // A packet moves from `queued` to `later` when the timer releases it, so the sum
                // grows by one for each packet taken in and does not fall on release.
                u64 queued_before = c->stats[0].queued.packets + c->stats[0].later.packets;
                ASSERT_EQ(sim::world_send(*c, sim::WORLD_UP, 1000, 4), "");
                u64 queued = c->stats[0].queued.packets + c->stats[0].later.packets - queued_before;
                EXPECT_EQ(kernel_alloc_total() - before, queued) << "jiffy " << j;
                sim::step();
        }
}

} // namespace
