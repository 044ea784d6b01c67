/*
 * Operations of the packet engine: token controls and the wheel, buckets,
 * users, backlogs, the rule-mask charge, deficit round robin, admission and
 * live configuration. The records are in zet/tbq.h.
 */
#pragma once

#include "kernel/bug.h"
#include "zet/tbq.h"

struct user_tbq_hnode;

/* Token controls and the timer wheel. */
s32 tbq_get_real_tokens(s32 rate);
void tbq_token_ctrl_init(struct tbq_token_ctrl *k, struct tbq_bucket *owner, const s32 *rate);
int tbq_token_ctrl_feed(struct tbq_token_ctrl *k);
void tbq_token_ctrl_deactivate(struct tbq_token_ctrl *k);
void tbq_token_ctrl_activate(struct tbq_token_ctrl *k, struct tbq_batch *batch);
static inline bool tbq_token_ctrl_pending(const struct tbq_token_ctrl *k)
{
        return !list_empty(&k->wheel_link);
}
/* Every charge of every packet goes through here: inline, the feed alone out of line. */
static inline int tbq_token_ctrl_consume(struct tbq_token_ctrl *k, u32 bytes)
{
        BUG_ON(k->tokens < 0);
        BUG_ON(tbq_token_ctrl_pending(k));
        k->tokens -= (s32)bytes;
        if (k->tokens >= 0)
                return 1;
        return tbq_token_ctrl_feed(k);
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
/*
 * Asks for a waiting packet's buffer: the line with its device and
 * connection pointers, and both ends of the engine's control block (one
 * line or two, as the packet is laid out).
 * Forced inline, as GCC drops a call whose only effects are prefetches.
 */
__attribute__((always_inline)) static inline void tbq_prefetch_packet(struct tbq_packet *pkt)
{
        struct sk_buff *skb = pkt->skb;
        __builtin_prefetch(skb);
        __builtin_prefetch(&tbq_skb_ctrl(skb)->bucket_sched);
        __builtin_prefetch(&tbq_skb_ctrl(skb)->len);
}
/* Asks for the buffer of the packet at link and for the record after it. */
__attribute__((always_inline)) static inline void tbq_prefetch_behind(struct list_head *link)
{
        tbq_prefetch_packet(list_entry(link, struct tbq_packet, link));
        __builtin_prefetch(link->next);
}
/* The packet's direction index from its direction word: 0 upload, 1 download, -1 none. */
static inline int tbq_skb_dir(const struct sk_buff *skb)
{
        if (skb->km_dir & SKB_DIR_UPLOAD)
                return 0;
        if (skb->km_dir & SKB_DIR_DOWNLOAD)
                return 1;
        return -1;
}
/*
 * For most packets the connection's record and its user's are not in the
 * cache, and the user's is found through the connection's. The hook asks
 * for the connection's lines first and reads them only after the checks
 * that need nothing of them (WAN id, privileged port, protocol), then asks
 * for the user's lines before it counts the packet: the misses overlap with
 * work instead of following one another. Only hints are given; nothing is
 * read that the hook would not read anyway.
 */
__attribute__((always_inline)) static inline void tbq_prefetch_flow(struct km_ct_ext *ext, u32 dir)
{
        struct tbq_flow_ext *f = tbq_flow_ext_of(ext);

        __builtin_prefetch(ext);                          /* user, masks, weights */
        __builtin_prefetch(&f->backlog[dir].base.parent); /* the emptiness test, the weight */
        __builtin_prefetch(&f->backlog[dir].queue);
        __builtin_prefetch(tbq_flow_class_of(f)); /* state, prio, counters */
        __builtin_prefetch(&tbq_flow_class_of(f)->stat[dir]);
}
/*
 * The entry of the connection's lowest rule, the one charged first: the
 * blocked bitmap, and the entry's scheduler, owner and balance, which is
 * all a charge that leaves the control out of debt reads. The user's first
 * line is read only when a connection is taken in.
 */
__attribute__((always_inline)) static inline void
tbq_prefetch_user(struct km_user *user, const struct tbq_flow_ext *f, u32 dir)
{
        struct tbq_user_sched *us = &tbq_track_of(user)->sched[dir];
        u32 set = f->app_mask & f->rule_mask;
        struct tbq_user *entry = &us->users[set ? tbq_lowest_bit(set) : 0];

        __builtin_prefetch(&us->blocked);
        __builtin_prefetch(entry);
        __builtin_prefetch(&entry->tc.tokens);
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
/*
 * Takes every bucket of the scheduler off the wheel, its debt forgiven.
 * Only for an unload that will not wait for the buckets to pay, once every
 * user is released: nothing may wait below them.
 */
void tbq_bucket_sched_unblock(struct tbq_bucket_sched *sched);
/* The rule index of a bucket, checked against the active rule count. */
static inline u32 tbq_bucket_index(const struct tbq_bucket *bucket)
{
        ptrdiff_t n = bucket - bucket->sched->buckets;
        BUG_ON(n < 0 || (u32)n >= tbq.rule_count);
        return (u32)n;
}

/* Users. */
struct tbq_online_ip_track *tbq_online_ip_track_alloc(struct nf_conn *ct);
void tbq_user_dequeue(struct tbq_user *entry, struct tbq_batch *batch);
void tbq_user_track_free(struct tbq_online_ip_track *track);
void tbq_on_user_free(struct tbq_online_ip_track *track);
void tbq_user_flush_single_resume_group_token(void);
u32 tbq_rule_mask_of_ip(u32 addr_be, u8 weights[TBQ_MAX_RULES]);
/*
 * A user's rules: by its IPv4 address, or, for a user the base module
 * made for an IPv6-only host, by the IPv6 address that names it.
 */
u32 tbq_rule_mask_of_ip6(const struct in6_addr *addr, u8 weights[TBQ_MAX_RULES]);
u32 tbq_rule_mask_of_user(const struct km_user *user, u8 weights[TBQ_MAX_RULES]);
void tbq_user_sched_init(struct tbq_user_sched *us, struct tbq_bucket_sched *bsched, u32 addr_be,
                         const u8 *mac, u32 mask, const u8 weights[TBQ_MAX_RULES]);
void tbq_user_init(struct tbq_user *entry, struct tbq_user_sched *us, struct tbq_bucket *bucket,
                   u8 weight);
/* An entry is set up once tbq_user_init has run on it in the user's current life. */
static inline bool tbq_user_ready(const struct tbq_user *entry)
{
        return entry->sched != nullptr;
}
/* Sets up, in both directions, every entry of mask that is not set up yet. */
void tbq_user_track_setup(struct tbq_online_ip_track *track, u32 mask,
                          const u8 weights[TBQ_MAX_RULES]);
/* The entries of a user scheduler that are set up. */
u32 tbq_user_sched_ready_mask(const struct tbq_user_sched *us);
/*
 * Puts an online user on the rules a take-in would give it now: its single
 * rule when one applies (and there are group rules), else the group rules
 * of its address at their per-user rates. Tokens stay as they are.
 */
void tbq_user_track_rebind(struct tbq_online_ip_track *track);
/* The user that holds the scheduler of direction d. */
static inline struct tbq_online_ip_track *tbq_user_sched_track(struct tbq_user_sched *us, u32 d)
{
        return container_of(us - d, struct tbq_online_ip_track, sched[0]);
}
void tbq_user_backlog_update(struct tbq_user *entry, s32 bytes, s32 weight);
void tbq_user_sched_update(struct tbq_user_sched *us, struct tbq_bucket_sched *bsched, u32 mask);
void tbq_user_sched_cleanup(struct tbq_user_sched *us, u32 mask);
void tbq_user_backlog_drop(struct tbq_user *entry, struct tbq_batch *batch);
void tbq_user_packet_drop(struct tbq_batch *batch);
void tbq_user_cleanup(struct tbq_user *entry);
struct user_tbq_hnode *tbq_find_single_rule(const u8 *mac, u32 addr_be);

/* Round-robin nodes: attached exactly when parent is set, and then linked. */
static inline bool tbq_backlog_base_attached(const struct tbq_backlog_base *node)
{
        bool linked = !list_empty(&node->node);
        BUG_ON(linked != (node->parent != nullptr));
        return linked;
}
void tbq_backlog_base_attach(struct tbq_backlog_base *node, struct tbq_token_ctrl *parent);
void tbq_backlog_base_detach(struct tbq_backlog_base *node);
void tbq_backlog_base_sub(struct tbq_backlog_base *node, u32 bytes);

/* Flow backlogs. */
/* Detached and empty, belonging to flow: how admission takes a connection in. */
void tbq_flow_backlog_init(struct tbq_flow_backlog *fb, struct tbq_flow_ext *flow);
/*
 * Empty exactly while detached. Every packet asks, so it is inline and
 * reads the queue and the parent, which share the backlog's line with the
 * weight admission writes; the node, a line before on some layouts, is
 * checked against the parent wherever the node itself is used.
 */
static inline bool tbq_flow_backlog_empty(const struct tbq_flow_backlog *fb)
{
        bool empty = list_empty(&fb->queue);
        BUG_ON(empty != (fb->base.parent == nullptr));
        return empty;
}
/* The user entry an attached backlog hangs under. */
struct tbq_user *tbq_flow_backlog_entry(const struct tbq_flow_backlog *fb);
/* The direction of a packet: the index of its bucket scheduler. */
u32 tbq_packet_ctrl_dir(const struct tbq_packet_ctrl *pc);
void tbq_flow_backlog_enqueue(struct tbq_flow_backlog *fb, struct tbq_packet *pkt, u32 len);
void tbq_flow_backlog_attach(struct tbq_flow_backlog *fb, struct tbq_user *entry);
void tbq_flow_backlog_detach(struct tbq_flow_backlog *fb);
void tbq_flow_backlog_dequeue(struct tbq_flow_backlog *fb, struct tbq_packet *pkt, u32 len);
/* Takes pkt out of fb with all its accounting, onto the batch's send or drop list. */
void tbq_flow_backlog_take(struct tbq_flow_backlog *fb, struct tbq_packet *pkt,
                           struct tbq_batch *batch, bool send);
void tbq_flow_backlog_packet_drop(struct tbq_flow_backlog *fb, struct tbq_batch *batch);
void tbq_packet_ctrl_backlog_update(struct tbq_packet_ctrl *pc, s32 bytes,
                                    struct tbq_flow_ext *flow, int edge);
void tbq_flow_backlog_move_masks(struct tbq_flow_backlog *fb, struct tbq_user_sched *us,
                                 u32 removed, u32 added);
/*
 * The connection's masks from its application code and its user's rules,
 * the counts of any waiting bytes moved with them: the rule set a take-in
 * would give the connection now.
 */
void tbq_flow_ext_bind(struct tbq_flow_ext *flow, struct tbq_online_ip_track *track, u16 app);
/*
 * Changes of any online user's rules, counted: a connection that has seen
 * the count as it is knows its user has not changed either, from one word
 * that every packet finds in the cache, without reading its user's
 * generation, which lies on a line of its own.
 */
extern u32 tbq_rules_changes;
/* A command or a learned MAC has changed the user's rules or rates. */
static inline void tbq_user_rules_changed(struct tbq_online_ip_track *track)
{
        tbq_user_area_of(track)->rules_gen++;
        tbq_rules_changes++;
}
/*
 * Binds again if its user's rules have changed since, before its next
 * charge (at admission, or when its backlog is served): no connection
 * keeps charging rules, or a single rule's rates, that its user no longer
 * has. The generation is the user's own, so a change costs a rebind to
 * that user's connections alone, and the others one look at their user's
 * generation each.
 */
static inline void tbq_flow_ext_follow_user(struct tbq_flow_ext *flow,
                                            struct tbq_online_ip_track *track)
{
        struct tbq_flow_rules *rules = tbq_flow_rules_of(flow);

        if (__builtin_expect(rules->seen == tbq_rules_changes, 1))
                return;
        rules->seen = tbq_rules_changes;
        if (rules->gen != tbq_user_area_of(track)->rules_gen)
                tbq_flow_ext_bind(flow, track, flow->app_id);
}
void tbq_on_flow_free(struct tbq_flow_ext *flow);
void tbq_flow_ext_release(struct tbq_flow_ext *flow);

/* Rule-mask accounting. */
struct tbq_user *tbq_packet_ctrl_consume(struct tbq_packet_ctrl *pc, struct tbq_flow_ext *flow);
void tbq_user_consume(struct tbq_user *entry, u32 bytes);
void tbq_track_set_weight(struct tbq_flow_ext *flow, s32 weight);

/* Deficit round robin and the backlog limit. */
void tbq_backlog_charge(struct tbq_backlog_base *node, u32 len);
/* A node still owing from a packet longer than its quantum gives up its turn: true then. */
bool tbq_backlog_base_owes(struct tbq_backlog_base *node);
void tbq_flow_backlog_drr_schedule(struct tbq_flow_backlog *fb, u32 len);
u32 tbq_flow_backlog_share(const struct tbq_backlog_base *node, u32 limit);
u32 tbq_flow_backlog_max_octets(const struct tbq_flow_backlog *fb);
void tbq_flow_backlog_drop(struct tbq_flow_backlog *fb, struct tbq_batch *batch);
void tbq_flow_backlog_try_dequeue(struct tbq_flow_backlog *fb, struct tbq_batch *batch);

/*
 * Lowers a per-prio connection count. A count never wraps below zero: a
 * connection freed during a swap may find its count already zeroed.
 */
static inline void tbq_prio_count_dec(u32 prio)
{
        if (prio < TBQ_PRIO_NUM && tbq_prio_count[prio])
                tbq_prio_count[prio]--;
}

/* Packets: admission, queueing and release. */
int tbq_nf_hook(struct sk_buff *skb);
/* The mark the hook leaves in the last byte of the cb of every packet it sees. */
#define TBQ_CB_MARK 16
void tbq_nf_hook_prefetch(void *p, u32 dir, u32 step);
int __zet_tbq_enqueue(struct sk_buff *skb);
int tbq_filter_packet_by_nf_conn(struct sk_buff *skb, struct nf_conn *ct, u32 d);
/* The decision's take-in of a connection it sees for the first time, its counters at zero. */
void tbq_flow_ext_take_in(struct tbq_flow_ext *f, struct tbq_online_ip_track *track);
int tbq_enqueue(struct tbq_packet *pkt);
int tbq_enqueue_locked(struct tbq_packet *pkt, struct tbq_batch *batch, bool hold_dev);
void tbq_reinject(struct tbq_packet *pkt, int verdict);

/* Waiting packets of a device that goes away are freed. */
void tbq_netdev_init(void);
void tbq_netdev_fini(void);

/* Live configuration. */
void tbq_global_set_config(const struct tbq_config *cfg);
/*
 * New group rules for a running engine, without a stop: what waits is
 * taken over by the new rules, so no packet leaves unshaped. Returns the
 * number of packets taken over.
 */
u32 tbq_global_swap_config(const struct tbq_config *cfg);
void tbq_update_user_token(const u8 *mac, s32 up, s32 down);
int tbq_resume_user_group_token(const struct tbq_single_config *list);
/* Releases every user, each in a bottom-half section of its own; frees what they queued. */
void tbq_release_all_users(void);
/* The first online user with this MAC, or none. */
struct tbq_online_ip_track *tbq_find_online_user(const u8 *mac);
/* Filled into km_zet_user_mac_change: a user's MAC was learned or changed. */
void tbq_on_user_mac_change(void *area, const u8 *mac);

/* Drop policy and P2P limiting. */
u32 tbq_flow_reach_max(s32 prio);
int __tbq_p2p_limit(struct sk_buff *skb);
