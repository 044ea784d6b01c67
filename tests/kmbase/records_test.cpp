/*
 * Record lifetimes: idle timeouts, users outliving their connections,
 * records that packets still hold, the deferred free, flush and exit; and
 * the device references packets rely on.
 */
#include "kmbase_fixture.h"
#include "zet/classify/classify.h"

namespace kmbase_test
{
namespace
{

using records = kmbase_fixture;

#define TCP_FIN 0x11 /* FIN+ACK */
#define TCP_RST 0x04
#define TCP_SYN 0x02

// Each case brings a connection into one state and checks its timeout to the jiffy. After an RST
// the short closing timeout holds even when another packet follows, but a SYN starts the
// connection afresh. ICMP stays on the unreplied timeout even after a reply.
TEST_F(records, idle_connections_go_after_their_protocol_timeout)
{
        pkt::desc tcp = pkt::tcp(40000, 80), udp = pkt::udp(5000, 53), icmp, gre;
        icmp.protocol = IPPROTO_ICMP;
        gre.protocol = IPPROTO_GRE;
        const struct {
                const char *what;
                std::function<void()> traffic;
                pkt::desc conn;
                u32 timeout;
        } cases[] = {
            {"TCP one way", [&] { up(tcp); }, tcp, KM_TIMEOUT_TCP_UNREPLIED},
            {"TCP both ways", [&] { up(tcp), down(reply(tcp)); }, tcp, KM_TIMEOUT_TCP},
            {"TCP FIN", [&] { up(tcp), down(reply(tcp)), up_tcp_flags(tcp, TCP_FIN); }, tcp,
             KM_TIMEOUT_TCP_CLOSING},
            {"TCP RST", [&] { up(tcp), up_tcp_flags(tcp, TCP_RST), up(tcp); }, tcp,
             KM_TIMEOUT_TCP_CLOSING},
            {"TCP reopened by a SYN",
             [&] { up_tcp_flags(tcp, TCP_RST), up_tcp_flags(tcp, TCP_SYN); }, tcp,
             KM_TIMEOUT_TCP_UNREPLIED},
            {"UDP one way", [&] { down(reply(udp)); }, udp, KM_TIMEOUT_UNREPLIED},
            {"UDP both ways", [&] { up(udp), down(reply(udp)); }, udp, KM_TIMEOUT_STREAM},
            {"ICMP both ways", [&] { up(icmp), down(reply(icmp)); }, icmp, KM_TIMEOUT_UNREPLIED},
            {"GRE both ways", [&] { up(gre), down(reply(gre)); }, gre, KM_TIMEOUT_STREAM},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                c.traffic();
                struct nf_conn *ct = conn_of(c.conn);
                ASSERT_NE(ct, nullptr);
                // Read while the record exists; after the timeout the pointer may only be
                // compared, not followed.
                void *ext = km_ct_ext_of(ct);
                fe.flows_freed.clear();
                sim::advance(c.timeout - 1);
                EXPECT_EQ(conn_of(c.conn), ct) << "still there one jiffy before";
                sim::advance(1);
                EXPECT_EQ(conn_of(c.conn), nullptr);
                EXPECT_EQ(fe.flows_freed, std::vector<void *>{ext}) << "the engine's slot ran";
                // The user outlives its connection, so it is cleared away before the next case
                // reuses the same addresses.
                kmbase_flush();
        }
}

// With T for the timeout, the second packet comes at T - 1 and moves the end to 2T - 1. The
// connection is therefore still there at 2T - 2, long after the first packet's time.
TEST_F(records, a_packet_keeps_the_idle_timeout_away)
{
        pkt::desc s = pkt::udp(5000, 53);
        up(s);
        sim::advance(KM_TIMEOUT_UNREPLIED - 1);
        up(s);
        sim::advance(KM_TIMEOUT_UNREPLIED - 1);
        EXPECT_NE(conn_of(s), nullptr);
        sim::advance(1);
        EXPECT_EQ(conn_of(s), nullptr);
}

/* Each record goes at its own time, whatever the order they were made and seen in. */
TEST_F(records, records_seen_again_expire_in_the_order_of_their_last_packets)
{
        // With T for the timeout, the last packets come at 10 for b, 20 for c and 30 for a, so the
        // records go at T + 10, T + 20 and T + 30. The one made first goes last: a sweep in the
        // order of making that stopped at the first live record would stop at a and keep b too
        // long.
        pkt::desc a = pkt::udp(5000, 53), b = pkt::udp(5001, 53), c = pkt::udp(5002, 53);
        up(a);
        sim::advance(10);
        up(b);
        sim::advance(10);
        up(c);
        sim::advance(10);
        up(a); /* a: last seen 30 jiffies in, after b and c */
        sim::advance(KM_TIMEOUT_UNREPLIED - 20);
        EXPECT_EQ(conn_of(b), nullptr) << "b went at its own time";
        EXPECT_NE(conn_of(a), nullptr);
        EXPECT_NE(conn_of(c), nullptr);
        sim::advance(10);
        EXPECT_EQ(conn_of(c), nullptr);
        EXPECT_NE(conn_of(a), nullptr);
        sim::advance(9);
        EXPECT_NE(conn_of(a), nullptr) << "one jiffy before its time";
        sim::advance(1);
        EXPECT_EQ(conn_of(a), nullptr);
}

/* Connection i of a crowd: its own port, spread over hosts so that none passes its share. */
pkt::desc crowd_conn(u32 i)
{
        pkt::desc s = pkt::udp((u16)(1024 + i / 4), 53);
        s.saddr = pkt::ip(192, 168, 1, (u8)(10 + i % 4));
        return s;
}

/*
 * A crowd made in one jiffy and seen again in any order before its time
 * comes: each record waits for its own last packet, none goes early, none
 * late, even though more of them come due together than one run of the
 * timer looks at.
 */
TEST_F(records, a_crowd_made_in_one_jiffy_goes_each_at_the_time_of_its_own_last_packet)
{
        const u32 n = KM_GC_BUDGET + KM_GC_BUDGET / 2, spread = 200;
        for (u32 i = 0; i < n; i++)
                up(crowd_conn(i));
        ASSERT_EQ(km_conn_count(), n);
        /* Record i is seen again `again(i)` jiffies later, in an order unlike the crowd's. */
        auto again = [&](u32 i) { return 1 + i * 37 % spread; };
        std::vector<u32> left(spread + 1);
        for (u32 j = 1; j <= spread; j++) {
                sim::step();
                for (u32 i = 0; i < n; i++)
                        if (again(i) == j)
                                up(crowd_conn(i));
        }
        for (u32 i = 0; i < n; i++)
                for (u32 j = 0; j < again(i); j++)
                        left[j]++;
        sim::advance(KM_TIMEOUT_UNREPLIED - spread);
        EXPECT_EQ(km_conn_count(), n) << "every one was seen since it was made";
        /* Now at its first packet's time plus one jiffy: each goes KM_TIMEOUT_UNREPLIED after its
         * second. */
        for (u32 j = 1; j <= spread; j++) {
                EXPECT_EQ(km_conn_count(), left[j - 1]) << j;
                sim::step();
        }
        EXPECT_EQ(km_conn_count(), 0u);
}

/* The rest of a crowd that comes due beyond one run's budget waits for the next jiffy. */
TEST_F(records, a_jiffy_expires_at_most_its_budget_and_leaves_the_rest_for_the_next)
{
        const u32 n = 2 * KM_GC_BUDGET + 100;
        for (u32 i = 0; i < n; i++)
                up(crowd_conn(i));
        sim::advance(KM_TIMEOUT_UNREPLIED - 1);
        EXPECT_EQ(km_conn_count(), n) << "none before its time";
        sim::step();
        EXPECT_EQ(km_conn_count(), n - KM_GC_BUDGET);
        sim::step();
        EXPECT_EQ(km_conn_count(), n - 2 * KM_GC_BUDGET);
        sim::step();
        EXPECT_EQ(km_conn_count(), 0u);
}

/*
 * The clock moving on at once, as a router that had nothing to do: a
 * timeout longer than the timer's view ahead still holds to the jiffy,
 * and records long past their time go when the timer runs late.
 */
TEST_F(records, timeouts_hold_when_the_clock_moves_on_at_once)
{
        pkt::desc tcp = pkt::tcp(40000, 80), udp = pkt::udp(5000, 53);
        up(tcp);
        down(reply(tcp));
        up(udp);
        sim::idle(KM_TIMEOUT_UNREPLIED + 1);
        EXPECT_EQ(conn_of(udp), nullptr);
        sim::idle(KM_TIMEOUT_TCP - KM_TIMEOUT_UNREPLIED - 2);
        EXPECT_NE(conn_of(tcp), nullptr) << "one jiffy before its time";
        sim::step();
        EXPECT_EQ(conn_of(tcp), nullptr);

        up(udp);
        sim::idle(20 * KM_TIMEOUT_TCP);
        EXPECT_EQ(km_conn_count(), 0u);
        sim::advance(KM_TIMEOUT_USER);
        EXPECT_EQ(km_user_count(), 0u);
        EXPECT_EQ(kernel_timers_armed(), 0u);
}

TEST_F(records, a_connection_a_packet_holds_is_busy_not_idle)
{
        fe.verdict = 0;
        pkt::desc s = pkt::udp(5000, 53);
        up(s);
        struct nf_conn *ct = conn_of(s);
        // The timeout runs out at T while the packet holds the record, and a new full wait starts
        // from there: the record is still present at 2T - 1 and gone at 2T.
        sim::advance(KM_TIMEOUT_UNREPLIED);
        EXPECT_EQ(conn_of(s), ct) << "its queued packet still holds it";
        EXPECT_TRUE(fe.flows_freed.empty());
        release_held();
        sim::advance(KM_TIMEOUT_UNREPLIED - 1);
        EXPECT_EQ(conn_of(s), ct);
        sim::advance(1);
        EXPECT_EQ(conn_of(s), nullptr);
        EXPECT_EQ(fe.flows_freed.size(), 1u);
}

TEST_F(records, a_user_goes_only_after_its_connections_and_an_idle_time)
{
        pkt::desc udp = pkt::udp(5000, 53), tcp = pkt::tcp(40000, 80);
        up(udp);
        struct km_user *u = km_user_lookup(htonl(udp.saddr));
        ASSERT_NE(u, nullptr);
        void *area = u->tbq;
        EXPECT_EQ(u->conns, 1u);

        // The user's idle time starts when its last connection goes, not at its last packet. conns
        // falls to 0 here, and the user then stays for a full KM_TIMEOUT_USER.
        sim::advance(KM_TIMEOUT_UNREPLIED);
        EXPECT_EQ(conn_of(udp), nullptr);
        EXPECT_EQ(km_user_lookup(htonl(udp.saddr)), u);
        EXPECT_EQ(u->conns, 0u);
        sim::advance(KM_TIMEOUT_USER - 1);
        EXPECT_EQ(km_user_lookup(htonl(udp.saddr)), u);
        sim::advance(1);
        EXPECT_EQ(km_user_lookup(htonl(udp.saddr)), nullptr);
        EXPECT_EQ(fe.users_freed, std::vector<void *>{area}) << "the engine's area was released";

        /* A connection outliving the user's idle time keeps the user. */
        up(tcp);
        down(reply(tcp));
        u = km_user_lookup(htonl(tcp.saddr));
        sim::advance(KM_TIMEOUT_USER);
        EXPECT_EQ(km_user_lookup(htonl(tcp.saddr)), u);
        sim::advance(KM_TIMEOUT_TCP - KM_TIMEOUT_USER);
        EXPECT_EQ(conn_of(tcp), nullptr);
        EXPECT_EQ(km_user_lookup(htonl(tcp.saddr)), u);
        sim::advance(KM_TIMEOUT_USER);
        EXPECT_EQ(km_user_lookup(htonl(tcp.saddr)), nullptr);
}

TEST_F(records, the_timer_runs_only_while_there_are_records)
{
        EXPECT_EQ(kernel_timers_armed(), 0u);
        up(pkt::udp(5000, 53));
        EXPECT_EQ(kernel_timers_armed(), 1u);
        // Long enough for the connection and then its user to go, one after the other. With both
        // gone the timer must not arm itself again.
        sim::advance(KM_TIMEOUT_UNREPLIED + KM_TIMEOUT_USER);
        EXPECT_EQ(km_user_count(), 0u);
        EXPECT_EQ(kernel_timers_armed(), 0u);
}

// pkt::conn holds the only reference, so this put is the last. With bottom halves disabled the
// record is only set aside and counted; enabling them again does not free it, the next sim::step
// does.
TEST_F(records, a_last_reference_dropped_inside_a_section_is_freed_after_it)
{
        pkt::conn c(IPPROTO_TCP);
        void *ext = km_ct_ext_of(c.ct);
        local_bh_disable();
        nf_conntrack_put(&c.ct->ct_general);
        EXPECT_EQ(km_deferred_count(), 1u);
        EXPECT_TRUE(fe.flows_freed.empty()) << "no free slot inside the section";
        local_bh_enable();
        EXPECT_TRUE(fe.flows_freed.empty());
        sim::step();
        EXPECT_EQ(km_deferred_count(), 0u);
        EXPECT_EQ(fe.flows_freed, std::vector<void *>{ext});
        c.ct = nullptr; /* freed: the owner must not put it again */

        /* Outside any section it goes at once. */
        pkt::conn d(IPPROTO_TCP);
        nf_conntrack_put(&d.ct->ct_general);
        EXPECT_EQ(fe.flows_freed.size(), 2u);
        d.ct = nullptr;
}

// The engine may free a packet while it decides on another, and that can drop the last reference
// to a connection. Freeing the record there would call the engine's free slot in the middle of its
// own enqueue, so the record and its port withdrawal wait for the next packet to come in.
TEST_F(records, a_last_reference_dropped_inside_the_engine_never_reenters_it)
{
        fe.verdict = 0;
        pkt::desc a = pkt::udp(5000, 53), b = pkt::tcp(40000, 80);
        up(a);
        ASSERT_EQ(fe.held.size(), 1u);
        struct sk_buff *queued = fe.held[0];
        // Emptied so that the packet has one owner, the callback below.
        fe.held.clear();
        void *ext = km_ct_ext_of(conn_of(a));
        kmbase_flush(); /* the record leaves the table; its queued packet still holds it */
        EXPECT_EQ(conn_of(a), nullptr);
        EXPECT_TRUE(fe.flows_freed.empty());

        /* The engine frees that packet while it decides on another. */
        fe.verdict = 1;
        fe.on_enqueue = [&](struct sk_buff *) {
                if (queued)
                        kfree_skb(queued);
                // The callback runs again for the second packet and must not free the first one
                // twice.
                queued = nullptr;
        };
        up(b);
        EXPECT_FALSE(fe.freed_inside_enqueue);
        EXPECT_EQ(km_deferred_count(), 1u);
        EXPECT_TRUE(fe.ports_deleted.empty());

        up(b); /* the next packet's entry frees it, before the engine is called */
        EXPECT_FALSE(fe.freed_inside_enqueue);
        EXPECT_EQ(km_deferred_count(), 0u);
        EXPECT_EQ(fe.flows_freed, std::vector<void *>{ext});
        EXPECT_EQ(fe.ports_deleted, std::vector<u16>{5000});
}

TEST_F(records, flush_and_exit_free_every_record_through_the_slots)
{
        // b and c have the same ports but different LAN addresses, which gives 3 connections and 2
        // users.
        pkt::desc a = pkt::udp(5000, 53), b = pkt::tcp(40000, 80), c = pkt::tcp(40000, 80);
        c.saddr = pkt::ip(192, 168, 1, 20);
        for (const pkt::desc &s : {a, b, c})
                up(s);
        EXPECT_EQ(km_conn_count(), 3u);
        EXPECT_EQ(km_user_count(), 2u);
        kmbase_flush();
        EXPECT_EQ(km_conn_count(), 0u);
        EXPECT_EQ(km_user_count(), 0u);
        EXPECT_EQ(fe.flows_freed.size(), 3u);
        EXPECT_EQ(fe.users_freed.size(), 2u);

        /* At exit a record a packet still holds goes with the packet, and its user with it. */
        fe.verdict = 0;
        up(a);
        up(b);
        release_held();
        fe.verdict = 0;
        up(a);
        // The table holds a and b, which share a user. Exit frees b at once, the fourth flow. The
        // record of a is still held by its packet and keeps the user, so both go only when the
        // packet is released.
        kmbase_exit();
        EXPECT_EQ(fe.flows_freed.size(), 4u);
        EXPECT_EQ(fe.users_freed.size(), 2u);
        release_held();
        EXPECT_EQ(fe.flows_freed.size(), 5u);
        EXPECT_EQ(fe.users_freed.size(), 3u);
        EXPECT_EQ(kernel_timers_armed(), 0u);
        ASSERT_EQ(kmbase_init(), 0);
}

/* ---- Devices. ---- */

struct notified {
        struct notifier_block nb;
        std::vector<std::pair<unsigned long, void *>> *log;
        int id;
};
// The log entries do not say which notifier was called; the ids kept here do.
std::vector<int> notify_order;

int note_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
        // The callback is given only the embedded nb and goes from it back to the structure around
        // it to reach the log and the id.
        auto *n = container_of(nb, notified, nb);
        n->log->push_back({event, ptr});
        notify_order.push_back(n->id);
        return 0;
}

// A global, because the destructor is given nothing but the device.
int destructed;
void count_destructor(struct net_device *)
{
        destructed++;
}

TEST_F(records, a_device_lives_until_its_last_reference)
{
        static const struct net_device_ops ops = {nullptr};
        struct net_device dev = {};
        dev.netdev_ops = &ops;
        dev.destructor = count_destructor;
        destructed = 0;
        notify_order.clear();
        std::vector<std::pair<unsigned long, void *>> log;
        // The third field of nb is the priority. low is registered first but called last, and
        // gone, with 9, would come before both if it were still on the chain.
        notified low = {{note_event, nullptr, 0}, &log, 1},
                 high = {{note_event, nullptr, 5}, &log, 2},
                 gone = {{note_event, nullptr, 9}, &log, 3};
        register_netdevice_notifier(&low.nb);
        register_netdevice_notifier(&high.nb);
        register_netdevice_notifier(&gone.nb);
        EXPECT_EQ(unregister_netdevice_notifier(&gone.nb), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&gone.nb), -ENOENT);

        register_netdev(&dev);
        dev_hold(&dev); /* a queued packet */
        unregister_netdev(&dev);
        EXPECT_EQ(dev.netdev_ops, nullptr) << "nothing is sent through it any more";
        EXPECT_EQ(notify_order, (std::vector<int>{2, 1})) << "higher priority first";
        EXPECT_EQ(log[0], (std::pair<unsigned long, void *>{NETDEV_UNREGISTER, &dev}));
        EXPECT_EQ(destructed, 0) << "the packet still holds it";
        dev_put(&dev);
        EXPECT_EQ(destructed, 1);
        // Both blocks are locals of this test and have to leave the chain before it returns.
        unregister_netdevice_notifier(&low.nb);
        unregister_netdevice_notifier(&high.nb);
}

/* ---- With the real engine loaded. ---- */

class records_with_zet : public zet_test::zet_fixture
{
      protected:
        void TearDown() override
        {
                // The records go before the fixture takes down its own part, so none is left to
                // outlive it.
                kmbase_flush();
                zet_fixture::TearDown();
        }
};

TEST_F(records_with_zet, traffic_and_timeouts_run_through_the_engine_without_leaks)
{
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
        ASSERT_EQ(sim::world_add_host("a", htonl(pkt::ip(192, 168, 1, 10)), mac), "");
        ASSERT_EQ(
            sim::world_add_conn("u", "a", IPPROTO_UDP, 5000, htonl(pkt::ip(198, 51, 100, 1)), 53),
            "");
        ASSERT_EQ(
            sim::world_add_conn("t", "a", IPPROTO_TCP, 40000, htonl(pkt::ip(203, 0, 113, 5)), 80),
            "");
        for (const char *name : {"u", "t"}) {
                sim::world_conn &c = *sim::world_find_conn(name);
                EXPECT_EQ(sim::world_send(c, sim::WORLD_UP, 100, 5), "");
                EXPECT_EQ(sim::world_send(c, sim::WORLD_DOWN, 1500, 5), "");
                EXPECT_EQ(c.stats[sim::WORLD_UP].passed.packets, 5u);
                EXPECT_EQ(c.stats[sim::WORLD_DOWN].passed.packets, 5u);
        }
        EXPECT_EQ(km_conn_count(), 2u);
        EXPECT_EQ(nf_get_port_count(5000), 1);
        EXPECT_EQ(nf_get_port_count(40000), 0) << "TCP ports are not counted";

        /* A new load of the engine counts the connections that are already there. */
        EXPECT_EQ(sim::rmmod(), 0);
        EXPECT_EQ(sim::insmod(), 0);
        // No packet was sent since the reload, so this count comes from kmbase reporting the live
        // connection again.
        EXPECT_EQ(nf_get_port_count(5000), 1);

        // The UDP connection was seen both ways, so this is its timeout, and its port is withdrawn
        // with it. The TCP connection lives longer and stays.
        sim::advance(KM_TIMEOUT_STREAM);
        EXPECT_EQ(km_conn_count(), 1u);
        EXPECT_EQ(nf_get_port_count(5000), 0);
        EXPECT_EQ(sim::rmmod(), 0);
        // With the engine unloaded the records still expire on their own, first the TCP connection
        // and then the user.
        sim::advance(KM_TIMEOUT_TCP + KM_TIMEOUT_USER);
        EXPECT_EQ(km_conn_count(), 0u);
        EXPECT_EQ(km_user_count(), 0u);
}

} // namespace
} // namespace kmbase_test
