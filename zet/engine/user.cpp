/*
 * Users: one LAN host, taken in by the first packet of one of its
 * connections, with one entry per covering rule and direction. An entry's
 * tc is the user's own limit in that rule; the user's waiting connections
 * hang below it, and the entry hangs below its bucket while it has bytes.
 *
 * Set-up entries. The area is cleared when a user is taken in, and an
 * entry is set up (its sched set) by tbq_user_init. A single rule can move
 * a user to rule 0 and a deleted one back to its group rules; entries that
 * such a move names and that were never set up are set up first, so that
 * no charge ever goes through an entry without a bucket. The user's
 * connections take the new rules before their next charge. Once set up,
 * an entry stays so for the user's life: a backlog queued under the old
 * rules still hangs below it until it empties, and the release covers
 * every set-up entry.
 *
 * Counters: an entry's base.octets are the bytes attached below it; its
 * tc's backlog_octets/backlog_weight count the user's connections whose
 * rule set holds the rule, wherever they are attached; a bucket's tc sums
 * the same over users, with the weight of each user that has bytes.
 */
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "zet/control/single_rule.h"
#include "zet/engine/engine.h"

struct tbq_online_ip_track *tbq_online_ip_track_alloc(struct nf_conn *ct)
{
        if (!ct)
                return nullptr;
        struct km_ct_ext *ext = km_ct_ext_of(ct);
        if (!ext || !ext->user)
                return nullptr;
        struct km_user *user = ext->user;
        struct tbq_online_ip_track *track = tbq_track_of(user);
        u8 weights[TBQ_MAX_RULES] = {};

        BUG_ON(track->ip);
        /* A fresh life: nothing of an earlier one (before a swap) counts as set up. */
        memset(tbq_user_area_of(track), 0, sizeof(struct tbq_user_area));
        track->ip = &user->ip;
        memcpy(track->mac, user->mac, sizeof(track->mac));
        list_add_tail(&track->link, &tbq.users);

        track->rule_mask = tbq_rule_mask_of_user(user, weights);
        for (u32 d = 0; d < TBQ_DIRS; d++)
                tbq_user_sched_init(&track->sched[d], &tbq.sched[d], user->ip, user->mac,
                                    track->rule_mask, weights);
        /* A single rule shapes the user by rule 0's bucket and its own rule-0 entries. */
        if (tbq.rule_count && tbq_find_single_rule(user->mac, user->ip)) {
                tbq_user_track_setup(track, 1, weights);
                track->rule_mask = 1;
        }
        return track;
}

u32 tbq_rule_mask_of_ip(u32 addr_be, u8 weights[TBQ_MAX_RULES])
{
        u32 mask = 0;

        if (!tbq.rule_count)
                return 0;
        u32 addr = ntohl(addr_be);
        for (u32 n = 0; n < tbq.rule_count; n++) {
                const struct tbq_rule *rule = &tbq.rules[n];
                if (rule->n_IpIncluded) {
                        /* The first range that holds the address gives the weight. */
                        for (u32 i = 0; i < rule->n_IpIncluded; i++) {
                                const struct tbq_ip_rule *r = &rule->IpIncluded[i];
                                if (r->ip_min <= addr && addr <= r->ip_max) {
                                        weights[n] = (u8)r->weight;
                                        mask |= 1u << n;
                                        break;
                                }
                        }
                } else if (!rule->n_IpExcluded) {
                        /* No IP lists: every user, weight 1. Only an excluded list: nobody. */
                        weights[n] = 1;
                        mask |= 1u << n;
                }
        }
        return mask;
}

/* The first len bits of a and of b are the same. */
static bool tbq_ip6_prefix_holds(const u8 *prefix, u32 len, const u8 *a)
{
        u32 bytes = len / 8, bits = len % 8;
        if (memcmp(prefix, a, bytes))
                return false;
        if (!bits)
                return true;
        u8 mask = (u8)(0xff << (8 - bits));
        return ((prefix[bytes] ^ a[bytes]) & mask) == 0;
}

/*
 * An IPv6-only host's rules, by the address that names it: a rule with
 * prefixes covers it when one holds the address (the first gives the
 * weight); a rule without any IP list covers every user, this one too.
 * The prefixes never change which IPv4 users a rule covers: an older
 * reader of the document ignores them, and the document must mean to
 * the IPv4 users what it meant to that reader.
 */
u32 tbq_rule_mask_of_ip6(const struct in6_addr *addr, u8 weights[TBQ_MAX_RULES])
{
        u32 mask = 0;

        for (u32 n = 0; n < tbq.rule_count; n++) {
                const struct tbq_rule *rule = &tbq.rules[n];
                if (!rule->n_IpIncluded && !rule->n_IpExcluded && !rule->n_Ip6Included) {
                        weights[n] = 1;
                        mask |= 1u << n;
                        continue;
                }
                for (u32 i = 0; addr && i < rule->n_Ip6Included; i++) {
                        const struct tbq_ip6_rule *r = &rule->Ip6Included[i];
                        if (tbq_ip6_prefix_holds(r->addr, r->len, addr->s6_addr)) {
                                weights[n] = (u8)r->weight;
                                mask |= 1u << n;
                                break;
                        }
                }
        }
        return mask;
}

u32 tbq_rule_mask_of_user(const struct km_user *user, u8 weights[TBQ_MAX_RULES])
{
        if (user->v6only)
                return tbq_rule_mask_of_ip6(km_user_addr6(user), weights);
        return tbq_rule_mask_of_ip(user->ip, weights);
}

struct user_tbq_hnode *tbq_find_single_rule(const u8 *mac, u32 addr_be)
{
        u32 addr = ntohl(addr_be);

        /* An address that any group rule excludes keeps its group rates. */
        for (u32 n = 0; n < tbq.rule_count; n++) {
                const struct tbq_rule *rule = &tbq.rules[n];
                for (u32 i = 0; i < rule->n_IpExcluded; i++)
                        if (rule->IpExcluded[i].ip_min <= addr &&
                            addr <= rule->IpExcluded[i].ip_max)
                                return nullptr;
        }
        return find_hnode_by_mac(mac);
}

void tbq_user_sched_init(struct tbq_user_sched *us, struct tbq_bucket_sched *bsched, u32 addr_be,
                         const u8 *mac, u32 mask, const u8 weights[TBQ_MAX_RULES])
{
        u32 n;

        us->ip = addr_be;
        memcpy(us->mac, mac, sizeof(us->mac));
        us->blocked = 0;
        tbq_for_each_bit(n, mask) tbq_user_init(&us->users[n], us, &bsched->buckets[n], weights[n]);
}

void tbq_user_init(struct tbq_user *entry, struct tbq_user_sched *us, struct tbq_bucket *bucket,
                   u8 weight)
{
        BUG_ON(weight == 0);
        entry->sched = us;
        struct user_tbq_hnode *single = tbq_find_single_rule(us->mac, us->ip);
        s32 rate = (s32)bucket->per_ip_rate;
        if (single)
                rate = bucket->dir == 0 ? single->uplimit : single->downlimit;
        tbq_token_ctrl_init(&entry->tc, bucket, &rate);
        INIT_LIST_HEAD(&entry->base.node);
        entry->base.parent = nullptr;
        entry->base.octets = 0;
        entry->base.weight = weight;
        entry->base.deficit = 0; /* a quantum is given when it is attached */
}

/*
 * A rule that covers the user only through its single rule gives it the
 * weight of a rule without IP lists, 1.
 */
void tbq_user_track_setup(struct tbq_online_ip_track *track, u32 mask,
                          const u8 weights[TBQ_MAX_RULES])
{
        u32 n;

        for (u32 d = 0; d < TBQ_DIRS; d++) {
                struct tbq_user_sched *us = &track->sched[d];
                tbq_for_each_bit(n, mask)
                {
                        if (tbq_user_ready(&us->users[n]))
                                continue;
                        u8 w = weights && weights[n] ? weights[n] : 1;
                        tbq_user_init(&us->users[n], us, &tbq.sched[d].buckets[n], w);
                }
        }
}

u32 tbq_user_sched_ready_mask(const struct tbq_user_sched *us)
{
        u32 mask = 0;

        for (u32 n = 0; n < TBQ_MAX_RULES; n++)
                if (tbq_user_ready(&us->users[n]))
                        mask |= 1u << n;
        return mask;
}

void tbq_user_backlog_update(struct tbq_user *entry, s32 bytes, s32 weight)
{
        BUG_ON(!tbq_user_ready(entry));
        struct tbq_token_ctrl *tc = &entry->tc;
        struct tbq_token_ctrl *btc = &entry->tc.owner->tc;

        BUG_ON(bytes < 0 &&
               (tc->backlog_octets < (u32)-bytes || btc->backlog_octets < (u32)-bytes));
        btc->backlog_octets += (u32)bytes;
        if (tc->backlog_octets == 0)
                btc->backlog_weight += entry->base.weight;
        tc->backlog_octets += (u32)bytes;
        tc->backlog_weight += (u32)weight;
        if (tc->backlog_octets == 0) {
                tc->backlog_weight = 0;
                BUG_ON(btc->backlog_weight < entry->base.weight);
                btc->backlog_weight -= entry->base.weight;
        }
}

void tbq_user_dequeue(struct tbq_user *entry, struct tbq_batch *batch)
{
        struct tbq_token_ctrl *tc = &entry->tc;
        struct tbq_token_ctrl *btc = &tc->owner->tc;

        BUG_ON(tbq_token_ctrl_pending(tc));
        if (list_empty(&tc->children))
                return;
        for (;;) {
                /* The bucket is out of tokens: it serves this user when it has them again. */
                if (tbq_token_ctrl_pending(btc)) {
                        tbq_backlog_base_attach(&entry->base, btc);
                        return;
                }
                struct tbq_flow_backlog *fb =
                    list_first_entry(&tc->children, struct tbq_flow_backlog, base.node);
                BUG_ON(fb->base.parent != tc);
                tbq_flow_backlog_try_dequeue(fb, batch);
                if (tbq_token_ctrl_pending(tc) || list_empty(&tc->children))
                        return;
        }
}

void tbq_user_sched_update(struct tbq_user_sched *us, struct tbq_bucket_sched *bsched, u32 mask)
{
        u32 n;

        tbq_for_each_bit(n, mask) us->users[n].tc.rate = (s32)bsched->buckets[n].per_ip_rate;
}

/*
 * What a take-in does, on a user already online: a single rule that a
 * deleting command stopped short of still applies, and a user whose
 * address no group rule covers ends with no rule at all, as a new user
 * would, not on the rule-0 entries a deleted single rule left behind.
 */
u32 tbq_rules_changes;

void tbq_user_track_rebind(struct tbq_online_ip_track *track)
{
        u8 weights[TBQ_MAX_RULES] = {};
        u32 addr = track->sched[0].ip;
        u32 mask = tbq_rule_mask_of_user(tbq_user_of_track(track), weights);
        struct user_tbq_hnode *single =
            tbq.rule_count ? tbq_find_single_rule(track->mac, addr) : nullptr;

        if (single)
                mask = 1;
        tbq_user_track_setup(track, mask, weights);
        for (u32 d = 0; d < TBQ_DIRS; d++) {
                if (single)
                        track->sched[d].users[0].tc.rate = d ? single->downlimit : single->uplimit;
                else
                        tbq_user_sched_update(&track->sched[d], &tbq.sched[d], mask);
        }
        track->rule_mask = mask;
        tbq_user_rules_changed(track);
}

void tbq_user_flush_single_resume_group_token(void)
{
        struct tbq_online_ip_track *track;

        local_bh_disable();
        list_for_each_entry(track, &tbq.users, link) tbq_user_track_rebind(track);
        local_bh_enable();
}

void tbq_on_user_free(struct tbq_online_ip_track *track)
{
        local_bh_disable();
        if (track->ip)
                tbq_user_track_free(track);
        local_bh_enable();
}

/*
 * Every set-up entry is released, not only those of the current rule mask:
 * a single rule may have moved the user to rule 0 (or back) while
 * connections taken in under its earlier rules still wait or wait on the
 * wheel in those entries.
 */
void tbq_user_track_free(struct tbq_online_ip_track *track)
{
        track->ip = nullptr;
        list_del_init(&track->link);
        for (u32 d = 0; d < TBQ_DIRS; d++)
                tbq_user_sched_cleanup(&track->sched[d],
                                       tbq_user_sched_ready_mask(&track->sched[d]));
}

void tbq_user_sched_cleanup(struct tbq_user_sched *us, u32 mask)
{
        struct tbq_batch batch;
        u32 n;

        tbq_batch_init(&batch);
        if (!mask) {
                us->blocked = 0;
                return;
        }
        tbq_for_each_bit(n, mask)
        {
                struct tbq_token_ctrl *tc = &us->users[n].tc;
                if (tbq_token_ctrl_pending(tc)) {
                        BUG_ON(tc->tokens < 0);
                        list_del_init(&tc->wheel_link);
                        tbq.wheel.pending--;
                }
                tbq_user_backlog_drop(&us->users[n], &batch);
        }
        tbq_user_packet_drop(&batch);
        us->blocked = 0;
        tbq_for_each_bit(n, mask) tbq_user_cleanup(&us->users[n]);
}

void tbq_user_backlog_drop(struct tbq_user *entry, struct tbq_batch *batch)
{
        while (!list_empty(&entry->tc.children)) {
                struct tbq_flow_backlog *fb =
                    list_first_entry(&entry->tc.children, struct tbq_flow_backlog, base.node);
                BUG_ON(fb->base.parent != &entry->tc);
                tbq_flow_backlog_packet_drop(fb, batch);
        }
}

void tbq_user_packet_drop(struct tbq_batch *batch)
{
        struct tbq_packet *pkt, *n;

        if (batch->n_drop)
                tbq.backlog_packets -= batch->n_drop;
        list_for_each_entry_safe(pkt, n, &batch->drop, link)
        {
                tbq_trace_drop(pkt->skb, TBQ_DROP_RELEASE);
                tbq_reinject(pkt, 0);
        }
}

void tbq_user_cleanup(struct tbq_user *entry)
{
        BUG_ON(tbq_backlog_base_attached(&entry->base));
}
