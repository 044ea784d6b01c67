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
 *
 * Every packet that passes is charged here, so the loop takes what it can
 * from the packet's control block: the rule's index is the bit being
 * visited, and the two schedulers are the packet's. The records' own links
 * (the entry's scheduler, its control's owner) are checked against them
 * rather than followed, which costs a compare each instead of a division.
 */
#include "kernel/bug.h"
#include "zet/engine/engine.h"

/*
 * Both controls are charged whatever the first one answers: the packet
 * leaves anyway, and a control that the charge left in debt waits on the
 * wheel with its rule's bit set, the two always together.
 */
static inline void tbq_user_charge(struct tbq_user *entry, struct tbq_bucket *bucket, u32 bit,
                                   u32 bytes)
{
        if (!tbq_token_ctrl_consume(&bucket->tc, bytes)) {
                bucket->sched->blocked |= bit;
                tbq_token_ctrl_deactivate(&bucket->tc);
        }
        if (!tbq_token_ctrl_consume(&entry->tc, bytes)) {
                entry->sched->blocked |= bit;
                tbq_token_ctrl_deactivate(&entry->tc);
        }
}

/* Rules n of set from the lowest: what the loop below does once a control may go into debt. */
static __attribute__((noinline)) struct tbq_user *
tbq_charge_rules(struct tbq_bucket_sched *bs, struct tbq_user_sched *us, u32 set, u32 bytes)
{
        u32 n;

        tbq_for_each_bit(n, set) tbq_user_charge(&us->users[n], &bs->buckets[n], 1u << n, bytes);
        return nullptr;
}

/*
 * A charge of bytes leaves the control out of debt. The control is active:
 * its rule's bit was clear in the blocked bitmap tested just before, and
 * the bit is set exactly while the control is on the wheel, so its wheel
 * link, often a line further on, is not read again here.
 */
static inline bool tbq_token_ctrl_covers(const struct tbq_token_ctrl *k, u32 bytes)
{
        BUG_ON(k->tokens < 0);
        return (u32)k->tokens >= bytes;
}

/*
 * The loop charges the rules itself while both controls of a rule cover
 * the packet, which is all a pass usually asks; it has no call to make,
 * so it saves no registers. At the first rule that a charge would put in
 * debt it hands that rule and the rest to tbq_charge_rules, which feeds
 * and parks the controls in the same order.
 */
struct tbq_user *tbq_packet_ctrl_consume(struct tbq_packet_ctrl *pc, struct tbq_flow_ext *flow)
{
        struct tbq_bucket_sched *bs = pc->bucket_sched;
        struct tbq_user_sched *us = pc->user_sched;
        u32 set = flow->app_mask & flow->rule_mask;
        u32 bytes = pc->len;

        u32 b = set & bs->blocked;
        if (b)
                return &us->users[tbq_lowest_bit(b)];
        u32 u = set & us->blocked;
        if (u)
                return &us->users[tbq_lowest_bit(u)];
        for (; set; set &= set - 1) {
                u32 n = tbq_lowest_bit(set);
                struct tbq_user *entry = &us->users[n];
                struct tbq_bucket *bucket = entry->tc.owner;

                /* Set up in this user's life, under rule n's bucket of this direction. */
                BUG_ON(entry->sched != us);
                BUG_ON(bucket != &bs->buckets[n] || n >= tbq.rule_count);
                if (!tbq_token_ctrl_covers(&bucket->tc, bytes) ||
                    !tbq_token_ctrl_covers(&entry->tc, bytes))
                        return tbq_charge_rules(bs, us, set, bytes);
                bucket->tc.tokens -= (s32)bytes;
                entry->tc.tokens -= (s32)bytes;
        }
        return nullptr;
}

void tbq_user_consume(struct tbq_user *entry, u32 bytes)
{
        BUG_ON(!tbq_user_ready(entry));
        struct tbq_bucket *bucket = entry->tc.owner;
        tbq_user_charge(entry, bucket, 1u << tbq_bucket_index(bucket), bytes);
}

void tbq_track_set_weight(struct tbq_flow_ext *flow, s32 weight)
{
        if (!flow || weight < 0)
                return;
        for (auto &w : flow->weights)
                w = (u16)weight;
}
