/*
 * The sweep: a grid of runs as child processes, at most `jobs` at a time.
 * A child reads the scenario, makes its point's settings, runs, writes its
 * point's file and exits; the parent only waits, then reads the files. The
 * simulator keeps its state in globals and runs one scenario per process,
 * which is also why the points do not share a process.
 */
#include "sim/decisions/sweep.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sim/reports/figures.h"
#include "sim/reports/report.h"
#include "sim/world/control.h"
#include "sim/world/json.h"
#include "sim/world/run.h"

namespace sim
{

// Splits at the first '=', so values may contain further ones. Returns "" or the message to print;
// `out` may be partly filled after an error.
std::string sweep_axis_parse(const std::string &arg, sweep_axis &out)
{
        size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
                return "--set " + arg + ": expected PATH=V1,V2,... like LatencyShift=0,1,2";
        out.path = arg.substr(0, eq);
        out.values.clear();
        std::string rest = arg.substr(eq + 1);
        /* Values are split at commas outside brackets and quotes, so {"a":1,"b":2} is one. */
        std::string cur;
        // depth counts open brackets and quoted marks a JSON string, inside which brackets and
        // commas are plain text. For {"a":1,"b":2},3 the first comma is met at depth 1 and kept,
        // the second at depth 0 and ends the value, giving two values.
        int depth = 0;
        bool quoted = false;
        for (size_t i = 0; i < rest.size(); i++) {
                char c = rest[i];
                if (quoted) {
                        // Copies the backslash here and the character after it below, so an
                        // escaped quote does not end the string.
                        if (c == '\\' && i + 1 < rest.size())
                                cur += c, c = rest[++i];
                        else if (c == '"')
                                quoted = false;
                } else if (c == '"') {
                        quoted = true;
                } else if (c == '{' || c == '[') {
                        depth++;
                } else if (c == '}' || c == ']') {
                        depth--;
                } else if (c == ',' && depth == 0) {
                        out.values.push_back(cur);
                        cur.clear();
                        continue;
                }
                cur += c;
        }
        // The last value has no comma behind it. "1," therefore ends with an empty value, which
        // the loop below refuses.
        out.values.push_back(cur);
        for (const std::string &v : out.values)
                if (v.empty())
                        return "--set " + arg + ": an empty value";
        return "";
}

// Builds the product of the axes, the last one changing fastest: a=1,2 and b=x,y give 0: 1 x, 1: 1
// y, 2: 2 x, 3: 2 y. The index in this list is the point's number in file names, in --point and in
// the table, so changing the order would mismatch results written earlier.
std::vector<std::vector<setting>> sweep_points(const std::vector<sweep_axis> &axes)
{
        // Starts with one point without settings, so that the first axis has something to extend;
        // with no axes the sweep is a single run of the scenario as written.
        std::vector<std::vector<setting>> points{{}};
        for (const sweep_axis &a : axes) {
                std::vector<std::vector<setting>> next;
                for (const auto &p : points)
                        for (const std::string &v : a.values) {
                                next.push_back(p);
                                next.back().push_back(setting{a.path, v});
                        }
                points = std::move(next);
        }
        return points;
}

namespace
{

std::string fmt_double(double v)
{
        char buf[32];
        snprintf(buf, sizeof(buf), "%.1f", v);
        return buf;
}

// The writer and the reader of a point both get the name from here. It holds the number but not
// the settings, so a merge needs the same axes, with values in the same order, as the runs that
// wrote the files.
std::string point_file(const std::string &dir, size_t k)
{
        return dir + "/point-" + std::to_string(k) + ".json";
}

std::string settings_text(const std::vector<setting> &p)
{
        std::string s;
        for (const setting &x : p)
                s += (s.empty() ? "" : " ") + x.path + "=" + x.value;
        return s;
}

/* Runs one point into its file; "" or why it could not. */
std::string run_point(const std::string &text, const std::string &file,
                      const std::vector<setting> &p, const std::string &out_file)
{
        // The settings are applied again from the raw text, so a point depends on nothing but the
        // text and its own settings. Since the simulator's state is global, this is called once
        // per process: in a forked child, or in the parent for --point.
        scenario sc;
        std::string err = scenario_with_settings(text, file, p, sc);
        if (!err.empty())
                return err;
        run_options opt;
        run_stats st = run_scenario(sc, opt);
        std::string s = "{\"settings\": {";
        for (size_t i = 0; i < p.size(); i++)
                s += std::string(i ? ", " : "") + json_quote(p[i].path) + ": " +
                     json_quote(p[i].value);
        // Refused control actions are counted, not returned as an error: the file is still
        // written, and merge() reports the refusal from this count. The test is the one
        // control_refused() makes for a single action.
        size_t rejected = 0;
        for (const control_result &c : st.control)
                rejected += c.rejected || !c.error.empty();
        s += "},\n\"rejected_controls\": " + std::to_string(rejected) +
             ",\n\"report\": " + report_json(st, nullptr) + "}\n";
        return write_text_file(out_file, s);
}

/* A point's result, read back from its file. */
struct point_result {
        std::vector<figure> figures;
        double wall_s = 0;
        unsigned rejected = 0;
};

// Follows report, run, figures in the file run_point() wrote. The pointers lead into v, which has
// to outlive them. `r` is expected to be fresh, since figures are appended to it.
std::string read_point(const std::string &file, point_result &r)
{
        std::string text;
        if (!read_whole_file(file, text))
                return file + ": missing";
        json_value v;
        json_error e;
        const json_value *run = nullptr, *figs = nullptr;
        if (json_parse(text, v, &e) && v.get("report"))
                run = v.get("report")->get("run");
        if (run)
                figs = run->get("figures");
        // Also catches text that did not parse or has no report, because figs is then still null.
        // Past this check run is known to be set.
        if (!figs || figs->kind != json_value::object_v)
                return file + ": not a point's result";
        for (const json_member &m : figs->members) {
                const json_value *val = m.second.get("value");
                const json_value *unit = m.second.get("unit");
                if (!val || !unit)
                        return file + ": " + m.first + ": no value and unit";
                r.figures.push_back(figure{m.first, val->number, unit->text});
        }
        // Both this and the refusal count may be absent and then stay 0, while a figure without
        // value or unit fails the whole point.
        if (const json_value *w = run->get("wall_s"))
                r.wall_s = w->number;
        if (const json_value *rc = v.get("rejected_controls"))
                r.rejected = (unsigned)rc->number;
        return "";
}

// A figure's value times scale, printed with fmt_, or "-" when the point has no such figure.
// merge() compares against "-" to find missing figures. fmt_ must hold exactly one conversion for
// a double.
std::string cell(const point_result &r, const std::string &name, const char *fmt_, double scale)
{
        for (const figure &f : r.figures)
                if (f.name == name) {
                        char buf[32];
                        snprintf(buf, sizeof(buf), fmt_, f.value * scale);
                        return buf;
                }
        return "-";
}

/* The columns of the summary table: the figures a policy is chosen by. */
struct column {
        // `figure` is the name looked up in the results, `head` the title printed. Titles have at
        // most 12 characters, the width merge() prints them in; a longer one would push the rows
        // out of line.
        const char *figure, *head, *fmt;
        double scale;
};
// The factor 1e-6 turns bit/s into Mbit/s, so 21500000 is shown as 21.50. The other figures are
// shown in their own unit.
const column summary_columns[] = {
    {"achieved_down", "down Mbit/s", "%.2f", 1e-6},
    {"achieved_up", "up Mbit/s", "%.2f", 1e-6},
    {"jain_hosts_down", "Jain down", "%.3f", 1},
    {"jain_hosts_up", "Jain up", "%.3f", 1},
    {"game_delay_p99_down_ms", "game p99 ms", "%.1f", 1},
    {"delay_interactive_down_p99_ms", "interact p99", "%.1f", 1},
    {"delay_video_down_p99_ms", "video p99", "%.1f", 1},
    {"delay_web_bulk_down_p99_ms", "web bulk p99", "%.1f", 1},
    {"delay_p2p_and_bulk_down_p99_ms", "bulk p99", "%.1f", 1},
    {"web_page_load_p50_s", "page p50 s", "%.2f", 1},
    {"video_stall_s", "stall s", "%.1f", 1},
};

// Reads all points before printing, so one unreadable file ends in an error instead of a partial
// table. A wall_s of 0 says that nothing was run in this call, and the wall time is left out.
// Returns 1 for an unreadable point, a grid file that cannot be written or a refused policy, else
// 0.
int merge(const sweep_options &o, const std::vector<std::vector<setting>> &points,
          std::ostream &out, std::ostream &err, double wall_s, unsigned jobs)
{
        std::vector<point_result> results(points.size());
        for (size_t k = 0; k < points.size(); k++) {
                std::string e = read_point(point_file(o.dir, k), results[k]);
                if (!e.empty()) {
                        err << "zetsim: sweep: point " << k << " (" << settings_text(points[k])
                            << "): " << e << "\n";
                        return 1;
                }
        }
        // Adds up the runs' own times, to be set against the wall time of running them side by
        // side.
        double sum = 0;
        for (const point_result &r : results)
                sum += r.wall_s;
        out << o.scenario << ": " << points.size() << " runs";
        if (wall_s > 0)
                out << " in " << fmt_double(wall_s) << " s wall on " << jobs << " processes";
        out << " (the runs themselves: " << fmt_double(sum) << " s one after another)\n\n";

        /* The table: the settings, then the columns some point has. */
        std::vector<const column *> cols;
        // A column is kept as soon as one point has its figure; points without it show "-". The
        // pointers stay valid because summary_columns is static.
        for (const column &c : summary_columns)
                for (const point_result &r : results)
                        if (cell(r, c.figure, c.fmt, c.scale) != "-") {
                                cols.push_back(&c);
                                break;
                        }
        std::vector<size_t> widths;
        std::string head;
        for (const sweep_axis &a : o.axes) {
                // The widest of the heading and the axis's values, so the rows line up. Points
                // carry their settings in axis order, which is why widths[a] fits points[k][a]
                // below.
                size_t w = a.path.size();
                for (const std::string &v : a.values)
                        w = std::max(w, v.size());
                widths.push_back(w);
                char buf[256];
                snprintf(buf, sizeof(buf), "%-*s  ", (int)w, a.path.c_str());
                head += buf;
        }
        for (const column *c : cols) {
                char buf[64];
                snprintf(buf, sizeof(buf), "%12s ", c->head);
                head += buf;
        }
        out << head << "\n";
        for (size_t k = 0; k < points.size(); k++) {
                std::string row;
                for (size_t a = 0; a < points[k].size(); a++) {
                        char buf[256];
                        snprintf(buf, sizeof(buf), "%-*s  ", (int)widths[a],
                                 points[k][a].value.c_str());
                        row += buf;
                }
                for (const column *c : cols) {
                        char buf[64];
                        snprintf(buf, sizeof(buf), "%12s ",
                                 cell(results[k], c->figure, c->fmt, c->scale).c_str());
                        row += buf;
                }
                // Without this note the row would look like a measurement, although the run ended
                // before its traffic.
                if (results[k].rejected)
                        row += " (the engine refused " + std::to_string(results[k].rejected) +
                               " control writes: the run stopped before its traffic)";
                out << row << "\n";
        }
        out << "\nJain: Jain's fairness index of the hosts' achieved rates (1: all equal); p99: "
               "queueing delay\nof the download packets of that class, ms; page: web page-load "
               "time; stall: video\nstall time, summed over the videos.\n";

        if (!o.csv.empty()) {
                /* Every figure any point has, in the order they first appear. */
                std::vector<std::pair<std::string, std::string>> names;
                // Points may have different figures, so the names are gathered over all results; a
                // figure's unit is taken from the first point that has it.
                for (const point_result &r : results)
                        for (const figure &f : r.figures) {
                                bool known = false;
                                for (const auto &n : names)
                                        known = known || n.first == f.name;
                                if (!known)
                                        names.emplace_back(f.name, f.unit);
                        }
                std::string s = "point";
                for (const sweep_axis &a : o.axes)
                        s += "," + csv_field(a.path);
                // Headings and settings go through csv_field() because a value such as
                // {"a":1,"b":2} has commas and quotes of its own.
                for (const auto &n : names)
                        s += "," + csv_field(n.first + " (" + n.second + ")");
                s += "\n";
                for (size_t k = 0; k < points.size(); k++) {
                        s += std::to_string(k);
                        for (const setting &x : points[k])
                                s += "," + csv_field(x.value);
                        // Values are written unscaled, unlike in the table, and a missing figure
                        // becomes an empty field, so the column count is the same in every row.
                        for (const auto &n : names)
                                s += "," + (cell(results[k], n.first, "%.6g", 1) == "-"
                                                ? std::string()
                                                : cell(results[k], n.first, "%.6g", 1));
                        s += "\n";
                }
                std::string e = write_text_file(o.csv, s);
                if (!e.empty()) {
                        err << "zetsim: " << e << "\n";
                        return 1;
                }
                out << "\ngrid: " << o.csv << "\n";
        }
        /* A point whose policy was refused measured nothing: the sweep did not succeed. */
        for (const point_result &r : results)
                if (r.rejected)
                        return 1;
        return 0;
}

} // namespace

// Checks the whole grid, then either runs a single point or forks one child per point and merges
// their files. Returns 2 when the input cannot be used (an unreadable scenario, a setting that
// does not fit, a point outside the grid), 1 when a run or the merge fails, and 0 otherwise.
int sweep_run(const sweep_options &o_in, std::ostream &out, std::ostream &err)
{
        // A copy, because dir is filled in below when the caller gave none.
        sweep_options o = o_in;
        std::vector<std::vector<setting>> points = sweep_points(o.axes);
        std::string text;
        if (!read_whole_file(o.scenario, text)) {
                err << "zetsim: " << o.scenario << ": cannot open: " << strerror(errno) << "\n";
                return 2;
        }
        // Takes the files an earlier sweep or separate --point runs left in o.dir; nothing is
        // simulated.
        if (o.merge)
                return merge(o, points, out, err, 0, 0);

        /* Every point must read before any runs; what its policy may not mean is said once. */
        std::vector<std::string> warned;
        // A value that does not fit in the last point is thus reported before the first one has
        // spent any time. The parsed scenarios are thrown away; run_point() parses again.
        for (size_t k = 0; k < points.size(); k++) {
                scenario sc;
                std::string e = scenario_with_settings(text, o.scenario, points[k], sc);
                if (!e.empty()) {
                        err << "zetsim: sweep: " << settings_text(points[k]) << ": " << e << "\n";
                        return 2;
                }
                for (const std::string &w : scenario_warnings(sc))
                        if (std::find(warned.begin(), warned.end(), w) == warned.end()) {
                                err << "zetsim: warning: " << w << "\n";
                                warned.push_back(w);
                        }
        }
        // Runs in this process without a fork and leaves the file in o.dir, so that the points can
        // be run separately and merged later.
        if (o.point >= 0) {
                if ((size_t)o.point >= points.size()) {
                        err << "zetsim: sweep: --point " << o.point << ": the grid has points 0 to "
                            << points.size() - 1 << "\n";
                        return 2;
                }
                std::string e =
                    run_point(text, o.scenario, points[o.point], point_file(o.dir, o.point));
                if (!e.empty()) {
                        err << "zetsim: sweep: " << e << "\n";
                        return 1;
                }
                out << "point " << o.point << " (" << settings_text(points[o.point])
                    << "): " << point_file(o.dir, o.point) << "\n";
                return 0;
        }

        // Remembers that the folder was made here; one named by the caller is kept together with
        // its files.
        bool temp = o.dir.empty();
        if (temp) {
                // An array and not a pointer to a literal, since mkdtemp() writes the final name
                // over the X's.
                char tmpl[] = "/tmp/zetsim-sweep-XXXXXX";
                if (!mkdtemp(tmpl)) {
                        err << "zetsim: sweep: cannot make a folder: " << strerror(errno) << "\n";
                        return 1;
                }
                o.dir = tmpl;
        }
        // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of
        // 1.
        unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
        jobs = std::min<unsigned>(jobs, (unsigned)points.size());
        auto t0 = std::chrono::steady_clock::now();
        // Output still in a buffer would be copied into the children by fork() and could appear
        // twice.
        out.flush();
        err.flush();
        std::map<pid_t, size_t> running;
        size_t next = 0, failed = 0;
        // Each turn either starts a point or waits for a child. With 5 points and 2 jobs, points 0
        // and 1 start, and point 2 starts as soon as one of them has ended.
        while (next < points.size() || !running.empty()) {
                if (next < points.size() && running.size() < jobs) {
                        std::string file = point_file(o.dir, next);
                        // Removes a result left by an earlier sweep in the same folder, so that a
                        // point that fails now cannot be merged later with old figures.
                        unlink(file.c_str());
                        pid_t pid = fork();
                        if (pid == 0) {
                                std::string e = run_point(text, o.scenario, points[next], file);
                                if (!e.empty())
                                        fprintf(stderr, "zetsim: sweep: %s\n", e.c_str());
                                // _exit() skips the exit handlers and stream buffers inherited
                                // from the parent. The message above still gets out because stderr
                                // is not buffered. The exit status is how the parent learns of the
                                // failure.
                                _exit(e.empty() ? 0 : 1);
                        }
                        if (pid < 0) {
                                // Starts no more points; the children already running are
                                // collected after the loop.
                                err << "zetsim: sweep: fork: " << strerror(errno) << "\n";
                                failed++;
                                break;
                        }
                        running[pid] = next++;
                        continue;
                }
                int status = 0;
                pid_t pid = waitpid(-1, &status, 0);
                if (pid < 0)
                        break;
                auto it = running.find(pid);
                // waitpid(-1) reports whichever child ended, which may be one that this loop did
                // not start.
                if (it == running.end())
                        continue;
                size_t k = it->second;
                running.erase(it);
                // A child killed by a signal has no exit status and counts as failed as well. The
                // remaining points still run, so one sweep names every point that failed.
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                        err << "zetsim: sweep: point " << k << " (" << settings_text(points[k])
                            << ") failed\n";
                        failed++;
                } else if (o.progress) {
                        err << "point " << k << " (" << settings_text(points[k]) << ") done\n";
                }
        }
        // Has work only after a break above. Children may still be writing into the folder, so
        // they are waited for before it is removed.
        while (!running.empty()) {
                int status;
                pid_t pid = waitpid(-1, &status, 0);
                if (pid < 0)
                        break;
                running.erase(pid);
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The table is made only when no point failed, since merge() needs the file of every
        // point.
        int rc = failed ? 1 : merge(o, points, out, err, wall, jobs);
        if (temp) {
                // Comes after merge(), which reads these files. rmdir() removes only an empty
                // folder, so the files go first; unlinking one that a failed point did not write
                // does no harm.
                for (size_t k = 0; k < points.size(); k++)
                        unlink(point_file(o.dir, k).c_str());
                rmdir(o.dir.c_str());
        }
        return rc;
}

} // namespace sim
