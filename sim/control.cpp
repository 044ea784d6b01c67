/*
 * Control actions and the verdict on each.
 *
 * The engine's refusals are its log lines: every "*TBQ* " line a document
 * causes names a defect (a member of the wrong type, a rate or address
 * that does not read, a stop that timed out before a swap), the JSON
 * reader's lines say the text is not JSON, and a single rule's rate that
 * does not read is logged plainly and then taken as no limit at all. Two
 * "*TBQ* " lines are only notices: a range written high to low, which is
 * swapped and kept, and a rule without a WAN id, which stays valid; the
 * latter matters here only when no valid WAN id covers the simulated WAN
 * afterwards, for then nothing would be shaped. A group configuration that
 * is carried out says so in one more "*TBQ* " line: its rules replaced the
 * ones in force, or were the same and changed nothing. The rate limit of the log
 * may swallow lines, so a group configuration whose rules did not replace
 * the rules in force is refused on that ground too.
 */
#include "sim/control.h"

#include <cctype>

#include "kernel/printk.h"
#include "kernel/vfs.h"
#include "sim/json.h"
#include "zet/tbq.h"

namespace sim
{

namespace
{

/* The simulated router has one WAN; its id is 1 (bit 0 of the valid-WAN mask). */
constexpr u32 SIM_WAN_BIT = 1;

bool starts_with(const std::string &s, const char *head)
{
        return s.rfind(head, 0) == 0;
}

/* What the document asks for, as far as judging it needs. */
struct doc_view {
        bool object = false;
        std::string op; /* "Operation", "" when absent */
        const json_value *rules = nullptr;
        bool group() const
        {
                return object && op != "AddSingleRule" && op != "UpdSingleRule" &&
                       op != "DelSingleRule" && op != "FlushSingleRule" && op != "SetValidWans" &&
                       op != "ShowDebugInfo";
        }
        bool has_rules() const
        {
                return rules && rules->kind == json_value::array_v && !rules->items.empty();
        }
};

/* What a group configuration that was carried out says it did. */
bool group_outcome(const std::string &line)
{
        return starts_with(line, "*TBQ* group rules replaced:") ||
               starts_with(line, "*TBQ* group rules unchanged:");
}

bool refusal_line(const std::string &line, const doc_view &doc)
{
        if (starts_with(line, "KJSON PARSE ERROR") || starts_with(line, "invalid rate:"))
                return true;
        if (!starts_with(line, "*TBQ* "))
                return false;
        if (starts_with(line, "*TBQ* IpMin > IpMax, swapped to:") ||
            starts_with(line, "*TBQ* wanid parse failed") || group_outcome(line))
                return false;
        /* A flush needs no list: it logs that it has none and flushes all the same. */
        if (doc.op == "FlushSingleRule" && starts_with(line, "*TBQ* config is not object"))
                return false;
        return true;
}

/* A rate text that reads as zero: the engine takes it as no limit, which few expect. */
bool zero_rate(const std::string &t)
{
        size_t i = 0, n = t.size();
        while (i < n && isspace((unsigned char)t[i]))
                i++;
        size_t digits = 0;
        while (i < n && t[i] == '0') {
                i++;
                digits++;
        }
        if (!digits)
                return false;
        while (i < n && isspace((unsigned char)t[i]))
                i++;
        if (i >= n || (t[i] != 'K' && t[i] != 'M' && t[i] != 'G'))
                return false;
        for (i++; i < n; i++)
                if (!isspace((unsigned char)t[i]))
                        return false;
        return true;
}

void note_zero_rates(const doc_view &doc, control_result &res)
{
        if (!doc.rules || doc.rules->kind != json_value::array_v)
                return;
        bool single = !doc.group();
        for (size_t i = 0; i < doc.rules->items.size(); i++) {
                const json_value &rule = doc.rules->items[i];
                const json_value *key = rule.get(single ? "Mac" : "Name");
                std::string name = key && key->kind == json_value::string_v && !key->text.empty()
                                       ? "\"" + key->text + "\""
                                       : "#" + std::to_string(i);
                std::string who = (single ? "single rule " : "rule ") + name;
                for (const char *dir : {"UploadLimit", "DownloadLimit"}) {
                        const json_value *lim = rule.get(dir);
                        if (!lim)
                                continue;
                        if (single) {
                                if (lim->kind == json_value::string_v && zero_rate(lim->text))
                                        res.notes.push_back(who + ": " + dir + " \"" + lim->text +
                                                            "\" means no limit");
                                continue;
                        }
                        for (const char *part : {"Shared", "PerIp"}) {
                                const json_value *r = lim->get(part);
                                if (r && r->kind == json_value::string_v && zero_rate(r->text))
                                        res.notes.push_back(who + ": " + dir + "." + part + " \"" +
                                                            r->text + "\" means no limit");
                        }
                }
        }
}

} // namespace

void control_write(const std::string &path, const std::string &text, control_result &res)
{
        const struct tbq_rule *rules_before = tbq.rules;
        size_t before = kernel_log_records().size();
        long r = vfs_write_file(path, text);
        if (r < 0)
                res.error = kernel_strerror((int)r);
        const auto &recs = kernel_log_records();
        for (size_t k = before; k < recs.size(); k++) {
                std::string line = recs[k].text;
                while (!line.empty() && line.back() == '\n')
                        line.pop_back();
                res.log.push_back(line);
        }

        /* Our own reading of the document, only to know what it asked for. */
        doc_view doc;
        json_value root;
        if (json_parse(text, root, nullptr) && root.kind == json_value::object_v) {
                doc.object = true;
                const json_value *op = root.get("Operation");
                if (op && op->kind == json_value::string_v)
                        doc.op = op->text;
                doc.rules = root.get("Rules");
        }
        for (const std::string &line : res.log)
                if (refusal_line(line, doc)) {
                        res.rejected = true;
                        res.why = "the engine refused it";
                        break;
                }
        bool document = path == "/dev/tbq" || path == "/sys/module/zet/tbq";
        if (document && !res.rejected && res.error.empty() && doc.group() && doc.has_rules()) {
                bool unchanged = false;
                for (const std::string &line : res.log)
                        unchanged |= starts_with(line, "*TBQ* group rules unchanged:");
                if (tbq.rules == rules_before && !unchanged) {
                        res.rejected = true;
                        res.why = "its rules did not replace the ones in force";
                } else if (!(wanid_bit & SIM_WAN_BIT)) {
                        res.rejected = true;
                        res.why = "no valid WAN id of the engine's includes the simulated WAN "
                                  "(WANID 1): nothing would be shaped";
                }
        }
        if (document && !res.rejected)
                note_zero_rates(doc, res);
}

bool control_refused(const std::vector<control_result> &actions)
{
        for (const control_result &c : actions)
                if (!c.error.empty() || c.rejected)
                        return true;
        return false;
}

} // namespace sim
