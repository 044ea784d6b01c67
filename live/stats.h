/*
 * The users' counters as the tools see them: the base module's page
 * /proc/kmbase/stats read back into rows, and the three ways of showing
 * them: JSON (zetctl stats --json), the Prometheus text exposition (zetd's
 * metrics) and the rates between two readings (zetctl top).
 *
 * Kept free of the kernel, so zetctl carries none of it: the page's text
 * is the only interface.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace live
{

enum { STATS_PASSED, STATS_DELAYED, STATS_DROPPED, STATS_OUTCOMES };
constexpr int stats_classes = 8;

struct stats_count {
        uint64_t packets = 0;
        uint64_t bytes = 0;
};

/* One user, direction and class. */
struct stats_row {
        std::string ip;  /* dotted quad */
        std::string mac; /* xx:xx:xx:xx:xx:xx */
        int dir = 0;     /* 0 up, 1 down */
        int cls = 0;     /* 0 to 7 */
        stats_count c[STATS_OUTCOMES];
};

struct stats_page {
        uint32_t jiffies = 0;
        uint32_t users = 0, connections = 0;
        std::vector<stats_row> rows;
};

/* The page's text into rows; false with `why` for text that is not the page. */
bool stats_parse(const std::string &text, stats_page &out, std::string &why);

/* A class's name: label form ("web_bulk") for JSON and metrics, or the one top shows. */
const char *stats_class_label(int cls);
const char *stats_class_title(int cls);

/*
 * JSON: {"jiffies", "hz", "users", "connections", "hosts": [{"ip", "mac",
 * "classes": [{"class", "name", "up": {...}, "down": {...}}]}]}, each
 * direction {"passed", "delayed", "dropped"}, each {"packets", "bytes"}.
 * Hosts and classes in the page's order.
 */
std::string stats_json(const stats_page &p);

/* The Prometheus text exposition, format 0.0.4. */
std::string stats_prometheus(const stats_page &p);

/*
 * The rates between two readings `seconds` apart, one line per host
 * (busiest first: bytes sent either way) and below it one per class, as
 * `zetctl top` shows them; at most `max_hosts` hosts (0: all). A host
 * whose counters went back (its record expired and came again) counts
 * from zero.
 */
std::string stats_top(const stats_page &before, const stats_page &after, double seconds,
                      unsigned max_hosts = 0);

/* The seconds between two readings by their jiffies (HZ 100); 0 when they are the same. */
double stats_seconds(const stats_page &before, const stats_page &after);

/*
 * zetctl's subcommands, reading the page through the control socket at
 * `path`: `stats [--json]` and `top [--once] [-n N] [-d SECONDS]`. `args`
 * are the words after the subcommand. The exit status: 0, 2 for words it
 * cannot take, 3 when zetd cannot be reached.
 */
int stats_command(const std::string &path, const std::vector<std::string> &args);
int top_command(const std::string &path, const std::vector<std::string> &args);

} // namespace live
