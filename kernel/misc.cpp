/*
 * Random bytes from a seedable generator, user copies that can be made to
 * fail, the string helpers the kernel offers and named failure points.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include <sys/random.h>

#include "kernel/misc.h"

// Produces a repeatable byte stream, copies between user and kernel pointers, parses numbers and
// addresses, and lets a caller force failures ahead of time. The generator word, the count of
// copies to fail and the set of named failures are shared by the whole process and last between
// calls. Without a seed the generator starts from a fixed word, so the same sequence of requests
// gets the same bytes in each run.
static u64 random_state = 0x2545f4914f6cdd1dull;

void kernel_random_seed(u64 seed)
{
        // Seed 0 selects the starting word, so it replays the unseeded sequence.
        random_state = seed ? seed : 0x2545f4914f6cdd1dull;
}

bool kernel_random_seed_from_system()
{
        u64 seed = 0;
        ssize_t n;
        // A signal may interrupt the call before any byte arrives; only that error is retried.
        do
                n = getrandom(&seed, sizeof(seed), 0);
        while (n < 0 && errno == EINTR);
        if (n != (ssize_t)sizeof(seed))
                return false;
        kernel_random_seed(seed);
        return true;
}

static u64 random_next()
{
        // The step is odd, so the state passes through all 64-bit values before it repeats.
        u64 z = (random_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
}

void get_random_bytes(void *buf, int nbytes)
{
        auto *p = static_cast<unsigned char *>(buf);
        // Each byte costs one generator step and keeps its low 8 bits; a count of zero or less
        // writes nothing.
        for (int i = 0; i < nbytes; i++)
                p[i] = (unsigned char)random_next();
}

static unsigned uaccess_failures;

void kernel_uaccess_fail_next(unsigned n)
{
        uaccess_failures = n;
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
        // Both copy directions draw on this count. A failed copy leaves the destination untouched
        // and reports all n bytes as uncopied.
        if (uaccess_failures) {
                uaccess_failures--;
                return n;
        }
        memcpy(to, from, n);
        return 0;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
        return copy_from_user(to, from, n);
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
        size_t l2 = strlen(s2);
        if (!l2)
                return const_cast<char *>(s1);
        // With len 5 and a 3-byte s2, offsets 0, 1 and 2 are tried. A terminator in s1 does not
        // end the search, so len bytes must be readable.
        while (len >= l2) {
                len--;
                if (!memcmp(s1, s2, l2))
                        return const_cast<char *>(s1);
                s1++;
        }
        return nullptr;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
        unsigned long result = 0;
        if (!base) {
                base = 10;
                if (cp[0] == '0') {
                        base = 8;
                        // Without a hex digit after the x, "0x" stays octal: the result is 0 and
                        // endp points at the x.
                        if ((cp[1] == 'x' || cp[1] == 'X') && isxdigit((unsigned char)cp[2])) {
                                base = 16;
                                cp += 2;
                        }
                }
        } else if (base == 16 && cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
                cp += 2;
        }
        for (;; cp++) {
                unsigned c = (unsigned char)*cp, v;
                if (isdigit(c))
                        v = c - '0';
                else if (isxdigit(c))
                        v = (unsigned)tolower(c) - 'a' + 10;
                else
                        break;
                // In base 8, "19" gives 1 and endp points at the 9.
                if (v >= base)
                        break;
                result = result * base + v;
        }
        if (endp)
                *endp = const_cast<char *>(cp);
        return result;
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
        if (*cp == '-')
                return (long)(0ul - simple_strtoul(cp + 1, endp, base)); /* no signed overflow */
        return (long)simple_strtoul(cp, endp, base);
}

int hex_to_bin(unsigned char ch)
{
        if (ch >= '0' && ch <= '9')
                return ch - '0';
        ch = (unsigned char)tolower(ch);
        if (ch >= 'a' && ch <= 'f')
                return ch - 'a' + 10;
        return -1;
}

bool mac_pton(const char *s, u8 *mac)
{
        for (int i = 0; i < 6; i++) {
                int hi = hex_to_bin((unsigned char)s[i * 3]);
                // A bad first digit may be the terminator, so the character after it is not read.
                int lo = hi < 0 ? -1 : hex_to_bin((unsigned char)s[i * 3 + 1]);
                if (lo < 0 || (i < 5 && s[i * 3 + 2] != ':'))
                        return false;
                mac[i] = (u8)(hi << 4 | lo);
        }
        return true;
}

char *skip_spaces(const char *str)
{
        while (isspace((unsigned char)*str))
                ++str;
        return const_cast<char *>(str);
}

static std::multiset<std::string> &fail_points()
{
        static std::multiset<std::string> points;
        return points;
}

void kernel_fail_call(const char *name)
{
        fail_points().insert(name);
}

bool kernel_should_fail(const char *name)
{
        auto it = fail_points().find(name);
        if (it == fail_points().end())
                return false;
        // Erasing by iterator removes one entry; a name armed twice fails two calls.
        fail_points().erase(it);
        return true;
}

void kernel_fail_reset(void)
{
        fail_points().clear();
}
