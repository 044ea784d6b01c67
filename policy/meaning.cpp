/*
 * A document's meaning, read back from the engine's records.
 */
#include "policy/meaning.h"

#include <cstdio>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "policy/document.h"
#include "zet/control/config_doc.h"
#include "zet/tbq.h"

namespace policy
{

namespace
{

std::string ip_text(u32 ip)
{
        char s[16];
        snprintf(s, sizeof(s), "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255, ip & 255);
        return s;
}

std::string ranges_text(const struct tbq_ip_rule *r, u32 n)
{
        std::string s;
        for (u32 i = 0; i < n; i++) {
                s += (i ? ", " : "") + ip_text(r[i].ip_min);
                if (r[i].ip_max != r[i].ip_min)
                        s += "-" + ip_text(r[i].ip_max);
                if (r[i].weight != 1)
                        s += " (weight " + std::to_string(r[i].weight) + ")";
        }
        return s;
}

std::string wans_text(u32 mask)
{
        char s[16];
        snprintf(s, sizeof(s), "0x%x", mask);
        return mask ? s : "none (nothing is shaped)";
}

// Reads the live engine state in tbq and wanid_bit, not the document, so it describes a text only
// if the engine has just carried that text out.
std::string group_meaning()
{
        std::string s = std::to_string(tbq.rule_count) + " group rule" +
                        (tbq.rule_count == 1 ? "" : "s") + "; valid WAN ids " +
                        wans_text(wanid_bit) + "\n";
        for (u32 i = 0; i < tbq.rule_count; i++) {
                const struct tbq_rule &r = tbq.rules[i];
                // A rule may have no name, and adding a null pointer to a std::string is
                // undefined, so null prints as an empty name.
                s += "rule " + std::to_string(i) + " \"" + (r.Name ? r.Name : "") + "\"\n";
                s += "  users: " + (r.n_IpIncluded ? ranges_text(r.IpIncluded, r.n_IpIncluded)
                                                   : std::string("no address range"));
                if (r.n_IpExcluded)
                        s += ", except " + ranges_text(r.IpExcluded, r.n_IpExcluded);
                for (u32 k = 0; k < r.n_Ip6Included; k++) {
                        char p6[64];
                        // %pI6c is the kernel formatter's own extension, hence scnprintf here
                        // where the other texts use snprintf.
                        scnprintf(p6, sizeof(p6), "%pI6c/%u", r.Ip6Included[k].addr,
                                  r.Ip6Included[k].len);
                        s += (k ? ", " : "; IPv6-only hosts in ") + std::string(p6);
                        if (r.Ip6Included[k].weight != 1)
                                s += " weight " + std::to_string(r.Ip6Included[k].weight);
                }
                // Names are taken by pointer and length, so they need no terminating zero.
                for (u32 k = 0; k < r.n_UserIncluded; k++)
                        s += (k ? ", " : "; names ") +
                             std::string(r.UserIncluded[k].name, r.UserIncluded[k].name_len);
                s += "\n  applications: ";
                // An empty protocol list means the rule covers all traffic, not none.
                if (!r.n_AppIncluded)
                        s += "all";
                for (u32 k = 0; k < r.n_AppIncluded; k++)
                        s += (k ? ", " : "IP protocols ") + std::to_string(r.AppIncluded[k]);
                s += "\n  download: shared " + rate_words(r.DownloadLimit.Shared) + ", per user " +
                     rate_words(r.DownloadLimit.PerIp) + "\n";
                s += "  upload:   shared " + rate_words(r.UploadLimit.Shared) + ", per user " +
                     rate_words(r.UploadLimit.PerIp) + "\n";
        }
        // The queueing time doubles with each step of the shift: LatencyShift 2 gives (1 << 2) *
        // 10 = 40 ms.
        s += "settings: MaxBacklogPackets " + std::to_string(tbq.max_backlog_packets) +
             ", LatencyShift " + std::to_string(tbq.latency_shift) + " (a connection queues " +
             std::to_string((1u << tbq.latency_shift) * 10) + " ms of its rate), DisableTimeout " +
             std::to_string(tbq.disable_timeout) + " s\n";
        return s;
}

/* A single rule's limit, thousands of bytes per second as the document gives it. */
std::string single_limit(u32 k)
{
        // Zero and the invalid marker are singled out before any arithmetic, so that the operator
        // learns why there is no limit.
        if (k == 0)
                return "no limit (none given)";
        if (k == (u32)TBQ_RATE_INVALID)
                return "no limit (the text does not read as a rate)";
        // Thousands of bytes per second times 10 is bytes per jiffy at 100 jiffies a second: 500
        // becomes 5000, which is 500000 bytes per second. From 2000000 on, the rate counts as
        // unlimited.
        return rate_words(k >= 2000000 ? TBQ_RATE_MAX : (long long)k * 10);
}

// Has the engine's own reader parse the document a second time into a local list, which is freed
// here. The words therefore follow the engine's reading, not the state it holds.
std::string single_meaning(const std::string &op, const struct kjson *root)
{
        // Starts zeroed, so if the reader fills in nothing the loop does not run and kfree gets a
        // null pointer, which it ignores.
        struct tbq_single_config list = {};
        quietly([&] { tbq_config_single_rule_init(root, &list); });
        std::string s;
        if (op == "FlushSingleRule")
                s = "removes every single rule\n";
        // The test on op keeps a flush to its one line even when the document also carries a list.
        for (u32 i = 0; op != "FlushSingleRule" && i < list.rule_count; i++) {
                const struct tbq_single_rule &r = list.rules[i];
                char mac[18];
                snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", r.mac[0], r.mac[1],
                         r.mac[2], r.mac[3], r.mac[4], r.mac[5]);
                if (op == "DelSingleRule")
                        s += std::string("removes the single rule of ") + mac + "\n";
                else
                        s += std::string("single rule for ") + mac + ": download " +
                             single_limit(r.DownloadLimit) + ", upload " +
                             single_limit(r.UploadLimit) + "\n";
        }
        if (s.empty())
                s = "no single rule\n";
        kfree(list.rules);
        return s;
}

} // namespace

// Turns bytes per jiffy into bytes per second with HZ. The first figure counts bytes and the one
// in brackets bits, hence the factor 8.
std::string rate_words(long long per_jiffy)
{
        if (per_jiffy >= TBQ_RATE_MAX)
                return "no limit";
        long long bps = per_jiffy * HZ;
        char s[64];
        const char *unit = "K";
        double v = (double)bps / 1e3;
        // A larger unit is used only when it divides the rate exactly: 2000000 bytes per second
        // reads "2M (16 Mbit/s)", while 1500000 stays "1500K (12 Mbit/s)".
        if (bps >= 1000000000 && bps % 1000000000 == 0) {
                unit = "G";
                v = (double)bps / 1e9;
        } else if (bps >= 1000000 && bps % 1000000 == 0) {
                unit = "M";
                v = (double)bps / 1e6;
        }
        snprintf(s, sizeof(s), "%g%s (%g Mbit/s)", v, unit, (double)bps * 8 / 1e6);
        return s;
}

std::string meaning(const std::string &text)
{
        document doc(text);
        const struct kjson *root = doc.root();
        if (!root)
                return "not JSON\n";
        // A bare boolean or number is the engine's switch, and is handled before a command name is
        // looked for.
        if (root->type == KJSON_BOOLEAN || root->type == KJSON_INTEGER)
                return root->value ? "switches the engine on\n" : "switches the engine off\n";
        std::string op = doc.command();
        if (op == "SetValidWans")
                return "valid WAN ids " + wans_text(wanid_bit) + "\n";
        if (op == "ShowDebugInfo")
                return "logs the number of connections in each class\n";
        // The commands without a list have returned by now, so a remaining name is read as a
        // single-rule command. An empty name means a group configuration.
        if (!op.empty())
                return single_meaning(op, root);
        return group_meaning();
}

} // namespace policy
