/*
 * The conservation ledger's bookkeeping. One ledger lives at a time; the
 * static hooks find it through `current`.
 */
#include "sim/soak/ledger.h"

#include "kernel/bug.h"
#include "kernel/list.h"
#include "kernel/skbuff.h"
#include "kmbase/kmbase.h"

namespace sim
{

namespace
{

ledger *current;

/* Ids the ledger gives packets that came without one: far from any host's range. */
constexpr u64 ledger_id_base = 1ull << 62;

// Indexed by cause, so the order must follow the TBQ_DROP_ values. The array is sized by
// TBQ_DROP_CAUSES: a cause added there without a string here would leave a null entry, which the
// callers append to a std::string.
const char *const cause_names[TBQ_DROP_CAUSES] = {
    "engine full", "trim", "drop policy", "reinject verdict", "user release", "base module drop",
};

/*
 * Live packets that are neither the engine's held packets nor freed: the
 * fragments the base module is gathering, and the later fragments chained
 * behind a datagram the engine holds.
 */
long buffers_besides_held(bool engine_loaded)
{
        long n = km_frag_packets();
        if (!engine_loaded)
                return n;
        struct tbq_flow_ext *f;
        list_for_each_entry(f, &tbq.flows, link)
        {
                for (auto &fb : f->backlog) {
                        struct tbq_packet *p;
                        list_for_each_entry(p, &fb.queue, link)
                        {
                                // Starts at the first chained fragment, not at the skb itself,
                                // which the ledger already counts as held. A held datagram of
                                // three fragments adds 2 here and 1 there.
                                for (const struct sk_buff *c = p->skb->km_frag_list; c;
                                     c = c->km_frag_list)
                                        n++;
                        }
                }
        }
        return n;
}

} // namespace

u64 ledger_figures::freed_total() const
{
        u64 n = 0;
        for (u64 v : freed)
                n += v;
        return n;
}

// The bound matters because on_drop() and on_hook() pass on causes they have not refused.
const char *ledger_cause_name(u32 cause)
{
        return cause < TBQ_DROP_CAUSES ? cause_names[cause] : "unknown cause";
}

// The host is copied and just its transmit and free hooks are replaced, so its other services go
// on unchanged. The kernel is given a pointer to host_, which is why the ledger must not be copied
// or moved while it lives.
ledger::ledger()
{
        BUG_ON(current != nullptr);
        prev_ = kernel_get_host();
        host_ = *prev_;
        host_.xmit = on_xmit;
        host_.skb_free = on_free;
        current = this;
        kernel_set_host(&host_);
        tbq_drop_trace = on_drop;
}

// Puts the slot back only if it still holds on_hook; another value belongs to someone else by now.
// `current` is cleared last, because the hooks dereference it without a check.
ledger::~ledger()
{
        if (km_zet_tbq_enqueue == on_hook)
                km_zet_tbq_enqueue = inner_;
        tbq_drop_trace = nullptr;
        kernel_set_host(prev_);
        current = nullptr;
}

void ledger::attach()
{
        // Wrapping twice would make inner_ point at on_hook itself, and the next packet would
        // recurse without end. An empty slot is left alone.
        if (!km_zet_tbq_enqueue || km_zet_tbq_enqueue == on_hook)
                return;
        inner_ = km_zet_tbq_enqueue;
        km_zet_tbq_enqueue = on_hook;
}

u64 ledger::id_of(struct sk_buff *skb)
{
        // An id of 0 means none, so the first id given is ledger_id_base + 1. It is stored in the
        // packet, where the later transmit, drop and free hooks read it back.
        if (!skb->host_id)
                skb->host_id = ledger_id_base + next_id_++;
        return skb->host_id;
}

void ledger::finding(const std::string &what, u64 id)
{
        findings_.push_back("packet " + std::to_string(id) + ": " + what);
}

// Wraps one call of the engine's hook. While inner_ runs, in_hook_ names the packet, so that a
// drop reported for it is kept in in_hook_cause_ until the answer is known. The answer then moves
// the id to passing_, held_ or pending_. The outer values are saved and put back, so a nested
// call, itself a finding, does not spoil the outer one.
int ledger::on_hook(struct sk_buff *skb)
{
        ledger *l = current;
        u64 id = l->id_of(skb);
        if (l->in_hook_)
                l->finding("handed to the hook inside another hook call", id);
        if (l->held_.count(id) || l->pending_.count(id))
                l->finding("handed to the hook while the engine still has it", id);
        l->f_.handed++;
        u64 outer = l->in_hook_;
        int outer_cause = l->in_hook_cause_;
        l->in_hook_ = id;
        l->in_hook_cause_ = -1;
        // Read before the call, so the answer is judged by the status the engine had on entry.
        u32 status = tbq.status;

        int r = l->inner_(skb);

        /* An engine that does not run decides nothing: every packet passes. */
        if (status != STATUS_RUNNING && r != 1)
                l->finding("answered " + std::to_string(r) + " with the engine in status " +
                               std::to_string(status),
                           id);

        int cause = l->in_hook_cause_;
        l->in_hook_ = outer;
        l->in_hook_cause_ = outer_cause;
        switch (r) {
        case 1:
                if (cause >= 0)
                        l->finding(std::string("passed, yet given up for ") +
                                       ledger_cause_name((u32)cause),
                                   id);
                l->f_.passed++;
                l->passing_.insert(id);
                break;
        case 0:
                if (cause >= 0)
                        l->finding(std::string("held, yet given up for ") +
                                       ledger_cause_name((u32)cause),
                                   id);
                l->held_.insert(id);
                break;
        case -1:
                if (cause < 0) {
                        l->finding("refused without a cause", id);
                        // The packet was counted in handed and will enter no set, so it is booked
                        // here or the balance in check() would be off by one from now on.
                        l->unattributed_++;
                        break;
                }
                /* The base module frees it on return. */
                l->pending_[id] = (u32)cause;
                break;
        default:
                l->finding("the hook answered " + std::to_string(r), id);
                l->unattributed_++;
                break;
        }
        return r;
}

// Called before the packet is freed. A packet inside its own hook call just has its cause noted;
// one the engine holds moves from held_ to pending_, where on_free() finds the cause. Both can
// happen in one hook call: a new packet comes in and an older one is trimmed for it.
void ledger::on_drop(const struct sk_buff *skb, u32 cause)
{
        ledger *l = current;
        u64 id = skb->host_id;
        if (cause >= TBQ_DROP_CAUSES)
                l->finding("given up for cause " + std::to_string(cause), id);
        if (id && id == l->in_hook_) {
                if (l->in_hook_cause_ >= 0)
                        l->finding("given up twice in its hook call", id);
                l->in_hook_cause_ = (int)cause;
                return;
        }
        if (l->pending_.count(id)) {
                l->finding("given up twice", id);
                return;
        }
        if (!l->held_.erase(id)) {
                l->finding(std::string("given up for ") + ledger_cause_name(cause) +
                               " but the engine does not hold it",
                           id);
                return;
        }
        l->pending_[id] = cause;
}

// Settles the packet before the real transmit runs, so a free that comes out of the transmit finds
// its id in none of the sets. A passed packet is not counted here, as on_hook() has done so; a
// held one becomes sent_later.
void ledger::on_xmit(struct sk_buff *skb)
{
        ledger *l = current;
        u64 id = skb->host_id;
        if (id && (l->sent_now_.count(id) || l->sent_before_.count(id)))
                l->finding("transmitted twice", id);
        if (id && l->passing_.erase(id)) {
                l->sent_now_.insert(id);
        } else if (id && l->pending_.count(id)) {
                l->finding(std::string("sent after it was given up for ") +
                               ledger_cause_name(l->pending_[id]),
                           id);
                // Counted as sent later although it had a cause, so that it has one end in the
                // balance and is not reported again as never freed.
                l->pending_.erase(id);
                l->f_.sent_later++;
        } else if (id && l->held_.erase(id)) {
                l->f_.sent_later++;
                l->sent_now_.insert(id);
        } else if (id && id == l->in_hook_) {
                l->finding("sent while its hook call still runs", id);
        }
        l->prev_->xmit(skb);
}

// Looks in pending_ first, since that is the expected way for a packet to end by a free, and
// credits the cause stored there. A packet from held_ has no cause and goes to unattributed_; one
// from passing_ was already counted as passed.
void ledger::on_free(struct sk_buff *skb)
{
        ledger *l = current;
        u64 id = skb->host_id;
        auto it = id ? l->pending_.find(id) : l->pending_.end();
        if (it != l->pending_.end()) {
                l->f_.freed[it->second]++;
                l->pending_.erase(it);
        } else if (id && l->held_.erase(id)) {
                l->finding("freed without a cause", id);
                l->unattributed_++;
        } else if (id && l->passing_.erase(id)) {
                l->finding("passed by the hook, then freed instead of transmitted", id);
        } else if (id && id == l->in_hook_) {
                l->finding("freed while its hook call still runs", id);
        }
        /* Anything else was passed or never handed over: not the engine's to account for. */
        if (l->prev_->skb_free)
                l->prev_->skb_free(skb);
}

ledger_figures ledger::figures() const
{
        ledger_figures f = f_;
        f.held = held_.size();
        return f;
}

// Run it when no packet is on its way between the hook and the transmit, since ids left in
// passing_ are reported. The findings are swapped out, so a finding is returned once.
std::vector<std::string> ledger::check(bool engine_loaded, long skb_base)
{
        for (u64 id : passing_)
                finding("passed by the hook but never transmitted", id);
        passing_.clear();
        // Keeps two generations of sent ids: the interval just ended and, from now, the new one.
        // Older ids are forgotten, which bounds the memory and limits how late a second transmit
        // is noticed.
        sent_before_.swap(sent_now_);
        sent_now_.clear();
        if (skb_base >= 0) {
                // With 150 live packets, a base of 10 and 15 fragments, 125 remain, and held_ must
                // have 125 ids.
                long engine = kernel_skb_live() - skb_base - buffers_besides_held(engine_loaded);
                if (engine != (long)held_.size())
                        findings_.push_back("the host counts " + std::to_string(engine) +
                                            " live packets of the engine's, the ledger " +
                                            std::to_string(held_.size()) + " held");
        }
        for (const auto &p : pending_)
                finding(std::string("given up for ") + ledger_cause_name(p.second) +
                            " but never freed",
                        p.first);
        // With 100 handed, 60 passed, 25 sent later and 10 freed, ended is 95, so pending_ and
        // held_ must hold 5 between them.
        u64 ended = f_.passed + f_.sent_later + f_.freed_total() + unattributed_;
        if (f_.handed != ended + pending_.size() + held_.size())
                findings_.push_back("unbalanced: " + std::to_string(f_.handed) + " handed, " +
                                    std::to_string(ended) + " ended, " +
                                    std::to_string(held_.size()) + " held");
        if (engine_loaded && held_.size() != tbq.backlog_packets)
                findings_.push_back("the engine counts " + std::to_string(tbq.backlog_packets) +
                                    " queued packets, the ledger " + std::to_string(held_.size()));
        if (!engine_loaded && !held_.empty())
                findings_.push_back(std::to_string(held_.size()) +
                                    " packets held by an engine that is unloaded");
        // These packets have been reported; booking them as ended keeps the next call from finding
        // the books unbalanced for the same reason.
        unattributed_ += pending_.size();
        pending_.clear();
        std::vector<std::string> out;
        out.swap(findings_);
        return out;
}

} // namespace sim
