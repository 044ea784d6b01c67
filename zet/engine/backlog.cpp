/*
 * Flow backlogs: a connection's waiting packets, one backlog per direction,
 * hung under the user entry of the rule that stopped them; the round-robin
 * node that backlogs and user entries share; the release of a connection.
 *
 * Invariants kept here (fatal when broken):
 *  - a node is attached exactly when its parent is set, and then linked in
 *    the parent's children;
 *  - a backlog is attached exactly when its queue holds packets; the one
 *    moment it does not is inside tbq_enqueue, between attach and enqueue;
 *  - a node's octets are the bytes below it: for a backlog the lengths of
 *    its packets, for a user entry the octets of the backlogs under it;
 *  - an entry's tc counts in backlog_octets the bytes of all the user's
 *    connections whose rule set holds the entry's rule, wherever they hang,
 *    and in backlog_weight the queued weights of those that have bytes.
 *
 * Nothing here allocates: backlogs live in the base module's connection
 * record and packet records come from admission.
 */
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/printk.h"
#include "zet/classify/app_match.h"
#include "zet/classify/classify.h"
#include "zet/engine/engine.h"

void tbq_backlog_base_attach(struct tbq_backlog_base *node, struct tbq_token_ctrl *parent)
{
        if (tbq_backlog_base_attached(node))
                return;
        BUG_ON(!parent);
        list_add_tail(&node->node, &parent->children);
        node->parent = parent;
        node->deficit = (s32)(node->weight << TBQ_QUANTUM_SHIFT);
}

void tbq_backlog_base_detach(struct tbq_backlog_base *node)
{
        if (!tbq_backlog_base_attached(node))
                return;
        list_del_init(&node->node);
        node->parent = nullptr;
}

void tbq_backlog_base_sub(struct tbq_backlog_base *node, u32 bytes)
{
        BUG_ON(node->octets < bytes);
        node->octets -= bytes;
        if (node->octets == 0)
                tbq_backlog_base_detach(node);
}

void tbq_flow_backlog_init(struct tbq_flow_backlog *fb, struct tbq_flow_ext *flow)
{
        INIT_LIST_HEAD(&fb->base.node);
        fb->base.parent = nullptr;
        fb->base.octets = 0;
        fb->base.weight = 0;
        fb->base.deficit = 0;
        INIT_LIST_HEAD(&fb->queue);
        fb->flow = flow;
        fb->queued_weight = 0;
}

struct tbq_user *tbq_flow_backlog_entry(const struct tbq_flow_backlog *fb)
{
        BUG_ON(!fb->base.parent);
        return container_of(fb->base.parent, struct tbq_user, tc);
}

/* Two compares: the difference of the pointers would divide by the scheduler's size. */
static_assert(TBQ_DIRS == 2);
u32 tbq_packet_ctrl_dir(const struct tbq_packet_ctrl *pc)
{
        if (pc->bucket_sched == &tbq.sched[0])
                return 0;
        BUG_ON(pc->bucket_sched != &tbq.sched[1]);
        return 1;
}

/*
 * A detached backlog has no entry to count its bytes in, and a packet put
 * there would never be served: no caller does it, so after the line that
 * names the backlog it is an internal error, not a queue that loses track.
 */
[[noreturn]] __attribute__((cold, noinline)) static void
tbq_flow_backlog_not_attached(const struct tbq_flow_backlog *fb, bool dequeue)
{
        if (dequeue)
                printk("## dequeue fb->base not attached:%p\n", fb);
        else
                printk("## fb->base not attached:%p\n", fb);
        kernel_bug(__FILE__, __LINE__, "!attached");
}

static inline void tbq_flow_backlog_must_be_attached(const struct tbq_flow_backlog *fb,
                                                     bool dequeue)
{
        if (__builtin_expect(!tbq_backlog_base_attached(&fb->base), 0))
                tbq_flow_backlog_not_attached(fb, dequeue);
}

void tbq_flow_backlog_enqueue(struct tbq_flow_backlog *fb, struct tbq_packet *pkt, u32 len)
{
        tbq_flow_backlog_must_be_attached(fb, false);
        tbq_flow_backlog_entry(fb)->base.octets += len;
        fb->base.octets += len;
        list_add_tail(&pkt->link, &fb->queue);
}

void tbq_flow_backlog_attach(struct tbq_flow_backlog *fb, struct tbq_user *entry)
{
        BUG_ON(tbq_backlog_base_attached(&fb->base));
        struct tbq_bucket *bucket = entry->tc.owner;
        /*
         * An entry out of tokens joins its bucket only while the bucket is
         * out of tokens too; otherwise its own reactivation serves it.
         */
        if (tbq_token_ctrl_pending(&bucket->tc) || !tbq_token_ctrl_pending(&entry->tc))
                tbq_backlog_base_attach(&entry->base, &bucket->tc);
        entry->base.octets += fb->base.octets;
        fb->base.weight = fb->flow->weights[tbq_bucket_index(bucket)];
        tbq_backlog_base_attach(&fb->base, &entry->tc);
}

void tbq_flow_backlog_detach(struct tbq_flow_backlog *fb)
{
        if (!tbq_backlog_base_attached(&fb->base)) {
                printk("warning,backlog not attached.\n");
                return;
        }
        /* The entry leaves its bucket when no other backlog keeps bytes under it. */
        tbq_backlog_base_sub(&tbq_flow_backlog_entry(fb)->base, fb->base.octets);
        tbq_backlog_base_detach(&fb->base);
}

void tbq_flow_backlog_dequeue(struct tbq_flow_backlog *fb, struct tbq_packet *pkt, u32 len)
{
        tbq_flow_backlog_must_be_attached(fb, true);
        tbq_backlog_base_sub(&tbq_flow_backlog_entry(fb)->base, len);
        tbq_backlog_base_sub(&fb->base, len);
        list_del_init(&pkt->link);
}

static inline void tbq_flow_backlog_update(struct tbq_flow_backlog *fb,
                                           const struct tbq_packet_ctrl *pc, s32 bytes, int edge);

void tbq_flow_backlog_take(struct tbq_flow_backlog *fb, struct tbq_packet *pkt,
                           struct tbq_batch *batch, bool send)
{
        struct tbq_packet_ctrl *pc = tbq_skb_ctrl(pkt->skb);
        u32 len = pc->len;

        tbq_flow_backlog_dequeue(fb, pkt, len);
        /* A packet waits in its own direction's backlog of its connection: fb is its backlog. */
        tbq_flow_backlog_update(fb, pc, -(s32)len, fb->base.octets == 0);
        if (send) {
                list_add_tail(&pkt->link, &batch->send);
                pkt->ahead = nullptr;
                struct tbq_packet **slot = &batch->recent[batch->n_send % TBQ_BATCH_AHEAD];
                if (batch->n_send >= TBQ_BATCH_AHEAD)
                        (*slot)->ahead = pkt; /* put on the list a few steps ago: still in cache */
                *slot = pkt;
                batch->n_send++;
        } else {
                list_add_tail(&pkt->link, &batch->drop);
                batch->n_drop++;
        }
}

void tbq_flow_backlog_packet_drop(struct tbq_flow_backlog *fb, struct tbq_batch *batch)
{
        while (fb->base.octets != 0)
                tbq_flow_backlog_take(fb, list_last_entry(&fb->queue, struct tbq_packet, link),
                                      batch, false);
}

/*
 * The weight a backlog adds to its entries when it fills is remembered in
 * the backlog itself and taken away when it empties: the connection's
 * weight may change meanwhile, and its other direction fills and empties
 * on its own, so one word for the whole connection would take away a
 * weight that was never added.
 */
static inline void tbq_flow_backlog_update(struct tbq_flow_backlog *fb,
                                           const struct tbq_packet_ctrl *pc, s32 bytes, int edge)
{
        const struct tbq_flow_ext *flow = fb->flow;
        s32 w = 0;
        u32 n;

        if (edge) {
                if (bytes >= 0) {
                        fb->queued_weight = flow->weights[0];
                        w = fb->queued_weight;
                } else {
                        w = -(s32)fb->queued_weight;
                }
        }
        tbq_for_each_bit(n, flow->app_mask & flow->rule_mask)
            tbq_user_backlog_update(&pc->user_sched->users[n], bytes, w);
}

void tbq_packet_ctrl_backlog_update(struct tbq_packet_ctrl *pc, s32 bytes,
                                    struct tbq_flow_ext *flow, int edge)
{
        tbq_flow_backlog_update(&flow->backlog[tbq_packet_ctrl_dir(pc)], pc, bytes, edge);
}

/*
 * The counts move with the weight the backlog gave its entries when it
 * filled, for the same reason as above: the entries that lose it must lose
 * exactly what they were given.
 */
void tbq_flow_backlog_move_masks(struct tbq_flow_backlog *fb, struct tbq_user_sched *us,
                                 u32 removed, u32 added)
{
        if (tbq_flow_backlog_empty(fb))
                return;
        s32 bytes = (s32)fb->base.octets;
        s32 w = fb->queued_weight;
        u32 n;

        BUG_ON((removed | added) && w == 0);
        tbq_for_each_bit(n, removed) tbq_user_backlog_update(&us->users[n], -bytes, -w);
        tbq_for_each_bit(n, added) tbq_user_backlog_update(&us->users[n], bytes, w);
}

void tbq_flow_ext_bind(struct tbq_flow_ext *flow, struct tbq_online_ip_track *track, u16 app)
{
        u32 old = flow->app_mask & flow->rule_mask;
        u32 rules = 0, n;

        /* A rule with user descriptors covers no connection. */
        tbq_for_each_bit(n, track->rule_mask)
        {
                if (!tbq.rules[n].n_UserIncluded)
                        rules |= 1u << n;
        }
        flow->app_id = app;
        /* Code 0 is also that of a connection just taken in: its application is not read yet. */
        flow->app_mask = tbq_app_match(app ? app : TBQ_APP_UNKNOWN, track->rule_mask);
        flow->rule_mask = rules;
        struct tbq_flow_rules *bound = tbq_flow_rules_of(flow);
        bound->gen = tbq_user_area_of(track)->rules_gen;
        bound->seen = tbq_rules_changes;

        u32 now = flow->app_mask & flow->rule_mask;
        if (now == old)
                return;
        u32 removed = old & ~now, added = now & ~old;
        for (u32 d = 0; d < TBQ_DIRS; d++)
                tbq_flow_backlog_move_masks(&flow->backlog[d], &track->sched[d], removed, added);
}

void tbq_flow_ext_release(struct tbq_flow_ext *flow)
{
        list_del_init(&flow->link);
        BUG_ON(!tbq_flow_backlog_empty(&flow->backlog[0]));
        BUG_ON(!tbq_flow_backlog_empty(&flow->backlog[1]));
        memset(flow, 0, sizeof(*flow));
        memset(tbq_flow_rules_of(flow), 0, sizeof(struct tbq_flow_rules));
}

void tbq_on_flow_free(struct tbq_flow_ext *flow)
{
        local_bh_disable();
        /* A zero link: the engine never took the connection in. */
        if (flow->link.next) {
                tbq_prio_count_dec(tbq_get_prio_by_weight(flow->weights[0]));
                tbq_flow_ext_release(flow);
        }
        local_bh_enable();
}
