/*
 * The kernel log and per-site rate limits.
 *
 * Records are kept whole: a message that does not end its line stays open,
 * and the next message without a level of its own continues it. A message
 * with a level closes an open line first, as the kernel does.
 */
#include <cstdio>

#include "kernel/host.h"
#include "kernel/printk.h"

static std::vector<kernel_log_record> records;
static bool line_open;
static size_t records_kept; /* 0: all */
static thread_local struct kernel_log_capture *capture;
static thread_local bool capture_line_open;

void kernel_log_capture_begin(struct kernel_log_capture *c)
{
        capture = c;
        capture_line_open = false;
}

void kernel_log_capture_end(void)
{
        capture = nullptr;
}

void kernel_log_limit(size_t max_records)
{
        records_kept = max_records;
}

/* Past the limit the oldest quarter goes at once, so the cost spreads over many records. */
static void log_trim(void)
{
        if (!records_kept || records.size() <= records_kept)
                return;
        // With a limit of 100, the 101st record leaves the newest 75. The minimum of 1 matters for
        // a limit of 1, where 3/4 rounds to 0: the caller still reads records.back() afterwards.
        size_t keep = records_kept * 3 / 4 ? records_kept * 3 / 4 : 1;
        records.erase(records.begin(), records.begin() + (records.size() - keep));
}

static void emit(const kernel_log_record &r)
{
        const struct kernel_host *host = kernel_get_host();
        if (host->log)
                host->log(r.plain ? -1 : r.level, r.text.data(), r.text.size());
}

/* A record into a list: continues the open line, or starts a new one. True if it is open now. */
static bool log_append(std::vector<kernel_log_record> &to, bool open, int level, bool cont,
                       const char *text, size_t len)
{
        if (open && (cont || level < 0))
                to.back().text.append(text, len);
        else
                to.push_back(
                    {level < 0 ? LOGLEVEL_DEFAULT : level, std::string(text, len), level < 0});
        return !to.back().text.empty() && to.back().text.back() != '\n';
}

static int vprintk_held(const char *fmt, va_list args);

/* The records are the processor's: every writer and reader holds it. */
int vprintk(const char *fmt, va_list args)
{
        kernel_cpu_get();
        int r = vprintk_held(fmt, args);
        kernel_cpu_put();
        return r;
}

static int vprintk_held(const char *fmt, va_list args)
{
        char buf[1024];
        int n = kvsnprintf(buf, sizeof(buf), fmt, args);
        if (n < 0)
                return n;
        size_t len = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;
        const char *text = buf;
        int level = -1; /* none given */
        bool cont = false;
        while (len >= 2 && text[0] == KERN_SOH[0]) {
                char c = text[1];
                if (c >= '0' && c <= '7')
                        level = c - '0';
                else if (c == 'd')
                        level = LOGLEVEL_DEFAULT;
                else if (c == 'c')
                        cont = true;
                text += 2;
                len -= 2;
        }
        if (capture) {
                capture_line_open =
                    log_append(capture->records, capture_line_open, level, cont, text, len);
                if (capture->quiet)
                        return (int)len;
        }
        bool starts = !(line_open && (cont || level < 0));
        if (starts && line_open)
                emit(records.back());
        line_open = log_append(records, line_open, level, cont, text, len);
        if (starts)
                log_trim();
        if (!line_open)
                emit(records.back());
        return (int)len;
}

int printk(const char *fmt, ...)
{
        va_list args;
        va_start(args, fmt);
        int r = vprintk(fmt, args);
        va_end(args);
        return r;
}

const std::vector<kernel_log_record> &kernel_log_records(void)
{
        return records;
}

std::string kernel_log_text(void)
{
        std::string out;
        kernel_cpu_get();
        for (const auto &r : records) {
                out += r.text;
                // A line still open, or displaced before its newline came, gets one here; the
                // stored record is unchanged.
                if (out.empty() || out.back() != '\n')
                        out += '\n';
        }
        kernel_cpu_put();
        return out;
}

void kernel_log_clear(void)
{
        kernel_cpu_get();
        records.clear();
        // Must be cleared with the records, or the next message without a level would append to
        // the back of an empty vector.
        line_open = false;
        kernel_cpu_put();
}

static struct ratelimit_state *registered_sites;

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
        // A site is linked once and never unlinked, so its state must stay alive as long as the
        // list is used. Linking it again could close the list into a loop.
        if (!rs->registered) {
                rs->registered = true;
                rs->next_registered = registered_sites;
                registered_sites = rs;
        }
        // An interval of 0 turns limiting off, whereas a burst of 0 with an interval suppresses
        // every call.
        if (!rs->interval)
                return 1;
        if (!rs->begin)
                rs->begin = jiffies;
        if (time_after(jiffies, rs->begin + (u32)rs->interval)) {
                // With a burst of 10, 14 calls in one window give 10 passes and 4 missed; the
                // first call after the window logs the 4 and then passes itself.
                if (rs->missed)
                        printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
                rs->begin = jiffies;
                rs->printed = 0;
                rs->missed = 0;
        }
        if (rs->burst && rs->burst > rs->printed) {
                rs->printed++;
                return 1;
        }
        rs->missed++;
        return 0;
}

void kernel_ratelimit_reset_all(void)
{
        for (struct ratelimit_state *rs = registered_sites; rs; rs = rs->next_registered) {
                rs->printed = 0;
                rs->missed = 0;
                // A begin of 0 makes the site's next call open a new window. Pending missed counts
                // are dropped without a notice.
                rs->begin = 0;
        }
}
