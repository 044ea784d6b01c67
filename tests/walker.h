/*
 * The invariant walker for tests: the checks of sim/walker.h as a
 * GoogleTest assertion, and a packet_ledger with which a test tells the
 * walker which packets the engine took in:
 *
 *  - with a packet_ledger: every packet taken into a queue is found in
 *    exactly one queue until it is transmitted or freed, exactly once.
 *
 * Header-only: every test folder is its own executable.
 *
 *     walker::packet_ledger ledger;           // wraps the host's xmit and free
 *     ledger.queued(skb);                     // when tbq_enqueue took it
 *     EXPECT_TRUE(walker::engine_sound(&ledger));
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/host.h"
#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "kmbase/kmbase.h"
#include "sim/soak/walker.h"
#include "zet/tbq.h"

namespace walker
{

/*
 * Fate of every packet the engine took in, seen from the host: a packet
 * is queued, then transmitted or freed once. Installs itself as the host
 * (forwarding to the previous one) while it lives; packets are told apart
 * by skb->host_id, which queued() assigns when the packet has none.
 */
class packet_ledger
{
      public:
        enum class fate { queued, sent, freed };

        packet_ledger()
        {
                prev_ = kernel_get_host();
                host_ = *prev_;
                host_.xmit = on_xmit;
                host_.skb_free = on_free;
                current() = this;
                kernel_set_host(&host_);
        }
        ~packet_ledger()
        {
                current() = nullptr;
                kernel_set_host(prev_);
        }
        packet_ledger(const packet_ledger &) = delete;
        packet_ledger &operator=(const packet_ledger &) = delete;

        /* The engine now holds skb in a backlog. */
        void queued(struct sk_buff *skb)
        {
                if (skb->host_id)
                        errors_.push_back("packet " + std::to_string(skb->host_id) +
                                          " taken in twice");
                skb->host_id = next_id_++;
                held_.insert(skb->host_id);
        }

        /* Bytes transmitted per connection and direction (every transmitted packet counts). */
        u64 sent_bytes(const struct nf_conn *ct, u32 km_dir) const
        {
                auto it = sent_.find({ct, km_dir});
                return it == sent_.end() ? 0 : it->second;
        }
        u64 sent_bytes_total() const
        {
                u64 n = 0;
                for (const auto &s : sent_)
                        n += s.second;
                return n;
        }
        void reset_counts()
        {
                sent_.clear();
        }
        /* Packets that left the engine so far, by fate; or still held, for fate::queued. */
        size_t count(fate f) const
        {
                return f == fate::queued ? held_.size() : f == fate::sent ? sent_n_ : freed_n_;
        }
        bool holds(u64 id) const
        {
                return held_.count(id) != 0;
        }
        const std::set<u64> &held() const
        {
                return held_;
        }
        const std::vector<std::string> &errors() const
        {
                return errors_;
        }

      private:
        static packet_ledger *&current()
        {
                static packet_ledger *l;
                return l;
        }
        static void on_xmit(struct sk_buff *skb)
        {
                packet_ledger *l = current();
                l->sent_[{reinterpret_cast<const struct nf_conn *>(skb->nfct), skb->km_dir}] +=
                    skb->len;
                l->resolve(skb, fate::sent);
                l->in_xmit_ = skb;
                l->prev_->xmit(skb);
                l->in_xmit_ = nullptr;
        }
        static void on_free(struct sk_buff *skb)
        {
                packet_ledger *l = current();
                /* The host frees what it has transmitted: that is not a second fate. */
                if (skb != l->in_xmit_)
                        l->resolve(skb, fate::freed);
                if (l->prev_->skb_free)
                        l->prev_->skb_free(skb);
        }
        void resolve(struct sk_buff *skb, fate f)
        {
                if (!skb->host_id)
                        return; /* never taken in: passed or refused at once */
                if (!held_.erase(skb->host_id)) {
                        errors_.push_back("packet " + std::to_string(skb->host_id) +
                                          " left the engine twice");
                        return;
                }
                (f == fate::sent ? sent_n_ : freed_n_)++;
        }

        const struct kernel_host *prev_;
        struct kernel_host host_;
        u64 next_id_ = 1;
        std::set<u64> held_;
        size_t sent_n_ = 0, freed_n_ = 0;
        std::map<std::pair<const struct nf_conn *, u32>, u64> sent_;
        std::vector<std::string> errors_;
        struct sk_buff *in_xmit_ = nullptr;
};

inline ::testing::AssertionResult engine_sound(const packet_ledger *ledger = nullptr,
                                               options opt = {})
{
        std::vector<std::string> errors = engine_errors(ledger ? &ledger->held() : nullptr, opt);
        if (ledger)
                errors.insert(errors.end(), ledger->errors().begin(), ledger->errors().end());
        if (errors.empty())
                return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        size_t shown = 0;
        for (const std::string &e : errors) {
                if (shown++ == 20) {
                        failure << "\n  ... " << errors.size() - 20 << " more";
                        break;
                }
                failure << "\n  " << e;
        }
        return failure;
}

} // namespace walker
