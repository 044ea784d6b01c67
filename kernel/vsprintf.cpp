/* Placeholder formatter: replaced by the kernel's own formatter. */
#include <cstdio>

#include "kernel/printk.h"

int kvsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
        return vsnprintf(buf, size, fmt, args);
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
        if (!size)
                return 0;
        int r = kvsnprintf(buf, size, fmt, args);
        if (r < 0)
                return 0;
        return (size_t)r < size ? r : (int)size - 1;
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
        int r = kvsnprintf(buf, (size_t)1 << 30, fmt, a);
        va_end(a);
        return r;
}
