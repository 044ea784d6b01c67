/*
 * zetctl's `stats` and `top`: the counters' page read through the control
 * socket, shown as it is, as JSON, or as rates refreshed in place.
 *
 * top's rates come from two readings of the page and the jiffies each one
 * carries, so a slow answer from zetd does not bend them. On a terminal
 * each refresh redraws the screen; otherwise (a pipe, a test) the frames
 * follow one another, separated by a blank line.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "live/control.h"
#include "live/stats.h"

namespace live
{

namespace
{

const char *const page_path = "/proc/kmbase/stats";

/* The page, read and checked; the exit status zetctl gives when it cannot be had. */
int read_page(const std::string &path, std::string &text, stats_page &page)
{
        std::string reason;
        int status = control_request(path, std::string("cat ") + page_path, text, reason);
        if (status < 0) {
                fprintf(stderr, "zetctl: %s\n", reason.c_str());
                return 3;
        }
        if (status != 0) {
                fprintf(stderr, "zetctl: %s%s", text.c_str(), reason.c_str());
                return status;
        }
        std::string why;
        if (!stats_parse(text, page, why)) {
                fprintf(stderr, "zetctl: %s\n", why.c_str());
                return 1;
        }
        return 0;
}

/* A whole number of at least `lo`, or false. */
bool count_arg(const std::string &s, long lo, long &v)
{
        char *end;
        errno = 0;
        v = strtol(s.c_str(), &end, 10);
        return !s.empty() && !*end && !errno && v >= lo;
}

} // namespace

int stats_command(const std::string &path, const std::vector<std::string> &args)
{
        bool json = false;
        for (const std::string &a : args) {
                if (a != "--json") {
                        fprintf(stderr, "usage: zetctl stats [--json]\n");
                        return 2;
                }
                json = true;
        }
        std::string text;
        stats_page page;
        int r = read_page(path, text, page);
        if (r)
                return r;
        std::string out = json ? stats_json(page) : text;
        fwrite(out.data(), 1, out.size(), stdout);
        return 0;
}

int top_command(const std::string &path, const std::vector<std::string> &args)
{
        long frames = 0; /* 0: until interrupted */
        double interval = 2;
        long hosts = 0;
        for (size_t i = 0; i < args.size(); i++) {
                const std::string &a = args[i];
                const std::string *v = i + 1 < args.size() ? &args[i + 1] : nullptr;
                long n;
                if (a == "--once") {
                        frames = 1;
                } else if ((a == "-n" || a == "--frames") && v && count_arg(*v, 1, n)) {
                        frames = n;
                        i++;
                } else if ((a == "-d" || a == "--interval") && v) {
                        char *end;
                        interval = strtod(v->c_str(), &end);
                        if (v->empty() || *end || !(interval >= 0.1 && interval <= 3600)) {
                                fprintf(stderr, "zetctl: top -d takes 0.1 to 3600 seconds\n");
                                return 2;
                        }
                        i++;
                } else if ((a == "--hosts") && v && count_arg(*v, 1, n)) {
                        hosts = n;
                        i++;
                } else {
                        fprintf(stderr, "usage: zetctl top [--once] [-n FRAMES] [-d SECONDS] "
                                        "[--hosts N]\n");
                        return 2;
                }
        }
        bool tty = isatty(STDOUT_FILENO);
        std::string text;
        stats_page before, after;
        int r = read_page(path, text, before);
        if (r)
                return r;
        for (long f = 0; frames == 0 || f < frames; f++) {
                std::this_thread::sleep_for(std::chrono::duration<double>(interval));
                r = read_page(path, text, after);
                if (r)
                        return r;
                double s = stats_seconds(before, after);
                std::string frame = stats_top(before, after, s > 0 ? s : interval, (unsigned)hosts);
                if (tty)
                        fputs("\033[H\033[2J", stdout);
                else if (f > 0)
                        fputs("\n", stdout);
                fwrite(frame.data(), 1, frame.size(), stdout);
                fflush(stdout);
                before = std::move(after);
        }
        return 0;
}

} // namespace live
