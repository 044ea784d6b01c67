/*
 * The conservation ledger: every packet handed to the engine's packet hook
 * ends exactly once, as passed (the hook let it go at once), sent later
 * (the engine held it, then transmitted it) or freed for one named cause.
 *
 * The ledger watches from outside: it wraps the base module's packet slot
 * (to see each packet handed over and the hook's answer) and the host's
 * transmit and free hooks (to see each packet's end). Only the cause of a
 * packet given up comes from inside, through the engine's drop tracepoint,
 * which names it just before the packet is freed. Packets are told apart
 * by skb->host_id; one without an id gets one when it is handed over.
 *
 * What it finds wrong is kept as findings: a packet handed over twice, one
 * that ends twice, one freed without a cause or with two, one refused
 * without a cause, one sent after it was given up, one transmitted twice
 * (a passed packet once by the base module, a held one once by the engine),
 * one held or refused while the engine is not running. check() adds the
 * balance: handed = passed + sent later + freed, plus what is held now;
 * and, against counts the ledger does not keep itself, what is held is
 * exactly tbq.backlog_packets while the engine is loaded and nothing once
 * it is unloaded, every passed packet has been transmitted, and the host's
 * live packets are the held ones plus what the caller says lives elsewhere.
 *
 *     sim::ledger books;        // installs itself while it lives
 *     sim::insmod();
 *     books.attach();           // after every load: wraps the new hook
 *     ...
 *     for (auto &e : books.check(sim::zet_loaded())) ...
 */
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/host.h"
#include "kernel/types.h"
#include "zet/tbq.h"

namespace sim
{

struct ledger_figures {
        u64 handed = 0;     /* packets handed to the hook */
        u64 passed = 0;     /* the hook answered: pass at once */
        u64 sent_later = 0; /* held, then transmitted */
        u64 freed[TBQ_DROP_CAUSES] = {};
        u64 held = 0; /* held now */

        u64 freed_total() const;
};

/* The cause's name in reports: "engine full", "trim", ... */
const char *ledger_cause_name(u32 cause);

class ledger
{
      public:
        ledger();
        ~ledger();
        ledger(const ledger &) = delete;
        ledger &operator=(const ledger &) = delete;

        /* Wraps the engine's packet hook; call after every load (a no-op when done). */
        void attach();

        /*
         * The balance now; call between jiffies. `skb_base` is the host's
         * count of live packets that are not the router's (kernel_skb_live
         * before any traffic), or -1 not to compare: the rest must be the
         * held packets, the fragments the base module is gathering and the
         * fragments chained behind a held datagram. Returns the findings
         * since the last call.
         */
        std::vector<std::string> check(bool engine_loaded, long skb_base = -1);

        ledger_figures figures() const;
        /* Ids of the packets the engine holds now, for the invariant walker. */
        const std::unordered_set<u64> &held() const
        {
                return held_;
        }
        bool holds(u64 id) const
        {
                return held_.count(id) != 0;
        }

      private:
        static int on_hook(struct sk_buff *skb);
        static void on_xmit(struct sk_buff *skb);
        static void on_free(struct sk_buff *skb);
        static void on_drop(const struct sk_buff *skb, u32 cause);
        u64 id_of(struct sk_buff *skb);
        void finding(const std::string &what, u64 id);

        const struct kernel_host *prev_;
        struct kernel_host host_;
        int (*inner_)(struct sk_buff *skb) = nullptr;

        ledger_figures f_;
        u64 unattributed_ = 0; /* freed without a cause: counted to keep the balance */
        std::unordered_set<u64> held_;
        std::unordered_map<u64, u32> pending_; /* given up, free not seen yet: id -> cause */
        std::unordered_set<u64> passing_;      /* passed by the hook, transmit not seen yet */
        /* Transmitted since the last check, and in the interval before: a second transmit. */
        std::unordered_set<u64> sent_now_, sent_before_;
        /* The packet inside the hook call now, and the cause named for it. */
        u64 in_hook_ = 0;
        int in_hook_cause_ = -1;
        u64 next_id_ = 1;
        std::vector<std::string> findings_;
};

} // namespace sim
