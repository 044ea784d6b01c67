/*
 * The policy's warnings. The tree is the engine's own reading of the text
 * (kjson), and every value is read by the engine's member readers, run
 * quietly; what is added here is only the comparison with what an author
 * meant: the names the engine knows at each level, and the rates as
 * people write them.
 */
#include "policy/lint.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "policy/document.h"
#include "zet/control/config_doc.h"
#include "zet/tbq.h"

namespace policy
{

namespace
{

using names = std::vector<std::string>;

/* What the engine reads, level by level. */
const names root_group = {"Operation", "Rules", "MaxBacklogPackets", "LatencyShift",
                          "DisableTimeout"};
// Members are checked against the list for the document's command, so a name that is valid in one
// kind of document is still reported in another.
const names root_single = {"Operation", "Rules"};
const names root_wans = {"Operation", "WANID"};
const names root_debug = {"Operation"};
/* Ip6Included: the IPv6-only hosts a rule names, beside its IPv4 ranges. */
const names group_rule = {"Name",          "WANID",       "IpIncluded",
                          "UserIncluded",  "AppIncluded", "UploadLimit",
                          "DownloadLimit", "IpExcluded",  "Ip6Included"};
const names token_rule = {"Shared", "PerIp"};
const names single_rule = {"Mac", "DownloadLimit", "UploadLimit"};
// Used for suggestions alone. It has "UpdGroupRule", which is_command() does not accept, so that a
// misspelling of it can be corrected too.
const names commands = {"UpdGroupRule",    "AddSingleRule", "UpdSingleRule", "DelSingleRule",
                        "FlushSingleRule", "SetValidWans",  "ShowDebugInfo"};

std::string lower(std::string s)
{
        for (char &c : s)
                c = (char)tolower((unsigned char)c);
        return s;
}

/* Edit distance, letters compared without case. */
size_t distance(const std::string &a, const std::string &b)
{
        // Levenshtein distance with a single row of the table: before row i is worked out, row[j]
        // still holds the cost for the first i-1 letters of x. "UploadLimt" to "UploadLimit" is 1,
        // and "mac" to "Mac" is 0.
        std::string x = lower(a), y = lower(b);
        std::vector<size_t> row(y.size() + 1);
        for (size_t j = 0; j <= y.size(); j++)
                row[j] = j;
        for (size_t i = 1; i <= x.size(); i++) {
                // diag keeps the upper-left value, which the row has already overwritten by the
                // time it is needed; `up` saves the next one before row[j] changes.
                size_t diag = row[0];
                row[0] = i;
                for (size_t j = 1; j <= y.size(); j++) {
                        size_t up = row[j];
                        row[j] = std::min(
                            {row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
                        diag = up;
                }
        }
        return row[y.size()];
}

std::string quoted(const std::string &s)
{
        return "\"" + s + "\"";
}

/* A finding about one place: "rule \"home\": DownloadLimit.PerIp \"4Mbit\" ...". */
struct findings {
        // Kept in the order found, which is the order lint() returns. An empty `who` is for
        // findings about the document as a whole.
        std::vector<std::string> out;
        void add(const std::string &who, const std::string &what)
        {
                out.push_back(who.empty() ? what : who + ": " + what);
        }
};

/* Members the level does not know, and members given twice (the engine reads the first). */
void lint_members(const struct kjson *obj, const names &known, const std::string &who,
                  const std::string &path, findings &f)
{
        // Names are compared with case, so "mac" is reported as unknown while nearest_name still
        // suggests "Mac". `path` goes in front of the name in the message, as in
        // "DownloadLimit.PerIp".
        std::vector<std::string> seen;
        for (const struct kjson *m = obj->first_child; m; m = m->next) {
                std::string key = m->key ? m->key : "";
                std::string at = path + key;
                // The repeat is tested first, so an unknown name given twice yields one finding of
                // each kind and not the same one twice.
                if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
                        f.add(who, quoted(at) + " is given twice: the engine reads the first");
                        continue;
                }
                seen.push_back(key);
                if (std::find(known.begin(), known.end(), key) != known.end())
                        continue;
                std::string near = nearest_name(key, known);
                std::string what = quoted(at) + " is not a member the engine reads: ignored";
                if (!near.empty())
                        what += " (did you mean " + quoted(near) + "?)";
                f.add(who, what);
        }
}

/* A rate the engine refused or reads as no limit, with what to write. */
std::string rate_advice(const std::string &text)
{
        // The suggestion is added when the text can be converted: "4Mbit" ends in "500K". For
        // other texts the general rule stands alone.
        std::string bytes = rate_in_bytes(text);
        std::string s = "rates are bytes per second, a whole number and K, M or G";
        if (!bytes.empty())
                s += ": " + quoted(bytes);
        return s;
}

// True when nothing but zeros and blanks comes before a K, M or G: "0K" and "00 M" are, while "0"
// has no unit, and "05K" and "0.5M" meet another character first.
bool reads_zero(const std::string &t)
{
        size_t i = t.find_first_not_of(" \t\n\r\f\v");
        return i != std::string::npos && t[i] == '0' &&
               t.find_first_not_of("0 \t\n\r\f\v", i) != std::string::npos &&
               strchr("KMG", t[t.find_first_not_of("0 \t\n\r\f\v", i)]);
}

/* A rate the engine saturates: more than 2G ("2G" itself is how a policy says no limit). */
bool above_largest(const std::string &t)
{
        unsigned long long num;
        char unit;
        if (sscanf(t.c_str(), " %llu %c", &num, &unit) != 2)
                return false;
        // A unit other than G or M counts as K, which fits the one caller: it asks after the
        // engine has accepted the text. "3G" is above the limit, "2000M" is exactly 2e9 and is
        // not.
        double bytes = (double)num * (unit == 'G' ? 1e9 : unit == 'M' ? 1e6 : 1e3);
        return bytes > 2e9;
}

// Gives at most one finding per rate. The engine's own reader decides whether the text is refused;
// the tests after that explain accepted rates that do not limit.
void lint_group_rate(const struct kjson *node, const std::string &who, const std::string &at,
                     findings &f)
{
        if (node->type == KJSON_NULL) {
                f.add(who, at + " is missing: a limit needs both Shared and PerIp");
                return;
        }
        // Values of other types get no finding here.
        if (node->type != KJSON_STRING)
                return;
        s32 rate = 0;
        int r = 0;
        quietly([&] { r = tbq_token_config_init(&rate, node); });
        std::string text = node->text;
        if (r < 0)
                f.add(who, at + " " + quoted(text) + " is refused: " + rate_advice(text));
        else if (reads_zero(text))
                f.add(who, at + " " + quoted(text) + " means no limit");
        else if (rate == TBQ_RATE_MAX && above_largest(text))
                f.add(who, at + " " + quoted(text) +
                               " is above the largest rate, 2G, and means no limit");
}

void lint_group_rule(const struct kjson *rule, size_t i, findings &f)
{
        // Rules are numbered from 0 until a name is known; a Name that is missing, empty or not a
        // text keeps the number.
        std::string who = "rule #" + std::to_string(i);
        if (rule->type != KJSON_OBJECT) {
                f.add(who, "not an object: read as a rule with no members, which limits nothing");
                return;
        }
        const struct kjson *name = kjson_get(rule, "Name");
        if (name->type == KJSON_STRING && *name->text)
                who = "rule " + quoted(name->text);
        lint_members(rule, group_rule, who, "", f);
        const struct kjson *wan = kjson_get(rule, "WANID");
        if (wan->type == KJSON_STRING)
                f.add(who, "WANID " + quoted(wan->text) +
                               " is a text: the engine reads only a number, so this rule sets "
                               "no WAN id");
        for (const char *dir : {"UploadLimit", "DownloadLimit"}) {
                const struct kjson *lim = kjson_get(rule, dir);
                // A bare text such as "4M" is the likely slip, so it gets its own message.
                // Anything else that is not an object, an absent limit included, is passed over.
                if (lim->type == KJSON_STRING) {
                        f.add(who, std::string(dir) + " " + quoted(lim->text) +
                                       " is refused: it takes {\"Shared\": ..., \"PerIp\": ...}");
                        continue;
                }
                if (lim->type != KJSON_OBJECT)
                        continue;
                lint_members(lim, token_rule, who, std::string(dir) + ".", f);
                for (const char *part : {"Shared", "PerIp"})
                        lint_group_rate(kjson_get(lim, part), who, std::string(dir) + "." + part,
                                        f);
        }
        for (const char *list : {"IpIncluded", "IpExcluded"}) {
                const struct kjson *l = kjson_get(rule, list);
                for (const struct kjson *e = l->type == KJSON_ARRAY ? l->first_child : nullptr; e;
                     e = e->next) {
                        unsigned a, b, c, d, bits;
                        char end;
                        // Looks for address/prefix notation. The %c must find nothing, so five
                        // conversions mean that the text ends after the prefix length, apart from
                        // what sscanf itself skips. Entries of other shapes are passed over
                        // without a finding.
                        if (e->type == KJSON_STRING &&
                            sscanf(e->text, "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &bits, &end) == 5 &&
                            a < 256 && b < 256 && c < 256 && d < 256 && bits <= 32) {
                                u32 ip = a << 24 | b << 16 | c << 8 | d;
                                // A prefix of 0 is handled apart because shifting a 32-bit value
                                // by 32 is undefined.
                                u32 mask = bits ? ~0u << (32 - bits) : 0;
                                char range[40];
                                u32 lo = ip & mask, hi = ip | ~mask;
                                snprintf(range, sizeof(range), "%u.%u.%u.%u-%u.%u.%u.%u", lo >> 24,
                                         lo >> 16 & 255, lo >> 8 & 255, lo & 255, hi >> 24,
                                         hi >> 16 & 255, hi >> 8 & 255, hi & 255);
                                f.add(who, std::string(list) + " " + quoted(e->text) +
                                               " is refused: ranges are written " + quoted(range));
                        }
                }
        }
}

void lint_single_rule(const struct kjson *rule, size_t i, bool deleting, findings &f)
{
        std::string who = "single rule #" + std::to_string(i);
        if (rule->type != KJSON_OBJECT) {
                f.add(who, "not an object: read as a rule for MAC 00:00:00:00:00:00 with no "
                           "limits");
                return;
        }
        // Zeroed first, so the MAC printed below is defined even if the reader leaves it alone.
        // Having the engine's reader fill it shows which host the rule would really apply to.
        struct tbq_single_rule r = {};
        quietly([&] { tbq_single_rule_init(&r, rule); });
        const struct kjson *mac = kjson_get(rule, "Mac");
        if (mac->type == KJSON_STRING && *mac->text)
                who = "single rule " + quoted(mac->text);
        lint_members(rule, single_rule, who, "", f);
        char read[18];
        snprintf(read, sizeof(read), "%02x:%02x:%02x:%02x:%02x:%02x", r.mac[0], r.mac[1], r.mac[2],
                 r.mac[3], r.mac[4], r.mac[5]);
        unsigned m[6];
        int used = 0;
        // Six means six groups of one or two hex digits and nothing after them. `used` is looked
        // at only once all six have matched, when %n has set it, and the isxdigit test refuses a
        // leading blank, which sscanf would skip.
        bool six = mac->type == KJSON_STRING &&
                   sscanf(mac->text, "%2x:%2x:%2x:%2x:%2x:%2x%n", &m[0], &m[1], &m[2], &m[3], &m[4],
                          &m[5], &used) == 6 &&
                   mac->text[used] == 0 && isxdigit((unsigned char)mac->text[0]);
        if (mac->type != KJSON_STRING)
                f.add(who,
                      "Mac is missing or not a text: the rule is for MAC " + std::string(read));
        else if (!six)
                f.add(who, "Mac " + quoted(mac->text) + " reads as " + read);
        if (deleting)
                return; /* only the MAC of a deletion is read */
        // Set as soon as either limit is present, even one that does not read, so the closing
        // finding is kept for a rule that has neither.
        bool any = false;
        for (const char *dir : {"DownloadLimit", "UploadLimit"}) {
                const struct kjson *lim = kjson_get(rule, dir);
                if (lim->type == KJSON_NULL)
                        continue;
                any = true;
                if (lim->type != KJSON_STRING) {
                        f.add(who, std::string(dir) + " is not a text: the engine reads no limit");
                        continue;
                }
                u64 k = 0;
                // For a single rule a bad rate is no refusal: the rule still applies, without that
                // limit. Hence the wording differs from that for group rates.
                quietly([&] { k = tbq_config_parse_rate(lim->text); });
                std::string at = std::string(dir) + " " + quoted(lim->text);
                if (k == TBQ_RATE_INVALID)
                        f.add(who, at + " does not read as a rate and means no limit; " +
                                       rate_advice(lim->text));
                else if (reads_zero(lim->text))
                        f.add(who, at + " means no limit");
        }
        if (!any)
                f.add(who, "neither DownloadLimit nor UploadLimit: the rule limits nothing");
}

} // namespace

// A name may differ by 2 edits, or by a quarter of its length if that is more: 3 for
// "DownloadLimit" (13 / 4), 4 for "MaxBacklogPackets" (17 / 4). On a tie the earlier entry of the
// list wins, and "" means nothing was close enough.
std::string nearest_name(const std::string &name, const std::vector<std::string> &list)
{
        std::string best;
        size_t best_d = SIZE_MAX;
        for (const std::string &n : list) {
                size_t d = distance(name, n);
                if (d <= std::max<size_t>(2, n.size() / 4) && d < best_d) {
                        best = n;
                        best_d = d;
                }
        }
        return best;
}

// Reads a rate as people write it and gives it in the engine's form, or "" when the meaning is
// unclear. It feeds the advice and does not decide what is accepted.
std::string rate_in_bytes(const std::string &text)
{
        double num;
        int used = 0;
        if (sscanf(text.c_str(), " %lf%n", &num, &used) != 1 || num < 0)
                return "";
        std::string unit = text.substr((size_t)used);
        // Blanks are removed throughout, so "100 Mbit / s" is read like "100Mbit/s". A number
        // without a unit is not guessed at.
        unit.erase(std::remove_if(unit.begin(), unit.end(),
                                  [](char c) { return isspace((unsigned char)c); }),
                   unit.end());
        if (unit.empty())
                return "";
        double scale;
        switch (unit[0]) {
        case 'k':
        case 'K':
                scale = 1e3;
                break;
        case 'm':
        case 'M':
                scale = 1e6;
                break;
        case 'g':
        case 'G':
                scale = 1e9;
                break;
        default:
                return "";
        }
        /* "bit" in any case, or a lower-case b, is bits; an upper-case B or nothing, bytes. */
        std::string rest = unit.substr(1);
        double bytes;
        // Case decides between bits and bytes for a single letter: "8Mb" is 1000000 bytes and
        // gives "1M", while "8MB" gives "8M".
        if (lower(rest).rfind("bit", 0) == 0 || rest == "b" || rest == "b/s" || rest == "bps")
                bytes = num * scale / 8;
        else if (rest == "" || rest == "B" || rest == "B/s" || rest == "Bps")
                bytes = num * scale;
        else
                return "";
        // K is the smallest unit, so the value is rounded to whole thousands. "3kbit" is 375
        // bytes, rounds to 0 and gets no suggestion, since a zero would mean no limit.
        double k = std::round(bytes / 1000);
        if (k < 1)
                return "";
        char out[32];
        // Picks the largest unit that leaves a whole number, as fractions are not written: "1.5G"
        // becomes "1500M", and "100Mbit" is 12500 thousand bytes and stays "12500K".
        if (std::fmod(k, 1e6) == 0)
                snprintf(out, sizeof(out), "%.0fG", k / 1e6);
        else if (std::fmod(k, 1e3) == 0)
                snprintf(out, sizeof(out), "%.0fM", k / 1e3);
        else
                snprintf(out, sizeof(out), "%.0fK", k);
        return out;
}

// A text that does not parse, or whose root is no object, gives an empty list, so no findings does
// not mean that the document is valid.
std::vector<std::string> lint(const std::string &text)
{
        document doc(text);
        const struct kjson *root = doc.root();
        findings f;
        if (!root || root->type != KJSON_OBJECT)
                return f.out;
        std::string op = doc.command();
        const struct kjson *opn = kjson_get(root, "Operation");
        // A misspelled command is not refused but read as group rules, which could be far from
        // what was meant. "AddSingelRule" is 2 edits from "AddSingleRule", so that name is
        // suggested.
        if (op.empty() && opn->type == KJSON_STRING && strcmp(opn->text, "UpdGroupRule")) {
                std::string near = nearest_name(opn->text, commands);
                f.add("", "Operation " + quoted(opn->text) +
                              " is not a command: the document is read as group rules" +
                              (near.empty() ? "" : " (did you mean " + quoted(near) + "?)"));
        }
        bool single = op == "AddSingleRule" || op == "UpdSingleRule" || op == "DelSingleRule" ||
                      op == "FlushSingleRule";
        // The order matters: an empty op, unknown commands included, takes the group list, and
        // whatever is left at the end is ShowDebugInfo.
        const names &known = op.empty()             ? root_group
                             : single               ? root_single
                             : op == "SetValidWans" ? root_wans
                                                    : root_debug;
        lint_members(root, known, "", "", f);
        const struct kjson *rules = kjson_get(root, "Rules");
        // An empty array is valid and has a large effect, so it is pointed out; a document without
        // Rules gets no such finding.
        if (op.empty() && rules->type == KJSON_ARRAY && rules->count == 0)
                f.add("", "\"Rules\": [] removes every group rule in force");
        // The rules of FlushSingleRule are not looked into, and neither are those of the commands
        // that take none.
        if (rules->type == KJSON_ARRAY && (op.empty() || (single && op != "FlushSingleRule"))) {
                size_t i = 0;
                for (const struct kjson *r = rules->first_child; r; r = r->next, i++)
                        if (op.empty())
                                lint_group_rule(r, i, f);
                        else
                                lint_single_rule(r, i, op == "DelSingleRule", f);
        }
        return f.out;
}

} // namespace policy
