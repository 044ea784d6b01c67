/*
 * Rule-mask accounting: a packet may leave only when the bucket and the
 * user entry of every rule of its connection's rule set are out of debt,
 * and then it is charged to all of them.
 *
 * The blocked bitmaps make the test two AND operations for any number of
 * rules; only the charge visits the rules one by one, lowest first. The
 * bucket level is tested for the whole set before the user level, so a
 * packet waits under the lowest rule whose bucket is in debt, or, when no
 * bucket is, under the lowest rule whose user entry is.
 */
#include "kernel/bug.h"
#include "zet/engine/engine.h"

struct tbq_user *tbq_packet_ctrl_consume(struct tbq_packet_ctrl *pc, struct tbq_flow_ext *flow)
{
        u32 set = flow->app_mask & flow->rule_mask;
        u32 n;

        u32 b = set & pc->bucket_sched->blocked;
        if (b)
                return &pc->user_sched->users[tbq_lowest_bit(b)];
        u32 u = set & pc->user_sched->blocked;
        if (u)
                return &pc->user_sched->users[tbq_lowest_bit(u)];
        tbq_for_each_bit(n, set) tbq_user_consume(&pc->user_sched->users[n], pc->len);
        return nullptr;
}

/*
 * Both controls are charged whatever the first one answers: the packet
 * leaves anyway, and a control that the charge left in debt waits on the
 * wheel with its rule's bit set, the two always together.
 */
void tbq_user_consume(struct tbq_user *entry, u32 bytes)
{
        BUG_ON(!tbq_user_ready(entry));
        struct tbq_bucket *bucket = entry->tc.owner;
        u32 bit = 1u << tbq_bucket_index(bucket);

        if (!tbq_token_ctrl_consume(&bucket->tc, bytes)) {
                bucket->sched->blocked |= bit;
                tbq_token_ctrl_deactivate(&bucket->tc);
        }
        if (!tbq_token_ctrl_consume(&entry->tc, bytes)) {
                entry->sched->blocked |= bit;
                tbq_token_ctrl_deactivate(&entry->tc);
        }
}

void tbq_track_set_weight(struct tbq_flow_ext *flow, s32 weight)
{
        if (!flow || weight < 0)
                return;
        for (auto &w : flow->weights)
                w = (u16)weight;
}
