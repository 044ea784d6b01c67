/*
 * Token controls and the timer wheel.
 *
 * A control is charged first and asks questions after: a charge may drive
 * it into debt, and the packet that did so still leaves. A control in debt
 * that the tokens earned since its last credit cannot clear goes on the
 * wheel, in the slot of the jiffy at which its debt is paid in advance, and
 * its bucket or user entry stops serving. The per-jiffy timer walks every
 * slot from its cursor to the current jiffy, so a late timer catches up in
 * order; a control is visited only in its own slot, once per wheel turn.
 *
 * Invariants (fatal when broken): an active control is charged only with
 * tokens >= 0; a control is fed only while tokens < 0; it goes on the wheel
 * only while active and in debt; a pending control has tokens >= 0 and sits
 * in slot time % 256; its rule index is below the active rule count.
 */
#include "kernel/bh.h"
#include "kernel/bug.h"
#include "zet/engine/engine.h"

/* One second of credit at most: bounds a control's burst. */
#define TBQ_CREDIT_MAX_JIFFIES 100
/* Below this many bytes per jiffy, the privileged-flow reduction halves the rate instead. */
#define TBQ_REAL_TOKENS_FLOOR 1280

/*
 * While a privileged (prio 1) connection exists, every other rate gives up
 * a tenth, so the unshaped flow finds room; small rates keep at least half.
 */
s32 tbq_get_real_tokens(s32 rate)
{
        if (tbq_prio_count[1] == 0)
                return rate;
        s32 r = rate * 9 / 10;
        if (r >= TBQ_REAL_TOKENS_FLOOR)
                return r;
        if (rate > TBQ_REAL_TOKENS_FLOOR)
                return TBQ_REAL_TOKENS_FLOOR;
        return rate / 2;
}

/*
 * The rate a control is credited at and pays its debt with. A rate below
 * one byte per jiffy (a limit of 0, a negative one, or 1 halved) would
 * divide by zero and never pay a debt: such a control runs at the slowest
 * rate there is, one byte per jiffy, so it stays correct and keeps moving.
 */
static s32 tbq_token_ctrl_rate(const struct tbq_token_ctrl *k)
{
        s32 rt = tbq_get_real_tokens(k->rate);
        return rt < 1 ? 1 : rt;
}

void tbq_token_ctrl_init(struct tbq_token_ctrl *k, struct tbq_bucket *owner, const s32 *rate)
{
        k->owner = owner;
        k->tokens = 0;
        k->time = jiffies;
        k->rate = *rate;
        INIT_LIST_HEAD(&k->wheel_link);
        INIT_LIST_HEAD(&k->children);
        k->backlog_octets = 0;
        k->backlog_weight = 0;
}

int tbq_token_ctrl_feed(struct tbq_token_ctrl *k)
{
        BUG_ON(k->tokens >= 0);
        u32 now = jiffies;
        u32 elapsed = now - k->time;
        if (elapsed == 0)
                return 0;
        if (elapsed > TBQ_CREDIT_MAX_JIFFIES)
                elapsed = TBQ_CREDIT_MAX_JIFFIES;
        /* At most 20,000,000 x 100: fits the signed word. */
        s32 credit = tbq_token_ctrl_rate(k) * (s32)elapsed;
        BUG_ON(credit < 1);
        s32 t = k->tokens + credit;
        if (t < 0)
                return 0;
        k->time = now;
        k->tokens = t;
        return 1;
}

void tbq_token_ctrl_deactivate(struct tbq_token_ctrl *k)
{
        BUG_ON(k->tokens >= 0);
        BUG_ON(tbq_token_ctrl_pending(k));
        s32 rt = tbq_token_ctrl_rate(k);
        /* The fewest whole jiffies of credit that bring the balance to zero or more. */
        s32 n = (-k->tokens - 1 + rt) / rt;
        k->time = jiffies + (u32)n;
        k->tokens += n * rt;
        list_add_tail(&k->wheel_link, &tbq.wheel.slots[k->time % TBQ_WHEEL_SLOTS]);
        tbq.wheel.pending++;
}

void tbq_token_ctrl_activate(struct tbq_token_ctrl *k, struct tbq_batch *batch)
{
        BUG_ON(k->tokens < 0);
        BUG_ON(!tbq_token_ctrl_pending(k));
        list_del_init(&k->wheel_link);
        tbq.wheel.pending--;

        struct tbq_bucket *bucket = k->owner;
        u32 i = tbq_bucket_index(bucket);
        if (k == &bucket->tc) {
                bucket->sched->blocked &= ~(1u << i);
                tbq_bucket_dequeue(bucket, batch);
                return;
        }
        struct tbq_user *entry = container_of(k, struct tbq_user, tc);
        entry->sched->blocked &= ~(1u << i);
        /* An entry waiting in its bucket's list is served by the bucket. */
        if (entry->base.parent)
                return;
        tbq_user_dequeue(entry, batch);
}

void tbq_timer_init(struct tbq_timer_wheel *w)
{
        for (auto &slot : w->slots)
                INIT_LIST_HEAD(&slot);
        w->cursor = jiffies;
        w->pending = 0;
        setup_timer(&w->timer, tbq_timer_func, 0);
        mod_timer(&w->timer, jiffies + 1);
}

void tbq_timer_assert_unused(struct tbq_timer_wheel *w)
{
        for (auto &slot : w->slots)
                BUG_ON(!list_empty(&slot));
        BUG_ON(w->pending != 0);
}

void tbq_timer_cleanup(struct tbq_timer_wheel *w)
{
        tbq_timer_assert_unused(w);
        del_timer(&w->timer);
}

/*
 * What a due control serves is cold, and each record is found through the
 * one before: the control, its first waiting backlog, that backlog's
 * packet records one after the other, each packet's buffer, the next
 * backlog and its records. The controls of a slot are known when the tick
 * starts, so while one is served the TBQ_AHEAD_DEPTH behind it are walked
 * too: each one step further down its chain than on the turn before. A
 * line asked for on one turn is read only on the next, a whole control's
 * service later, so by its own turn a control's chain is in cache as far
 * as its tokens reach. Only hints: nothing is written, and every pointer
 * followed is read from a record that is live and was asked for a turn
 * before. (Walking a chain again from its start costs a few cached reads
 * per level; following it one miss at a time cost a miss per record.)
 * Twenty: a control with ten backlogs behind it has some forty levels of
 * chain, and at twelve most of its turn was served cold; at twenty-eight
 * the walk's own reads cost what the deeper levels save.
 */
#define TBQ_AHEAD_DEPTH 20
/*
 * With few controls on the wheel, their chains stay in cache from one
 * jiffy to the next (256 controls' chains are some 160 KB), and asking
 * for them costs more than it saves.
 */
#define TBQ_AHEAD_MIN_PENDING 256

/* The lines of a due control and of its user entry's node. */
__attribute__((always_inline)) static inline void tbq_prefetch_ctrl(struct tbq_token_ctrl *c)
{
        struct tbq_user *entry = container_of(c, struct tbq_user, tc);
        __builtin_prefetch(c);
        __builtin_prefetch(&c->children);
        /* The entry's node lies past its control; harmless for a bucket. */
        __builtin_prefetch(&entry->base.parent);
}

/*
 * One level of a control's chain: the item `level` - 1 steps down is asked
 * for, the buffer of the record just arrived, and the connection of a
 * backlog's first packet, whose buffer arrived a level before. Items are
 * the backlogs below the control and their records, in the order served.
 */
__attribute__((always_inline)) static inline bool tbq_look_ahead_chain(struct tbq_token_ctrl *c,
                                                                       u32 level)
{
        struct tbq_user *entry = container_of(c, struct tbq_user, tc);
        if (level == 0) {
                tbq_prefetch_ctrl(c);
                return true;
        }
        /*
         * A bucket's children are user entries, and an entry whose bucket
         * is out of tokens only joins the bucket's list.
         */
        if (c == &c->owner->tc || tbq_token_ctrl_pending(&c->owner->tc) || list_empty(&c->children))
                return false;
        struct tbq_flow_backlog *fb =
            list_first_entry(&c->children, struct tbq_flow_backlog, base.node);
        if (level == 1) {
                __builtin_prefetch(&entry->sched->blocked);
                __builtin_prefetch(&fb->base);
                __builtin_prefetch(&fb->flow);
                return true;
        }
        /* Item 0 is the first backlog; records follow their backlog. */
        struct list_head *pos = &fb->queue;
        struct tbq_packet *first = nullptr; /* the current backlog's first record */
        u32 records = 0, allowed = TBQ_AHEAD_DEPTH;
        bool asked = false;
        for (u32 item = 0; item + 1 < level; item++) {
                u32 age = level - 1 - item; /* levels since this item was asked for */
                if (pos == &fb->queue) {
                        if (age == 1) {
                                __builtin_prefetch(&fb->flow->app_mask);
                                __builtin_prefetch(&fb->flow->weights[0]);
                                asked = true;
                        }
                } else {
                        struct tbq_packet *pkt = list_entry(pos, struct tbq_packet, link);
                        if (age == 1) {
                                tbq_prefetch_packet(pkt);
                                asked = true;
                        }
                        /* A backlog's first buffer, asked for two levels ago, is in. */
                        if (pkt == first && age >= 2) {
                                struct sk_buff *skb = pkt->skb;
                                if (age == 2) {
                                        __builtin_prefetch(skb->nfct);
                                        asked = true;
                                }
                                /* The packets the tokens pay for, about: no further. */
                                u32 len = tbq_skb_ctrl(skb)->len;
                                if (len && records == 1)
                                        allowed = (u32)c->tokens / len + 1;
                        }
                }
                /* One step on: the backlog's next record, or the next backlog. */
                if (pos->next != &fb->queue) {
                        pos = pos->next;
                        if (pos == fb->queue.next)
                                first = list_entry(pos, struct tbq_packet, link);
                        if (++records > allowed)
                                return asked;
                } else {
                        struct list_head *sib = fb->base.node.next;
                        if (sib == &c->children)
                                return asked;
                        fb = list_entry(sib, struct tbq_flow_backlog, base.node);
                        pos = &fb->queue;
                }
                if (item + 2 == level) {
                        /* The item this level asks for. */
                        if (pos == &fb->queue) {
                                __builtin_prefetch(&fb->base);
                                __builtin_prefetch(&fb->flow);
                        } else {
                                __builtin_prefetch(list_entry(pos, struct tbq_packet, link));
                        }
                        return true;
                }
        }
        return asked;
}

/*
 * The controls in the window, by position: whether a chain still has
 * something to ask for. A control keeps its place in the ring while it
 * moves through the window, one position a turn; a chain asked for as far
 * as its tokens reach costs nothing at its later levels. Only a hint: a
 * chain that grows meanwhile is asked for a little later, by its own turn.
 */
#define TBQ_AHEAD_RING 32 /* a power of two, at least TBQ_AHEAD_DEPTH */
struct tbq_ahead_ring {
        u32 turn;
        bool open[TBQ_AHEAD_RING];
};
static_assert(TBQ_AHEAD_RING >= TBQ_AHEAD_DEPTH && !(TBQ_AHEAD_RING & (TBQ_AHEAD_RING - 1)));

/* Forced inline: GCC drops a call whose only effects are prefetches. */
__attribute__((always_inline)) static inline void
tbq_timer_look_ahead(struct list_head *due, struct tbq_token_ctrl *k, struct tbq_ahead_ring *ring)
{
        struct list_head *pos = &k->wheel_link;
        u32 d = 0;
        for (; d < TBQ_AHEAD_DEPTH && pos != due; d++, pos = pos->next) {
                bool *open = &ring->open[(ring->turn + d) % TBQ_AHEAD_RING];
                if (d == TBQ_AHEAD_DEPTH - 1)
                        *open = true; /* just entered the window */
                if (*open)
                        *open =
                            tbq_look_ahead_chain(list_entry(pos, struct tbq_token_ctrl, wheel_link),
                                                 TBQ_AHEAD_DEPTH - 1 - d);
        }
        ring->turn++;
}

void tbq_timer_feed(struct tbq_timer_wheel *w, struct tbq_batch *batch)
{
        for (;;) {
                u32 j = w->cursor;
                if ((s32)(jiffies - j) < 0)
                        return;
                w->cursor = j + 1;
                struct list_head *slot = &w->slots[j % TBQ_WHEEL_SLOTS];
                if (list_empty(slot))
                        continue;
                LIST_HEAD(due);
                list_splice_init(slot, &due);
                /* The first controls enter the window part way in: open from the start. */
                bool ahead = w->pending >= TBQ_AHEAD_MIN_PENDING;
                struct tbq_ahead_ring ring;
                ring.turn = 0;
                for (bool &open : ring.open)
                        open = true;
                while (!list_empty(&due)) {
                        struct tbq_token_ctrl *k =
                            list_first_entry(&due, struct tbq_token_ctrl, wheel_link);
                        if (ahead)
                                tbq_timer_look_ahead(&due, k, &ring);
                        if (k->time == j) {
                                tbq_token_ctrl_activate(k, batch);
                        } else {
                                /* Wakes a whole number of turns later. */
                                list_move_tail(&k->wheel_link, slot);
                        }
                }
        }
}

void tbq_batch_flush(struct tbq_batch *batch)
{
        /*
         * Each step asks for the record TBQ_BATCH_AHEAD places on, and for
         * the buffer of the one half as far on, whose record was asked for
         * that many steps ago.
         */
        constexpr u32 half = TBQ_BATCH_AHEAD / 2;
        struct tbq_packet *asked[half] = {};
        struct tbq_packet *pkt, *n;
        u32 step = 0;
        list_for_each_entry_safe(pkt, n, &batch->send, link)
        {
                struct tbq_packet **slot = &asked[step % half];
                if (*slot) {
                        /* The transmit reads the buffer's device and, lines further on, its
                         * fragments. */
                        __builtin_prefetch((*slot)->skb);
                        __builtin_prefetch(&(*slot)->skb->km_frag_list);
                }
                if (pkt->ahead)
                        __builtin_prefetch(pkt->ahead);
                *slot = pkt->ahead;
                step++;
                tbq_reinject(pkt, 1);
        }
        list_for_each_entry_safe(pkt, n, &batch->drop, link) tbq_reinject(pkt, 0);
}

void tbq_timer_func(unsigned long)
{
        struct tbq_batch batch;
        tbq_batch_init(&batch);

        local_bh_disable();
        tbq_timer_feed(&tbq.wheel, &batch);
        tbq.backlog_packets -= batch.n_send + batch.n_drop;
        local_bh_enable();

        tbq_batch_flush(&batch);

        if (tbq.status == STATUS_WAITING_STOP && tbq.wheel.pending == 0) {
                tbq_timer_assert_unused(&tbq.wheel);
                complete(&tbq.stop_done);
        }
        mod_timer(&tbq.wheel.timer, jiffies + 1);
}
