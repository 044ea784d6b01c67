/*
 * Packet admission: the hook the base module calls for every packet of a
 * tracked connection, and the decision behind it.
 *
 * The hook's checks (status, connection, WAN id, privileged port, protocol,
 * user) run without a section; the decision runs with bottom halves
 * disabled and either charges the packet to every rule of its connection's
 * rule set and lets it pass, or has it queued, or dropped. Queueing happens
 * after the section in tbq_enqueue, which looks at the status and the
 * backlog again because the timer may have run in between. Once the engine
 * owns a packet, nothing here touches it again.
 */
#include <cstring>

#include "kernel/bh.h"
#include "kernel/slab.h"
#include "zet/classify/app_match.h"
#include "zet/classify/classify.h"
#include "zet/engine/engine.h"

/* Weight of a connection when it is taken in: that of prio 0. */
#define TBQ_WEIGHT_NEW 300

static void tbq_flow_set_weights(struct tbq_flow_ext *f, u16 w)
{
        for (auto &weight : f->weights)
                weight = w;
}

/*
 * Takes a connection in: both backlogs empty, weights of a new connection,
 * counted in prio 0, its rule set from the user's rules. The counters
 * forget any earlier life of the record.
 */
void tbq_flow_ext_take_in(struct tbq_flow_ext *f, struct tbq_online_ip_track *track)
{
        struct tbq_flow_class *cls = tbq_flow_class_of(f);
        cls->fsm_state = 0;
        cls->prio = 0;
        for (auto &st : cls->stat) {
                st.bytes = 0;
                st.packets = 0;
        }
        list_add_tail(&f->link, &tbq.flows);
        f->app_id = 0;
        f->app_mask = 0;
        f->rule_mask = 0;
        tbq_flow_set_weights(f, TBQ_WEIGHT_NEW);
        tbq_flow_backlog_init(&f->backlog[0], f);
        tbq_flow_backlog_init(&f->backlog[1], f);
        tbq_prio_count[tbq_get_prio_by_weight(TBQ_WEIGHT_NEW)]++;
        /* The application is not read yet: code 0. */
        tbq_flow_ext_bind(f, track, 0);
}

/* The decision, on the packet summary the hook has parsed already (or not yet). */
static int tbq_filter_packet_summary(struct sk_buff *skb, struct nf_conn *ct, u32 d,
                                     struct tbq_ct_summary *sum)
{
        struct km_ct_ext *ext = ct ? km_ct_ext_of(ct) : nullptr;
        if (!ext) {
                TBQ_INFO("ct_ext is null\n");
                return 0;
        }
        if (tbq_is_priv_flow_summary(skb, ext, sum) == 1)
                return 1;
        if (!ext->user)
                return 1;
        struct tbq_online_ip_track *track = tbq_track_of(ext->user);
        struct tbq_flow_ext *f = tbq_flow_ext_of(ext);
        struct tbq_flow_class *cls = tbq_flow_class_of(f);
        /*
         * A connection taken in has its user in use: users are released
         * only with every connection (a configuration swap, an unload) or
         * once no connection names them. So only a connection not taken in
         * yet looks at its user's area here, and a pass reads none of the
         * user's first line.
         */
        if (!f->link.next) {
                if (!track->ip && !tbq_online_ip_track_alloc(ct))
                        return 1;
                tbq_flow_ext_take_in(f, track);
                /*
                 * The packet that takes the connection in stays counted, as
                 * the hook has just counted it: the classifier's packet
                 * thresholds count from the first packet.
                 */
                cls->stat[d].bytes = skb_wire_len(skb);
                cls->stat[d].packets = 1;
        }

        u16 app = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.protonum;
        if (app != f->app_id)
                tbq_flow_ext_bind(f, track, app);
        else
                tbq_flow_ext_follow_user(f, track);

        u32 p = 0;
        u32 drop = tbq_analyse_packet_summary(skb, d, &p, sum);
        if (p >= 1 && p < TBQ_PRIO_NUM && p != cls->prio) {
                cls->prio = p;
                u16 w = (u16)tbq_weight_table[p];
                tbq_prio_count[tbq_get_prio_by_weight(w)]++;
                tbq_prio_count_dec(tbq_get_prio_by_weight(f->weights[0]));
                tbq_flow_set_weights(f, w);
        }
        if (drop) {
                tbq_trace_drop(skb, TBQ_DROP_POLICY);
                return 0;
        }

        struct tbq_packet_ctrl *pc = tbq_skb_ctrl(skb);
        pc->bucket_sched = &tbq.sched[d];
        pc->user_sched = &track->sched[d];
        pc->reserved = 0xffffffffu;
        pc->len = skb_wire_len(skb); /* a gathered datagram is charged whole */
        /* Written only when it moves: the backlog's line then stays clean on a pass. */
        if (f->backlog[d].base.weight != f->weights[0])
                f->backlog[d].base.weight = f->weights[0];

        /* Behind packets already waiting, a packet waits too, whatever the tokens say. */
        if (tbq_flow_backlog_empty(&f->backlog[d]) && !tbq_packet_ctrl_consume(pc, f))
                return 1;
        if (tbq.backlog_packets < tbq.max_backlog_packets)
                return 3;
        tbq_trace_drop(skb, TBQ_DROP_FULL);
        return 0;
}

int tbq_filter_packet_by_nf_conn(struct sk_buff *skb, struct nf_conn *ct, u32 d)
{
        struct tbq_ct_summary sum;
        tbq_ct_summary_init(&sum);
        return tbq_filter_packet_summary(skb, ct, d, &sum);
}

/*
 * Hands a packet that must wait to the engine. A refusal because the
 * engine stopped meanwhile, or because the connection turned out free to
 * send (and has been charged), lets the packet pass: only a full backlog
 * or a missing record drops it.
 */
int __zet_tbq_enqueue(struct sk_buff *skb)
{
        auto *pkt =
            static_cast<struct tbq_packet *>(kmalloc(sizeof(struct tbq_packet), GFP_ATOMIC));
        if (!pkt) {
                TBQ_INFO("%s %d: the pkt malloc failed and drop the skb\n", "__zet_tbq_enqueue",
                         2686);
                tbq_trace_drop(skb, TBQ_DROP_BASE);
                return -1;
        }
        INIT_LIST_HEAD(&pkt->link);
        pkt->skb = skb;
        int r = tbq_enqueue(pkt);
        if (r == 0)
                return 0;
        kfree(pkt);
        if (r == -ECANCELED)
                return 1;
        tbq_trace_drop(skb, r == -EINVAL ? TBQ_DROP_TRIM : TBQ_DROP_BASE);
        return -1;
}

/*
 * A packet whose summary head was read is TCP or UDP, with its IPv4
 * header inside the packet: shaped, with no second look at the header.
 */
static bool tbq_shaped_protocol(const struct sk_buff *skb, const struct tbq_ct_summary *sum)
{
        if (sum->parsed == 0)
                return true;
        /* A packet too short for an IPv4 header is not ours to judge: it passes. */
        if (!skb_network_header_was_set(skb) || skb->len < sizeof(struct iphdr))
                return false;
        if (tbq_skb_is_ip6(skb))
                return tbq_shaped_protocol6(skb);
        return tbq_shaped_ip_protocol(ip_hdr(skb)->protocol);
}

/*
 * The burst entry's hints for a packet a few packets behind: the lines
 * tbq_nf_hook asks for itself, asked for earlier. The user's step reads
 * the connection's user and rule set, asked for at the connection's step.
 */
void tbq_nf_hook_prefetch(void *p, u32 dir, u32 step)
{
        auto *ext = static_cast<struct km_ct_ext *>(p);
        u32 d = dir & SKB_DIR_UPLOAD ? 0 : 1;
        if (step == KM_HINT_CONN)
                tbq_prefetch_flow(ext, d);
        else if (ext->user)
                tbq_prefetch_user(ext->user, tbq_flow_ext_of(ext), d);
}

int tbq_nf_hook(struct sk_buff *skb)
{
        /* Marked before any decision: a packet the engine takes is never touched after. */
        skb->cb[sizeof(skb->cb) - 1] = TBQ_CB_MARK;
        if (tbq.status == STATUS_STOPPED)
                return 1;
        struct nf_conn *ct = reinterpret_cast<struct nf_conn *>(skb->nfct);
        if (!ct)
                return 1;
        struct km_ct_ext *ext = km_ct_ext_of(ct);
        if (!ext) {
                TBQ_INFO("ct_ext is null\n");
                return 1;
        }
        if (ct->status & IPS_UNTRACKED)
                return 1;
        int d = tbq_skb_dir(skb);
        u32 hint_dir = d > 0 ? 1 : 0;
        tbq_prefetch_flow(ext, hint_dir);
        /*
         * Every packet that got this far is counted, whatever the checks
         * below decide; they neither read nor write the counters. The
         * summary is parsed once for the privilege tests and the analysis.
         */
        struct tbq_ct_summary sum;
        tbq_ct_summary_init(&sum);
        bool shaped = (km_wan_get_wanid(skb) & wanid_bit) &&
                      tbq_allow_privilege_flow_summary(skb, &sum) != 1 &&
                      tbq_shaped_protocol(skb, &sum);
        struct km_user *user = shaped ? ext->user : nullptr;
        if (user)
                tbq_prefetch_user(user, tbq_flow_ext_of(ext), hint_dir);
        if (d >= 0) {
                struct tbq_flow_stat *st = &tbq_flow_class_of(tbq_flow_ext_of(ext))->stat[d];
                st->bytes += skb_wire_len(skb);
                st->packets++;
        }
        if (!user)
                return 1;
        int r = 1;
        if (tbq.status == STATUS_RUNNING && d >= 0) {
                local_bh_disable();
                r = tbq_filter_packet_summary(skb, ct, (u32)d, &sum);
                local_bh_enable();
        }
        /* Where the base module counts the packet: its user, direction and class. */
        if (d >= 0)
                skb->km_counts = km_user_counts(&user->stats, (u32)d,
                                                tbq_flow_class_of(tbq_flow_ext_of(ext))->prio);
        if (r == 1)
                return 1;
        if (r == 0)
                return -1;
        return __zet_tbq_enqueue(skb);
}
