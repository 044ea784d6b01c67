/*
 * Policies put in place of a scenario's own, and settings changed in a
 * scenario's text. Texts are edited where they stand, by the spans the
 * JSON reader keeps, so what the engine is given is what was written
 * apart from the one value changed.
 */
#include "sim/decisions/policy.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/world/json.h"

namespace sim
{

// Text that is not a JSON object, such as a bare number written to a switch, gives false. An
// object counts as group rules unless its "Operation" is one of the six names below; a missing,
// non-string or unknown "Operation" still gives true. doc_view::group() in sim/control.cpp tests
// the same six names, so a new command belongs in both lists.
bool is_group_document(const std::string &text)
{
        static const char *const commands[] = {"AddSingleRule",   "UpdSingleRule", "DelSingleRule",
                                               "FlushSingleRule", "SetValidWans",  "ShowDebugInfo"};
        json_value v;
        if (!json_parse(text, v, nullptr) || v.kind != json_value::object_v)
                return false;
        const json_value *op = v.get("Operation");
        if (op && op->kind == json_value::string_v)
                for (const char *c : commands)
                        if (op->text == c)
                                return false;
        return true;
}

// Rebuilds the control list in order rather than patching it. With writes group A, single rule,
// group B, the result is p in A's place, then the single rule, and B is dropped. `out` stays as it
// was when p is refused, and must not be the same object as `sc`, because clearing its list would
// empty the one the loop walks.
std::string scenario_with_policy(const scenario &sc, const policy_spec &p, scenario &out)
{
        // Parsed here first because is_group_document() answers false for broken JSON too, and
        // could not give the line and column.
        json_error err;
        json_value v;
        if (!json_parse(p.text, v, &err))
                return p.where + ":" + std::to_string(err.line) + ":" + std::to_string(err.column) +
                       ": not JSON: " + err.message;
        if (!is_group_document(p.text))
                return p.where + ": not a group-rule document (a switch or an \"Operation\" "
                                 "of single rules, valid WANs or debug output)";
        out = sc;
        out.control.clear();
        bool placed = false;
        for (const control_spec &c : sc.control) {
                if (c.path != "/dev/tbq" || !is_group_document(c.text)) {
                        out.control.push_back(c);
                        continue;
                }
                if (placed)
                        continue;
                // A copy of the action being replaced, so that what it carries besides text and
                // origin, its time included, stays.
                control_spec mine = c;
                mine.text = p.text;
                mine.where = "policy " + p.name;
                out.control.push_back(mine);
                placed = true;
        }
        if (!placed) {
                control_spec mine;
                mine.path = "/dev/tbq";
                mine.text = p.text;
                mine.where = "policy " + p.name;
                out.control.insert(out.control.begin(), mine);
        }
        return "";
}

// Reads the text without parsing it; scenario_with_policy() judges it later and uses `where` in
// its messages.
std::string policy_load(const std::string &file, policy_spec &out)
{
        if (!read_whole_file(file, out.text))
                return file + ": cannot open: " + strerror(errno);
        out.where = file;
        size_t slash = file.rfind('/');
        out.name = slash == std::string::npos ? file : file.substr(slash + 1);
        // "policies/fast.json" becomes "fast". A file called just ".json" keeps its name, since
        // removing the ending would leave none.
        if (out.name.size() > 5 && out.name.compare(out.name.size() - 5, 5, ".json") == 0)
                out.name.resize(out.name.size() - 5);
        return "";
}

namespace
{

/* A path's steps: a member name, or an index (name empty). */
struct step {
        std::string name;
        size_t index = 0;
};

// Turns "Rules[0].DownloadLimit.PerIp" into the steps Rules, 0, DownloadLimit, PerIp. Names pushed
// here are not empty, which is what lets json_set() tell an index step by its empty name.
bool split_path(const std::string &path, std::vector<step> &steps)
{
        size_t i = 0;
        while (i < path.size()) {
                if (path[i] == '[') {
                        size_t close = path.find(']', i);
                        if (close == std::string::npos || close == i + 1)
                                return false;
                        step s;
                        for (size_t k = i + 1; k < close; k++) {
                                // k - i is the digit's position counted from 1, so an index has at
                                // most six digits and the sum below cannot overflow.
                                if (path[k] < '0' || path[k] > '9' || k - i > 6)
                                        return false;
                                s.index = s.index * 10 + (size_t)(path[k] - '0');
                        }
                        steps.push_back(s);
                        i = close + 1;
                        if (i < path.size() && path[i] == '.')
                                i++;
                        continue;
                }
                size_t end = path.find_first_of(".[", i);
                if (end == std::string::npos)
                        end = path.size();
                // One dot was already taken after the previous step, so a path that starts with a
                // dot or has two in a row finds an empty name here.
                if (end == i)
                        return false;
                steps.push_back(step{path.substr(i, end - i), 0});
                i = end;
                if (i < path.size() && path[i] == '.')
                        i++;
        }
        return !steps.empty();
}

/* The value as JSON: as it is when it reads as JSON, else as a text. */
std::string json_value_text(const std::string &value)
{
        json_value v;
        if (json_parse(value, v, nullptr))
                return value;
        return json_quote(value);
}

} // namespace

// Walks the parsed tree along the path, then makes one edit in the text at the offsets found. The
// offsets describe the text as it was parsed, so a second edit needs a fresh parse, which each
// call does. On an error the text is unchanged.
std::string json_set(std::string &text, const std::string &path, const std::string &value)
{
        std::vector<step> steps;
        if (!split_path(path, steps))
                return path + ": expected a path like Rules[0].DownloadLimit.PerIp";
        json_value root;
        json_error err;
        if (!json_parse(text, root, &err))
                return path + ": the document is not JSON: " + err.message;
        const json_value *at = &root;
        std::string done;
        for (size_t k = 0; k < steps.size(); k++) {
                const step &s = steps[k];
                bool last = k + 1 == steps.size();
                if (s.name.empty()) {
                        // An index must name an existing item; a list cannot be lengthened this
                        // way.
                        if (at->kind != json_value::array_v || s.index >= at->items.size())
                                return path + ": " + (done.empty() ? "the document" : done) +
                                       " has no item " + std::to_string(s.index);
                        at = &at->items[s.index];
                        done += "[" + std::to_string(s.index) + "]";
                        continue;
                }
                if (at->kind != json_value::object_v)
                        return path + ": " + (done.empty() ? "the document" : done) +
                               " is not an object";
                const json_value *next = at->get(s.name);
                if (!next && last) {
                        /* A new member goes first in its object. */
                        std::string member = json_quote(s.name) + ": " + json_value_text(value) +
                                             (at->members.empty() ? "" : ", ");
                        // begin is the offset of the opening brace, so the member goes right
                        // behind it. Setting b to 2 turns {"a": 1} into {"b": 2, "a": 1}, and {}
                        // into {"b": 2} without a comma.
                        text.insert(at->begin + 1, member);
                        return "";
                }
                if (!next)
                        return path + ": " + (done.empty() ? "the document" : done) +
                               " has no member " + s.name;
                at = next;
                done += (done.empty() ? "" : ".") + s.name;
        }
        // The span runs from begin up to but not including end. Setting a to 1500K in {"a": 1}
        // replaces the single character 1 and gives {"a": "1500K"}.
        text.replace(at->begin, at->end - at->begin, json_value_text(value));
        return "";
}

// Works in two passes. Scenario settings edit the text before it is parsed; policy settings then
// edit the documents inside the parsed control actions, which exist only after scenario_parse().
// Within a pass the order counts: after hosts=2, a path into hosts[3] fails. The caller's text is
// not changed.
std::string scenario_with_settings(const std::string &text, const std::string &file,
                                   const std::vector<setting> &settings, scenario &out)
{
        std::string doc = text;
        for (const setting &s : settings) {
                if (s.path.empty() || (s.path[0] >= 'A' && s.path[0] <= 'Z'))
                        continue;
                if (s.path == "hosts") {
                        /* The first N hosts. */
                        json_value root;
                        json_error err;
                        const json_value *hosts = nullptr;
                        if (json_parse(doc, root, &err))
                                hosts = root.get("hosts");
                        char *end = nullptr;
                        unsigned long n = strtoul(s.value.c_str(), &end, 10);
                        if (!hosts || hosts->kind != json_value::array_v)
                                return "hosts: the scenario has no list of hosts";
                        // strtoul() turns "-1" and numbers too large into huge values, which the
                        // upper bound refuses; *end catches trailing characters as in "3x".
                        if (s.value.empty() || *end || n < 1 || n > hosts->items.size())
                                return "hosts=" + s.value +
                                       ": expected a number of hosts from 1 to " +
                                       std::to_string(hosts->items.size());
                        // Cuts from the end of the last host kept to the end of the last host, so
                        // the commas between go too: [A, B, C] with n = 1 becomes [A].
                        if (n < hosts->items.size())
                                doc.erase(hosts->items[n - 1].end,
                                          hosts->items.back().end - hosts->items[n - 1].end);
                        continue;
                }
                std::string err = json_set(doc, s.path, s.value);
                if (!err.empty())
                        return err;
        }
        std::string err = scenario_parse(doc, file, out);
        if (!err.empty())
                return err;
        for (const setting &s : settings) {
                if (s.path.empty() || !(s.path[0] >= 'A' && s.path[0] <= 'Z'))
                        continue;
                bool found = false;
                for (control_spec &c : out.control) {
                        // The setting goes into every group-rule document of the scenario, and the
                        // first one that cannot take it ends the whole call with an error.
                        if (c.path != "/dev/tbq" || !is_group_document(c.text))
                                continue;
                        std::string e = json_set(c.text, s.path, s.value);
                        if (!e.empty())
                                return c.where + ": " + e;
                        found = true;
                }
                if (!found)
                        return s.path + ": the scenario writes no group-rule document to set it in";
        }
        return "";
}

} // namespace sim
