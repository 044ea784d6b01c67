/*
 * Deficit round robin and the backlog limit: the service step that buckets
 * and user entries repeat on their head backlog.
 *
 * A node sends first and pays after: each sent packet is charged to the
 * backlog and to its user entry, and a node whose deficit falls below zero
 * is given one quantum (weight x 2048 bytes) and moved to the tail. A node
 * of a large weight thus sends many packets without a list operation.
 *
 * Before a step, the backlog is trimmed to what it may keep: its weighted
 * part of what its control can send in 2^latency_shift jiffies, capped by
 * its user entry's weighted part of the bucket's budget while the entry
 * waits in the bucket. The newest packets go first. The budget of the
 * largest rate shifted by the largest latency shift does not fit 32 bits,
 * nor does a share product: both are computed wide and saturated.
 */
#include "kernel/bug.h"
#include "kernel/netfilter.h"
#include "zet/classify/classify.h"
#include "zet/engine/engine.h"

static inline s32 tbq_quantum(struct tbq_backlog_base *node)
{
        if (node->weight == 0)
                node->weight = 1;
        return (s32)(node->weight << TBQ_QUANTUM_SHIFT);
}

/*
 * A packet longer than a quantum plus the remaining deficit (a merged
 * segment, for instance) leaves the node owing after its quantum: the debt
 * is carried, and the node pays it off by giving up its next turns
 * (tbq_backlog_base_owes), so a node of large packets gets no more than
 * its weight's share. Within that bound the deficit never goes negative.
 */
void tbq_backlog_charge(struct tbq_backlog_base *node, u32 len)
{
        if (!tbq_backlog_base_attached(node))
                return;
        node->deficit -= (s32)len;
        if (node->deficit >= 0)
                return;
        node->deficit += tbq_quantum(node);
        list_move_tail(&node->node, &node->parent->children);
}

bool tbq_backlog_base_owes(struct tbq_backlog_base *node)
{
        if (node->deficit >= 0)
                return false;
        node->deficit += tbq_quantum(node);
        list_move_tail(&node->node, &node->parent->children);
        return true;
}

void tbq_flow_backlog_drr_schedule(struct tbq_flow_backlog *fb, u32 len)
{
        /* The entry's charge does nothing while it is served directly, not from its bucket. */
        tbq_backlog_charge(&tbq_flow_backlog_entry(fb)->base, len);
        tbq_backlog_charge(&fb->base, len);
}

/* What a control can send in 2^latency_shift jiffies, saturated at the no-limit value. */
/* Inline: GCC would call it out of line from the trim, once a turn. */
__attribute__((always_inline)) static inline u32 tbq_latency_budget(const struct tbq_token_ctrl *tc)
{
        s32 rt = tbq_get_real_tokens(tc->rate);
        u32 shift = tbq.latency_shift;

        if (rt <= 0)
                return 0;
        if (shift >= 32)
                return TBQ_NO_LIMIT;
        u64 budget = (u64)rt << shift;
        return budget > TBQ_NO_LIMIT ? TBQ_NO_LIMIT : (u32)budget;
}

/*
 * What a node may keep of its parent's budget, never more than limit:
 * min(v, v x weight / total), where total is the parent's backlog_weight
 * (0: all of v). A node's weight may exceed that total (the connection was
 * reclassified while it waited): the part is then the whole, not more.
 */
struct tbq_share {
        u32 v;
        u32 weight;
        u32 total;
};

static inline struct tbq_share tbq_share_terms(const struct tbq_backlog_base *node, u32 limit)
{
        const struct tbq_token_ctrl *p = node->parent;
        u32 budget = tbq_latency_budget(p);
        return {limit < budget ? limit : budget, node->weight, p->backlog_weight};
}

static inline u32 tbq_share_value(struct tbq_share s)
{
        if (s.total == 0)
                return s.v;
        u64 part = (u64)s.v * s.weight / s.total;
        return part > s.v ? s.v : (u32)part;
}

/*
 * The share as a test without the division: octets exceed it exactly when
 * octets x scale > bound. For whole numbers, octets > floor(x / total)
 * exactly when octets x total > x; a weight above the total makes the
 * share v, as does a total of 0.
 */
struct tbq_share_bound {
        u64 bound;
        u32 scale;
};

static inline struct tbq_share_bound tbq_share_bound_of(struct tbq_share s)
{
        if (s.total == 0)
                return {s.v, 1};
        return {(u64)s.v * (s.weight < s.total ? s.weight : s.total), s.total};
}

static inline bool tbq_share_exceeded(struct tbq_share_bound b, u32 octets)
{
        return (u64)octets * b.scale > b.bound;
}

u32 tbq_flow_backlog_share(const struct tbq_backlog_base *node, u32 limit)
{
        BUG_ON(!tbq_backlog_base_attached(node));
        return tbq_share_value(tbq_share_terms(node, limit));
}

/* The terms of a backlog's limit, its trim's measure. */
static inline struct tbq_share tbq_flow_backlog_limit(const struct tbq_flow_backlog *fb)
{
        /*
         * P2P and bulk keep nothing while their class weighs more than the
         * video connections (the class count is the cheaper test, and
         * usually false).
         */
        if (tbq_flow_reach_max(6) && tbq_get_prio_by_weight(fb->flow->weights[0]) == 6)
                return {0, 0, 0};
        /* The backlog hangs under its entry (checked here once), the entry maybe in its bucket. */
        BUG_ON(!tbq_backlog_base_attached(&fb->base));
        const struct tbq_user *entry = tbq_flow_backlog_entry(fb);
        u32 limit = TBQ_NO_LIMIT;
        if (tbq_backlog_base_attached(&entry->base))
                limit = tbq_share_value(tbq_share_terms(&entry->base, TBQ_NO_LIMIT));
        return tbq_share_terms(&fb->base, limit);
}

u32 tbq_flow_backlog_max_octets(const struct tbq_flow_backlog *fb)
{
        return tbq_share_value(tbq_flow_backlog_limit(fb));
}

void tbq_flow_backlog_drop(struct tbq_flow_backlog *fb, struct tbq_batch *batch)
{
        /* Taken once: a packet's leaving moves the totals the terms were read from. */
        const struct tbq_share_bound max = tbq_share_bound_of(tbq_flow_backlog_limit(fb));

        while (tbq_share_exceeded(max, fb->base.octets)) {
                struct tbq_packet *pkt = list_last_entry(&fb->queue, struct tbq_packet, link);
                tbq_trace_drop(pkt->skb, TBQ_DROP_TRIM);
                tbq_flow_backlog_take(fb, pkt, batch, false);
        }
}

void tbq_flow_backlog_try_dequeue(struct tbq_flow_backlog *fb, struct tbq_batch *batch)
{
        BUG_ON(tbq_flow_backlog_empty(fb));
        tbq_flow_backlog_drop(fb, batch);
        if (tbq_flow_backlog_empty(fb))
                return;
        if (tbq_backlog_base_owes(&fb->base))
                return;

        struct tbq_packet *pkt = list_first_entry(&fb->queue, struct tbq_packet, link);
        struct tbq_packet_ctrl *pc = tbq_skb_ctrl(pkt->skb);
        u32 len = pc->len;
        /*
         * A backlog is served a quantum at a time: while its entry's tokens
         * last, the packets behind this one go next. The records of the next
         * two were asked for earlier; now the buffer of the second, and the
         * record after it.
         */
        struct list_head *ahead = pkt->link.next;
        if (fb->base.parent->tokens >= (s32)(2 * len) && ahead != &fb->queue &&
            ahead->next != &fb->queue)
                tbq_prefetch_behind(ahead->next);
        struct nf_conn *ct = reinterpret_cast<struct nf_conn *>(pkt->skb->nfct);
        if (!ct || !km_ct_ext_of(ct)) {
                TBQ_INFO("ct_ext is null\n");
                /*
                 * Left at the head, the packet would be found again by the
                 * caller's next step, for ever. It cannot be charged to
                 * anything any more: free it.
                 */
                tbq_trace_drop(pkt->skb, TBQ_DROP_REINJECT);
                tbq_flow_backlog_take(fb, pkt, batch, false);
                return;
        }
        u32 d = tbq_packet_ctrl_dir(pc);
        BUG_ON(&tbq_flow_ext_of(km_ct_ext_of(ct))->backlog[d] != fb);
        BUG_ON(tbq_token_ctrl_pending(fb->base.parent));

        /* A connection that waits takes its user's new rules before its next charge too. */
        tbq_flow_ext_follow_user(fb->flow, tbq_user_sched_track(pc->user_sched, d));
        struct tbq_user *r = tbq_packet_ctrl_consume(pc, fb->flow);
        if (!r) {
                tbq_flow_backlog_drr_schedule(fb, len);
                tbq_flow_backlog_take(fb, pkt, batch, true);
                return;
        }
        /* Another rule of the connection is out of tokens: wait under its entry. */
        struct tbq_token_ctrl *old = fb->base.parent;
        tbq_flow_backlog_detach(fb);
        tbq_flow_backlog_attach(fb, r);
        BUG_ON(fb->base.parent == old);
}
