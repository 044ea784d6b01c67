/*
 * zetd's log lines, levels and the journal's conventions.
 */
#include "live/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace live
{

namespace
{

bool verbose_on;
bool journal;

/* Lines the engine prints plainly to trace what it does, not to report a fault. */
constexpr const char *trace_heads[] = {
    "## tbq init single rule",
    "### list add rule count=",
    "### list del rule count=",
    "update mac up:",
    "del ",
    "zet_debug_init_proc ",
    "zet_debug_cleanup_proc ",
    "~~~~~",
    "######p2p port list",
    "########total=",
    "error,payload is NULL",
    "error,ct_info is NULL",
};

/* A dump's line of numbers (the payload in hex, the port table): nothing but digits and marks. */
bool numbers_only(const std::string &t)
{
        for (char c : t)
                if ((c >= 'G' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                        return false;
        return true;
}

/* JOURNAL_STREAM is "device:inode" of the stream the journal reads; ours only if it matches. */
bool stderr_is_journal()
{
        const char *js = getenv("JOURNAL_STREAM");
        unsigned long long dev, ino;
        struct stat st;
        if (!js || sscanf(js, "%llu:%llu", &dev, &ino) != 2 || fstat(STDERR_FILENO, &st) < 0)
                return false;
        return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

/* One write per line, so lines of different threads never mix. */
void emit(int level, bool stamp, const char *head, const char *text, size_t len)
{
        if (level >= LOG_DEBUG && !verbose_on)
                return;
        char line[1400];
        size_t n = 0;
        if (journal) {
                n = (size_t)snprintf(line, sizeof(line), "<%d>", level);
        } else if (stamp) {
                struct timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                struct tm tm;
                gmtime_r(&now.tv_sec, &tm);
                n = strftime(line, sizeof(line), "%Y-%m-%d %H:%M:%S", &tm);
                n += (size_t)snprintf(line + n, sizeof(line) - n, ".%03ld ", now.tv_nsec / 1000000);
        }
        n += (size_t)snprintf(line + n, sizeof(line) - n, "%s", head);
        while (len && text[len - 1] == '\n')
                len--;
        if (len > sizeof(line) - n - 1)
                len = sizeof(line) - n - 1;
        memcpy(line + n, text, len);
        n += len;
        line[n++] = '\n';
        ssize_t w = write(STDERR_FILENO, line, n);
        (void)w;
}

} // namespace

void log_setup(bool verbose)
{
        verbose_on = verbose;
        journal = stderr_is_journal();
}

void log_say(int level, const std::string &text)
{
        /* Line by line, so that every line carries its level and its name. */
        for (size_t at = 0; at <= text.size();) {
                size_t nl = text.find('\n', at);
                if (nl == std::string::npos)
                        nl = text.size();
                emit(level, false, "zetd: ", text.data() + at, nl - at);
                at = nl + 1;
        }
}

int log_kernel_level(int level, const std::string &text)
{
        if (level >= 0)
                return level;
        for (const char *head : trace_heads)
                if (text.rfind(head, 0) == 0)
                        return LOG_DEBUG;
        return numbers_only(text) ? LOG_DEBUG : LOG_WARNING;
}

void log_kernel(int level, const char *text, size_t len)
{
        emit(log_kernel_level(level, std::string(text, len)), true, "", text, len);
}

} // namespace live
