/*
 * The kernel log. printk formats with the kernel's own formatter (which
 * knows %pI4, %pI4h and %pM) and keeps every record; dmesg shows the text.
 * A message without a level that follows a line left open continues it.
 *
 * Per-call-site rate limits follow the kernel: at most `burst` lines per
 * `interval` jiffies; when a new window opens after suppressed lines, the
 * notice "<function>: N callbacks suppressed" is logged first.
 */
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "kernel/time.h"
#include "kernel/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_DEFAULT 4 /* level of a record without an explicit one */

__attribute__((format(printf, 1, 2))) int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);

/* Kernel formatter: vsnprintf returns the length the whole text would have. */
int kvsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__attribute__((format(printf, 3, 4))) int ksnprintf(char *buf, size_t size, const char *fmt, ...);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__attribute__((format(printf, 3, 4))) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__attribute__((format(printf, 2, 3))) int ksprintf(char *buf, const char *fmt, ...);

struct ratelimit_state {
        int interval;
        int burst;
        int printed;
        int missed;
        u32 begin;
        struct ratelimit_state *next_registered; /* so a module load can reset its sites */
        bool registered;
};

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                                    \
        struct ratelimit_state name = {(interval_init), (burst_init), 0, 0, 0, nullptr, false}

int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)

#define printk_ratelimited(fmt, ...)                                                               \
        ({                                                                                         \
                static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,                     \
                                              DEFAULT_RATELIMIT_BURST);                            \
                if (__ratelimit(&_rs))                                                             \
                        printk(fmt, ##__VA_ARGS__);                                                \
        })

/* A module load starts with fresh rate-limit windows at every site. */
void kernel_ratelimit_reset_all(void);

struct kernel_log_record {
        int level;          /* 0..7, or LOGLEVEL_DEFAULT */
        std::string text;   /* as formatted, level prefix removed */
        bool plain = false; /* printed without a level: shown at the default one */
};

/* Host and test access to the log. */
const std::vector<kernel_log_record> &kernel_log_records(void);
std::string kernel_log_text(void); /* what dmesg prints */
void kernel_log_clear(void);
/*
 * A host that runs for months keeps only the newest records, as the
 * kernel's ring does: past max_records the oldest go. 0 (the default)
 * keeps every record.
 */
void kernel_log_limit(size_t max_records);

/*
 * The records one thread prints while a capture is set on it, so that a
 * host can tell what one request caused from what other threads (packets,
 * the timer) logged meanwhile. A quiet capture keeps them from the log
 * altogether: a host reading a document for itself adds nothing to what
 * dmesg shows. One capture per thread; they do not nest.
 */
struct kernel_log_capture {
        std::vector<kernel_log_record> records;
        bool quiet = false;
};
void kernel_log_capture_begin(struct kernel_log_capture *c);
void kernel_log_capture_end(void);
