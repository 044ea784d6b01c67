/*
 * Fixture for the shaping hierarchy: the module loaded, a configuration
 * applied in code, users and connections of the base module taken in by
 * admission's own take-in, every packet a real IPv4 packet handed to the
 * engine's hook through the base module's slot, and the invariant walker
 * with a packet ledger over everything.
 *
 * Connections are taken in with every rule accepting them and a class
 * that the test chooses, decided for good (as when a matcher has decided),
 * so that classification never moves a weight under a measurement.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <utility>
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
                dev.km_flags = 1; /* the WAN of id 1, which the engine shapes */
                register_netdev(&dev);
                wanid_bit = 1;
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

        /*
         * Admission's take-in, then the class the test chose, decided for
         * good, with the per-class counts admission keeps; the application
         * match is taken as done for the connection's protocol, with every
         * rule of the user accepting it.
         */
        void take_in(struct nf_conn *ct, u16 weight)
        {
                struct km_ct_ext *ext = km_ct_ext_of(ct);
                struct tbq_online_ip_track *t = tbq_track_of(ext->user);
                local_bh_disable();
                if (!t->ip) {
                        ASSERT_NE(tbq_online_ip_track_alloc(ct), nullptr);
                }
                struct tbq_flow_ext *f = tbq_flow_ext_of(ext);
                tbq_flow_ext_take_in(f, t);
                f->app_id = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.protonum;
                f->app_mask = t->rule_mask;
                local_bh_enable();
                pin(ct, weight);
        }

        /* Moves a connection to another class for good, with the counts admission keeps. */
        void reweigh(struct nf_conn *ct, u16 weight)
        {
                pin(ct, weight);
        }

        void pin(struct nf_conn *ct, u16 weight)
        {
                struct tbq_flow_ext *f = flow(ct);
                struct tbq_flow_class *cls = tbq_flow_class_of(f);
                local_bh_disable();
                tbq_prio_count[tbq_get_prio_by_weight(weight)]++;
                tbq_prio_count_dec(tbq_get_prio_by_weight(f->weights[0]));
                tbq_track_set_weight(f, weight);
                cls->prio = tbq_get_prio_by_weight(weight);
                cls->fsm_state = TBQ_FSM_FINISH;
                local_bh_enable();
        }

        /*
         * One packet of len bytes on ct in direction d, through the
         * engine's hook as the base module's packet entry hands it over:
         * passed at once (and transmitted), queued, or dropped.
         */
        verdict send(struct nf_conn *ct, u32 d, u32 len)
        {
                struct sk_buff *skb = wire_packet(ct, d, len);
                local_bh_disable(); /* forwarded packets arrive in softirq context */
                int r = km_zet_tbq_enqueue(skb);
                local_bh_enable();
                if (r == 1) {
                        dev_queue_xmit(skb);
                        return verdict::passed;
                }
                if (r == 0) {
                        ledger->queued(skb);
                        return verdict::queued;
                }
                EXPECT_EQ(r, -1);
                kfree_skb(skb);
                return verdict::dropped;
        }

      public:
        /*
         * The packet as on the wire: an IPv4 packet of the connection's
         * protocol and tuple, len bytes in all, crossing in direction d,
         * holding its connection.
         */
        struct sk_buff *wire_packet(struct nf_conn *ct, u32 d, u32 len)
        {
                const struct km_ct_ext *ext = km_ct_ext_of(ct);
                const struct nf_conntrack_tuple &t = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
                pkt::desc s;
                s.protocol = t.dst.protonum;
                s.saddr = ntohl(ext->user->ip);
                s.daddr = ntohl(t.dst.ip);
                s.sport = ntohs(t.src.port);
                s.dport = ntohs(t.dst.port);
                if (d == 1) {
                        std::swap(s.saddr, s.daddr);
                        std::swap(s.sport, s.dport);
                }
                s.dir = d == 0 ? SKB_DIR_UPLOAD : SKB_DIR_DOWNLOAD;
                u32 head = 20 + pkt::transport_header_len(s);
                EXPECT_GE(len, head) << "a packet holds its headers";
                s.payload.assign(len > head ? len - head : 0, 0);
                s.ct = ct;
                struct sk_buff *skb = pkt::build(s);
                skb->dev = &dev;
                return skb;
        }

      protected:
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
