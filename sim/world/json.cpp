/*
 * The simulator's JSON reader: recursive descent over the text, every
 * value stamped with its place. Nesting is bounded so a hostile file cannot
 * exhaust the stack.
 */
#include "sim/world/json.h"

#include "kernel/misc.h"

#include <cstdio>
#include <cstdlib>

namespace sim
{

namespace
{

// The outermost value has depth 0 and each array or object adds one for what it holds, so values
// are accepted down to depth 64 and one at depth 65 is refused. value(), array() and object() call
// each other, so this limit also bounds the call stack.
constexpr unsigned max_depth = 64;

// One pass over one text. pos only moves forward, through advance(), which keeps line and
// line_start in step with it. Every parsing method returns false once fail() has been called, and
// its callers pass that straight up, so nothing is read after the first error.
struct json_reader {
        // A reference, not a copy: the text must outlive the reader.
        const std::string &s;
        size_t pos = 0;
        unsigned line = 1;
        size_t line_start = 0;
        json_error err;
        bool failed = false;

        explicit json_reader(const std::string &text) : s(text) {}

        unsigned column() const
        {
                return (unsigned)(pos - line_start) + 1;
        }

        // Keeps only the first error, placed where the reader stands at that moment, so callers
        // must fail before moving past the offending character. It always returns false so that a
        // caller can report and leave in one statement.
        bool fail(const std::string &msg)
        {
                if (!failed) {
                        failed = true;
                        err.message = msg;
                        err.line = line;
                        err.column = column();
                }
                return false;
        }

        // Steps over one byte, which must exist. Only '\n' starts a new line, so "\r\n" counts
        // once.
        void advance()
        {
                if (s[pos] == '\n') {
                        line++;
                        line_start = pos + 1;
                }
                pos++;
        }

        // Also skips both kinds of comment. Reaching the end of the text is a success here, so
        // callers must check pos before they read a character. A single '/' that opens no comment
        // is left in place for the caller to refuse.
        bool skip_space()
        {
                while (pos < s.size()) {
                        char c = s[pos];
                        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                                advance();
                        } else if (c == '/' && pos + 1 < s.size() && s[pos + 1] == '/') {
                                // Stops on the line break itself; the next round takes it as
                                // ordinary space.
                                while (pos < s.size() && s[pos] != '\n')
                                        advance();
                        } else if (c == '/' && pos + 1 < s.size() && s[pos + 1] == '*') {
                                advance();
                                advance();
                                while (pos + 1 < s.size() && !(s[pos] == '*' && s[pos + 1] == '/'))
                                        advance();
                                if (pos + 1 >= s.size())
                                        return fail("comment not closed");
                                advance();
                                advance();
                        } else {
                                break;
                        }
                }
                return true;
        }

        // Matches the word only and does not look at what follows: in "truex" the x is left for
        // the caller, which finds neither a separator nor the end there. A text that ends within
        // the word compares unequal and fails too.
        bool literal(const char *word)
        {
                size_t n = strlen_(word);
                if (s.compare(pos, n, word) != 0)
                        return fail("unexpected character");
                for (size_t i = 0; i < n; i++)
                        advance();
                return true;
        }

        static size_t strlen_(const char *p)
        {
                size_t n = 0;
                while (p[n])
                        n++;
                return n;
        }

        // Appends one code point as UTF-8, in one to four bytes: the lead byte carries the top
        // bits and each later byte six more. 0xe9 becomes c3 a9. The caller has already ruled out
        // surrogates.
        static void put_utf8(std::string &out, unsigned cp)
        {
                if (cp < 0x80) {
                        out += (char)cp;
                } else if (cp < 0x800) {
                        out += (char)(0xc0 | cp >> 6);
                        out += (char)(0x80 | (cp & 0x3f));
                } else if (cp < 0x10000) {
                        out += (char)(0xe0 | cp >> 12);
                        out += (char)(0x80 | (cp >> 6 & 0x3f));
                        out += (char)(0x80 | (cp & 0x3f));
                } else {
                        out += (char)(0xf0 | cp >> 18);
                        out += (char)(0x80 | (cp >> 12 & 0x3f));
                        out += (char)(0x80 | (cp >> 6 & 0x3f));
                        out += (char)(0x80 | (cp & 0x3f));
                }
        }

        // Reads exactly four hex digits, most significant first, in either case: "00e9" gives
        // 0xe9. A digit is passed only once it has been accepted, so an error points at the bad
        // character.
        bool hex4(unsigned &v)
        {
                v = 0;
                for (int i = 0; i < 4; i++) {
                        if (pos >= s.size())
                                return fail("string not closed");
                        char c = s[pos];
                        int d = hex_to_bin((unsigned char)c);
                        if (d < 0)
                                return fail("bad \\u escape");
                        v = v << 4 | (unsigned)d;
                        advance();
                }
                return true;
        }

        // Starts on the opening quote and ends just past the closing one. The decoded text is
        // appended to out, which callers hand over empty. Object keys and string values both come
        // through here.
        bool string(std::string &out)
        {
                advance(); /* the opening quote */
                for (;;) {
                        if (pos >= s.size())
                                return fail("string not closed");
                        unsigned char c = (unsigned char)s[pos];
                        if (c == '"') {
                                advance();
                                return true;
                        }
                        // The byte was read as unsigned, so the bytes of UTF-8 sequences, 0x80 and
                        // up, do not pass for control characters and are copied as they are. A raw
                        // line break or tab inside a string is refused.
                        if (c < 0x20)
                                return fail("control character in a string");
                        if (c != '\\') {
                                out += (char)c;
                                advance();
                                continue;
                        }
                        advance();
                        if (pos >= s.size())
                                return fail("string not closed");
                        char e = s[pos];
                        advance();
                        switch (e) {
                        case '"':
                        case '\\':
                        case '/':
                                out += e;
                                break;
                        case 'b':
                                out += '\b';
                                break;
                        case 'f':
                                out += '\f';
                                break;
                        case 'n':
                                out += '\n';
                                break;
                        case 'r':
                                out += '\r';
                                break;
                        case 't':
                                out += '\t';
                                break;
                        case 'u': {
                                unsigned cp;
                                if (!hex4(cp))
                                        return false;
                                if (cp >= 0xd800 && cp < 0xdc00) {
                                        unsigned lo;
                                        // pos may be at the very end here; compare() accepts that
                                        // and reports a difference, so no separate length check is
                                        // needed.
                                        if (s.compare(pos, 2, "\\u") != 0)
                                                return fail("lone surrogate in \\u escape");
                                        advance();
                                        advance();
                                        if (!hex4(lo))
                                                return false;
                                        if (lo < 0xdc00 || lo >= 0xe000)
                                                return fail("lone surrogate in \\u escape");
                                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                                } else if (cp >= 0xdc00 && cp < 0xe000) {
                                        return fail("lone surrogate in \\u escape");
                                }
                                put_utf8(out, cp);
                                break;
                        }
                        default:
                                return fail("bad escape in a string");
                        }
                }
        }

        // Called only on '-' or a digit. The grammar is checked by hand first and strtod() merely
        // converts, since it would accept forms that JSON does not have.
        bool number(json_value &v)
        {
                size_t start = pos;
                if (s[pos] == '-')
                        advance();
                auto digits = [&] {
                        size_t n = 0;
                        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                                advance();
                                n++;
                        }
                        return n;
                };
                // A leading zero stands alone. In "012" the number ends after the 0, and the 1 is
                // then refused by the caller as something other than a separator or the end.
                if (pos < s.size() && s[pos] == '0')
                        advance();
                else if (!digits())
                        return fail("bad number");
                if (pos < s.size() && s[pos] == '.') {
                        advance();
                        if (!digits())
                                return fail("bad number");
                }
                if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
                        advance();
                        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
                                advance();
                        if (!digits())
                                return fail("bad number");
                }
                v.kind = json_value::number_v;
                // The copy ends where the checked number ends, so strtod() cannot read on: from
                // "0x10" it is given just "0".
                v.number = strtod(s.substr(start, pos - start).c_str(), nullptr);
                return true;
        }

        // Expects v freshly made: null leaves kind at its default, and false leaves boolean at its
        // own. Space goes first, so that the recorded place is the value's first character.
        bool value(json_value &v, unsigned depth)
        {
                if (!skip_space())
                        return false;
                if (pos >= s.size())
                        return fail("a value was expected");
                if (depth > max_depth)
                        return fail("nested too deeply");
                v.line = line;
                v.column = column();
                v.begin = pos;
                bool ok;
                char c = s[pos];
                if (c == '{')
                        ok = object(v, depth);
                else if (c == '[')
                        ok = array(v, depth);
                else if (c == '"') {
                        v.kind = json_value::string_v;
                        ok = string(v.text);
                } else if (c == 't') {
                        v.kind = json_value::bool_v;
                        v.boolean = true;
                        ok = literal("true");
                } else if (c == 'f') {
                        v.kind = json_value::bool_v;
                        ok = literal("false");
                } else if (c == 'n') {
                        ok = literal("null");
                } else if (c == '-' || (c >= '0' && c <= '9')) {
                        ok = number(v);
                } else {
                        ok = fail("unexpected character");
                }
                // The span is half open and includes a string's quotes. In "[1, 20]" the second
                // item has begin 4 and end 6.
                v.end = pos;
                return ok;
        }

        bool array(json_value &v, unsigned depth)
        {
                v.kind = json_value::array_v;
                advance();
                if (!skip_space())
                        return false;
                if (pos < s.size() && s[pos] == ']') {
                        advance();
                        return true;
                }
                for (;;) {
                        // The item is parsed in place. The reference stays good during the call,
                        // because deeper values grow their own vectors and not this one.
                        v.items.emplace_back();
                        if (!value(v.items.back(), depth + 1) || !skip_space())
                                return false;
                        if (pos >= s.size())
                                return fail("array not closed");
                        if (s[pos] == ']') {
                                advance();
                                return true;
                        }
                        if (s[pos] != ',')
                                return fail("',' or ']' expected");
                        // After a comma a value is required, so "[1,]" fails in value() on the
                        // ']'.
                        advance();
                }
        }

        // As array() does, but each round reads a quoted name and a colon before the value. A
        // comma must be followed by another name, so "{"a":1,}" is refused.
        bool object(json_value &v, unsigned depth)
        {
                v.kind = json_value::object_v;
                advance();
                if (!skip_space())
                        return false;
                if (pos < s.size() && s[pos] == '}') {
                        advance();
                        return true;
                }
                for (;;) {
                        if (!skip_space())
                                return false;
                        if (pos >= s.size() || s[pos] != '"')
                                return fail("a member name in quotes expected");
                        std::string key;
                        if (!string(key))
                                return false;
                        for (const auto &m : v.members)
                                if (m.first == key)
                                        return fail("member \"" + key + "\" given twice");
                        if (!skip_space())
                                return false;
                        if (pos >= s.size() || s[pos] != ':')
                                return fail("':' expected");
                        advance();
                        v.members.push_back(json_member{std::move(key), json_value{}});
                        if (!value(v.members.back().second, depth + 1) || !skip_space())
                                return false;
                        if (pos >= s.size())
                                return fail("object not closed");
                        if (s[pos] == '}') {
                                advance();
                                return true;
                        }
                        if (s[pos] != ',')
                                return fail("',' or '}' expected");
                        advance();
                }
        }
};

} // namespace

// Null means that there is no such member, which is also the answer for any value that is not an
// object. A member written as null gives a pointer to a value of kind null_v instead. The pointer
// leads into members and lasts only as long as that vector is left unchanged.
const json_value *json_value::get(const std::string &key) const
{
        for (const auto &m : members)
                if (m.first == key)
                        return &m.second;
        return nullptr;
}

const char *json_value::kind_name() const
{
        // Indexed by kind, so the order must follow kind_t; a new kind needs its name at the same
        // position.
        static const char *const names[] = {"null",   "a boolean", "a number",
                                            "a text", "a list",    "an object"};
        return names[kind];
}

// On failure out may hold the part read so far, so only the result tells whether to use it. err
// may be null and is left untouched on success.
bool json_parse(const std::string &text, json_value &out, json_error *err)
{
        json_reader r{text};
        out = json_value{};
        // Space and comments may follow the value; anything else after it is an error.
        bool ok = r.value(out, 0) && r.skip_space();
        if (ok && r.pos < text.size())
                ok = r.fail("text after the end of the document");
        if (!ok && err)
                *err = r.err;
        return ok;
}

// Bytes from 0x80 up are copied unchanged, so UTF-8 stays as it is. The loop variable is unsigned
// for that reason: as negative chars they would fall under the control character test.
std::string json_quote(const std::string &s)
{
        std::string out = "\"";
        for (unsigned char c : s) {
                if (c == '"' || c == '\\') {
                        out += '\\';
                        out += (char)c;
                } else if (c == '\n') {
                        out += "\\n";
                } else if (c == '\t') {
                        out += "\\t";
                } else if (c < 0x20) {
                        char buf[8];
                        snprintf(buf, sizeof(buf), "\\u%04x", c);
                        out += buf;
                } else {
                        out += (char)c;
                }
        }
        return out + "\"";
}

} // namespace sim
