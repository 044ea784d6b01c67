/*
 * The invariant walker: after any step, it checks over the whole engine
 * what the records promise each other, and reports every broken promise
 * (it only reads, so a broken engine is described, not crashed):
 *
 *  - the wheel: pending count against the controls in the slots, each in
 *    the slot of its wake-up jiffy, out of debt, with its rule's blocked bit;
 *  - blocked bits against wheel membership, for buckets and user entries;
 *  - round-robin nodes: parent against list links; octets against the
 *    queued lengths (backlogs) and the backlogs attached below (entries);
 *  - backlog_octets / backlog_weight of entries and buckets against the
 *    connections that hold bytes, with the weight each one gave;
 *  - every waiting entry can be served: its own control or its bucket's
 *    waits on the wheel;
 *  - tbq.backlog_packets against the packets in all queues, and the
 *    per-class counts against the connections;
 *  - given the ids of the packets the caller's books say the engine holds:
 *    each is found in exactly one queue, and no other packet is queued.
 *
 * Header-only and free of any test framework, so the soak and the unit
 * tests use the same checks. Call it only while the engine module is
 * loaded: it reads the engine record's lists.
 *
 *     for (const std::string &e : walker::engine_errors(&held_ids)) ...
 */
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "kmbase/kmbase.h"
#include "zet/tbq.h"

namespace walker
{

namespace detail
{

// Gathers findings without stopping the walk, so one pass reports each mismatch it meets, in the
// order the checks run.
struct report {
        std::vector<std::string> errors;
        // Streams its arguments one after another into a single message. Pointers print as
        // addresses, which lets a reader match the same object across several messages.
        template <typename... A>
        void fail(A &&...a)
        {
                std::ostringstream s;
                (s << ... << a);
                errors.push_back(s.str());
        }
};

// A null next, as in zeroed memory, and a next that points back to the node itself both mean not
// linked. Asked of a list head, the same test tells whether the list holds anything.
inline bool linked(const struct list_head *l)
{
        return l->next && l->next != l;
}

inline size_t list_length(const struct list_head *head, size_t cap = 1u << 20)
{
        size_t n = 0;
        for (const struct list_head *p = head->next; p && p != head && n < cap; p = p->next)
                n++;
        return n;
}

// Searches the weight table backwards, from weight to priority. The lowest matching index wins,
// and a weight that is not in the table counts as priority 0.
inline u32 prio_of_weight(u32 w)
{
        for (u32 p = 0; p < TBQ_PRIO_NUM; p++)
                if (tbq_weight_table[p] == w)
                        return p;
        return 0;
}

// The flow record is embedded as the tbq member of a km_ct_ext, so stepping back by that member's
// offset reaches the extension and its user pointer. Pass only a flow that lives inside such an
// extension. The result is null when the connection has no user, and callers must test for that.
inline struct tbq_online_ip_track *track_of_flow(const struct tbq_flow_ext *flow)
{
        auto *ext = reinterpret_cast<struct km_ct_ext *>(
            reinterpret_cast<char *>(const_cast<struct tbq_flow_ext *>(flow)) -
            offsetof(struct km_ct_ext, tbq));
        return ext->user ? tbq_track_of(ext->user) : nullptr;
}

// Controls of buckets and of user entries both name a bucket as owner, so the owner alone does not
// tell them apart. Only a bucket's own control sits at the address of its owner's tc.
inline bool is_bucket_tc(const struct tbq_token_ctrl *k)
{
        return k->owner && k == &k->owner->tc;
}

} // namespace detail

struct options {
        /* Off for tests that set tbq_prio_count by hand. */
        bool check_prio_counts = true;
};

/*
 * Every broken promise found, in words; empty when the engine is sound.
 * `held`, when given, is the set of packet ids (skb->host_id) that the
 * caller's books say the engine holds now: each must be in exactly one
 * queue, and every queued packet must be in it.
 */
template <typename HeldSet = std::set<u64>>
std::vector<std::string> engine_errors(const HeldSet *held = nullptr, options opt = {})
{
        using namespace detail;
        // The order of the passes matters: the user pass fills users, listed and the per-rule
        // sums, which the bucket and connection passes then compare against. The totals can be
        // judged only after the last connection has been walked.
        report r;
        // Buckets are checked up to this count, while user entries are scanned up to
        // TBQ_MAX_RULES, so that an entry left beyond the rules in force is still seen.
        const u32 rules = tbq.rule_count;

        /* The wheel. */
        u32 on_wheel = 0;
        for (u32 s = 0; s < TBQ_WHEEL_SLOTS; s++) {
                // A null link ends the walk just as the head does, so a zeroed slot reads as
                // empty.
                for (const struct list_head *p = tbq.wheel.slots[s].next;
                     p && p != &tbq.wheel.slots[s]; p = p->next) {
                        const auto *k = container_of(p, const struct tbq_token_ctrl, wheel_link);
                        on_wheel++;
                        // The slot is the wake-up jiffy modulo the wheel size, so times a whole
                        // turn apart share one. With 256 slots, for example, a control waking at
                        // 1000 would belong in slot 232.
                        if (k->time % TBQ_WHEEL_SLOTS != s)
                                r.fail("control ", k, " in slot ", s, " wakes at ", k->time);
                        // A balance of exactly zero passes; only a negative one is reported.
                        if (k->tokens < 0)
                                r.fail("control ", k, " waits on the wheel in debt ", k->tokens);
                        // The rule number and the blocked mask are both reached through the owner,
                        // so nothing more can be checked without it. The control has already been
                        // counted towards the pending total.
                        if (!k->owner) {
                                r.fail("control ", k, " on the wheel has no owner");
                                continue;
                        }
                        // The rule number is the owner's index in its scheduler's bucket array.
                        // This works for a user entry too, because its owner is the bucket of the
                        // same rule.
                        u32 n = (u32)(k->owner - k->owner->sched->buckets);
                        // A bucket's bit is kept in the bucket scheduler and an entry's bit in its
                        // user's scheduler, so the kind of control decides which mask to read.
                        u32 blocked =
                            is_bucket_tc(k)
                                ? k->owner->sched->blocked
                                : container_of(k, const struct tbq_user, tc)->sched->blocked;
                        if (!(blocked & (1u << n)))
                                r.fail("control ", k, " of rule ", n,
                                       " waits without its blocked bit");
                }
        }
        if (on_wheel != tbq.wheel.pending)
                r.fail("wheel pending ", tbq.wheel.pending, " but ", on_wheel,
                       " controls in slots");

        /* Users and their entries. */
        std::set<const struct tbq_online_ip_track *> users;
        std::set<const struct tbq_backlog_base *> listed; /* nodes found in a children list */
        // Two users with 3000 and 1500 bytes waiting under rule 1 in direction 0 make the sum at
        // (0, 1) equal 4500, which that bucket's backlog_octets must match.
        std::map<std::pair<u32, u32>, u64> user_octets;   /* (dir, rule) -> sum over users */
        std::map<std::pair<u32, u32>, u64> user_weight;
        for (const struct list_head *p = tbq.users.next; p != &tbq.users; p = p->next) {
                const auto *t = container_of(p, const struct tbq_online_ip_track, link);
                users.insert(t);
                // A zero ip marks a record that is not in use, and such a record must not be in
                // this list.
                if (!t->ip)
                        r.fail("user ", t, " in the list is not in use");
                for (u32 d = 0; d < TBQ_DIRS; d++) {
                        const struct tbq_user_sched *us = &t->sched[d];
                        for (u32 n = 0; n < TBQ_MAX_RULES; n++) {
                                const struct tbq_user *e = &us->users[n];
                                // Conversion to bool turns any nonzero mask into 1. For rule 3 the
                                // masked value is 8, which could not be compared directly with the
                                // 0 or 1 of the wheel test below.
                                bool bit = us->blocked & (1u << n);
                                // A null scheduler marks an entry that was never set up. It may
                                // have neither a blocked bit nor a rule_mask bit, and its other
                                // fields are not looked at.
                                if (!e->sched) {
                                        if (bit)
                                                r.fail("user ", t, " dir ", d, " rule ", n,
                                                       ": blocked bit of an entry never set up");
                                        if ((t->rule_mask >> n) & 1)
                                                r.fail("user ", t, " dir ", d, " rule ", n,
                                                       ": in rule_mask but never set up");
                                        continue;
                                }
                                if (n >= rules)
                                        r.fail("user ", t, ": entry of rule ", n, " past ", rules,
                                               " rules");
                                // The bucket pass steps back from this pointer to find the entry's
                                // user, so it has to name the scheduler that contains the entry.
                                if (e->sched != us)
                                        r.fail("entry ", e, " names another scheduler");
                                const struct tbq_bucket *b = &tbq.sched[d].buckets[n];
                                if (e->tc.owner != b)
                                        r.fail("entry ", e, " owned by another bucket");
                                bool pending = linked(&e->tc.wheel_link);
                                if (bit != pending)
                                        r.fail("entry ", e, " dir ", d, " rule ", n,
                                               ": blocked bit ", bit, " but on wheel ", pending);
                                // The parent pointer and the list link are two records of the same
                                // fact and must change together: both set or both clear.
                                bool attached = e->base.parent != nullptr;
                                if (attached != linked(&e->base.node))
                                        r.fail("entry ", e, ": parent and link disagree");
                                if (attached && e->base.parent != &b->tc)
                                        r.fail("entry ", e, " hangs under another control");
                                // This holds in one direction only. An entry with bytes may be
                                // detached from its bucket, for instance while its own control
                                // waits on the wheel.
                                if (attached && e->base.octets == 0)
                                        r.fail("entry ", e, " waits in its bucket with no bytes");
                                u64 below = 0;
                                size_t children = 0;
                                for (const struct list_head *c = e->tc.children.next;
                                     c && c != &e->tc.children; c = c->next) {
                                        // Children of an entry's control are connection backlogs,
                                        // whereas children of a bucket's control are entries. Both
                                        // are linked through base.node, so the level of the list
                                        // decides which type to recover.
                                        const auto *fb = container_of(
                                            c, const struct tbq_flow_backlog, base.node);
                                        // Remembered for the connection pass, where a backlog that
                                        // claims to be attached must have been met in some entry's
                                        // list.
                                        listed.insert(&fb->base);
                                        children++;
                                        below += fb->base.octets;
                                        if (fb->base.parent != &e->tc)
                                                r.fail("backlog ", fb, " under entry ", e,
                                                       " names another parent");
                                }
                                // base.octets covers only the backlogs linked directly below this
                                // entry. tc.backlog_octets is a different sum, over the
                                // connections that charge this rule wherever they are attached,
                                // and is checked after the connection pass.
                                if (below != e->base.octets)
                                        r.fail("entry ", e, " octets ", e->base.octets,
                                               " but its backlogs hold ", below);
                                // An entry with backlogs needs a future wake-up: either its own
                                // control is on the wheel, or it hangs in its bucket and the
                                // bucket's control is. With neither, its packets would stay queued
                                // with nothing due to send them.
                                if (children && !pending &&
                                    !(attached && linked(&b->tc.wheel_link)))
                                        r.fail("entry ", e, " dir ", d, " rule ", n,
                                               " has backlogs but nothing will serve it");
                                user_octets[{d, n}] += e->tc.backlog_octets;
                                // A user adds its weight once when it has bytes waiting, however
                                // many they are, and adds nothing when it has none.
                                if (e->tc.backlog_octets)
                                        user_weight[{d, n}] += e->base.weight;
                        }
                }
        }

        /* Buckets. */
        for (u32 d = 0; d < TBQ_DIRS; d++) {
                const struct tbq_bucket_sched *bs = &tbq.sched[d];
                // With three rules, a mask of binary 1010 shifted right by three leaves 1, so the
                // stray bit 3 is reported. The guard avoids shifting a 32-bit value by its full
                // width, which C++ leaves undefined.
                if (rules < 32 && (bs->blocked >> rules))
                        r.fail("dir ", d, ": blocked bits past the rules: ", bs->blocked);
                for (u32 n = 0; n < rules; n++) {
                        const struct tbq_bucket *b = &bs->buckets[n];
                        bool bit = bs->blocked & (1u << n);
                        // The same agreement as for user entries: the bit is set exactly while the
                        // bucket's control is on the wheel.
                        if (bit != linked(&b->tc.wheel_link))
                                r.fail("bucket ", n, " dir ", d, ": blocked bit ", bit,
                                       " but on wheel ", linked(&b->tc.wheel_link));
                        if (b->tc.owner != b || b->sched != bs || b->dir != d)
                                r.fail("bucket ", n, " dir ", d, ": owner, scheduler or dir");
                        for (const struct list_head *c = b->tc.children.next;
                             c && c != &b->tc.children; c = c->next) {
                                const auto *e = container_of(c, const struct tbq_user, base.node);
                                if (e->base.parent != &b->tc)
                                        r.fail("entry ", e, " in bucket ", n,
                                               " names another parent");
                                // e->sched points at element d of the user's sched array, so going
                                // back d elements gives sched[0], from which the user record is
                                // recovered. For d = 1 that is one element back. The resulting
                                // address is only looked up in the set, not read through.
                                if (!users.count(container_of(
                                        e->sched - d, const struct tbq_online_ip_track, sched[0])))
                                        r.fail("entry ", e, " in bucket ", n,
                                               " belongs to no user in the list");
                                listed.insert(&e->base);
                        }
                        // Looking up a missing key yields zero, so a bucket whose rule no user has
                        // bytes under must itself show zero.
                        if (b->tc.backlog_octets != user_octets[{d, n}])
                                r.fail("bucket ", n, " dir ", d, " backlog_octets ",
                                       b->tc.backlog_octets, " but its users hold ",
                                       user_octets[{d, n}]);
                        if (b->tc.backlog_weight != user_weight[{d, n}])
                                r.fail("bucket ", n, " dir ", d, " backlog_weight ",
                                       b->tc.backlog_weight, " but its waiting users weigh ",
                                       user_weight[{d, n}]);
                }
        }

        /* Connections and their packets. */
        u64 queued = 0;
        u32 prio_flows[TBQ_PRIO_NUM] = {};
        std::map<std::tuple<const void *, u32, u32>, u64> want_octets; /* (user, dir, rule) */
        // Filled with the same keys as want_octets, so that an entry's bytes and weight are judged
        // together.
        std::map<std::tuple<const void *, u32, u32>, u64> want_weight;
        std::unordered_map<u64, int> seen; /* packet id -> queues it was found in */
        for (const struct list_head *p = tbq.flows.next; p != &tbq.flows; p = p->next) {
                const auto *f = container_of(p, const struct tbq_flow_ext, link);
                // Each connection is counted once, under the priority its first weight maps to,
                // whether or not it has packets waiting.
                prio_flows[prio_of_weight(f->weights[0])]++;
                // May be null for a connection without a user; it is tested below before anything
                // is read through it.
                const struct tbq_online_ip_track *t = track_of_flow(f);
                // A connection is charged under a rule only if both masks have its bit. With
                // app_mask binary 0110 and rule_mask 0011, only rule 1 remains.
                u32 set = f->app_mask & f->rule_mask;
                for (u32 d = 0; d < TBQ_DIRS; d++) {
                        const struct tbq_flow_backlog *fb = &f->backlog[d];
                        bool attached = fb->base.parent != nullptr;
                        bool q = linked(&fb->queue);
                        if (fb->flow != f)
                                r.fail("backlog ", fb, " names another connection");
                        if (attached != linked(&fb->base.node))
                                r.fail("backlog ", fb, ": parent and link disagree");
                        // A backlog is attached to an entry exactly while its queue holds packets.
                        // An attached empty one would be offered for service with nothing to send,
                        // and a detached full one would not be reached from any entry.
                        if (attached != q)
                                r.fail("backlog ", fb, ": attached ", attached,
                                       " but packets queued ", q);
                        if (attached && !listed.count(&fb->base))
                                r.fail("backlog ", fb, " attached but in no entry's list");
                        // An empty queue contributes nothing to the expected sums, so the
                        // remaining checks apply only to backlogs with packets.
                        if (!q)
                                continue;
                        // The checks that follow read the user's schedulers, so a backlog without
                        // a listed user is reported and left out of the sums.
                        if (!t || !t->ip || !users.count(t)) {
                                r.fail("backlog ", fb, " waits for a user not in use");
                                continue;
                        }
                        // Each user has one scheduler per direction, so this single pointer
                        // comparison settles both the user and the direction.
                        if (attached &&
                            container_of(fb->base.parent, const struct tbq_user, tc)->sched !=
                                &t->sched[d])
                                r.fail("backlog ", fb, " hangs under another user or direction");
                        u64 octets = 0;
                        for (const struct list_head *c = fb->queue.next; c && c != &fb->queue;
                             c = c->next) {
                                const auto *pk = container_of(c, const struct tbq_packet, link);
                                // Bytes are summed from the length noted in the packet's control
                                // block, the place where the packet's two scheduler pointers are
                                // kept as well.
                                auto *pc = reinterpret_cast<const struct tbq_packet_ctrl *>(
                                    pk->skb->tbq_cb);
                                octets += pc->len;
                                queued++;
                                if (pc->bucket_sched != &tbq.sched[d] ||
                                    pc->user_sched != &t->sched[d])
                                        r.fail("packet ", pk, " of backlog ", fb,
                                               " names another direction or user");
                                auto *ct = reinterpret_cast<const struct nf_conn *>(pk->skb->nfct);
                                // Follows the packet to its connection, then to the extension and
                                // the flow inside it, which must be the flow whose queue holds the
                                // packet. The null tests come first because each later step reads
                                // through the one before.
                                if (!ct || !ct->km_ext ||
                                    tbq_flow_ext_of(static_cast<struct km_ct_ext *>(ct->km_ext)) !=
                                        f)
                                        r.fail("packet ", pk, " of backlog ", fb,
                                               " does not hold its connection");
                                if (held) {
                                        if (!held->count(pk->skb->host_id))
                                                r.fail("packet ", pk->skb->host_id,
                                                       " in a queue was never taken in or has "
                                                       "left already");
                                        // Counted for unknown ids too, and once per occurrence, so
                                        // a packet linked twice reaches 2 even within one queue.
                                        seen[pk->skb->host_id]++;
                                }
                        }
                        if (octets != fb->base.octets)
                                r.fail("backlog ", fb, " octets ", fb->base.octets,
                                       " but its packets hold ", octets);
                        // The full backlog is charged to every rule in the set, not divided among
                        // them: 3000 bytes under rules 0 and 2 add 3000 to each.
                        for (u32 n = 0; n < TBQ_MAX_RULES; n++) {
                                if (!((set >> n) & 1))
                                        continue;
                                if (!t->sched[d].users[n].sched)
                                        r.fail("connection ", f, " charges rule ", n,
                                               " whose entry was never set up");
                                want_octets[{t, d, n}] += fb->base.octets;
                                // Uses the weight recorded with the backlog rather than the
                                // connection's current weights, since the sum must match what was
                                // actually added.
                                want_weight[{t, d, n}] += fb->queued_weight;
                        }
                }
        }
        for (const struct tbq_online_ip_track *t : users)
                for (u32 d = 0; d < TBQ_DIRS; d++)
                        for (u32 n = 0; n < TBQ_MAX_RULES; n++) {
                                const struct tbq_user *e = &t->sched[d].users[n];
                                if (!e->sched)
                                        continue;
                                // An entry that no connection charges gets zero for both values
                                // here, so leftover bytes or weight from departed connections show
                                // up as a mismatch.
                                u64 o = want_octets[{t, d, n}], w = want_weight[{t, d, n}];
                                if (e->tc.backlog_octets != o || e->tc.backlog_weight != w)
                                        r.fail("entry ", e, " dir ", d, " rule ", n,
                                               ": backlog_octets/weight ", e->tc.backlog_octets,
                                               "/", e->tc.backlog_weight,
                                               " but its connections hold ", o, "/", w);
                        }
        // The packet total spans both users and directions, so it can be compared only after all
        // connections have been walked.
        if (queued != tbq.backlog_packets)
                r.fail("backlog_packets ", tbq.backlog_packets, " but ", queued, " queued");
        if (opt.check_prio_counts)
                for (u32 p = 0; p < TBQ_PRIO_NUM; p++)
                        if (prio_flows[p] != tbq_prio_count[p])
                                r.fail("tbq_prio_count[", p, "] ", tbq_prio_count[p], " but ",
                                       prio_flows[p], " connections");
        // An id that was never met reads as zero, meaning the packet was lost; 2 or more means it
        // is queued more than once. Unknown packets were already reported during the walk.
        if (held)
                for (u64 id : *held)
                        if (seen[id] != 1)
                                r.fail("packet ", id, " taken in is in ", seen[id], " queues");
        return r.errors;
}

} // namespace walker
