/*
 * Fixture for the shaping hierarchy: the module loaded, a configuration
 * applied in code, users and connections of the base module taken in the
 * way admission takes them in, packets queued through tbq_enqueue, and the
 * invariant walker with a packet ledger over everything.
 *
 * Connections are taken in with every rule accepting them and a weight
 * that the test chooses, so that classification never moves a weight
 * under a measurement.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "config_builder.h"
#include "fixture.h"
#include "kernel/bh.h"
#include "kernel/netfilter.h"
#include "kmbase/kmbase.h"
#include "packets.h"
#include "walker.h"
#include "zet/classify/classify.h"
#include "zet/control/control.h"
#include "zet/engine/engine.h"

namespace zet_test
{

enum class verdict { passed, queued, dropped };

/* For death tests: the kernel log goes to stderr too, so the dying process shows it. */
inline void log_to_stderr()
{
        static struct kernel_host host;
        host = *kernel_get_host();
        host.log = [](int, const char *text, size_t len) { fwrite(text, 1, len, stderr); };
        kernel_set_host(&host);
}

class hierarchy_test : public zet_fixture
{
      protected:
        struct net_device_ops ops = {};
        struct net_device dev = {};
        std::unique_ptr<walker::packet_ledger> ledger;
        std::vector<struct km_user *> users;
        std::vector<struct nf_conn *> conns;
        walker::options walk_opts;

        void SetUp() override
        {
                zet_fixture::SetUp();
                ledger = std::make_unique<walker::packet_ledger>();
                strcpy(dev.name, "wan0");
                dev.netdev_ops = &ops;
                register_netdev(&dev);
        }

        void TearDown() override
        {
                EXPECT_TRUE(walker::engine_sound(ledger.get(), walk_opts));
                release_all();
                ledger.reset();
                zet_fixture::TearDown();
        }

        /*
         * Adopts the configuration the way the control device does: a running
         * engine is stopped first (queued packets drain through the timer),
         * the record is swapped in, and the engine runs again.
         */
        void apply(const config_builder &b)
        {
                struct tbq_config cfg = b.build();
                bool running = tbq.status == STATUS_RUNNING;
                if (running) {
                        ASSERT_EQ(tbq_disable(), 0);
                }
                tbq_global_set_config(&cfg);
                if (running) {
                        tbq.status = STATUS_RUNNING;
                        synchronize_sched();
                }
        }

        struct km_user *user(u32 ip, u8 mac_last = 0)
        {
                u8 mac[6] = {0x02, 0, 0, 0, (u8)(users.size() >> 8), (u8)users.size()};
                if (mac_last)
                        mac[5] = mac_last;
                users.push_back(km_user_alloc(htonl(ip), mac));
                return users.back();
        }

        struct tbq_online_ip_track *track(struct km_user *u)
        {
                return tbq_track_of(u);
        }

        /* A connection of u, taken in with weight w in every rule. */
        struct nf_conn *conn(struct km_user *u, u16 weight = 300)
        {
                struct nf_conn *ct =
                    km_conn_alloc(u, IPPROTO_TCP, u->ip, htons((u16)(40000 + conns.size())),
                                  htonl(pkt::ip(203, 0, 113, 5)), htons(80));
                conns.push_back(ct);
                take_in(ct, weight);
                return ct;
        }

        static struct tbq_flow_ext *flow(struct nf_conn *ct)
        {
                return tbq_flow_ext_of(km_ct_ext_of(ct));
        }

        /* What admission does the first time it sees the connection. */
        void take_in(struct nf_conn *ct, u16 weight)
        {
                struct km_ct_ext *ext = km_ct_ext_of(ct);
                struct tbq_online_ip_track *t = tbq_track_of(ext->user);
                local_bh_disable();
                if (!t->ip) {
                        ASSERT_NE(tbq_online_ip_track_alloc(ct), nullptr);
                }
                struct tbq_flow_ext *f = tbq_flow_ext_of(ext);
                list_add_tail(&f->link, &tbq.flows);
                f->app_id = 0;
                f->app_mask = t->rule_mask;
                f->rule_mask = 0;
                u32 n;
                tbq_for_each_bit(n, t->rule_mask)
                {
                        if (!tbq.rules[n].n_UserIncluded)
                                f->rule_mask |= 1u << n;
                }
                tbq_track_set_weight(f, weight);
                tbq_flow_backlog_init(&f->backlog[0], f);
                tbq_flow_backlog_init(&f->backlog[1], f);
                tbq_prio_count[tbq_get_prio_by_weight(weight)]++;
                local_bh_enable();
        }

        /* Moves a connection to another weight, with the counts admission keeps. */
        void reweigh(struct nf_conn *ct, u16 weight)
        {
                struct tbq_flow_ext *f = flow(ct);
                local_bh_disable();
                tbq_prio_count[tbq_get_prio_by_weight(weight)]++;
                tbq_prio_count[tbq_get_prio_by_weight(f->weights[0])]--;
                tbq_track_set_weight(f, weight);
                local_bh_enable();
        }

        /*
         * One packet of len bytes on ct in direction d: charged and passed
         * at once when nothing waits and its rules have tokens, queued
         * otherwise, dropped when the engine is full or the backlog trimmed.
         */
        verdict send(struct nf_conn *ct, u32 d, u32 len)
        {
                struct sk_buff *skb = packet(ct, d, len);
                struct tbq_flow_ext *f = flow(ct);

                local_bh_disable();
                f->backlog[d].base.weight = f->weights[0];
                bool wait = !tbq_flow_backlog_empty(&f->backlog[d]) ||
                            tbq_packet_ctrl_consume(tbq_skb_ctrl(skb), f) != nullptr;
                bool room = tbq.backlog_packets < tbq.max_backlog_packets;
                local_bh_enable();

                if (!wait) {
                        dev_queue_xmit(skb);
                        return verdict::passed;
                }
                if (room) {
                        struct tbq_packet *p = record(skb);
                        if (tbq_enqueue(p) == 0)
                                return verdict::queued;
                        kfree(p);
                }
                kfree_skb(skb);
                return verdict::dropped;
        }

        /* A packet of ct in direction d, holding its connection, its control block filled in. */
        struct sk_buff *packet(struct nf_conn *ct, u32 d, u32 len)
        {
                struct sk_buff *skb = alloc_skb(len, GFP_ATOMIC);
                skb->dev = &dev;
                skb->km_dir = d == 0 ? SKB_DIR_UPLOAD : SKB_DIR_DOWNLOAD;
                nf_conntrack_get(&ct->ct_general);
                skb->nfct = &ct->ct_general;
                struct tbq_packet_ctrl *pc = tbq_skb_ctrl(skb);
                pc->bucket_sched = &tbq.sched[d];
                pc->user_sched = &tbq_track_of(km_ct_ext_of(ct)->user)->sched[d];
                pc->reserved = 0xffffffffu;
                pc->len = skb->len;
                return skb;
        }

        /* The engine's record of skb, which the ledger now follows. */
        struct tbq_packet *record(struct sk_buff *skb)
        {
                auto *p = static_cast<struct tbq_packet *>(
                    kmalloc(sizeof(struct tbq_packet), GFP_ATOMIC));
                p->skb = skb;
                ledger->queued(skb);
                return p;
        }

        /* Advances time; the walker checks the whole engine after every jiffy. */
        void tick(u32 n = 1, bool walk = true)
        {
                for (u32 i = 0; i < n; i++) {
                        sim::step();
                        if (walk) {
                                auto sound = walker::engine_sound(ledger.get(), walk_opts);
                                ASSERT_TRUE(sound) << "after jiffy " << i;
                        }
                }
        }

        struct tbq_user *entry(struct km_user *u, u32 d, u32 n)
        {
                return &tbq_track_of(u)->sched[d].users[n];
        }
        static struct tbq_bucket *bucket(u32 d, u32 n)
        {
                return &tbq.sched[d].buckets[n];
        }

        /* Releases every user (freeing what they had queued), then the connections and users. */
        void release_all()
        {
                local_bh_disable();
                while (!list_empty(&tbq.users))
                        tbq_user_track_free(
                            list_first_entry(&tbq.users, struct tbq_online_ip_track, link));
                local_bh_enable();
                for (struct nf_conn *ct : conns)
                        nf_conntrack_put(&ct->ct_general);
                conns.clear();
                for (struct km_user *u : users)
                        km_user_free(u);
                users.clear();
        }
};

} // namespace zet_test
