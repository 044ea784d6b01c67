/*
 * Live configuration: a new set of group rules replaces the active one as
 * a whole, on a stopped and empty engine; single rules change the rates of
 * one online user at a time while traffic flows.
 *
 * A swap releases every user and connection, each in a bottom-half section
 * of its own so that packets and the timer run between two releases; the
 * users and connections are taken in again, under the new rules, by their
 * next packets. The single-rule operations touch rates, tokens and masks
 * only, never a control's place on the wheel: a new rate on a waiting
 * control takes effect at its next feed.
 */
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/printk.h"
#include "zet/classify/classify.h"
#include "zet/control/config_records.h"
#include "zet/control/single_rule.h"
#include "zet/engine/engine.h"

/* One bottom-half section per user, so packets and the timer run between two releases. */
void tbq_release_all_users(void)
{
        local_bh_disable();
        while (!list_empty(&tbq.users)) {
                tbq_user_track_free(list_first_entry(&tbq.users, struct tbq_online_ip_track, link));
                local_bh_enable();
                local_bh_disable();
        }
        local_bh_enable();
}

/* Every connection's area, each in a section of its own, then the per-class counts. */
static void tbq_release_all_flows(void)
{
        /*
         * The per-class counts are cleared once the list is empty, not after
         * each release: the base module may free a connection between two
         * releases, and its handler must find its count still there, or the
         * count would wrap (a privileged class that wraps slows every rate).
         */
        local_bh_disable();
        while (!list_empty(&tbq.flows)) {
                tbq_flow_ext_release(list_first_entry(&tbq.flows, struct tbq_flow_ext, link));
                local_bh_enable();
                local_bh_disable();
        }
        memset(tbq_prio_count, 0, sizeof(tbq_prio_count));
        local_bh_enable();
}

/* The old rules go, the new ones come in; no user, connection or packet is left. */
static void tbq_config_install(const struct tbq_config *cfg)
{
        tbq_bucket_sched_cleanup(&tbq.sched[0]);
        tbq_bucket_sched_cleanup(&tbq.sched[1]);
        tbq_config_cleanup(reinterpret_cast<struct tbq_config *>(&tbq));
        if (!cfg)
                return;

        tbq.rules = cfg->rules;
        tbq.rule_count = cfg->rule_count;
        tbq.max_backlog_packets = cfg->max_backlog_packets;
        tbq.latency_shift = cfg->latency_shift;
        tbq.disable_timeout = cfg->disable_timeout;
        tbq_bucket_sched_init(&tbq.sched[0], tbq.rules, tbq.rule_count, 0);
        tbq_bucket_sched_init(&tbq.sched[1], tbq.rules, tbq.rule_count, 1);
}

void tbq_global_set_config(const struct tbq_config *cfg)
{
        BUG_ON(tbq.status != STATUS_STOPPED);
        BUG_ON(tbq.backlog_packets != 0);

        tbq_release_all_users();
        tbq_release_all_flows();
        tbq_config_install(cfg);
}

static void tbq_batch_add_send(struct tbq_batch *batch, struct tbq_packet *pkt)
{
        pkt->ahead = nullptr;
        list_add_tail(&pkt->link, &batch->send);
        batch->n_send++;
}

/*
 * A packet that waited under the old rules, taken in again under the new
 * ones as admission would take it: its user and connection afresh, then
 * queued behind what its connection already has waiting, or sent when the
 * new rules let it go (a connection no rule covers any more, or tokens
 * to spare). It keeps the hold on its device it took when it first
 * waited. Work and checks are those of admission, minus the analysis: the
 * packet was counted and classified when it arrived.
 */
static void tbq_requeue(struct tbq_packet *pkt, struct tbq_batch *batch)
{
        struct nf_conn *ct = reinterpret_cast<struct nf_conn *>(pkt->skb->nfct);
        struct km_ct_ext *ext = ct ? km_ct_ext_of(ct) : nullptr;
        if (!ext || !ext->user || !tbq.rule_count) {
                tbq_batch_add_send(batch, pkt);
                return;
        }
        struct tbq_online_ip_track *track = tbq_track_of(ext->user);
        struct tbq_flow_ext *f = tbq_flow_ext_of(ext);
        if (!f->link.next) {
                if (!track->ip && !tbq_online_ip_track_alloc(ct)) {
                        tbq_batch_add_send(batch, pkt);
                        return;
                }
                tbq_flow_ext_take_in(f, track);
        }
        u16 app = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.protonum;
        if (app != f->app_id)
                tbq_flow_ext_bind(f, track, app);

        struct tbq_packet_ctrl *pc = tbq_skb_ctrl(pkt->skb);
        u32 d = tbq_packet_ctrl_dir(pc);
        pc->user_sched = &track->sched[d];
        f->backlog[d].base.weight = f->weights[0];
        if (tbq.backlog_packets >= tbq.max_backlog_packets) {
                tbq_trace_drop(pkt->skb, TBQ_DROP_FULL);
                list_add_tail(&pkt->link, &batch->drop);
                batch->n_drop++;
                return;
        }
        switch (tbq_enqueue_locked(pkt, batch, false)) {
        case 0:
                return;
        case -ECANCELED:
                tbq_batch_add_send(batch, pkt);
                return;
        default:
                /* Trimmed to the new limit: the newcomer goes with the trimmed ones. */
                tbq_trace_drop(pkt->skb, TBQ_DROP_TRIM);
                list_add_tail(&pkt->link, &batch->drop);
                batch->n_drop++;
                return;
        }
}

/*
 * A swap with the engine running. The stop protocol would let every new
 * packet pass unshaped for as long as the backlogs take to drain (up to
 * 2^latency_shift jiffies of traffic at the old rates, 1.28 s by default),
 * and TCP grows into that window at line rate. Here the engine never stops:
 * inside one section, every waiting packet leaves its backlog (each
 * connection's in order), every user and connection is released, the
 * buckets come off the wheel with their debts forgiven (a debt is at most
 * the one packet that made it), the new rules come in, and the packets
 * are taken in again under them. No packet path sees a half-built state,
 * and the new controls start with no tokens, so nothing leaves before the
 * new rates allow it. The section does work in proportion to the users,
 * connections and packets the engine holds; the packets that leave or are
 * trimmed go out after it.
 */
u32 tbq_global_swap_config(const struct tbq_config *cfg)
{
        struct tbq_batch held, out;
        struct tbq_flow_ext *f;

        BUG_ON(tbq.status != STATUS_RUNNING);
        tbq_batch_init(&held);
        tbq_batch_init(&out);

        local_bh_disable();
        list_for_each_entry(f, &tbq.flows, link)
        {
                for (auto &fb : f->backlog)
                        while (!tbq_flow_backlog_empty(&fb))
                                tbq_flow_backlog_take(
                                    &fb, list_first_entry(&fb.queue, struct tbq_packet, link),
                                    &held, false);
        }
        BUG_ON(held.n_drop != tbq.backlog_packets);
        tbq.backlog_packets = 0;
        tbq_release_all_users();
        tbq_bucket_sched_unblock(&tbq.sched[0]);
        tbq_bucket_sched_unblock(&tbq.sched[1]);
        tbq_release_all_flows();
        tbq_config_install(cfg);

        struct tbq_packet *pkt, *n;
        list_for_each_entry_safe(pkt, n, &held.drop, link)
        {
                list_del_init(&pkt->link);
                tbq_requeue(pkt, &out);
        }
        local_bh_enable();

        tbq_batch_flush(&out);
        return held.n_drop;
}

struct tbq_online_ip_track *tbq_find_online_user(const u8 *mac)
{
        struct tbq_online_ip_track *track;

        list_for_each_entry(track, &tbq.users, link)
        {
                if (!memcmp(track->mac, mac, sizeof(track->mac)))
                        return track;
        }
        return nullptr;
}

/*
 * The user is moved to rule 0 alone, and its connections with it before
 * their next charge: the single rule limits the whole host, also the
 * connections it had before the rule. The rule-0 entries are set up here
 * if the user's address never gave it rule 0.
 */
static void tbq_user_track_single(struct tbq_online_ip_track *track, s32 up, s32 down)
{
        tbq_user_track_setup(track, 1, nullptr);
        track->rule_mask = 1;
        track->sched[0].users[0].tc.rate = up;
        track->sched[0].users[0].tc.tokens = 0;
        track->sched[1].users[0].tc.rate = down;
        track->sched[1].users[0].tc.tokens = 0;
        tbq_user_rules_changed(track);
}

void tbq_update_user_token(const u8 *mac, s32 up, s32 down)
{
        local_bh_disable();
        struct tbq_online_ip_track *track = tbq.rule_count ? tbq_find_online_user(mac) : nullptr;
        if (track) {
                printk("update mac up:%d,down:%d\n", up, down);
                tbq_user_track_single(track, up, down);
        }
        local_bh_enable();
}

/*
 * The base module learned a user's MAC (a user whose first packets were
 * downloads was taken in without one), saw its address move to another
 * host, or gave an IPv6-only host's user the host's IPv4 address. An
 * online user goes where a take-in with that MAC would put it: on the
 * single rule of the new MAC, or back on its group rules when that MAC
 * has none. A user not taken in yet reads the MAC from its record when
 * it is.
 */
void tbq_on_user_mac_change(void *area, const u8 *mac)
{
        auto *track = static_cast<struct tbq_online_ip_track *>(area);

        local_bh_disable();
        if (track->ip) {
                memcpy(track->mac, mac, sizeof(track->mac));
                /* An IPv6-only host's user may just have taken its IPv4 address. */
                for (u32 d = 0; d < TBQ_DIRS; d++) {
                        memcpy(track->sched[d].mac, mac, sizeof(track->sched[d].mac));
                        track->sched[d].ip = *track->ip;
                }
                if (tbq.rule_count)
                        tbq_user_track_rebind(track);
        }
        local_bh_enable();
}

/*
 * Each user the list names goes where a take-in would put it now: back on
 * its group rules, or kept on its single rule when the deletion stopped
 * before that rule's node.
 */
int tbq_resume_user_group_token(const struct tbq_single_config *list)
{
        for (u32 i = 0; i < list->rule_count; i++) {
                local_bh_disable();
                struct tbq_online_ip_track *track =
                    tbq.rule_count ? tbq_find_online_user(list->rules[i].mac) : nullptr;
                if (track)
                        tbq_user_track_rebind(track);
                local_bh_enable();
        }
        return (int)list->rule_count;
}
