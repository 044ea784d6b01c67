/*
 * Reports of a run. Formatting happens once, after the run, from the
 * counters and histograms the run kept.
 */
#include "sim/reports/report.h"

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "kernel/netfilter.h"
#include "sim/reports/figures.h"
#include "sim/world/control.h"
#include "sim/world/json.h"

namespace sim
{

namespace
{

// Index 0 is up and 1 is down, and every per-direction array here uses the same index. Loops that
// print go over {1, 0} so that down comes first and the host or class name goes on that row.
const char *const dir_names[2] = {"up", "down"}; /* WORLD_UP, WORLD_DOWN */

// Bytes times 8 gives bits, and the factor 1e6 turns microseconds into seconds: 1250000 bytes over
// 1000000 us is 10000000 bit/s. A span of zero gives 0 rather than a division by zero.
double rate_bps(u64 bytes, u64 duration_us)
{
        return duration_us ? (double)bytes * 8e6 / (double)duration_us : 0;
}

std::string mbit(double bps)
{
        double m = bps / 1e6;
        return m < 1 && m > 0 ? fmt("%.3f", m) : fmt("%.2f", m);
}

/* A figure's value as a table shows it: rates in Mbit/s, the rest to four places. */
std::string figure_text(const figure &f)
{
        // The unit string picks the format, so a new unit falls through to %.4g, which keeps four
        // significant digits: 12.3456 becomes 12.35. Only bit/s is rescaled, and print_comparison
        // renames that unit to Mbit/s to match.
        if (f.unit == "bit/s")
                return fmt("%.2f", f.value / 1e6);
        if (f.unit == "packets" || f.unit == "pages")
                return fmt("%.0f", f.value);
        return fmt("%.4g", f.value);
}

// The quantile is in microseconds and the result in milliseconds. A histogram without samples
// gives a dash, so a row that measured nothing can be told from one with a delay of zero.
std::string ms(const delay_histogram &h, double q)
{
        if (!h.n)
                return "-";
        return fmt("%.1f", h.quantile(q) / 1000);
}

// The address is held in network byte order, so it is swapped to host order before the bytes are
// taken from the top down. A host-order value of 0xC0A80001 gives 192.168.0.1. The shifts bind
// tighter than the masks, so no brackets are needed.
std::string ip_text(u32 ip)
{
        u32 h = ntohl(ip);
        return fmt("%u.%u.%u.%u", h >> 24, h >> 16 & 255, h >> 8 & 255, h & 255);
}

std::string time_text(u64 us)
{
        return fmt("%.2f s", (double)us / 1e6);
}

// Units are decimal, not powers of two: 64000 bytes is "64 KB" and 1500000 is "1.5 MB". The switch
// to MB is at exactly 1000000.
std::string size_text(u64 bytes)
{
        if (bytes >= 1000000)
                return fmt("%.1f MB", (double)bytes / 1e6);
        return fmt("%.0f KB", (double)bytes / 1e3);
}

/* The spans a run's rates are taken over. */
u64 offered_span(const run_stats &r)
{
        // Zero means that no separate span was recorded, and the whole run's duration stands in.
        // Offered and achieved bytes have spans of their own because packets may take longer to
        // leave than they took to come in.
        return r.offered_us ? r.offered_us : r.duration_us;
}

u64 achieved_span(const run_stats &r)
{
        return r.achieved_us ? r.achieved_us : r.duration_us;
}

/*
 * The columns of a table: the first fits the longest name and is at least
 * 12 wide; the baseline's columns when there is one; "frag" (fragments the
 * base module dropped) and "queued" (still on the path at the end) only
 * when a row of the table has any.
 */
/* Hosts a summary table shows one by one. */
constexpr size_t TABLE_HOSTS = 100;

// The layout shared by the heading and the rows of one table. It has to be complete before
// table_head is called, and the same object must then go to each stats_row, or the columns no
// longer line up.
struct table_shape {
        int w = 12;
        bool base = false;
        bool frag = false;
        bool queued = false;

        // Flags are only ever set here, so one row with a count is enough to give the whole table
        // the column. Call it for the baseline's rows too, as print_summary does.
        void count(const dir_stats &d)
        {
                frag |= d.drops[DROP_FRAG] != 0;
                queued |= d.queued_pkts != 0;
        }
};

/* One row of numbers. */
std::string stats_row(const table_shape &t, const std::string &name, const char *dir,
                      const dir_stats &d, const run_stats &r, const std::string &cap,
                      const dir_stats *base, const run_stats *base_run)
{
        // The order and widths here must match table_head. The cap arrives as finished text, so a
        // caller can pass a dash or leave the cell blank. The optional cells come in the same
        // sequence as in the heading: frag, queued, the delays, then the baseline.
        std::string row =
            fmt("%-*s %-4s %9s %9s %8s %7llu %6llu %7llu %8llu", t.w, name.c_str(), dir,
                mbit(rate_bps(d.offered_bytes, offered_span(r))).c_str(),
                mbit(rate_bps(d.achieved_bytes, achieved_span(r))).c_str(), cap.c_str(),
                (unsigned long long)d.drops[DROP_TRIM], (unsigned long long)d.drops[DROP_FULL],
                (unsigned long long)d.drops[DROP_POLICY], (unsigned long long)d.drops[DROP_ISP]);
        if (t.frag)
                row += fmt(" %6llu", (unsigned long long)d.drops[DROP_FRAG]);
        if (t.queued)
                row += fmt(" %7llu", (unsigned long long)d.queued_pkts);
        row += fmt(" %8s %8s", ms(d.delay, 0.5).c_str(), ms(d.delay, 0.99).c_str());
        // The baseline cells depend on the pointer, while the heading depends on t.base, so
        // callers set both from the same condition. base_run is read only here and must be given
        // whenever base is. The baseline's rate uses its own span, not that of the run on the
        // left.
        if (base)
                row += fmt(" | %9s %8llu %8s %8s",
                           mbit(rate_bps(base->achieved_bytes, achieved_span(*base_run))).c_str(),
                           (unsigned long long)base->drops[DROP_ISP], ms(base->delay, 0.5).c_str(),
                           ms(base->delay, 0.99).c_str());
        return row;
}

std::string table_head(const table_shape &t, const char *first)
{
        // Two lines are built side by side: a holds the column names and b the units and group
        // titles. Each optional column must be added to both, or everything to its right shifts on
        // one line only.
        std::string a = fmt("%-*s %-4s %9s %9s %8s %7s %6s %7s %8s", t.w, first, "dir", "offered",
                            "achieved", "cap", "trim", "full", "policy", "isp buf");
        std::string b = fmt("%-*s %-4s %9s %9s %8s %30s", t.w, "", "", "Mbit/s", "Mbit/s", "Mbit/s",
                            "drops (packets)");
        if (t.frag) {
                a += fmt(" %6s", "frag");
                b += fmt(" %6s", "");
        }
        if (t.queued) {
                a += fmt(" %7s", "queued");
                b += fmt(" %7s", "at end");
        }
        a += fmt(" %8s %8s", "p50", "p99");
        // 17 covers both delay columns and the space between them: 8 + 1 + 8.
        b += fmt(" %17s", "delay (ms)");
        if (t.base) {
                a += fmt(" | %9s %8s %8s %8s", "achieved", "isp buf", "p50", "p99");
                b += fmt(" | %9s %8s %17s", "Mbit/s", "drops", "delay (ms)");
        }
        // The line of units and group titles is printed above the column names, although it is
        // built second.
        return b + "\n" + a + "\n";
}

// Either count is enough, so a direction in which packets only arrived or only left still counts
// as used.
bool has_traffic(const dir_stats &d)
{
        return d.offered_pkts || d.achieved_pkts;
}

// Rates are plain bit/s here, not the Mbit/s of the tables. Hosts pass with_cap as true and get a
// cap_bps key, which is null for a negative cap. Classes pass false, and the key is left out
// altogether.
std::string dir_json(const dir_stats &d, const run_stats &r, s64 cap, bool with_cap)
{
        std::string s = fmt("{\"offered_bps\": %.0f, \"achieved_bps\": %.0f, ",
                            rate_bps(d.offered_bytes, offered_span(r)),
                            rate_bps(d.achieved_bytes, achieved_span(r)));
        s +=
            fmt("\"offered_packets\": %llu, \"achieved_packets\": %llu, \"queued_packets\": %llu, ",
                (unsigned long long)d.offered_pkts, (unsigned long long)d.achieved_pkts,
                (unsigned long long)d.queued_pkts);
        if (with_cap)
                s += cap < 0 ? std::string("\"cap_bps\": null, ")
                             : fmt("\"cap_bps\": %lld, ", (long long)cap);
        s += "\"drops\": {";
        // The cause number indexes both the counters and drop_cause_names, so the two must stay in
        // the same order. Causes with a count of zero are written as well, which gives each drops
        // object the same keys.
        for (int c = 0; c < DROP_CAUSES; c++)
                s += fmt("%s\"%s\": %llu", c ? ", " : "", drop_cause_names[c],
                         (unsigned long long)d.drops[c]);
        s += "}, \"delay_ms\": ";
        // Without samples the whole object becomes null. This also keeps the mean from dividing by
        // a count of zero.
        if (d.delay.n)
                s += fmt("{\"p50\": %.3f, \"p99\": %.3f, \"mean\": %.3f, \"max\": %.3f}",
                         d.delay.quantile(0.5) / 1000, d.delay.quantile(0.99) / 1000,
                         (double)d.delay.sum_us / (double)d.delay.n / 1000,
                         (double)d.delay.max_us / 1000);
        else
                s += "null";
        return s + "}";
}

// Returns one complete JSON object with no newline after it, so that the callers can put it behind
// a key and choose what follows. The indentation inside assumes that it sits one level below the
// top of the report.
std::string run_json(const run_stats &r)
{
        std::string s = "{\n    \"engine\": " + std::string(r.engine ? "true" : "false");
        s += fmt(",\n    \"duration_s\": %.3f, \"wall_s\": %.3f, \"packets\": %llu, "
                 "\"packets_per_wall_second\": %.0f",
                 (double)r.duration_us / 1e6, r.wall_s, (unsigned long long)r.packets,
                 r.wall_s > 0 ? (double)r.packets / r.wall_s : 0.0);
        s += ",\n    \"hosts\": [";
        // No host is skipped, so the index alone decides where a comma goes.
        for (size_t i = 0; i < r.hosts.size(); i++) {
                const host_stats &h = r.hosts[i];
                s += std::string(i ? "," : "") + "\n      {\"name\": " + json_quote(h.name) +
                     ", \"ip\": \"" + ip_text(h.ip) + "\"";
                for (int d : {1, 0})
                        s += std::string(", \"") + dir_names[d] +
                             "\": " + dir_json(h.dir[d], r, h.cap_bps[d], true);
                s += "}";
        }
        s += "\n    ],\n    \"classes\": [";
        // Classes without traffic are skipped, so the class number cannot tell whether a comma is
        // due. If only classes 3 and 5 have traffic, 3 is written without a comma and clears the
        // flag, and 5 then gets one.
        bool first = true;
        for (unsigned p = 0; p < 8; p++) {
                const class_stats &c = r.classes[p];
                if (!has_traffic(c.dir[0]) && !has_traffic(c.dir[1]))
                        continue;
                s += std::string(first ? "" : ",") + fmt("\n      {\"prio\": %u, \"name\": ", p) +
                     json_quote(class_name(p));
                // Classes have no cap: the -1 is only a filler, which dir_json does not read when
                // with_cap is false.
                for (int d : {1, 0})
                        s += std::string(", \"") + dir_names[d] +
                             "\": " + dir_json(c.dir[d], r, -1, false);
                s += "}";
                first = false;
        }
        s += "\n    ],\n    \"figures\": " + figures_json(r);
        s += ",\n    \"control\": [";
        for (size_t i = 0; i < r.control.size(); i++) {
                const control_result &c = r.control[i];
                // Both error and rejected are null when there is nothing to tell. Otherwise each
                // holds a text: rejected carries the reason, not true or false.
                s += std::string(i ? "," : "") +
                     fmt("\n      {\"at_s\": %.3f, \"what\": ", (double)c.at_us / 1e6) +
                     json_quote(c.what) + ", \"error\": " +
                     (c.error.empty() ? std::string("null") : json_quote(c.error)) +
                     ", \"rejected\": " + (c.rejected ? json_quote(c.why) : std::string("null")) +
                     ", \"log\": [";
                for (size_t k = 0; k < c.log.size(); k++)
                        s += std::string(k ? ", " : "") + json_quote(c.log[k]);
                s += "], \"notes\": [";
                for (size_t k = 0; k < c.notes.size(); k++)
                        s += std::string(k ? ", " : "") + json_quote(c.notes[k]);
                s += "]}";
        }
        s += "\n    ]\n  }";
        return s;
}

} // namespace

void print_controls(std::ostream &out, const run_stats &r)
{
        if (r.control.empty())
                return;
        out << "\nControl actions\n";
        for (const control_result &c : r.control) {
                // An error takes precedence over a rejection, and "ok" is left for an action with
                // neither. The log and the notes follow whatever the verdict was.
                std::string verdict = !c.error.empty() ? c.error
                                      : c.rejected     ? "REJECTED: " + c.why
                                                       : std::string("ok");
                out << fmt("  %8s  %s: %s\n", time_text(c.at_us).c_str(), c.what.c_str(),
                           verdict.c_str());
                for (const std::string &l : c.log)
                        out << "            " << l << "\n";
                for (const std::string &n : c.notes)
                        out << "            note: " << n << "\n";
        }
}

void print_summary(std::ostream &out, const run_stats &r, const run_stats *base)
{
        // A stopped run has no results to show, so only its title, the control actions and the
        // reason are printed. Returning here keeps tables of zeros from looking like measurements.
        if (r.stopped) {
                out << r.title << ": not run\n";
                print_controls(out, r);
                out << "\nThe engine refused a control action: nothing was run (--keep-going runs "
                       "it anyway).\n";
                return;
        }
        out << fmt("%s: %.1f s simulated in %.2f s (%llu packets through the router, %.2f million "
                   "per second)\n",
                   r.title.c_str(), (double)r.duration_us / 1e6, r.wall_s,
                   (unsigned long long)r.packets,
                   r.wall_s > 0 ? (double)r.packets / r.wall_s / 1e6 : 0.0);
        if (base)
                out << fmt("  without the engine: %.2f s (%llu packets)\n", base->wall_s,
                           (unsigned long long)base->packets);
        // A nonzero down_bps tells that the run had a link in front of the router. The same test
        // picks the legend at the end and the wan object in report_head. The times in brackets are
        // how long a full buffer takes to drain: 125000 bytes at 10000000 bit/s is 125000 * 8e3 /
        // 1e7 = 100 ms.
        if (r.down_bps)
                out << fmt("WAN: %s Mbit/s down, ISP buffer %s (%.0f ms); %s Mbit/s up, modem "
                           "buffer %s (%.0f ms); base RTT %.0f ms\n",
                           mbit((double)r.down_bps).c_str(), size_text(r.isp_buffer).c_str(),
                           (double)r.isp_buffer * 8e3 / (double)r.down_bps,
                           mbit((double)r.up_bps).c_str(), size_text(r.uplink_buffer).c_str(),
                           (double)r.uplink_buffer * 8e3 / (double)r.up_bps,
                           (double)r.rtt_us / 1e3);
        for (const std::string &n : r.notes)
                out << "note: " << n << "\n";
        print_controls(out, r);
        out << "\nPer host" << (base ? " (left: with zet; right: the same run without it)" : "")
            << "\n";
        table_shape hosts;
        hosts.base = base != nullptr;
        // The baseline pointer may be null, which the loop condition checks before it reads the
        // hosts. All hosts are measured, also those that the cut below leaves out, so the width
        // does not depend on which ones are shown.
        for (const run_stats *run : {&r, base})
                for (size_t i = 0; run && i < run->hosts.size(); i++) {
                        hosts.w = std::max(hosts.w, (int)run->hosts[i].name.size());
                        for (int d : {0, 1})
                                hosts.count(run->hosts[i].dir[d]);
                }
        /*
         * A table of thousands of hosts is read by nobody: beyond
         * TABLE_HOSTS, the busiest of them (by bytes offered), then the
         * rest and all of them as one row each.
         */
        std::vector<size_t> shown(r.hosts.size());
        for (size_t i = 0; i < shown.size(); i++)
                shown[i] = i;
        bool cut = shown.size() > TABLE_HOSTS;
        if (cut) {
                // Ranks by both directions together, and by the main run only. The baseline has no
                // say in which hosts are shown.
                auto bytes = [&](size_t i) {
                        return r.hosts[i].dir[0].offered_bytes + r.hosts[i].dir[1].offered_bytes;
                };
                // A stable sort keeps hosts with equal bytes in their original order, so ties at
                // the cut are settled the same way each time.
                std::stable_sort(shown.begin(), shown.end(),
                                 [&](size_t a, size_t b) { return bytes(a) > bytes(b); });
                shown.resize(TABLE_HOSTS);
                // Puts the chosen indexes back into host order. The table reads better that way,
                // but the summing loop below also depends on it: it walks shown once with a single
                // cursor and would miss hosts if the indexes were not ascending.
                std::sort(shown.begin(), shown.end());
                out << fmt("(the %zu busiest of %zu rows, by bytes offered; then the rest and the "
                           "total)\n",
                           shown.size(), r.hosts.size());
        }
        out << table_head(hosts, "host");
        for (size_t i : shown) {
                const host_stats &h = r.hosts[i];
                for (int d : {1, 0}) {
                        std::string cap = h.cap_bps[d] < 0 ? "-" : mbit((double)h.cap_bps[d]);
                        // Hosts of the two runs are paired by index, not by name, so the baseline
                        // must hold the same hosts in the same order.
                        out << stats_row(hosts, d == 1 ? h.name : "", dir_names[d], h.dir[d], r,
                                         cap, base ? &base->hosts[i].dir[d] : nullptr, base)
                            << "\n";
                }
        }
        if (cut) {
                dir_stats rest[2], all[2], base_rest[2], base_all[2];
                // Walks all hosts and the sorted indexes in step; k moves on only at a match. With
                // shown = {0, 2}, host 0 matches and k becomes 1, host 1 does not match and goes
                // into rest, and host 2 matches again. Each host is added to the total, whether
                // shown or not.
                for (size_t i = 0, k = 0; i < r.hosts.size(); i++) {
                        bool in_table = k < shown.size() && shown[k] == i;
                        k += in_table;
                        for (int d : {0, 1}) {
                                dir_stats_add(all[d], r.hosts[i].dir[d]);
                                if (base)
                                        dir_stats_add(base_all[d], base->hosts[i].dir[d]);
                                if (in_table)
                                        continue;
                                dir_stats_add(rest[d], r.hosts[i].dir[d]);
                                if (base)
                                        dir_stats_add(base_rest[d], base->hosts[i].dir[d]);
                        }
                }
                std::string others = fmt("%zu more", r.hosts.size() - shown.size());
                // Deduction turns the arrays into pointers to dir_stats, so nothing but the name
                // is copied. "total" is wrapped in std::string because both tuples in the braced
                // list must have the same type. These rows leave the cap blank, as caps of single
                // hosts do not describe a sum.
                for (auto [name, row, brow] : {std::tuple{others, rest, base_rest},
                                               std::tuple{std::string("total"), all, base_all}})
                        for (int d : {1, 0})
                                out << stats_row(hosts, d == 1 ? name : "", dir_names[d], row[d], r,
                                                 "", base ? &brow[d] : nullptr, base)
                                    << "\n";
        }
        out << "\nPer class (the engine's class of each connection)\n";
        if (base)
                out << "Without the engine nothing classifies: each connection is counted under "
                       "the class the\nengine had given it by the same time in the run with it. "
                       "Its packets are not the\nsame (nothing holds them back), so neither are "
                       "a class's rates.\n";
        table_shape classes;
        classes.base = base != nullptr;
        for (unsigned p = 0; p < 8; p++) {
                // All eight names are measured, even those of classes that get no row, so the
                // width is known before the rows are chosen.
                classes.w = std::max(classes.w, (int)fmt("%u %s", p, class_name(p)).size());
                for (const run_stats *run : {&r, base})
                        for (int d : {0, 1})
                                if (run)
                                        classes.count(run->classes[p].dir[d]);
        }
        out << table_head(classes, "class");
        for (unsigned p = 0; p < 8; p++) {
                const class_stats &c = r.classes[p];
                const class_stats *b = base ? &base->classes[p] : nullptr;
                // Traffic in either run keeps the row, so a class that was busy only in the
                // baseline does not vanish from the comparison.
                bool any = has_traffic(c.dir[0]) || has_traffic(c.dir[1]) ||
                           (b && (has_traffic(b->dir[0]) || has_traffic(b->dir[1])));
                if (!any)
                        continue;
                std::string name = fmt("%u %s", p, class_name(p));
                for (int d : {1, 0})
                        out << stats_row(classes, d == 1 ? name : "", dir_names[d], c.dir[d], r, "",
                                         b ? &b->dir[d] : nullptr, base)
                            << "\n";
        }
        if (r.down_bps)
                out << "\noffered: what reached the ISP buffer (down) or the router (up); "
                       "achieved: "
                       "what\nreached the host (down) or left the modem (up); delay: time spent "
                       "waiting in the\nlink buffer and in the engine.\n";
        else
                out << "\noffered: what reached the router; achieved: what left it (rates over "
                       "the time the packets\ntook to come in, and to leave); delay: time held by "
                       "the engine.\n";
        // The shapes still hold what was counted, so each explanation appears only if one of the
        // two tables has the column.
        if (hosts.frag || classes.frag)
                out << "frag: fragments the router dropped while it gathered their datagram "
                       "(an overlap, a\ntimeout, no room).\n";
        if (hosts.queued || classes.queued)
                out << "queued at end: still in a buffer or held by the engine when the run "
                       "ended.\n";
}

namespace
{

/* The report's opening: the scenario and the link. */
std::string report_head(const run_stats &r)
{
        // The object is left open, and the text ends with a comma and a line break. The caller
        // must add at least one more member and the closing brace. The wan key is absent when the
        // run had no link.
        std::string s = "{\n  \"scenario\": " + json_quote(r.title) + ",\n";
        if (r.down_bps)
                s += fmt("  \"wan\": {\"down_bps\": %llu, \"up_bps\": %llu, \"isp_buffer_bytes\": "
                         "%llu, \"uplink_buffer_bytes\": %llu, \"rtt_ms\": %.3f},\n",
                         (unsigned long long)r.down_bps, (unsigned long long)r.up_bps,
                         (unsigned long long)r.isp_buffer, (unsigned long long)r.uplink_buffer,
                         (double)r.rtt_us / 1e3);
        return s;
}

} // namespace

std::string report_json(const run_stats &r, const run_stats *base)
{
        // The stats go under "run", and the baseline, when given, gets the same structure under
        // its own key. Without one the key is missing rather than null.
        std::string s = report_head(r) + "  \"run\": " + run_json(r);
        if (base)
                s += ",\n  \"baseline\": " + run_json(*base);
        return s + "\n}\n";
}

std::string report_json_runs(const std::vector<labelled_run> &runs)
{
        // There must be at least one run, since front() on an empty vector is undefined. Title and
        // link are taken from the first run and stand for all of them.
        std::string s = report_head(*runs.front().run) + "  \"runs\": [";
        for (size_t i = 0; i < runs.size(); i++)
                s += std::string(i ? "," : "") + "\n  {\"label\": " + json_quote(runs[i].label) +
                     ", \"run\": " + run_json(*runs[i].run) + "}";
        return s + "\n  ]\n}\n";
}

/* A table with a group of columns per run: achieved, drops, delay p50 and p99. */
namespace
{

std::string compare_head(int w, const char *first, const std::vector<labelled_run> &runs)
{
        std::string a = fmt("%-*s %-4s", w, first, "dir"), b = fmt("%-*s %-4s", w, "", "");
        for (const labelled_run &lr : runs) {
                /* A column whose policy the engine refused shows the router without it. */
                const char *mark =
                    lr.run->engine && control_refused(lr.run->control) ? " REJECTED" : "";
                // 33 is the width of the four cells below the label: 9 + 7 + 7 + 7 and three
                // spaces. The label is shortened before the mark is added, so the mark is never
                // cut off: " REJECTED" takes 9 characters and leaves 24 for the label.
                size_t room = 33 - strlen(mark);
                std::string label =
                    (lr.label.size() > room ? lr.label.substr(0, room) : lr.label) + mark;
                b += fmt(" | %-33s", label.c_str());
                a += fmt(" | %9s %7s %7s %7s", "Mbit/s", "drops", "p50 ms", "p99 ms");
        }
        return b + "\n" + a + "\n";
}

// The cells' widths must match compare_head. Drops of all causes are summed into one number. The
// rate is taken over the span the caller passes, which is the run's whole duration in
// print_comparison, so it can differ from the achieved rate in print_summary.
std::string compare_cells(const dir_stats &d, u64 dur)
{
        u64 drops = 0;
        for (u64 n : d.drops)
                drops += n;
        return fmt(" | %9s %7llu %7s %7s", mbit(rate_bps(d.achieved_bytes, dur)).c_str(),
                   (unsigned long long)drops, ms(d.delay, 0.5).c_str(), ms(d.delay, 0.99).c_str());
}

} // namespace

void print_comparison(std::ostream &out, const std::vector<labelled_run> &runs)
{
        // The first run supplies the title, the duration and the list of hosts, so runs must not
        // be empty. The other runs are read with the same host indexes and need the same hosts in
        // the same order.
        const run_stats &first = *runs.front().run;
        out << fmt("%s: %.1f s simulated under %zu policies\n", first.title.c_str(),
                   (double)first.duration_us / 1e6, runs.size());
        for (const labelled_run &lr : runs) {
                out << fmt("  %s: %.2f s (%llu packets)\n", lr.label.c_str(), lr.run->wall_s,
                           (unsigned long long)lr.run->packets);
                for (const control_result &c : lr.run->control) {
                        // Only actions that failed or were rejected are listed, and only for runs
                        // with the engine. Their log lines follow, since they may tell why;
                        // actions that went well stay silent.
                        if (!lr.run->engine || (c.error.empty() && !c.rejected))
                                continue;
                        out << fmt("    %s: %s\n", c.what.c_str(),
                                   !c.error.empty() ? c.error.c_str()
                                                    : ("REJECTED: " + c.why).c_str());
                        for (const std::string &l : c.log)
                                out << "      " << l << "\n";
                }
        }
        int host_w = 12;
        for (const host_stats &h : first.hosts)
                host_w = std::max(host_w, (int)h.name.size());
        out << "\nPer host (achieved rate, drops of every cause, queueing delay)\n"
            << compare_head(host_w, "host", runs);
        for (size_t i = 0; i < first.hosts.size(); i++)
                for (int d : {1, 0}) {
                        std::string row =
                            fmt("%-*s %-4s", host_w, d == 1 ? first.hosts[i].name.c_str() : "",
                                dir_names[d]);
                        for (const labelled_run &lr : runs)
                                row += compare_cells(lr.run->hosts[i].dir[d], lr.run->duration_us);
                        out << row << "\n";
                }
        int class_w = 19;
        out << "\nPer class (the engine's class of each connection)\n"
            << compare_head(class_w, "class", runs);
        for (unsigned p = 0; p < 8; p++) {
                // One run with traffic in the class is enough for a row, and the other runs then
                // show their zeros beside it.
                bool any = false;
                for (const labelled_run &lr : runs)
                        any = any || has_traffic(lr.run->classes[p].dir[0]) ||
                              has_traffic(lr.run->classes[p].dir[1]);
                if (!any)
                        continue;
                std::string name = fmt("%u %s", p, class_name(p));
                for (int d : {1, 0}) {
                        std::string row =
                            fmt("%-*s %-4s", class_w, d == 1 ? name.c_str() : "", dir_names[d]);
                        for (const labelled_run &lr : runs)
                                row +=
                                    compare_cells(lr.run->classes[p].dir[d], lr.run->duration_us);
                        out << row << "\n";
                }
        }
        /* The figures, a row each, in the order of the first run that has them. */
        std::vector<std::vector<figure>> figs;
        // Names with their units, in the order in which they are first met; figs keeps one list
        // per run in the order of runs. A name met again is not added, so the unit shown is that
        // of the first run which has the figure.
        std::vector<std::pair<std::string, std::string>> names;
        for (const labelled_run &lr : runs) {
                figs.push_back(run_figures(*lr.run));
                for (const figure &f : figs.back()) {
                        bool known = false;
                        for (const auto &n : names)
                                known = known || n.first == f.name;
                        if (!known)
                                names.emplace_back(f.name, f.unit);
                }
        }
        int fig_w = 12;
        // The 3 stands for the space and the two brackets around the unit.
        for (const auto &n : names)
                fig_w = std::max(fig_w, (int)(n.first.size() + n.second.size() + 3));
        int cell_w = 14;
        // A column is at least 14 wide and grows with the longest label up to 24, the length to
        // which the heading cuts labels.
        for (const labelled_run &lr : runs)
                cell_w = std::max(cell_w, std::min(24, (int)lr.label.size()));
        out << "\nFigures\n" << fmt("%-*s", fig_w, "figure (unit)");
        for (const labelled_run &lr : runs)
                out << fmt(" | %*s", cell_w, lr.label.substr(0, 24).c_str());
        out << "\n";
        for (const auto &n : names) {
                // figure_text divides bit/s values by a million, so the unit in the row's name has
                // to change with it.
                std::string unit = n.second == "bit/s" ? "Mbit/s" : n.second;
                out << fmt("%-*s", fig_w, (n.first + " (" + unit + ")").c_str());
                for (const auto &fl : figs) {
                        // Figures are looked up by name, as runs need not have the same ones. A
                        // run without this figure keeps the dash.
                        std::string cell = "-";
                        for (const figure &f : fl)
                                if (f.name == n.first)
                                        cell = figure_text(f);
                        out << fmt(" | %*s", cell_w, cell.c_str());
                }
                out << "\n";
        }
}

// One row per time bin, name and direction, with two kinds of row under one heading. Host rows
// fill the rates and leave both delays empty; class rows do the reverse. Each format string must
// therefore keep its empty fields, or values land under the wrong heading.
std::string report_csv_runs(const std::vector<labelled_run> &runs)
{
        std::string s = "time_s,run,kind,name,direction,offered_bps,achieved_bps,delay_p50_ms,"
                        "delay_p99_ms\n";
        for (const labelled_run &lr : runs) {
                const run_stats &run = *lr.run;
                double bin_s = (double)run.bin_us / 1e6;
                std::string label = csv_field(lr.label);
                for (const host_stats &h : run.hosts) {
                        // The length of the up series sets the number of bins for all four series
                        // of the host, so these must be equally long.
                        size_t n = h.series[0].size();
                        // The time written is the start of the bin. Byte counts become rates over
                        // the bin's length: 125000 bytes in a bin of 0.1 s is 10000000 bit/s.
                        for (size_t b = 0; b < n; b++)
                                for (int d : {1, 0})
                                        s += fmt("%.3f,%s,host,%s,%s,%.0f,%.0f,,\n",
                                                 (double)b * bin_s, label.c_str(),
                                                 csv_field(h.name).c_str(), dir_names[d],
                                                 (double)h.offered_series[d][b] * 8 / bin_s,
                                                 (double)h.series[d][b] * 8 / bin_s);
                }
                for (unsigned p = 0; p < 8; p++)
                        for (int d : {1, 0}) {
                                const std::vector<u32> &ser = run.classes[p].delay_series[d];
                                if (!run.classes[p].dir[d].delay.n)
                                        continue;
                                // The series is flat, with one group of coarse_delay::buckets
                                // counters for each bin. The counters of bin b start at b *
                                // buckets, and the division gives the number of complete groups.
                                size_t n = ser.size() / coarse_delay::buckets;
                                for (size_t b = 0; b < n; b++) {
                                        const u32 *c = &ser[b * coarse_delay::buckets];
                                        double p50 = coarse_delay::quantile(c, 0.5);
                                        // A bin whose quantile comes back negative gets no row, so
                                        // the times of a class may have gaps.
                                        if (p50 < 0)
                                                continue;
                                        s +=
                                            fmt("%.3f,%s,class,%s,%s,,,%.3f,%.3f\n",
                                                (double)b * bin_s, label.c_str(),
                                                csv_field(class_name(p)).c_str(), dir_names[d],
                                                p50 / 1000, coarse_delay::quantile(c, 0.99) / 1000);
                                }
                        }
        }
        return s;
}

std::string report_csv(const run_stats &r, const run_stats *base)
{
        std::vector<labelled_run> runs{{"zet", &r}};
        if (base)
                runs.push_back({"baseline", base});
        return report_csv_runs(runs);
}

/* A CSV field: quoted, with quotes doubled, when it holds a comma, a quote or a line break. */
std::string csv_field(const std::string &s)
{
        // Most of the work is skipped for a plain field, which is returned unchanged and without
        // quotes.
        if (s.find_first_of(",\"\r\n") == std::string::npos)
                return s;
        std::string out = "\"";
        // Only quotes change; commas and line breaks are kept as they are inside the surrounding
        // quotes. The field a,"b comes out as "a,""b".
        for (char c : s)
                out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
}

// The attribute has the compiler check the arguments against the format, counting the format as
// parameter 1 and the values from parameter 2. It needs a declaration of its own because GCC does
// not accept it in this place on a definition. The check is also why callers cast u64 to unsigned
// long long for %llu.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
        // The result holds at most 511 characters, and vsnprintf drops what goes beyond that but
        // still ends the text with a null. Long output should be joined from several calls, as
        // dir_json does.
        char buf[512];
        va_list ap;
        va_start(ap, f);
        vsnprintf(buf, sizeof(buf), f, ap);
        va_end(ap);
        return buf;
}

// Returns an empty string on success and a message otherwise. Opening truncates the file, so its
// old content is gone even if the write then fails. Binary mode keeps line breaks as they are in
// the text.
std::string write_text_file(const std::string &file, const std::string &text)
{
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out)
                return "cannot write " + file + ": " + strerror(errno);
        out << text;
        // The stream buffers its output, so some failures, such as a full disk, may show only when
        // the rest is flushed. Closing before the test lets them be seen here.
        out.close();
        if (!out)
                return "cannot write " + file + ": " + strerror(errno);
        return "";
}

// Returns an empty string if the file can be written, else the reason. It only looks and neither
// creates nor truncates anything, so it can be called before a run starts.
std::string check_output_file(const std::string &file, const std::vector<std::string> &inputs)
{
        struct stat st;
        if (file.empty())
                return "an output needs a file name";
        if (stat(file.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode))
                        return file + ": is a folder";
                for (const std::string &in : inputs) {
                        struct stat is;
                        // Compares device and inode rather than names, so the same file is
                        // recognised through a link or another spelling of its path. An input that
                        // cannot be found is passed over here.
                        if (stat(in.c_str(), &is) == 0 && is.st_dev == st.st_dev &&
                            is.st_ino == st.st_ino)
                                return file + " is " + in +
                                       ", an input of the run: refusing to overwrite it";
                }
                if (access(file.c_str(), W_OK) != 0)
                        return file + ": " + strerror(errno);
                return "";
        }
        // A missing file is fine, as it will be created. Other errors, such as a folder on the way
        // that may not be searched, end the check here.
        if (errno != ENOENT)
                return file + ": " + strerror(errno);
        size_t slash = file.rfind('/');
        // Without a slash the folder is the current one, and a slash at position 0 means the root,
        // where substr would give an empty name. So "a.json" gives ".", "/a.json" gives "/" and
        // "out/a.json" gives "out".
        std::string dir = slash == std::string::npos ? "." : slash ? file.substr(0, slash) : "/";
        // stat also reports ENOENT when a folder in the path is missing, so the folder needs a
        // check of its own.
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return file + ": no folder " + dir;
        // Creating a file takes both write and search permission on its folder.
        if (access(dir.c_str(), W_OK | X_OK) != 0)
                return file + ": cannot write into " + dir + ": " + strerror(errno);
        return "";
}

} // namespace sim
