/*
 * Operations of the packet engine: token controls and the wheel, buckets,
 * users, backlogs, the rule-mask charge, deficit round robin, admission and
 * live configuration. The records are in zet/tbq.h.
 */
#pragma once

#include "zet/tbq.h"

/* Token controls and the timer wheel. */
s32 tbq_get_real_tokens(s32 rate);
void tbq_token_ctrl_init(struct tbq_token_ctrl *k, struct tbq_bucket *owner, const s32 *rate);
int tbq_token_ctrl_feed(struct tbq_token_ctrl *k);
int tbq_token_ctrl_consume(struct tbq_token_ctrl *k, u32 bytes);
void tbq_token_ctrl_deactivate(struct tbq_token_ctrl *k);
void tbq_token_ctrl_activate(struct tbq_token_ctrl *k, struct tbq_batch *batch);
static inline bool tbq_token_ctrl_pending(const struct tbq_token_ctrl *k)
{
        return !list_empty(&k->wheel_link);
}
void tbq_timer_init(struct tbq_timer_wheel *w);
void tbq_timer_cleanup(struct tbq_timer_wheel *w);
void tbq_timer_assert_unused(struct tbq_timer_wheel *w);
void tbq_timer_feed(struct tbq_timer_wheel *w, struct tbq_batch *batch);
void tbq_timer_func(unsigned long data);

/* Batches. */
static inline void tbq_batch_init(struct tbq_batch *b)
{
        INIT_LIST_HEAD(&b->send);
        INIT_LIST_HEAD(&b->drop);
        b->n_send = 0;
        b->n_drop = 0;
}
/* After the section: transmit the send list, then free the drop list (counts are the caller's). */
void tbq_batch_flush(struct tbq_batch *batch);

/* Rule buckets. */
void tbq_bucket_sched_init(struct tbq_bucket_sched *sched, struct tbq_rule *rules, u32 count,
                           u32 dir);
void tbq_bucket_init(struct tbq_bucket *bucket, const char *name, u32 dir,
                     struct tbq_bucket_sched *sched, const struct tbq_token_rule *rates);
void tbq_bucket_dequeue(struct tbq_bucket *bucket, struct tbq_batch *batch);
void tbq_bucket_sched_cleanup(struct tbq_bucket_sched *sched);
/* The rule index of a bucket, checked against the active rule count. */
u32 tbq_bucket_index(const struct tbq_bucket *bucket);

/* Users. */
struct tbq_online_ip_track *tbq_online_ip_track_alloc(struct nf_conn *ct);
void tbq_user_dequeue(struct tbq_user *entry, struct tbq_batch *batch);
void tbq_user_track_free(struct tbq_online_ip_track *track);
void tbq_on_user_free(struct tbq_online_ip_track *track);
void tbq_user_flush_single_resume_group_token(void);
u32 tbq_rule_mask_of_ip(u32 addr_be, u8 weights[TBQ_MAX_RULES]);

/* Flow backlogs. */
void tbq_on_flow_free(struct tbq_flow_ext *flow);
void tbq_flow_ext_release(struct tbq_flow_ext *flow);

/* Packets: admission, queueing and release. */
int tbq_nf_hook(struct sk_buff *skb);
int tbq_enqueue(struct tbq_packet *pkt);
void tbq_reinject(struct tbq_packet *pkt, int verdict);

/* Live configuration. */
void tbq_global_set_config(const struct tbq_config *cfg);
void tbq_update_user_token(const u8 *mac, s32 up, s32 down);
int tbq_resume_user_group_token(const struct tbq_single_config *list);

/* Drop policy and P2P limiting. */
u32 tbq_flow_reach_max(s32 prio);
int __tbq_p2p_limit(struct sk_buff *skb);
