/*
 * The verdict on a write, from the engine's lines and its rules.
 */
#include "policy/verdict.h"

#include "policy/document.h"
#include "zet/tbq.h"

namespace policy
{

namespace
{

// Searching backwards from position 0 can match only at the start, so the rest of a long line is
// not scanned.
bool starts_with(const std::string &s, const char *head)
{
        return s.rfind(head, 0) == 0;
}

/* What a group configuration that was carried out says it did. */
bool group_outcome(const std::string &line)
{
        return starts_with(line, "*TBQ* group rules replaced:") ||
               starts_with(line, "*TBQ* group rules unchanged:");
}

} // namespace

bool is_document_path(const std::string &path)
{
        return path == "/dev/tbq" || path == "/sys/module/zet/tbq";
}

// A "*TBQ* " line counts as a refusal unless it is listed here as a notice, so a new harmless
// message in the engine must be added to the exceptions.
bool refusal_line(const std::string &line, const std::string &op)
{
        if (starts_with(line, "KJSON PARSE ERROR") || starts_with(line, "invalid rate:"))
                return true;
        if (!starts_with(line, "*TBQ* "))
                return false;
        if (starts_with(line, "*TBQ* IpMin > IpMax, swapped to:") ||
            starts_with(line, "*TBQ* wanid parse failed") || group_outcome(line))
                return false;
        /* A flush needs no list: it logs that it has none and flushes all the same. */
        if (op == "FlushSingleRule" && starts_with(line, "*TBQ* config is not object"))
                return false;
        return true;
}

verdict judge_write(const std::string &text, const std::vector<kernel_log_record> &logged,
                    bool rules_replaced, u32 host_wans, const std::string &wans_name)
{
        verdict v;
        for (const kernel_log_record &r : logged)
                v.lines.push_back(log_line(r));
        document doc(text);
        std::string op = doc.command();
        // The first refusing line settles the verdict. lines and logged run in parallel, so index
        // i also finds the raw record, from which the place of a JSON error is worked out.
        for (size_t i = 0; i < v.lines.size(); i++) {
                if (!refusal_line(v.lines[i], op))
                        continue;
                v.refused = true;
                v.why = "the engine refused it";
                v.place = json_error_place(text, logged[i].text);
                return v;
        }
        // Without group rules there is nothing to compare, and the absence of refusing lines is
        // enough.
        if (!doc.names_group_rules())
                return v;
        bool unchanged = false;
        for (const std::string &line : v.lines)
                unchanged |= starts_with(line, "*TBQ* group rules unchanged:");
        if (!rules_replaced && !unchanged) {
                v.refused = true;
                v.why = "its rules did not replace the ones in force";
        } else if (!(wanid_bit & host_wans)) {
                // One shared bit suffices: a valid mask of 0x3 accepts a host mask of 0x2 but
                // refuses 0x4. wanid_bit is read after the write, so it includes what the document
                // changed.
                v.refused = true;
                v.why = "no valid WAN id of the engine's includes " + wans_name +
                        ": nothing would be shaped";
        }
        return v;
}

// The capture is registered by address, so the watch must stay where it is until the capture ends;
// copying is deleted for that reason.
write_watch::write_watch(bool quiet) : rules_before_(tbq.rules)
{
        capture_.quiet = quiet;
        kernel_log_capture_begin(&capture_);
}

write_watch::~write_watch()
{
        if (on_)
                kernel_log_capture_end();
}

verdict write_watch::judge(const std::string &text, u32 host_wans, const std::string &wans_name)
{
        // Call this once per watch. It ends the capture itself, and clearing on_ keeps the
        // destructor from ending it again.
        kernel_log_capture_end();
        on_ = false;
        // Only the two addresses are compared; the old array is not read, as the engine may have
        // let it go.
        return judge_write(text, capture_.records, tbq.rules != rules_before_, host_wans,
                           wans_name);
}

std::string verdict_text(const verdict &v, const std::string &name)
{
        // A known place replaces the reason: "a.json:3:7: not JSON".
        std::string s = v.place.empty() ? name + ": " + v.why : name + ":" + v.place + ": not JSON";
        for (const std::string &l : v.lines)
                s += "\n  " + l;
        return s;
}

} // namespace policy
