/*
 * A document read by the engine's own reader, for the tools.
 */
#include "policy/document.h"

#include <cstring>

#include "zet/control/config_doc.h"
#include "zet/json/kjson.h"

namespace policy
{

// The reader writes into buf_, so the caller's text stays as it was. If several lines were logged,
// the first is kept as the error; a text refused without a line leaves both root and error empty.
document::document(const std::string &text) : buf_(text)
{
        std::vector<kernel_log_record> lines =
            quietly([&] { root_ = kjson_parse_utf8(buf_.data()); });
        if (!root_ && !lines.empty())
                error_ = log_line(lines.front());
}

document::~document()
{
        // Runs before the members are destroyed, so buf_ still exists while the tree is freed.
        if (root_)
                kjson_free(root_);
}

// "" also covers a text that did not parse, a root that is no object, and an Operation that is
// missing, not a text or unknown.
std::string document::command() const
{
        if (!root_ || root_->type != KJSON_OBJECT)
                return "";
        const struct kjson *op = kjson_get(root_, "Operation");
        if (op->type != KJSON_STRING || strlen(op->text) > 64 || !is_command(op->text))
                return "";
        return op->text;
}

bool document::names_group_rules() const
{
        // An unknown Operation passes as a group configuration here, because command() gives ""
        // for it.
        if (!root_ || root_->type != KJSON_OBJECT || !command().empty())
                return false;
        const struct kjson *rules = kjson_get(root_, "Rules");
        return rules->type == KJSON_ARRAY && rules->count > 0;
}

// Compares exactly, case included. "UpdGroupRule" is left out on purpose of the test: it names a
// group configuration.
bool is_command(const std::string &op)
{
        for (const char *c : {"AddSingleRule", "UpdSingleRule", "DelSingleRule", "FlushSingleRule",
                              "SetValidWans", "ShowDebugInfo"})
                if (op == c)
                        return true;
        return false;
}

std::string log_line(const kernel_log_record &r)
{
        std::string s = r.text;
        while (!s.empty() && s.back() == '\n')
                s.pop_back();
        return s;
}

std::string json_error_place(const std::string &text, const std::string &reader_line)
{
        if (reader_line.rfind("KJSON PARSE ERROR (", 0) != 0)
                return "";
        size_t colon = reader_line.find("): ");
        // Takes the first " at " after the prefix, so the same letters inside the quoted text do
        // no harm.
        size_t at = colon == std::string::npos ? colon : reader_line.find(" at ", colon);
        if (at == std::string::npos)
                return "";
        std::string rest = reader_line.substr(at + 4);
        if (!rest.empty() && rest.back() == '\n')
                rest.pop_back();
        /* The reader stops at the first zero byte, and so does the text it prints. */
        size_t end = strlen(text.c_str());
        // The rest normally runs to the end of the text, so matching it as a suffix gives the
        // place even if the same characters occur earlier.
        size_t p = std::string::npos;
        if (rest.size() <= end && text.compare(end - rest.size(), rest.size(), rest) == 0)
                p = end - rest.size();
        else if (!rest.empty())
                p = text.find(rest); /* the line was cut short by the log's length */
        if (p == std::string::npos || p > end)
                return "";
        size_t line = 1, col = 1;
        for (size_t i = 0; i < p; i++) {
                if (text[i] == '\n') {
                        line++;
                        col = 1;
                } else {
                        col++;
                }
        }
        return std::to_string(line) + ":" + std::to_string(col);
}

} // namespace policy
