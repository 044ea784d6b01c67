/*
 * The JSON reader: documents as written, against the tree they give or the
 * one line they log. Trees are compared in a compact notation that also
 * checks the structural invariants (counts, last_child, keys only in
 * objects, texts inside the parsed buffer).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "zet/json/kjson.h"

namespace
{

// Runs the JSON reader on writable copies of its input and compares the outcome as text. The
// reader unescapes strings in place and leaves keys and texts pointing into the buffer it was
// given, so a Buffer has to outlive the tree read from it. The fixture does a whole round in one
// call: copy, parse, turn the tree into notation, free. Tests then compare that notation, the
// kernel log and the number of live allocations. The log, the rate limits and the failure
// injection are global state, so they are reset before each test and, where a test logs
// repeatedly, between its steps.
struct Buffer {
        std::vector<char> bytes;
        explicit Buffer(const std::string &s) : bytes(s.begin(), s.end())
        {
                // The reader gets a pointer and no length, so this zero is what ends the document.
                bytes.push_back('\0');
        }
        char *data()
        {
                return bytes.data();
        }
        // The terminating zero counts as inside, so an empty text that sits right at the end of
        // the buffer still passes.
        bool holds(const char *p) const
        {
                return p >= bytes.data() && p < bytes.data() + bytes.size();
        }
};

// Bytes outside printable ASCII come out as two hex digits, so a tab reads \x09 and an e with
// acute accent \xc3\xa9. The notation stays pure ASCII whatever the document held.
std::string quote(const char *s)
{
        std::string out = "\"";
        for (; *s; s++) {
                // Without the cast a byte such as 0xc3 could be negative where char is signed, and
                // would print sign-extended as \xffffffc3, cut short by the small array.
                unsigned char c = (unsigned char)*s;
                // Quotes and backslashes are escaped as well, so a backslash in the result can
                // only start an escape, and a quote can only open or close a text.
                if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
                        char hex[8];
                        snprintf(hex, sizeof(hex), "\\x%02x", c);
                        out += hex;
                } else {
                        out += (char)c;
                }
        }
        return out + "\"";
}

/* Compact notation of a tree; invariant breaks show up as "!..." in the text. */
std::string dump(const struct kjson *n, const Buffer &buf)
{
        std::string out;
        switch (n->type) {
        case KJSON_NULL:
                return "null";
        case KJSON_BOOLEAN:
                return n->value ? "true" : "false";
        case KJSON_INTEGER:
                return std::to_string(n->value);
        case KJSON_STRING:
                // The pointer is checked before it is read: a text outside the buffer is reported,
                // not followed.
                return buf.holds(n->text) ? quote(n->text) : "!text-outside";
        case KJSON_OBJECT:
        case KJSON_ARRAY: {
                bool obj = n->type == KJSON_OBJECT;
                out += obj ? "{" : "[";
                int count = 0;
                const struct kjson *last = nullptr;
                for (const struct kjson *c = n->first_child; c; c = c->next) {
                        if (count++)
                                out += ",";
                        // True in both bad cases: an object's child without a key, and an array's
                        // child with one.
                        if (obj != (c->key != nullptr))
                                out += "!key";
                        if (c->key)
                                out += (buf.holds(c->key) ? quote(c->key) : "!key-outside") + ":";
                        // Recursion goes as deep as the tree does, which the reader's own nesting
                        // bound keeps small.
                        out += dump(c, buf);
                        last = c;
                }
                // For an empty container the loop leaves count at 0 and last at null, so the node
                // must hold exactly these too.
                if (count != n->count || last != n->last_child)
                        out += "!count";
                return out + (obj ? "}" : "]");
        }
        default:
                return "!type";
        }
}

class KjsonTest : public ::testing::Test
{
      protected:
        // Checks compare against this baseline instead of zero, so blocks that were live before
        // the test do not count as leaks.
        long live_at_start = 0;
        void SetUp() override
        {
                kernel_log_clear();
                kernel_ratelimit_reset_all();
                kernel_alloc_fail_next(0);
                live_at_start = kernel_alloc_live();
        }
        /* Parse, describe the tree (or "none"), free it. */
        std::string parse(const std::string &text, kjson_encoder enc = kjson_unicode_to_utf8)
        {
                // The buffer lives until the method returns, which covers the dump; the notation
                // is a copy and does not refer to it.
                Buffer buf(text);
                struct kjson *root = kjson_parse(buf.data(), enc);
                if (!root)
                        return "none";
                std::string d = dump(root, buf);
                // The root belongs to no container, so a key or a sibling on it is an error that
                // the dump, which looks at keys from the parent's side, would not show.
                if (root->key || root->next)
                        d += "!root";
                // Freeing here lets callers compare the live count straight after the call, for
                // parsed and refused texts alike.
                kjson_free(root);
                return d;
        }
};

// The text is a C string, so a case cannot carry a zero byte inside it. An empty log means that
// the reader must stay silent.
struct ParseCase {
        const char *text;
        const char *tree; /* "none" when there is no tree */
        const char *log;  /* the whole log text */
};

// The number in parentheses is compared along with the rest, so a case also pins which check
// refused the text. After "at" comes the buffer from the point of failure to its end. Reading
// stops once the root value is complete: "1.5" gives 1 and the rest is ignored, while in "[1.5]"
// the array goes on to read ".5]" and fails. Large numbers wrap and do not clamp: 4294967297 is
// 2^32 + 1 and gives 1. In the case that logs "xx", the escaped quote moved x one place left and
// the old x still stands behind it.
const ParseCase parse_cases[] = {
    /* white space, commas and comments only */
    {"", "none", "KJSON PARSE ERROR (269): unexpected end of text at \n"},
    {" ,\t\r\n, /* a */ // b\n", "none", "KJSON PARSE ERROR (269): unexpected end of text at \n"},
    {"]", "none", ""},
    {" , ]", "none", ""},
    /* optional and trailing commas */
    {"[1 2,,3,]", "[1,2,3]", ""},
    {"[,,1]", "[1]", ""},
    {"[]", "[]", ""},
    {"[ ]", "[]", ""},
    {"[[],[[]]]", "[[],[[]]]", ""},
    {"{\"a\":1 \"b\":2,}", "{\"a\":1,\"b\":2}", ""},
    {"{,,\"a\" :\t\"x\"}", "{\"a\":\"x\"}", ""},
    {"{}", "{}", ""},
    {"{\"a\":[true,false,null],\"b\":{\"c\":\"d\"}}",
     "{\"a\":[true,false,null],\"b\":{\"c\":\"d\"}}", ""},
    /* a member with no value ends the object and makes no node */
    {"{\"a\":}", "{}", ""},
    {"{\"x\":1,\"a\":} trailing", "{\"x\":1}", ""},
    {"{\"a\": }", "none", "KJSON PARSE ERROR (384): unexpected chars at }\n"},
    /* numbers: simple_strtol with base 0, low 32 bits */
    {"1.5", "1", ""},
    {"[1.5]", "none", "KJSON PARSE ERROR (384): unexpected chars at .5]\n"},
    {"-7", "-7", ""},
    {"0x10", "16", ""},
    {"0XfF", "255", ""},
    {"017", "15", ""},
    {"010", "8", ""},
    {"[08]", "[0,8]", ""},
    {"[0x]", "none", "KJSON PARSE ERROR (384): unexpected chars at x]\n"},
    {"[1e5]", "none", "KJSON PARSE ERROR (384): unexpected chars at e5]\n"},
    {"-0", "0", ""},
    {"2147483647", "2147483647", ""},
    {"-2147483648", "-2147483648", ""},
    {"4294967297", "1", ""},
    {"0xFFFFFFFF", "-1", ""},
    {"-9223372036854775808", "0", ""},
    {"99999999999999999999999", "-159383553", ""},
    /* a minus sign without a number after it */
    {"-", "none", "KJSON PARSE ERROR (317): invalid number at -\n"},
    {"[-x]", "none", "KJSON PARSE ERROR (317): invalid number at -x]\n"},
    {"--1", "none", "KJSON PARSE ERROR (317): invalid number at --1\n"},
    /* words */
    {"truex", "true", ""},
    {"false", "false", ""},
    {"null", "null", ""},
    {"tru", "none", "KJSON PARSE ERROR (343): unexpected chars at tru\n"},
    {"[fals]", "none", "KJSON PARSE ERROR (353): unexpected chars at fals]\n"},
    {"nul", "none", "KJSON PARSE ERROR (362): unexpected chars at nul\n"},
    {"x", "none", "KJSON PARSE ERROR (384): unexpected chars at x\n"},
    {"}", "none", "KJSON PARSE ERROR (384): unexpected chars at }\n"},
    {"|", "none", "KJSON PARSE ERROR (384): unexpected chars at |\n"},
    {"\x80", "none", "KJSON PARSE ERROR (384): unexpected chars at \x80\n"},
    {"[1}", "none", "KJSON PARSE ERROR (384): unexpected chars at }\n"},
    /* the member loop */
    {"{\"a\" 1}", "none", "KJSON PARSE ERROR (227): unexpected chars at 1}\n"},
    {"{1}", "none", "KJSON PARSE ERROR (256): unexpected chars at 1}\n"},
    {"{\"a\":1", "none", "KJSON PARSE ERROR (260): unexpected chars at \n"},
    {"{", "none", "KJSON PARSE ERROR (260): unexpected chars at \n"},
    {"{\"a\":1]", "none", "KJSON PARSE ERROR (256): unexpected chars at ]\n"},
    {"{\"a\":]}", "none", "KJSON PARSE ERROR (256): unexpected chars at ]}\n"},
    /* comments */
    {"// only", "none", "KJSON PARSE ERROR (369): endless comment at // only\n"},
    {"{// only", "none", "KJSON PARSE ERROR (241): endless comment at // only\n"},
    {"// c\n[/* d */1 // e\n]", "[1]", ""},
    {"{/* a */\"a\"/* b */:1 // c\n}", "none",
     "KJSON PARSE ERROR (227): unexpected chars at /* b */:1 // c\n}\n"},
    {"{/* a */\"a\":/* b */1 // c\n}", "{\"a\":1}", ""},
    {"/*/ 1", "none", "KJSON PARSE ERROR (211): endless comment at /*/ 1\n"},
    {"/**/1", "1", ""},
    {"/***/2", "2", ""},
    {"/*", "none", "KJSON PARSE ERROR (205): endless comment at /*\n"},
    {"{/*", "none", "KJSON PARSE ERROR (205): endless comment at /*\n"},
    {"{/* x", "none", "KJSON PARSE ERROR (211): endless comment at /* x\n"},
    {"/x", "none", "KJSON PARSE ERROR (379): unexpected chars at /x\n"},
    {"{/x", "none", "KJSON PARSE ERROR (251): unexpected chars at /x\n"},
    /* strings and escapes */
    {"\"\"", "\"\"", ""},
    {"\"a\\\"b\\\\c\\/d\"", "\"a\\x22b\\x5cc/d\"", ""},
    {"\"\\b\\f\\n\\r\\t\"", "\"\\x08\\x0c\\x0a\\x0d\\x09\"", ""},
    {"\"a\\qb\"", "\"a\\x5cqb\"", ""},
    {"\"\\u00e9\"", "\"\\xc3\\xa9\"", ""},
    {"\"\\u00E9\\u0041\\u20ac\"", "\"\\xc3\\xa9A\\xe2\\x82\\xac\"", ""},
    {"\"\\ud83d\\ude00\"", "\"\\xf0\\x9f\\x98\\x80\"", ""},
    {"\"\\ud83d\"", "none", "KJSON PARSE ERROR (170): invalid unicode surrogate at \\ud83d\"\n"},
    {"\"\\ud83d\\u", "none", "KJSON PARSE ERROR (170): invalid unicode surrogate at \\ud83d\\u\n"},
    {"\"\\ud83d\\u0041\"", "none",
     "KJSON PARSE ERROR (175): invalid unicode surrogate at \\ud83d\\u0041\"\n"},
    {"\"\\ude00\"", "none", "KJSON PARSE ERROR (181): invalid codepoint at \\ude00\"\n"},
    {"\"x\\u12g4\"", "none", "KJSON PARSE ERROR (161): invalid unicode escape at \\u12g4\"\n"},
    {"\"\\u12", "none", "KJSON PARSE ERROR (161): invalid unicode escape at \\u12\n"},
    {"\"abc", "none", "KJSON PARSE ERROR (197): no closing quote for string at abc\n"},
    /* a backslash that ends the text does not escape the terminating zero */
    {"\"ab\\", "none", "KJSON PARSE ERROR (197): no closing quote for string at ab\\\n"},
    {"{\"a\\", "none", "KJSON PARSE ERROR (197): no closing quote for string at a\\\n"},
    /* the message shows the buffer as far as it was unescaped */
    {"\"\\\"x", "none", "KJSON PARSE ERROR (197): no closing quote for string at \"xx\n"},
    /* member names are unescaped like strings */
    {"{\"\\u0041\":1}", "{\"A\":1}", ""},
};

TEST_F(KjsonTest, ParsesTextToTreeOrOneLine)
{
        for (const ParseCase &c : parse_cases) {
                SCOPED_TRACE(c.text);
                // Both resets are done per case, so that no expected log depends on how many
                // earlier cases logged from the same site.
                kernel_log_clear();
                kernel_ratelimit_reset_all();
                EXPECT_EQ(parse(c.text), c.tree);
                EXPECT_EQ(kernel_log_text(), c.log);
                // One text could also be the sum of several records, so the count is checked
                // separately. It is an ASSERT because the next line reads the first record. Level
                // 6 is the kernel's info level.
                if (*c.log) {
                        ASSERT_EQ(kernel_log_records().size(), 1u);
                        EXPECT_EQ(kernel_log_records()[0].level, 6);
                }
                // Holds for refused texts too: nodes built before the error must have been
                // released by the reader itself.
                EXPECT_EQ(kernel_alloc_live(), live_at_start);
        }
}

TEST_F(KjsonTest, WithoutEncoderUnicodeEscapesStayAsWritten)
{
        // With no encoder the escapes are not decoded, so the lone surrogates that fail with one
        // are accepted here. Each kept backslash shows as \x5c in the notation.
        EXPECT_EQ(parse("\"\\u00e9\\ude00\\ud83d\"", nullptr),
                  "\"\\x5cu00e9\\x5cude00\\x5cud83d\"");
        EXPECT_EQ(kernel_log_text(), "");
}

TEST_F(KjsonTest, EncoderWritesUtf8AndRefusesSurrogatesAndBeyond)
{
        // The values sit on both sides of each change in encoded length (0x7f and 0x80, 0x7ff and
        // 0x800, 0xffff and 0x10000), around the surrogate range, and at the last code point and
        // the one after it.
        struct {
                u32 cp;
                const char *bytes; /* none: refused */
        } cases[] = {
            {0x0, "\x00"},
            {0x7f, "\x7f"},
            {0x80, "\xc2\x80"},
            {0x7ff, "\xdf\xbf"},
            {0x800, "\xe0\xa0\x80"},
            {0xd7ff, "\xed\x9f\xbf"},
            {0xd800, nullptr},
            {0xdfff, nullptr},
            {0xe000, "\xee\x80\x80"},
            {0xffff, "\xef\xbf\xbf"},
            {0x10000, "\xf0\x90\x80\x80"},
            {0x10ffff, "\xf4\x8f\xbf\xbf"},
            {0x110000, nullptr},
            {0xffffffff, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.cp);
                char out[8] = {};
                // A cursor that the encoder moves past what it wrote. On refusal it must stay put,
                // so that a caller can go on from the same place.
                char *end = out;
                int ok = kjson_unicode_to_utf8(c.cp, out, &end);
                if (!c.bytes) {
                        EXPECT_EQ(ok, 0);
                        EXPECT_EQ(end, out);
                        continue;
                }
                // Code point 0 encodes as a single zero byte, which strlen would measure as 0.
                size_t len = c.cp ? strlen(c.bytes) : 1;
                EXPECT_EQ(ok, 1);
                // Comparing the range up to the cursor checks bytes and length together, including
                // the zero byte.
                EXPECT_EQ(std::string(out, end), std::string(c.bytes, len));
        }
}

TEST_F(KjsonTest, KeysAndTextsPointIntoTheBuffer)
{
        // Offsets in the document: the brace is 0, the key's quote 1 and its first letter 2; the
        // value's quote is 8 and its first letter 9.
        Buffer buf("{\"name\":\"va\\tlue\"}");
        struct kjson *root = kjson_parse_utf8(buf.data());
        ASSERT_TRUE(root);
        const struct kjson *v = kjson_get(root, "name");
        EXPECT_EQ(v->key, buf.data() + 2);
        EXPECT_EQ(v->text, buf.data() + 9);
        // The two characters of the escape became one tab and the rest moved left, so the start at
        // offset 9 is unchanged and the text ends one byte earlier.
        EXPECT_STREQ(v->text, "va\tlue");
        kjson_free(root);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

TEST_F(KjsonTest, LookupsMissWithTheNullNode)
{
        Buffer buf("{\"a\":[10,20,{\"b\":true}],\"a\":2,\"\":3}");
        struct kjson *root = kjson_parse_utf8(buf.data());
        ASSERT_TRUE(root);
        // Misses are recognised by address. A null written in a document has the same type, so the
        // type alone would not tell the two apart.
        const struct kjson *null = &kjson_null_node;
        const struct kjson *a = kjson_get(root, "a");

        EXPECT_EQ(a->type, (u32)KJSON_ARRAY); /* the first of two members named a */
        EXPECT_EQ(kjson_item(a, 1)->value, 20);
        EXPECT_EQ(kjson_get(kjson_item(a, 2), "b")->value, 1);
        EXPECT_EQ(kjson_get(root, "")->value, 3);
        EXPECT_EQ(kjson_item(root, 1)->value, 2); /* objects are indexed too */

        EXPECT_EQ(kjson_get(root, "missing"), null);
        // The null node is itself valid input to both lookups, so a chain of them needs no check
        // in between.
        EXPECT_EQ(kjson_get(kjson_get(root, "missing"), "x"), null);
        EXPECT_EQ(kjson_item(kjson_get(root, "missing"), 0), null);
        EXPECT_EQ(kjson_get(a, "0"), null); /* arrays have no names */
        // The count is 3 here, so this is the first index past the end; the next line makes sure
        // that the largest index is not taken for -1.
        EXPECT_EQ(kjson_item(a, (u32)a->count), null);
        EXPECT_EQ(kjson_item(a, 0xffffffffu), null);
        EXPECT_EQ(kjson_get(nullptr, "a"), null);
        EXPECT_EQ(kjson_get(root, nullptr), null);
        EXPECT_EQ(kjson_item(nullptr, 0), null);
        EXPECT_EQ(kjson_get(root, "A"), null); /* byte for byte */
        EXPECT_EQ(null->type, (u32)KJSON_NULL);
        EXPECT_EQ(null->value, 0);
        EXPECT_EQ(null->count, 0);
        EXPECT_FALSE(null->first_child || null->key || null->text);
        kjson_free(root);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

/* Nesting is bounded; the bound's refusal is one line, and nothing is left allocated. */
TEST_F(KjsonTest, RefusesNestingBeyondTheBound)
{
        // Exactly the bound is still accepted; one level more is refused below.
        std::string ok(KJSON_MAX_DEPTH, '[');
        EXPECT_EQ(parse(ok + std::string(KJSON_MAX_DEPTH, ']')),
                  ok + std::string(KJSON_MAX_DEPTH, ']'));
        EXPECT_EQ(kernel_log_text(), "");

        // The brackets are left open on purpose: the refusal comes at the opening bracket, before
        // the missing end could be noticed. The logged rest is a single "[", the one beyond the
        // bound.
        EXPECT_EQ(parse(std::string(KJSON_MAX_DEPTH + 1, '[')), "none");
        EXPECT_EQ(kernel_log_text(), "KJSON PARSE ERROR (400): nesting too deep at [\n");
        kernel_log_clear();

        // Objects fill all the permitted levels and an array is the one too many, which shows that
        // both kinds draw on the same count.
        std::string objects;
        for (int i = 0; i < KJSON_MAX_DEPTH; i++)
                objects += "{\"a\":";
        EXPECT_EQ(parse(objects + "[1]"), "none");
        EXPECT_EQ(kernel_log_text(), "KJSON PARSE ERROR (400): nesting too deep at [1]\n");
        kernel_log_clear();

        /* 100,000 levels, arrays and objects in turn */
        std::string deep;
        // Arrays stand on the odd levels and objects on the even ones. The refused level is
        // expected to begin with "[", which holds as long as KJSON_MAX_DEPTH is even.
        for (int i = 0; i < 50000; i++)
                deep += "[{\"a\":";
        EXPECT_EQ(parse(deep), "none");
        ASSERT_EQ(kernel_log_records().size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the remainder of the long document is left out of the comparison.
        EXPECT_EQ(kernel_log_records()[0].text.rfind(
                      "KJSON PARSE ERROR (400): nesting too deep at [{\"a\":", 0),
                  0u);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

TEST_F(KjsonTest, AllocationFailureFailsWithoutLineOrLeak)
{
        const std::string doc = "{\"Rules\":[{\"Name\":\"a\",\"IpIncluded\":[\"1.2.3.4\"]},"
                                "{\"UploadLimit\":{\"Shared\":\"1M\",\"PerIp\":\"2K\"}}],"
                                "\"LatencyShift\":3,\"x\":[true,null,-1]}";
        // The result without failures, which every parse that survives the injection must
        // reproduce.
        const std::string full = parse(doc);
        ASSERT_NE(full, "none");
        int failed = 0;
        for (u64 seed = 1; seed <= 300; seed++) {
                kernel_alloc_fail_random(100, seed);
                std::string got = parse(doc);
                // Injection is switched off again before the results are judged, so it covers just
                // the one parse.
                kernel_alloc_fail_random(0, 0);
                // There are two permitted outcomes, no tree or the whole tree. A tree with a
                // member or element missing would fail the comparison.
                if (got == "none")
                        failed++;
                else
                        EXPECT_EQ(got, full);
                EXPECT_EQ(kernel_alloc_live(), live_at_start);
        }
        // Guards the loop itself: if no seed had caused a failure, the checks above would have
        // proved nothing about it.
        EXPECT_GT(failed, 0);
        // A lone number needs its root node, so failing the next allocation leaves nothing to
        // return.
        kernel_alloc_fail_next(1);
        EXPECT_EQ(parse("1"), "none");
        EXPECT_EQ(kernel_log_text(), "");
}

/* Each site has its own limit: a flood at one site does not silence another. */
TEST_F(KjsonTest, EachSiteIsRateLimitedOnItsOwn)
{
        // Twelve errors from one site, of which ten are logged and two dropped. The error after
        // the loop comes from another site and makes the eleventh record.
        for (int i = 0; i < 12; i++)
                parse("");
        parse("x");
        const auto &rec = kernel_log_records();
        ASSERT_EQ(rec.size(), 11u);
        EXPECT_EQ(rec[9].text, "KJSON PARSE ERROR (269): unexpected end of text at \n");
        EXPECT_EQ(rec[10].text, "KJSON PARSE ERROR (384): unexpected chars at x\n");
}

} // namespace
