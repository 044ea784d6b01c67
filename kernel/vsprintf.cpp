/*
 * The kernel's text formatter: vsnprintf and its friends.
 *
 * It means what the kernel's formatter means, not what libc's does, because
 * the log lines and proc pages built with it must read as they do on the
 * router. Where the two differ the kernel wins:
 *   - a number always shows at least one digit ("%.0d" of 0 is "0"), and
 *     the '#' prefix is kept for zero ("%#x" of 0 is "0x0");
 *   - %p prints bare hex zero-padded to the pointer width, a null pointer
 *     as "(null)", and the letters after %p name an extension (%pI4, %pI4h,
 *     %pM, %pm ...); all of them are consumed, an unknown name prints the
 *     plain pointer;
 *   - an unknown conversion prints itself ('%' and the character), and %n
 *     is one of them: writing through an argument is never done.
 *
 * It runs on the packet path under printk, so it never allocates: digits
 * and extension texts are built in small stack buffers. Output goes through
 * a cursor that counts every character but stores only those that fit, so
 * the length of the whole text is known however small the buffer is.
 */
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernel/printk.h"

namespace
{

enum : unsigned {
        LEFT = 1u << 0,    /* '-': pad on the right */
        PLUS = 1u << 1,    /* '+': show '+' on non-negative signed numbers */
        SPACE = 1u << 2,   /* ' ': show ' ' there instead */
        SPECIAL = 1u << 3, /* '#': "0x"/"0X" for hex, "0" for octal */
        ZEROPAD = 1u << 4, /* '0': pad with zeros between sign and digits */
        SIGN = 1u << 5,    /* the value is signed */
        SMALL = 1u << 6,   /* lowercase hex digits */
};

enum class qual { none, hh, h, l, ll, z, t, j };

struct fmt_spec {
        unsigned flags;
        int width;     /* -1: none given */
        int precision; /* -1: none given */
        unsigned base;
        qual q;
};

/* Where the text goes: pos counts everything, only pos < lim is stored. */
struct out_cursor {
        char *buf;
        size_t lim;
        size_t pos;

        void put(char c)
        {
                if (pos < lim)
                        buf[pos] = c;
                ++pos;
        }
        void fill(char c, int n)
        {
                while (n-- > 0)
                        put(c);
        }
};

bool is_digit(char c)
{
        return c >= '0' && c <= '9';
}

bool is_alnum(char c)
{
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Saturates instead of overflowing: an absurd width only costs padding. */
int parse_int(const char **fmt)
{
        int v = 0;
        while (is_digit(**fmt)) {
                int d = *(*fmt)++ - '0';
                v = v > (INT_MAX - d) / 10 ? INT_MAX : v * 10 + d;
        }
        return v;
}

void put_number(out_cursor &o, unsigned long long num, fmt_spec s)
{
        /* 22 octal digits hold 64 bits */
        char tmp[24];
        const char *digits = (s.flags & SMALL) ? "0123456789abcdef" : "0123456789ABCDEF";
        char sign = 0;

        if (s.flags & LEFT)
                s.flags &= ~ZEROPAD;
        if (s.flags & SIGN) {
                if ((long long)num < 0) {
                        sign = '-';
                        num = 0 - num; /* unsigned: LLONG_MIN has no positive twin */
                } else if (s.flags & PLUS) {
                        sign = '+';
                } else if (s.flags & SPACE) {
                        sign = ' ';
                }
        }
        int width = s.width;
        if (sign)
                width--;
        bool prefix = (s.flags & SPECIAL) && s.base != 10;
        if (prefix)
                width -= s.base == 16 ? 2 : 1;

        int n = 0;
        do {
                tmp[n++] = digits[num % s.base];
                num /= s.base;
        } while (num);

        int precision = s.precision > n ? s.precision : n;
        width -= precision;

        if (!(s.flags & (LEFT | ZEROPAD)))
                o.fill(' ', width);
        if (sign)
                o.put(sign);
        if (prefix) {
                o.put('0');
                if (s.base == 16)
                        o.put((s.flags & SMALL) ? 'x' : 'X');
        }
        if (s.flags & ZEROPAD)
                o.fill('0', width);
        o.fill('0', precision - n);
        while (n > 0)
                o.put(tmp[--n]);
        if (s.flags & LEFT)
                o.fill(' ', width);
}

void put_text(out_cursor &o, const char *str, int len, const fmt_spec &s)
{
        if (!(s.flags & LEFT))
                o.fill(' ', s.width - len);
        for (int i = 0; i < len; i++)
                o.put(str[i]);
        if (s.flags & LEFT)
                o.fill(' ', s.width - len);
}

/* Precision bounds what is read: the text need not end within it. */
void put_string(out_cursor &o, const char *str, const fmt_spec &s)
{
        int len = 0;
        while ((s.precision < 0 || len < s.precision) && str[len])
                len++;
        put_text(o, str, len, s);
}

char *hex_byte(char *p, u8 b)
{
        *p++ = "0123456789abcdef"[b >> 4];
        *p++ = "0123456789abcdef"[b & 15];
        return p;
}

/*
 * %pI4 (%pi4 with three digits per byte): ext[2] tells how the pointed-to
 * u32 is stored: memory order by default ('n', 'b': network, big-endian),
 * 'h' host order, 'l' little-endian.
 */
void ip4_text(char *p, const u8 *addr, const char *ext)
{
        bool reverse = ext[2] == 'l';
        if (ext[2] == 'h')
                reverse = std::endian::native == std::endian::little;
        bool leading_zeros = ext[0] == 'i';

        for (int i = 0; i < 4; i++) {
                unsigned b = addr[reverse ? 3 - i : i];
                if (leading_zeros || b >= 100)
                        *p++ = (char)('0' + b / 100);
                if (leading_zeros || b >= 10)
                        *p++ = (char)('0' + b / 10 % 10);
                *p++ = (char)('0' + b % 10);
                if (i < 3)
                        *p++ = '.';
        }
        *p = 0;
}

/* %pM "xx:xx:..", %pMF with '-', %pm without separators; 'R' reverses. */
/*
 * %pI6: eight groups of four hex digits; %pI6c the compressed form
 * (RFC 5952): no leading zeros, the longest run of two or more zero
 * groups (the first of equal runs) as "::".
 */
void ip6_text(char *p, const u8 *addr, const char *ext)
{
        static const char hex[] = "0123456789abcdef";
        bool compress = ext[2] == 'c';
        u16 g[8];
        for (int i = 0; i < 8; i++)
                g[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);
        int run_at = -1, run_len = 0;
        for (int i = 0; compress && i < 8;) {
                int j = i;
                while (j < 8 && g[j] == 0)
                        j++;
                if (j - i > run_len && j - i >= 2) {
                        run_at = i;
                        run_len = j - i;
                }
                i = j > i ? j : i + 1;
        }
        for (int i = 0; i < 8; i++) {
                if (i == run_at) {
                        *p++ = ':';
                        if (i == 0)
                                *p++ = ':';
                        i += run_len - 1;
                        continue;
                }
                bool lead = !compress;
                for (int shift = 12; shift >= 0; shift -= 4) {
                        unsigned d = g[i] >> shift & 0xf;
                        if (lead || d || shift == 0) {
                                *p++ = hex[d];
                                lead = true;
                        }
                }
                if (i < 7)
                        *p++ = ':';
        }
        *p = 0;
}

void mac_text(char *p, const u8 *addr, const char *ext)
{
        bool reverse = ext[1] == 'R';
        char sep = ext[0] == 'm' ? 0 : ext[1] == 'F' ? '-' : ':';

        for (int i = 0; i < 6; i++) {
                p = hex_byte(p, addr[reverse ? 5 - i : i]);
                if (sep && i < 5)
                        *p++ = sep;
        }
        *p = 0;
}

void put_pointer(out_cursor &o, const void *ptr, const char *ext, fmt_spec s)
{
        char text[48];

        if (!ptr) {
                put_string(o, "(null)", s);
                return;
        }
        if ((ext[0] == 'I' || ext[0] == 'i') && ext[1] == '4') {
                ip4_text(text, (const u8 *)ptr, ext);
                put_string(o, text, s);
                return;
        }
        if (ext[0] == 'I' && ext[1] == '6' && (ext[2] == 'c' || !is_alnum(ext[2]))) {
                ip6_text(text, (const u8 *)ptr, ext);
                put_string(o, text, s);
                return;
        }
        if (ext[0] == 'M' || ext[0] == 'm') {
                mac_text(text, (const u8 *)ptr, ext);
                put_string(o, text, s);
                return;
        }
        s.flags |= SMALL;
        s.base = 16;
        if (s.width < 0) {
                s.width = 2 * (int)sizeof(void *) + ((s.flags & SPECIAL) ? 2 : 0);
                s.flags |= ZEROPAD;
        }
        put_number(o, (uintptr_t)ptr, s);
}

long long fetch_signed(va_list *ap, qual q)
{
        switch (q) {
        case qual::hh:
                return (signed char)va_arg(*ap, int);
        case qual::h:
                return (short)va_arg(*ap, int);
        case qual::l:
                return va_arg(*ap, long);
        case qual::ll:
                return va_arg(*ap, long long);
        case qual::z:
                return va_arg(*ap, std::make_signed_t<size_t>);
        case qual::t:
                return va_arg(*ap, ptrdiff_t);
        case qual::j:
                return va_arg(*ap, intmax_t);
        case qual::none:
                break;
        }
        return va_arg(*ap, int);
}

unsigned long long fetch_unsigned(va_list *ap, qual q)
{
        switch (q) {
        case qual::hh:
                return (unsigned char)va_arg(*ap, int);
        case qual::h:
                return (unsigned short)va_arg(*ap, int);
        case qual::l:
                return va_arg(*ap, unsigned long);
        case qual::ll:
                return va_arg(*ap, unsigned long long);
        case qual::z:
                return va_arg(*ap, size_t);
        case qual::t:
                return va_arg(*ap, std::make_unsigned_t<ptrdiff_t>);
        case qual::j:
                return va_arg(*ap, uintmax_t);
        case qual::none:
                break;
        }
        return va_arg(*ap, unsigned);
}

unsigned parse_flags(const char **fmt)
{
        unsigned flags = 0;
        for (;; ++*fmt) {
                switch (**fmt) {
                case '-':
                        flags |= LEFT;
                        break;
                case '+':
                        flags |= PLUS;
                        break;
                case ' ':
                        flags |= SPACE;
                        break;
                case '#':
                        flags |= SPECIAL;
                        break;
                case '0':
                        flags |= ZEROPAD;
                        break;
                default:
                        return flags;
                }
        }
}

qual parse_qualifier(const char **fmt)
{
        const char *f = *fmt;
        qual q = qual::none;

        switch (*f) {
        case 'h':
                q = f[1] == 'h' ? qual::hh : qual::h;
                break;
        case 'l':
                q = f[1] == 'l' ? qual::ll : qual::l;
                break;
        case 'L':
        case 'q':
                q = qual::ll;
                break;
        case 'z':
        case 'Z':
                q = qual::z;
                break;
        case 't':
                q = qual::t;
                break;
        case 'j':
                q = qual::j;
                break;
        default:
                return q;
        }
        *fmt += (q == qual::hh || (q == qual::ll && *f == 'l')) ? 2 : 1;
        return q;
}

/* Formats one conversion starting after its '%'; returns where the format goes on. */
const char *put_conversion(out_cursor &o, const char *fmt, va_list *ap)
{
        fmt_spec s = {parse_flags(&fmt), -1, -1, 10, qual::none};

        if (*fmt == '*') {
                fmt++;
                s.width = va_arg(*ap, int);
                if (s.width < 0) {
                        s.flags |= LEFT;
                        s.width = s.width == INT_MIN ? INT_MAX : -s.width;
                }
        } else if (is_digit(*fmt)) {
                s.width = parse_int(&fmt);
        }
        if (*fmt == '.') {
                fmt++;
                if (*fmt == '*') {
                        fmt++;
                        s.precision = va_arg(*ap, int); /* negative: as if none */
                        if (s.precision < 0)
                                s.precision = -1;
                } else {
                        s.precision = parse_int(&fmt);
                }
        }
        s.q = parse_qualifier(&fmt);

        switch (*fmt) {
        case 'd':
        case 'i':
                s.flags |= SIGN;
                put_number(o, (unsigned long long)fetch_signed(ap, s.q), s);
                return fmt + 1;
        case 'u':
                put_number(o, fetch_unsigned(ap, s.q), s);
                return fmt + 1;
        case 'x':
                s.flags |= SMALL;
                [[fallthrough]];
        case 'X':
                s.base = 16;
                put_number(o, fetch_unsigned(ap, s.q), s);
                return fmt + 1;
        case 'o':
                s.base = 8;
                put_number(o, fetch_unsigned(ap, s.q), s);
                return fmt + 1;
        case 'c': {
                char c = (char)(unsigned char)va_arg(*ap, int);
                put_text(o, &c, 1, s);
                return fmt + 1;
        }
        case 's': {
                const char *str = va_arg(*ap, const char *);
                /* like the kernel, an address in the first page is a null plus an offset */
                put_string(o, (uintptr_t)str < 4096 ? "(null)" : str, s);
                return fmt + 1;
        }
        case 'p': {
                const void *ptr = va_arg(*ap, const void *);
                fmt++;
                put_pointer(o, ptr, fmt, s);
                while (is_alnum(*fmt))
                        fmt++;
                return fmt;
        }
        case '%':
                o.put('%');
                return fmt + 1;
        default:
                /* unknown (or %n): print the '%', the character follows as text */
                o.put('%');
                return fmt;
        }
}

} // namespace

int kvsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
        /* A size that does not fit an int is a length computed below zero:
           writing would run past the buffer. */
        if (size > INT_MAX)
                return 0;

        out_cursor o = {buf, size ? size - 1 : 0, 0};
        va_list ap;
        va_copy(ap, args);
        while (*fmt) {
                if (*fmt != '%') {
                        o.put(*fmt++);
                        continue;
                }
                fmt = put_conversion(o, fmt + 1, &ap);
        }
        va_end(ap);
        if (size)
                buf[o.pos < o.lim ? o.pos : o.lim] = 0;
        return o.pos > INT_MAX ? INT_MAX : (int)o.pos;
}

int ksnprintf(char *buf, size_t size, const char *fmt, ...)
{
        va_list a;
        va_start(a, fmt);
        int r = kvsnprintf(buf, size, fmt, a);
        va_end(a);
        return r;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
        int r = kvsnprintf(buf, size, fmt, args);
        if ((size_t)r < size)
                return r;
        return size ? (int)size - 1 : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
        va_list a;
        va_start(a, fmt);
        int r = vscnprintf(buf, size, fmt, a);
        va_end(a);
        return r;
}

int ksprintf(char *buf, const char *fmt, ...)
{
        va_list a;
        va_start(a, fmt);
        int r = kvsnprintf(buf, INT_MAX, fmt, a);
        va_end(a);
        return r;
}
