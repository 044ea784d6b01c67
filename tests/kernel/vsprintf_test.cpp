/*
 * The kernel formatter: conversions, flags and the %p extensions against
 * expected texts, the standard conversions against the host's snprintf, and
 * what each of the five entry points writes and returns when the buffer is
 * short.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/printk.h"

namespace
{

// Formats into a fixed 512-byte buffer and returns the text. The caller owns ap and must call
// va_end on it itself.
std::string vfmt(const char *fmt, va_list ap)
{
        char buf[512];
        int n = kvsnprintf(buf, sizeof(buf), fmt, ap);
        // The two agree only if the text fitted and holds no zero byte inside, so a conversion
        // that miscounts its output fails here even when its text looks right. A negative return
        // turns into a huge size_t and fails too. The check is not fatal, so the caller still gets
        // the text to compare.
        EXPECT_EQ((size_t)n, strlen(buf)) << fmt;
        return buf;
}

// The attribute has the compiler match the arguments to the format, so a wrong length modifier in
// a test shows up when it is built.
__attribute__((format(printf, 1, 2))) std::string F(const char *fmt, ...)
{
        va_list ap;
        va_start(ap, fmt);
        std::string s = vfmt(fmt, ap);
        va_end(ap);
        return s;
}

/* For formats the compiler's checker rejects on purpose. */
std::string unchecked(const char *fmt, ...)
{
        // Without the attribute nothing compares the arguments with the format. The test itself
        // must pass the type each conversion reads, such as 42u for %+u.
        va_list ap;
        va_start(ap, fmt);
        std::string s = vfmt(fmt, ap);
        va_end(ap);
        return s;
}

// The formatter has already run when a case is built; check() only compares. want and call are
// borrowed pointers, so whatever they point to must outlive the comparison.
struct fmt_case {
        const char *want;
        const char *call;
        std::string got;
};
// The arguments are used twice: as source text for the failure message, where INT_MIN stays a
// name, and as the real call.
#define CASE(want, ...)                                                                            \
        fmt_case                                                                                   \
        {                                                                                          \
                want, #__VA_ARGS__, F(__VA_ARGS__)                                                 \
        }
/* flag mixes the checker calls pointless: the formatter still has to get them right */
#define UNCHECKED(want, ...)                                                                       \
        fmt_case                                                                                   \
        {                                                                                          \
                want, #__VA_ARGS__, unchecked(__VA_ARGS__)                                         \
        }

// got is a std::string, so the comparison is by content and not by pointer. A failing case does
// not stop the ones after it.
void check(const std::vector<fmt_case> &cases)
{
        for (const auto &c : cases)
                EXPECT_EQ(c.want, c.got) << c.call;
}

/* Pointers print bare, lowercase and zero-padded to the host pointer width. */
std::string hexptr(const char *digits)
{
        // With 8-byte pointers "beef12" gets 16 - 6 = 10 zeros in front. digits may not be longer
        // than the full width, because the unsigned subtraction would wrap.
        return std::string(2 * sizeof(void *) - strlen(digits), '0') + digits;
}

TEST(Vsprintf, Integers)
{
        // Variadic arguments narrower than int arrive as int, so the formatter has to cut them
        // back itself: 128 under %hhd becomes -128. The sign counts towards the width, giving
        // +0042 for %+05d. Precision sets the digits before width pads them: %7.5d of 42 is 00042
        // behind two spaces. A negative * width means left-justified, a negative * precision means
        // none.
        check({
            CASE("42|-42|0", "%d|%i|%d", 42, -42, 0),
            CASE("-2147483648", "%d", INT_MIN),
            CASE("2147483647", "%i", INT_MAX),
            CASE("4294967295", "%u", UINT_MAX),
            CASE("-9223372036854775808", "%lld", LLONG_MIN),
            CASE("9223372036854775807", "%lld", LLONG_MAX),
            CASE("18446744073709551615", "%llu", ULLONG_MAX),
            CASE("1777777777777777777777", "%llo", ULLONG_MAX),
            CASE("ffffffffffffffff|FFFFFFFF", "%llx|%X", ULLONG_MAX, UINT_MAX),
            CASE("-1|255|ff", "%hhd|%hhu|%hhx", -1, 255, -1),
            CASE("-128|127", "%hhd|%hhd", 128, 127),
            CASE("-32768|65535|ffff", "%hd|%hu|%hx", 32768, -1, -1),
            CASE("-1|-5|-7|-9", "%ld|%zd|%td|%jd", -1L, (ssize_t)-5, (ptrdiff_t)-7, (intmax_t)-9),
            /* size_t is the target's width: 32 bits on the router. */
            CASE(sizeof(size_t) == 8 ? "18446744073709551615" : "4294967295", "%zu", SIZE_MAX),
            CASE("18446744073709551615", "%ju", UINTMAX_MAX),
            CASE("[   42]|[42   ]|[00042]", "[%5d]|[%-5d]|[%05d]", 42, 42, 42),
            CASE("[  -42]|[-42  ]|[-0042]", "[%5d]|[%-5d]|[%05d]", -42, -42, -42),
            UNCHECKED("[+42]|[ 42]|[+42]|[-42]", "[%+d]|[% d]|[%+ d]|[% d]", 42, 42, 42, -42),
            CASE("[+0042]|[ 0042]", "[%+05d]|[% 05d]", 42, 42),
            UNCHECKED("[42   ]", "[%-05d]", 42),                          /* '-' beats '0' */
            UNCHECKED("[42]|[4294967295]", "[%+u]|[% u]", 42u, UINT_MAX), /* unsigned: no sign */
            CASE("[-2147483648 ]", "[%-12d]", INT_MIN),
            CASE("[-9223372036854775808]", "[%5lld]", LLONG_MIN),
            CASE("[  00042]|[-00042]|[00042]", "[%7.5d]|[%.5d]|[%.5u]", 42, -42, 42u),
            CASE("[    7]|[7    ]", "[%*d]|[%*d]", 5, 7, -5, 7),
            CASE("[007]|[7]", "[%.*d]|[%.*d]", 3, 7, -3, 7),
            CASE("[   007]", "[%*.*d]", 6, 3, 7),
            CASE("0x1f|0X1F|017|0", "%#x|%#X|%#o|%o", 31, 31, 15, 0),
            CASE("[0x001f]|[  0x1f]|[0x1f  ]", "[%#06x]|[%#6x]|[%-#6x]", 31, 31, 31),
            CASE("100", "%2d", 100), /* width never cuts */
            /* the kernel's own choices, where libc differs */
            CASE("0x0|00", "%#x|%#o", 0, 0),
            CASE("[0]|[   0]", "[%.0d]|[%4.0u]", 0, 0u),
        });
}

// Covers each pairing of format and value without written-out texts. The formats leave out a zero
// precision, where the kernel's text for 0 is not the host's.
TEST(Vsprintf, MatchesHostOnStandardIntegers)
{
        const char *formats[] = {"%d",   "%5d",   "%-5d",   "%05d", "%+d", "% d",   "%+6d",
                                 "%.3d", "%8.3d", "%-8.3d", "%x",   "%#X", "%#10x", "%o",
                                 "%#o",  "%u",    "%-+7d",  "%*d",  "%X"};
        const int values[] = {0, 1, -1, 42, -42, 255, 1000000, INT_MIN, INT_MAX};
        for (const char *f : formats) {
                for (int v : values) {
                        if (v == 0 && strchr(f, '#'))
                                continue; /* the kernel keeps the prefix for zero */
                        char want[64];
                        // A * reads an int of its own before the value, so these formats need the
                        // extra 9 as their width; without it the value would be taken for the
                        // width.
                        if (strchr(f, '*'))
                                snprintf(want, sizeof(want), f, 9, v);
                        else
                                snprintf(want, sizeof(want), f, v);
                        std::string got = strchr(f, '*') ? unchecked(f, 9, v) : unchecked(f, v);
                        EXPECT_EQ(want, got) << f << " of " << v;
                }
        }
        const char *lformats[] = {"%lld", "%20lld", "%-22lld", "%llx", "%llu", "%+lld"};
        // The low 32 bits of 1LL << 40 are all zero, so a formatter that dropped the upper half
        // would print 0.
        const long long lvalues[] = {0, -1, LLONG_MIN, LLONG_MAX, 1LL << 40};
        for (const char *f : lformats) {
                for (long long v : lvalues) {
                        char want[64];
                        snprintf(want, sizeof(want), f, v);
                        EXPECT_EQ(want, unchecked(f, v)) << f << " of " << v;
                }
        }
}

TEST(Vsprintf, CharsStringsAndText)
{
        // There is no terminator, so the precision must also bound the reading: measuring the
        // whole string before cutting it would run past the array.
        const char unterminated[3] = {'a', 'b', 'c'};
        check({
            CASE("x|[  x]|[x  ]", "%c|[%3c]|[%-3c]", 'x', 'x', 'x'),
            CASE("[hi]|[   hi]|[hi   ]", "[%s]|[%5s]|[%-5s]", "hi", "hi", "hi"),
            CASE("[hel]|[  hel]|[]", "[%.3s]|[%5.3s]|[%.0s]", "hello", "hello", "hello"),
            CASE("[ab]|[abc]", "[%.*s]|[%.3s]", 2, unterminated, unterminated),
            CASE("[hello]", "[%.*s]", -1, "hello"), /* negative precision: none */
            UNCHECKED("(null)|[  (nul]", "%s|[%6.4s]", (const char *)nullptr,
                      (const char *)nullptr),
            UNCHECKED("[   hi]", "[%05s]", "hi"), /* text pads with spaces only */
            UNCHECKED("100%|[%]", "100%%|[%5%]"),
            CASE("a5b", "a%db", 5),
        });
        /* Unknown conversions print themselves and take no argument. */
        EXPECT_EQ("%y 7", unchecked("%y %d", 7));
        // The width and the flag are parsed and then dropped; only the percent sign and the letter
        // come back.
        EXPECT_EQ("%w|%k", unchecked("%5w|%-k"));
        EXPECT_EQ("end %", unchecked("end %"));
        /* %n never writes through its argument. */
        int victim = 12345;
        // Both sides matter: the conversion shows up as plain text, and the variable whose address
        // was passed keeps its value.
        EXPECT_EQ("ab%ncd", unchecked("ab%ncd", &victim));
        EXPECT_EQ(12345, victim);
}

TEST(Vsprintf, Pointers)
{
        // Only the address is used; the value is never read.
        int dummy;
        char big[64];
        snprintf(big, sizeof(big), "%llx", (unsigned long long)(uintptr_t)&dummy);
        const void *p = (const void *)(uintptr_t)0xbeef12;
        // want points into hexptr's temporary strings, which live until the end of this whole
        // statement. Keeping the cases in a named vector first would leave those pointers
        // dangling. An explicit width replaces the zero padding, so %8p gives two spaces and
        // beef12. Letters and digits after %p are swallowed even when they name no extension.
        check({
            CASE(hexptr("beef12").c_str(), "%p", p),
            CASE(hexptr(big).c_str(), "%p", (void *)&dummy),
            CASE("(null)|[  (null)]", "%p|[%8p]", (void *)nullptr, (void *)nullptr),
            CASE("[  beef12]|[beef12  ]", "[%8p]|[%-8p]", p, p),
            CASE((hexptr("beef12") + "|x").c_str(), "%pZZ9|x", p), /* unknown name */
            CASE((hexptr("beef12") + " .").c_str(), "%pI6X .", p),
        });
}

TEST(Vsprintf, AddressExtensions)
{
        const u8 ip[4] = {192, 168, 1, 20}; /* network order, as on the wire */
        // Passed by address like the others, but read as a number, so the result does not depend
        // on the machine's byte order.
        const u32 host = 0x0a000105;        /* 10.0.1.5 in host order */
        // Six different bytes make a wrong order visible in the reversed form, and the leading
        // 0x00 shows that each byte keeps two digits.
        const u8 mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
        check({
            CASE("192.168.1.20", "%pI4", ip),
            CASE("192.168.1.20", "%pI4n", ip),
            CASE("20.1.168.192", "%pI4l", ip),
            CASE("10.0.1.5", "%pI4h", &host),
            CASE("192.168.001.020", "%pi4", ip),
            CASE("0.0.0.0|255.255.255.255", "%pI4|%pI4", "\0\0\0", "\xff\xff\xff\xff"),
            CASE("[192.168.1.20    ]|", "[%-16pI4]|", ip),
            CASE("[    192.168.1.20]", "[%16pI4]", ip),
            CASE("[10.0.1.5  ]", "[%-10pI4h]", &host),
            CASE("00:1a:2b:c3:d4:ef", "%pM", mac),
            CASE("001a2bc3d4ef", "%pm", mac),
            CASE("00-1a-2b-c3-d4-ef|ef:d4:c3:2b:1a:00", "%pMF|%pMR", mac, mac),
            CASE("[  00:1a:2b:c3:d4:ef]", "[%19pM]", mac),
            CASE("[001a2bc3d4ef  ]", "[%-14pm]", mac),
            CASE("(null) (null)", "%pI4 %pM", (void *)nullptr, (void *)nullptr),
            CASE("ip 192.168.1.20:80 up", "ip %pI4:%u up", ip, 80u),
        });
}

TEST(Vsprintf, Ip6Addresses)
{
        const u8 doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // The groups are 2001 db8 0 1 0 0 1 0. The run of two is the longest and becomes the
        // double colon, while the lone zeros before and after it stay.
        const u8 mid[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
        const u8 two_runs[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
        const u8 one_zero[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
        // Zeros are dropped inside a group as well: 02 1a prints as 21a.
        const u8 ll[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                           0x02, 0x1a, 0x2b, 0xff, 0xfe, 0xc3, 0xd4, 0xef};
        const u8 zero[16] = {};
        check({
            CASE("2001:db8::1", "%pI6c", doc),
            CASE("2001:db8:0:1::1:0", "%pI6c", mid),
            /* Equal runs: the first is compressed. */
            CASE("2001:db8::1:0:0:1", "%pI6c", two_runs),
            /* A single zero group stays a group. */
            CASE("2001:db8:0:1:1:1:1:1", "%pI6c", one_zero),
            CASE("fe80::21a:2bff:fec3:d4ef", "%pI6c", ll),
            CASE("::", "%pI6c", zero),
            CASE("2001:0db8:0000:0000:0000:0000:0000:0001", "%pI6", doc),
            CASE("[2001:db8::1     ]|", "[%-16pI6c]|", doc),
        });
}

/* ksnprintf and scnprintf on "hello 42" (8 characters) into a buffer of `size`. */
struct trunc_case {
        // The size handed to the function, not that of the real array.
        size_t size;
        const char *stored; /* the buffer afterwards; nullptr: untouched */
        int snprintf_ret;   /* the whole length, always */
        int scnprintf_ret;  /* what was stored */
};

TEST(Vsprintf, TruncationAndReturnValues)
{
        // At size 8 seven characters and the terminator fit: "hello 4" is stored, ksnprintf
        // returns 8 and scnprintf 7. Size 64 claims more than the 16 bytes there are, which works
        // because only 9 are written.
        const trunc_case cases[] = {
            {0, nullptr, 8, 0},   {1, "", 8, 0},         {2, "h", 8, 1},
            {8, "hello 4", 8, 7}, {9, "hello 42", 8, 8}, {64, "hello 42", 8, 8},
        };
        for (const auto &c : cases) {
                for (bool whole : {true, false}) {
                        char buf[16];
                        memset(buf, '#', sizeof(buf));
                        int ret = whole ? ksnprintf(buf, c.size, "hello %d", 42)
                                        : scnprintf(buf, c.size, "hello %d", 42);
                        EXPECT_EQ(whole ? c.snprintf_ret : c.scnprintf_ret, ret) << c.size;
                        // With size 0 not even a terminator is written, so the buffer is no string
                        // and a string comparison would run off its end.
                        if (c.stored) {
                                EXPECT_STREQ(c.stored, buf) << c.size;
                        }
                        // Text plus terminator, so buf[used] is the first byte that must still
                        // hold the filler.
                        size_t used = c.stored ? strlen(c.stored) + 1 : 0;
                        EXPECT_EQ('#', buf[used]) << c.size;
                }
        }
        /* Nothing is stored past the cut, and a null buffer is fine for measuring. */
        char buf[8];
        memset(buf, '#', sizeof(buf));
        // The whole text is 8 + 1 + 1 = 10 characters. The cut falls inside the padding, which has
        // to be counted on although it is no longer stored.
        EXPECT_EQ(10, ksnprintf(buf, 4, "%-8s|%s", "ab", "c"));
        EXPECT_EQ(0, memcmp(buf, "ab \0####", 8));
        EXPECT_EQ(7, ksnprintf(nullptr, 0, "%pI4", "\x01\x02\x03\x04"));
        EXPECT_EQ(0, scnprintf(nullptr, 0, "%d", 5));

        /* A size that went below zero writes nothing. */
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(0, ksnprintf(buf, (size_t)-3, "%d", 5));
        // The cast comes before the addition, which would overflow as an int.
        EXPECT_EQ(0, scnprintf(buf, (size_t)INT_MAX + 1, "%d", 5));
        EXPECT_EQ('#', buf[0]);

        char big[64];
        // ksprintf is given no size, so the caller must provide the room: here 12 characters and a
        // terminator.
        EXPECT_EQ(12, ksprintf(big, "%s=%08x", "key", 0xabcdu));
        EXPECT_STREQ("key=0000abcd", big);
}

/* vscnprintf lets callers append until the buffer is full, never past it. */
__attribute__((format(printf, 4, 5))) int append(char *buf, size_t size, int len, const char *fmt,
                                                 ...)
{
        va_list ap;
        va_start(ap, fmt);
        // len must stay below size, or the unsigned difference would wrap or leave no room. The
        // returned count excludes the terminator and is what was really stored, which keeps len in
        // range from call to call.
        int n = vscnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        return len + n;
}

TEST(Vsprintf, AppendingWithScnprintfStopsAtTheEnd)
{
        char buf[10];
        int len = 0;
        // len goes 4, 8, then 9: with two bytes left only "1" and the terminator fit. The last two
        // rounds have one byte left and add 0. Adding the whole length instead would take len to
        // 12, past the buffer.
        for (int i = 0; i < 5; i++)
                len = append(buf, sizeof(buf), len, "%d,", 100 + i);
        EXPECT_EQ(9, len);
        EXPECT_STREQ("100,101,1", buf);
}

} // namespace
