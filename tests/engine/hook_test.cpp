/*
 * The packet hook's gates, driven the way the router drives them: hosts of
 * the simulated LAN send through the base module's packet entry, which
 * tracks the packet and hands it to the engine's hook. Each gate is a table
 * of cases that differ in the one thing the gate looks at; a case is shaped
 * when a burst over the user's rate has packets held or dropped.
 */
#include <functional>

#include "fixture.h"
#include "kernel/bh.h"
#include "kernel/host.h"
#include "kmbase/kmbase.h"
#include "packets.h"
#include "sim/world/world.h"
#include "walker.h"
#include "zet/classify/app_match.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

/* The last byte of the cb of every packet that ends (transmitted or freed), counted by value. */
class cb_marks
{
      public:
        cb_marks()
        {
                prev_ = kernel_get_host();
                host_ = *prev_;
                host_.xmit = [](struct sk_buff *skb) {
                        me->note(skb);
                        me->in_xmit_ = skb;
                        me->prev_->xmit(skb);
                        me->in_xmit_ = nullptr;
                };
                host_.skb_free = [](struct sk_buff *skb) {
                        if (skb != me->in_xmit_)
                                me->note(skb);
                        if (me->prev_->skb_free)
                                me->prev_->skb_free(skb);
                };
                me = this;
                kernel_set_host(&host_);
        }
        ~cb_marks()
        {
                kernel_set_host(prev_);
                me = nullptr;
        }
        u64 marked = 0, unmarked = 0;

      private:
        void note(const struct sk_buff *skb)
        {
                (skb->cb[sizeof(skb->cb) - 1] == 16 ? marked : unmarked)++;
        }
        static inline cb_marks *me;
        const struct kernel_host *prev_;
        struct kernel_host host_;
        struct sk_buff *in_xmit_ = nullptr;
};

class hook_test : public zet_fixture
{
      protected:
        u32 next_host_ = 1;

        void SetUp() override
        {
                zet_fixture::SetUp();
                /* One rule over everyone: 100K a user (1000 bytes per jiffy) each way. */
                policy(R"({"Rules":[{"Name":"home","UploadLimit":{"Shared":"10M","PerIp":"100K"},)"
                       R"("DownloadLimit":{"Shared":"10M","PerIp":"100K"}}]})");
                wanid_bit = 1;
        }

        void TearDown() override
        {
                kernel_set_grace_work(nullptr, nullptr);
                EXPECT_TRUE(walker::engine_sound());
                zet_fixture::TearDown();
        }

        void policy(const std::string &doc)
        {
                ASSERT_GT(vfs_write_file("/dev/tbq", doc), 0) << kernel_log_text();
        }

      public:
        /* A new LAN host with one connection; each its own address and remote. */
        sim::world_conn *conn(u8 proto, u16 rport = 80, u32 wan = 1)
        {
                u32 n = next_host_++;
                const u8 mac[6] = {0x02, 0, 0, 0, 1, (u8)n};
                std::string name = "h" + std::to_string(n);
                EXPECT_EQ(sim::world_add_host(name, htonl(pkt::ip(192, 168, 1, (u8)n)), mac), "");
                bool ports = proto == IPPROTO_TCP || proto == IPPROTO_UDP;
                EXPECT_EQ(sim::world_add_conn(name + "c", name, proto, ports ? 40000 : 0,
                                              htonl(pkt::ip(203, 0, 113, (u8)n)), ports ? rport : 0,
                                              wan),
                          "");
                return sim::world_find_conn(name + "c");
        }

      protected:
        static struct nf_conn *ct_of(const sim::world_conn *c)
        {
                return km_conn_lookup(c->proto, c->host->ip, c->lport, c->raddr, c->rport);
        }
        static struct tbq_flow_ext *flow_of(const sim::world_conn *c)
        {
                return tbq_flow_ext_of(km_ct_ext_of(ct_of(c)));
        }

        /* Ten packets of 1000 bytes in one jiffy, ten times the user's rate. */
      public:
        static void burst(sim::world_conn *c, sim::world_dir dir = sim::WORLD_UP,
                          const std::vector<u8> &payload = {})
        {
                ASSERT_EQ(sim::world_send(*c, dir, 1000, 10, payload), "");
        }

      protected:
        static bool shaped(const sim::world_conn *c, sim::world_dir dir = sim::WORLD_UP)
        {
                const sim::world_dir_stats &st = c->stats[dir];
                return st.queued.packets + st.later.packets + st.dropped.packets > 0;
        }
};

/* Only packets of a WAN whose id is valid are shaped. */
TEST_F(hook_test, the_wan_id_gate)
{
        struct wan_case {
                u32 valid, wan;
                bool shaped;
        };
        const wan_case cases[] = {
            {1, 1, true}, {1, 2, false}, {6, 2, true}, {6, 5, true}, {6, 1, false}, {0, 1, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "valid " << c.valid << " wan " << c.wan);
                wanid_bit = c.valid;
                sim::world_conn *wc = conn(IPPROTO_TCP, 80, c.wan);
                burst(wc);
                EXPECT_EQ(shaped(wc), c.shaped);
                EXPECT_EQ(flow_of(wc)->link.next != nullptr, c.shaped) << "taken in";
                sim::advance(200);
        }
}

/* ICMP, TCP, UDP and GRE are shaped; any other protocol passes. */
TEST_F(hook_test, the_protocol_gate)
{
        struct proto_case {
                u8 proto;
                bool shaped;
        };
        const proto_case cases[] = {
            {IPPROTO_ICMP, true}, {IPPROTO_TCP, true}, {IPPROTO_UDP, true}, {IPPROTO_GRE, true},
            {41, false},          {50, false},         {132, false},        {2, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "protocol " << (int)c.proto);
                sim::world_conn *wc = conn(c.proto, 9000);
                burst(wc);
                EXPECT_EQ(shaped(wc), c.shaped);
                for (auto dir : {sim::WORLD_UP, sim::WORLD_DOWN})
                        EXPECT_EQ(wc->stats[dir].arrived.packets,
                                  wc->stats[dir].passed.packets + wc->stats[dir].queued.packets +
                                      wc->stats[dir].later.packets +
                                      wc->stats[dir].dropped.packets);
                sim::advance(200);
        }
}

/* A packet of an untracked connection passes, and nothing of it is counted. */
TEST_F(hook_test, an_untracked_connection_passes_uncounted)
{
        for (bool untracked : {false, true}) {
                SCOPED_TRACE(testing::Message() << "untracked " << untracked);
                sim::world_conn *wc = conn(IPPROTO_UDP, 9000);
                ASSERT_EQ(sim::world_send(*wc, sim::WORLD_UP, 100, 1), "");
                struct nf_conn *ct = ct_of(wc);
                ASSERT_NE(ct, nullptr);
                if (untracked)
                        ct->status |= IPS_UNTRACKED;
                struct tbq_flow_stat before = tbq_flow_class_of(flow_of(wc))->stat[0];
                burst(wc);
                EXPECT_EQ(shaped(wc), !untracked);
                u32 counted = tbq_flow_class_of(flow_of(wc))->stat[0].packets - before.packets;
                EXPECT_EQ(counted, untracked ? 0u : 10u);
                sim::advance(200);
        }
}

/* Every packet handed to the hook leaves with the mark, whatever the hook decided. */
TEST_F(hook_test, every_road_through_the_hook_leaves_the_mark)
{
        struct mark_case {
                const char *road;
                std::function<void(hook_test &)> before;
                u8 proto;
                u16 rport;
        };
        const mark_case cases[] = {
            {"engine stopped", [](hook_test &) { tbq.status = STATUS_STOPPED; }, IPPROTO_TCP, 80},
            {"no valid WAN", [](hook_test &) { wanid_bit = 0; }, IPPROTO_TCP, 80},
            {"unshaped protocol", [](hook_test &) {}, 41, 0},
            {"privileged port", [](hook_test &) {}, IPPROTO_TCP, TBQ_PRIV_PORT},
            {"shaped: passed, held, trimmed", [](hook_test &) {}, IPPROTO_TCP, 80},
            {"engine full", [](hook_test &) { tbq.max_backlog_packets = 0; }, IPPROTO_UDP, 9000},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.road);
                cb_marks marks;
                c.before(*this);
                sim::world_conn *wc = conn(c.proto, c.rport);
                burst(wc);
                sim::advance(300); /* what waited leaves */
                EXPECT_EQ(marks.marked, 10u);
                EXPECT_EQ(marks.unmarked, 0u);
                tbq.status = STATUS_RUNNING;
                tbq.max_backlog_packets = 10000;
                wanid_bit = 1;
        }
        /* A packet without a connection entry: the hook still marks it. */
        struct sk_buff *bare = alloc_skb(100, GFP_ATOMIC);
        EXPECT_EQ(km_zet_tbq_enqueue(bare), 1);
        EXPECT_EQ(bare->cb[sizeof(bare->cb) - 1], 16);
        kfree_skb(bare);
}

/*
 * A waiting connection reclassified by a packet that waits behind it gets
 * its new weight in the round robin at once.
 */
TEST_F(hook_test, a_reclassified_waiting_backlog_takes_its_new_weight)
{
        sim::world_conn *wc = conn(IPPROTO_UDP, 9000);
        ASSERT_EQ(sim::world_send(*wc, sim::WORLD_UP, 1000, 3), "");
        struct tbq_flow_ext *f = flow_of(wc);
        ASSERT_TRUE(tbq_backlog_base_attached(&f->backlog[0].base));
        EXPECT_EQ(f->backlog[0].base.weight, 300u);
        std::vector<u8> chat(20, 0x11); /* a chat client's frame: starts 0x02, ends 0x03 */
        chat.front() = 0x02;
        chat.back() = 0x03;
        ASSERT_EQ(sim::world_send(*wc, sim::WORLD_UP, sim::world_min_len(*wc, 20), 1, chat), "");
        EXPECT_EQ(wc->stats[0].queued.packets, 3u);
        EXPECT_EQ(tbq_flow_class_of(f)->prio, 2u);
        EXPECT_EQ(f->weights[0], 1500u);
        EXPECT_EQ(f->backlog[0].base.weight, 1500u);
}

/*
 * While a stop request waits for its grace periods the engine is stopping:
 * packets that arrive then pass at once, and what waited still leaves.
 */
TEST_F(hook_test, packets_that_meet_a_stopping_engine_pass)
{
        sim::world_conn *held = conn(IPPROTO_TCP);
        burst(held);
        ASSERT_GT(held->stats[0].queued.packets, 0u);
        /* A decision now would drop every packet that must wait. */
        tbq.max_backlog_packets = 0;

        struct arrival {
                u32 status;
                sim::world_conn *c;
                u64 passed_before;
        };
        struct during_stop {
                hook_test *t;
                std::vector<arrival> seen;
        } ds{this, {}};
        kernel_set_grace_work(
            [](void *ctx) {
                    auto *d = static_cast<during_stop *>(ctx);
                    if (tbq.status == STATUS_RUNNING || tbq.status == STATUS_STOPPED)
                            return;
                    sim::world_conn *c = d->t->conn(IPPROTO_TCP);
                    burst(c);
                    d->seen.push_back({tbq.status, c, 0});
            },
            &ds);
        ASSERT_GT(vfs_write_file("/sys/module/zet/tbq", "0"), 0);
        kernel_set_grace_work(nullptr, nullptr);
        EXPECT_EQ(tbq.status, (u32)STATUS_STOPPED);
        ASSERT_EQ(ds.seen.size(), 2u);
        EXPECT_EQ(ds.seen[0].status, (u32)STATUS_STOPPING);
        EXPECT_EQ(ds.seen[1].status, (u32)STATUS_WAITING_STOP);
        for (const arrival &a : ds.seen)
                EXPECT_EQ(a.c->stats[0].passed.packets, 10u) << "status " << a.status;
        EXPECT_EQ(held->stats[0].queued.packets, 0u);
        EXPECT_EQ(held->stats[0].later.packets + held->stats[0].passed.packets +
                      held->stats[0].dropped.packets,
                  10u);
}

} // namespace
