/*
 * The pictures of a run or of runs compared, drawn by gnuplot. One picture
 * answers one question; inside it a row per direction and a column per run,
 * so the same place shows the same thing under each policy.
 *
 * Pictures must stay readable with a hundred hosts: a panel shows the
 * hosts that got the most (the same hosts, in the same colours, in every
 * panel) and the mean of the others as one line, its legend sits outside
 * the data, and no colour is used twice in a panel. The time axis spans
 * the run.
 *
 * The data goes inline into the script, which goes to gnuplot's standard
 * input, so nothing is left behind and nothing runs through a shell.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/reports/figures.h"
#include "sim/reports/report.h"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawnp so that gnuplot
// gets the same environment as this process.
extern char **environ;

namespace sim
{

namespace
{

/* Hosts drawn one by one; the rest are drawn as their mean. */
constexpr size_t TOP_HOSTS = 8;

/* Twelve colours far enough apart to tell a dozen lines apart. */
const char *const palette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                               "#e377c2", "#17becf", "#bcbd22", "#393b79", "#7f7f7f", "#000000"};
// The last two entries have fixed uses: PALETTE - 2, the grey, is the mean of the other hosts, and
// PALETTE - 1, the black, is the caps and the legend entry for the dashes. Changing the palette's
// order or length moves these as well.
constexpr size_t PALETTE = sizeof(palette) / sizeof(palette[0]);

const char *const dir_titles[2] = {"upload", "download"}; /* WORLD_UP, WORLD_DOWN */

/*
 * A text as a gnuplot string: single quotes, in which only '' needs
 * doubling; a line break would end the command, so control characters
 * become spaces. Names from a scenario thus never become commands.
 */
std::string gp_quote(const std::string &s)
{
        // "it's" becomes 'it''s'. The cast to unsigned char matters where char is signed: the
        // bytes of a UTF-8 name would be negative there and turn into spaces.
        std::string out = "'";
        for (char c : s) {
                if (c == '\'')
                        out += "''";
                else
                        out += (unsigned char)c < 0x20 ? ' ' : c;
        }
        return out + "'";
}

/* A curve of a panel: its data block (or a constant), its title (none when empty). */
struct curve {
        // block goes into the plot command unquoted, so it must be built here and not taken from a
        // name; title passes through gp_quote in plot_line. colour is an index into the palette.
        std::string block, title;
        size_t colour;
        const char *style = "lines";
        int dash = 1; /* gnuplot's dash type: 1 solid, 2 dashed, 3 dotted */
};

// The blocks and the commands are collected apart because a block must be defined before the plot
// that reads it; report_plot_runs writes data first, then panels. rows and cols give both the
// multiplot's layout and the image's size.
struct picture {
        std::string data;   /* the data blocks */
        std::string panels; /* the plot commands */
        int rows = 0, cols = 0;
};

/* A picture of rows by cols panels, the axes set up by `setup`. */
picture new_picture(int rows, int cols, const std::string &setup)
{
        picture p;
        p.rows = rows;
        p.cols = cols;
        p.panels = setup;
        return p;
}

/* The time axis over the run's span. */
std::string time_axis(const run_stats &r)
{
        // The axis is in seconds. Callers append their own settings after this, so a logarithmic y
        // axis has to be set after the unset here.
        return fmt("set xrange [0:%g]\nunset logscale\n", (double)r.duration_us / 1e6);
}

std::string plot_line(const std::vector<curve> &curves)
{
        // A panel without curves still needs a plot command: each plot fills the next cell of the
        // multiplot, and without one the later panels would move into the wrong places. A white
        // line without a legend entry does that.
        if (curves.empty())
                return "plot 2 notitle with lines lc rgb '#ffffff'\n";
        std::string s = "plot ";
        // Curves are drawn in the order of the list, so later ones lie on top of earlier ones, and
        // the legend follows the same order.
        for (size_t i = 0; i < curves.size(); i++)
                s += std::string(i ? ", " : "") + curves[i].block + " with " + curves[i].style +
                     fmt(" lw 2 dt %d", curves[i].dash) + " lc rgb '" +
                     palette[curves[i].colour % PALETTE] + "' " +
                     (curves[i].title.empty() ? std::string("notitle")
                                              : "title " + gp_quote(curves[i].title));
        return s + "\n";
}

/* The hosts drawn by name in direction d: those that got the most in the first run. */
std::vector<size_t> top_hosts(const run_stats &r, int d)
{
        // The result holds indexes into r.hosts, most bytes first. Hosts without traffic in this
        // direction are left out, and the stable sort keeps hosts with equal bytes in the run's
        // order.
        std::vector<size_t> order;
        for (size_t h = 0; h < r.hosts.size(); h++)
                if (r.hosts[h].dir[d].offered_pkts || r.hosts[h].dir[d].achieved_pkts)
                        order.push_back(h);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return r.hosts[a].dir[d].achieved_bytes > r.hosts[b].dir[d].achieved_bytes;
        });
        /* A single host more is drawn rather than called "the mean of one". */
        if (order.size() > TOP_HOSTS + 1)
                order.resize(TOP_HOSTS);
        // With TOP_HOSTS at 8, nine hosts with traffic are all drawn, while ten become eight and a
        // mean of two. A row can thus hold nine named hosts.
        return order;
}

/* The others, drawn as their mean: the hosts with traffic in direction d not in `top`. */
std::vector<size_t> other_hosts(const run_stats &r, int d, const std::vector<size_t> &top)
{
        // top may come from another run, as it does in throughput, so an index beyond this run's
        // hosts is skipped.
        std::vector<bool> named(r.hosts.size());
        for (size_t h : top)
                if (h < named.size())
                        named[h] = true;
        std::vector<size_t> rest;
        for (size_t h = 0; h < r.hosts.size(); h++)
                if (!named[h] &&
                    (r.hosts[h].dir[d].offered_pkts || r.hosts[h].dir[d].achieved_pkts))
                        rest.push_back(h);
        return rest;
}

std::string mean_title(size_t n)
{
        // throughput and plot_host_titles both take the title from here, so the list of titles
        // matches the picture's legend.
        return fmt("mean of the other %zu hosts", n);
}

std::string panel_head(const std::string &title, const std::string &xlabel,
                       const std::string &ylabel)
{
        return "set title " + gp_quote(title) + "\nset xlabel " + gp_quote(xlabel) +
               "\nset ylabel " + gp_quote(ylabel) + "\n";
}

// The first run chooses the hosts, their colours and the time axis, and its indexes are used for
// the other runs too, so the runs must list the same hosts in the same order. runs must not be
// empty; report_plot_runs checks that.
picture throughput(const std::vector<labelled_run> &runs)
{
        const run_stats &first = *runs.front().run;
        picture p = new_picture(2, (int)runs.size(), time_axis(first));
        /*
         * A host keeps its colour in both rows while there are colours enough
         * (grey is the others'); else a row numbers its own hosts.
         */
        std::vector<size_t> top[2] = {top_hosts(first, 0), top_hosts(first, 1)};
        // Colours are numbered from 1 here, and 0 means none given yet. Download hosts are
        // numbered first; an upload host that is already numbered keeps its colour.
        std::vector<size_t> colour_of(first.hosts.size(), 0);
        size_t used = 0;
        for (int d : {1, 0})
                for (size_t h : top[d])
                        if (!colour_of[h])
                                colour_of[h] = ++used;
        for (int d : {1, 0}) {
                /* One scale per row, so the runs side by side compare at a glance. */
                double ymax = 0;
                for (const labelled_run &lr : runs) {
                        // Each run has its own bin width, so bytes become a rate before they are
                        // compared: 125,000 bytes in a bin of 0.1 s are 10 Mbit/s.
                        double bin_s = (double)lr.run->bin_us / 1e6;
                        for (const host_stats &h : lr.run->hosts)
                                for (const auto *ser : {&h.series[d], &h.offered_series[d]})
                                        for (u64 v : *ser)
                                                ymax = std::max(ymax, (double)v * 8 / bin_s / 1e6);
                }
                // The 5 % keeps the highest curve off the frame. Without traffic the range is 0 to
                // 1, since a range of no height cannot be drawn. The setting holds for the panels
                // that follow, until the next row sets its own.
                p.panels += fmt("set yrange [0:%g]\n", ymax > 0 ? ymax * 1.05 : 1);
                for (size_t k = 0; k < runs.size(); k++) {
                        const run_stats &r = *runs[k].run;
                        double bin_s = (double)r.bin_us / 1e6;
                        // The offered curves are kept apart so that they can go behind the solid
                        // ones in the list, with a single legend entry for all of them.
                        std::vector<curve> curves, offered;
                        std::vector<s64> caps;
                        for (size_t i = 0; i < top[d].size(); i++) {
                                size_t h = top[d][i];
                                if (h >= r.hosts.size())
                                        continue;
                                // Hosts use colours 0 to 9. If both rows together name at most 10
                                // hosts, each uses its own number less 1; with eight in each row
                                // and three in common there are 13, so the place in the row is
                                // used, which is at most 8.
                                size_t c = used < PALETTE - 1 ? colour_of[h] - 1 : i;
                                c = c < PALETTE - 2 ? c : c + 1;
                                /* What it got, solid; what it was offered, dashed. */
                                for (int o : {0, 1}) {
                                        // The name is made of run, direction and host, with an "o"
                                        // for offered: $t0_1_3o is what host 3 was offered for
                                        // download in the first run. Names must differ within a
                                        // picture, or a later block would replace an earlier one.
                                        std::string b =
                                            fmt("$t%zu_%d_%zu%s", k, d, h, o ? "o" : "");
                                        p.data += b + " << EOD\n";
                                        const auto &ser =
                                            o ? r.hosts[h].offered_series[d] : r.hosts[h].series[d];
                                        // A point sits in the middle of its bin: with bins of 0.1
                                        // s the first is at 0.05 s.
                                        for (size_t j = 0; j < ser.size(); j++)
                                                p.data +=
                                                    fmt("%.3f %.4f\n", ((double)j + 0.5) * bin_s,
                                                        (double)ser[j] * 8 / bin_s / 1e6);
                                        p.data += "EOD\n";
                                        (o ? offered : curves)
                                            .push_back({b, o ? "" : r.hosts[h].name, c, "lines",
                                                        o ? 2 : 1});
                                }
                                // A negative cap means that the host has none. Equal caps are kept
                                // once, so eight hosts capped at 5 Mbit/s give one dotted line and
                                // one legend entry.
                                s64 cap = r.hosts[h].cap_bps[d];
                                if (cap >= 0 &&
                                    std::find(caps.begin(), caps.end(), cap) == caps.end())
                                        caps.push_back(cap);
                        }
                        // The rest is worked out for each run, as hosts idle in the first run may
                        // have traffic in this one. They then count in the mean.
                        std::vector<size_t> rest = other_hosts(r, d, top[d]);
                        if (!rest.empty()) {
                                std::string b = fmt("$t%zu_%d_rest", k, d);
                                p.data += b + " << EOD\n";
                                // The bin count of the first of these hosts is used for all, so
                                // each host of a run must have a series of the same length.
                                size_t n = r.hosts[rest[0]].series[d].size();
                                for (size_t j = 0; j < n; j++) {
                                        double sum = 0;
                                        for (size_t h : rest)
                                                sum += (double)r.hosts[h].series[d][j];
                                        p.data += fmt("%.3f %.4f\n", ((double)j + 0.5) * bin_s,
                                                      sum / (double)rest.size() * 8 / bin_s / 1e6);
                                }
                                p.data += "EOD\n";
                                curves.push_back({b, mean_title(rest.size()), PALETTE - 2});
                        }
                        /*
                         * One legend entry says what the dashes are; each rate
                         * the engine caps a drawn host at is a dotted line.
                         */
                        if (!offered.empty()) {
                                curves.insert(curves.end(), offered.begin(), offered.end());
                                // NaN draws nothing but still gets its legend entry, which
                                // explains the dashes of the untitled curves.
                                curves.push_back(
                                    {"NaN", "dashed: offered", PALETTE - 1, "lines", 2});
                        }
                        for (s64 cap : caps)
                                curves.push_back({fmt("%g", (double)cap / 1e6),
                                                  "cap " + fmt("%g", (double)cap / 1e6) + " Mbit/s",
                                                  PALETTE - 1, "lines", 3});
                        // Panels are added run by run within a direction, which matches the way
                        // multiplot fills its cells, row by row.
                        p.panels += panel_head(runs[k].label + ": " + dir_titles[d] + " per host",
                                               "time (s)", "Mbit/s") +
                                    plot_line(curves);
                }
        }
        return p;
}

/* Classes with packets in direction d in any run, and a colour each, the same in every panel. */
std::vector<unsigned> classes_with_delay(const std::vector<labelled_run> &runs, int d)
{
        // A class is listed if any one run has packets for it. Its place in the list picks its
        // colour, so it looks the same under each run even when another class is missing from one
        // of them.
        std::vector<unsigned> out;
        for (unsigned c = 0; c < 8; c++)
                for (const labelled_run &lr : runs)
                        if (lr.run->classes[c].dir[d].delay.n) {
                                out.push_back(c);
                                // This leaves the loop over the runs only, so a class is listed
                                // once however many runs have it.
                                break;
                        }
        return out;
}

/* One delay axis for every panel: to the decade above the longest wait of any run, in ms. */
double delay_top(const std::vector<labelled_run> &runs)
{
        // A longest wait of 37 ms gives 100, one of exactly 10 ms gives 10. The result is at least
        // 1, which keeps it above the lower ends of both delay axes, and growth ends at 1e6.
        double top = 1;
        for (const labelled_run &lr : runs)
                for (const class_stats &c : lr.run->classes)
                        for (const dir_stats &d : c.dir)
                                while (top < 1e6 && top < (double)d.delay.max_us / 1000)
                                        top *= 10;
        return top;
}

picture delay_cdf(const std::vector<labelled_run> &runs)
{
        picture p = new_picture(
            2, (int)runs.size(),
            fmt("set xrange [0.01:%g]\nset logscale x\nset yrange [0:1.02]\n", delay_top(runs)));
        for (int d : {1, 0}) {
                std::vector<unsigned> classes = classes_with_delay(runs, d);
                for (size_t k = 0; k < runs.size(); k++) {
                        std::vector<curve> curves;
                        for (size_t ci = 0; ci < classes.size(); ci++) {
                                const delay_histogram &h =
                                    runs[k].run->classes[classes[ci]].dir[d].delay;
                                if (!h.n)
                                        continue;
                                std::string b = fmt("$c%zu_%d_%u", k, d, classes[ci]);
                                p.data += b + " << EOD\n";
                                // Running totals over all packets make the curve: counts of 3 and
                                // 1 give 0.75 and then 1. Empty buckets can be skipped because the
                                // "steps" style holds the last height until the next point.
                                u64 seen = 0;
                                for (unsigned i = 0; i < delay_histogram::buckets; i++) {
                                        if (!h.count[i])
                                                continue;
                                        seen += h.count[i];
                                        // A logarithmic axis has no place for 0, so delays under
                                        // 10 us are drawn at 0.01 ms, the axis's left end.
                                        double x = std::max(delay_histogram::value(i), 10.0) / 1000;
                                        p.data += fmt("%.4f %.6f\n", x, (double)seen / (double)h.n);
                                }
                                p.data += "EOD\n";
                                curves.push_back({b, class_name(classes[ci]), ci, "steps"});
                        }
                        p.panels +=
                            panel_head(runs[k].label + ": " + dir_titles[d] + " delay per class",
                                       "queueing delay (ms)", "fraction of packets") +
                            plot_line(curves);
                }
        }
        return p;
}

picture delay_over_time(const std::vector<labelled_run> &runs)
{
        picture p = new_picture(2, (int)runs.size(),
                                time_axis(*runs.front().run) +
                                    fmt("set logscale y\nset yrange [0.1:%g]\n", delay_top(runs)));
        for (int d : {1, 0}) {
                std::vector<unsigned> classes = classes_with_delay(runs, d);
                for (size_t k = 0; k < runs.size(); k++) {
                        const run_stats &r = *runs[k].run;
                        double bin_s = (double)r.bin_us / 1e6;
                        std::vector<curve> curves;
                        for (size_t ci = 0; ci < classes.size(); ci++) {
                                // The series is flat: coarse_delay::buckets counters for the first
                                // bin, then as many for the second, and so on. Bin j therefore
                                // starts at j * buckets, and the length divided by buckets is the
                                // number of bins.
                                const std::vector<u32> &ser =
                                    r.classes[classes[ci]].delay_series[d];
                                if (!r.classes[classes[ci]].dir[d].delay.n || ser.empty())
                                        continue;
                                std::string b = fmt("$o%zu_%d_%u", k, d, classes[ci]);
                                p.data += b + " << EOD\n";
                                size_t n = ser.size() / coarse_delay::buckets;
                                for (size_t j = 0; j < n; j++) {
                                        // quantile returns a negative value for a bin without
                                        // packets. Other values are raised to at least 0.1 ms, the
                                        // bottom of the logarithmic axis.
                                        double q = coarse_delay::quantile(
                                            &ser[j * coarse_delay::buckets], 0.99);
                                        /* A bin without packets breaks the line. */
                                        p.data +=
                                            q < 0 ? std::string("\n")
                                                  : fmt("%.3f %.3f\n", ((double)j + 0.5) * bin_s,
                                                        std::max(q / 1000, 0.1));
                                }
                                p.data += "EOD\n";
                                curves.push_back({b, class_name(classes[ci]), ci});
                        }
                        p.panels +=
                            panel_head(runs[k].label + ": " + dir_titles[d] +
                                           " delay p99 per class, per " + fmt("%g s", bin_s),
                                       "time (s)", "queueing delay p99 (ms)") +
                            plot_line(curves);
                }
        }
        return p;
}

// Here the runs are curves of one panel, not columns, so the layout has a single column and the
// run's index k is the colour.
picture fairness(const std::vector<labelled_run> &runs)
{
        picture p = new_picture(2, 1, time_axis(*runs.front().run) + "set yrange [0:1.05]\n");
        for (int d : {1, 0}) {
                std::vector<curve> curves;
                for (size_t k = 0; k < runs.size(); k++) {
                        const run_stats &r = *runs[k].run;
                        if (r.hosts.empty())
                                continue;
                        /* Over windows of a second: a tenth is too short for bursty senders. */
                        size_t per = std::max<size_t>(1, (size_t)(1000000 / r.bin_us));
                        size_t n = r.hosts[0].series[d].size();
                        std::string b = fmt("$f%zu_%d", k, d);
                        p.data += b + " << EOD\n";
                        // Only full windows are drawn, except in a run shorter than one window,
                        // which gets one point from what it has. With 10 bins per window, 25 bins
                        // give windows at 0 and 10 and leave out the last five; 7 bins give one
                        // window.
                        for (size_t j = 0; j + per <= n || (j < n && j == 0); j += per) {
                                std::vector<double> x;
                                for (const host_stats &h : r.hosts) {
                                        u64 off = 0, got = 0;
                                        for (size_t i = j; i < std::min(n, j + per); i++) {
                                                off += h.offered_series[d][i];
                                                got += h.series[d][i];
                                        }
                                        // A host counts in a window if it was offered or got
                                        // anything there. One that was offered bytes and got none
                                        // enters as 0; an idle one is not held against the run.
                                        if (off || got)
                                                x.push_back((double)got);
                                }
                                double jain = jain_index(x);
                                // A window without active hosts gives -1 and no point, so the line
                                // runs straight on to the next point instead of breaking.
                                if (jain >= 0)
                                        p.data += fmt("%.3f %.4f\n",
                                                      ((double)j + (double)per / 2) *
                                                          (double)r.bin_us / 1e6,
                                                      jain);
                        }
                        p.data += "EOD\n";
                        double whole = -1;
                        // The whole run's index is looked up by the name run_figures gives it, so
                        // both must change together. If the figure was left out, whole stays -1
                        // and the title has no number.
                        for (const figure &f : run_figures(r))
                                if (f.name == std::string("jain_hosts_") + (d ? "down" : "up"))
                                        whole = f.value;
                        curves.push_back(
                            {b, runs[k].label + (whole >= 0 ? fmt(" (whole run %.2f)", whole) : ""),
                             k});
                }
                p.panels += panel_head(std::string(dir_titles[d]) +
                                           ": Jain's fairness index over the hosts, per second",
                                       "time (s)", "Jain's index (1: all equal)") +
                            plot_line(curves);
        }
        return p;
}

bool ends_with(const std::string &s, const char *tail)
{
        // The length is compared first because s.size() - n is unsigned and would wrap for a short
        // name.
        size_t n = strlen(tail);
        return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string plot_format_error(const std::string &file)
{
        // The test is case-sensitive. report_plot_runs relies on it when it cuts the last four
        // characters off as the extension.
        if (!ends_with(file, ".svg") && !ends_with(file, ".png"))
                return "the plot's file must end in .png or .svg: " + file;
        // gp_quote would turn a line break into a space, and the picture would then land under
        // another name than the one reported.
        if (file.find_first_of("\n\r") != std::string::npos)
                return "the plot's file name may not hold a line break";
        return "";
}

/* Runs gnuplot on the script; "" or why it failed. */
std::string gnuplot(const std::string &script, const std::string &file)
{
        /* gnuplot runs directly, without a shell; the script goes to its standard input. */
        int in[2];
        if (pipe(in))
                return std::string("pipe: ") + strerror(errno);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        // The child must not keep the pipe's writing end: while gnuplot itself held one, its input
        // would never end.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        // gnuplot's messages are discarded, so its exit status is the only sign of a failed
        // drawing.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        char arg0[] = "gnuplot";
        char *argv[] = {arg0, nullptr};
        pid_t pid;
        int err = posix_spawnp(&pid, "gnuplot", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's reading end closed, a write to a gnuplot that has exited fails instead
        // of waiting on a full pipe.
        close(in[0]);
        if (err) {
                close(in[1]);
                return std::string("cannot run gnuplot: ") + strerror(err) +
                       " (install gnuplot-nox)";
        }
        /* A gnuplot that dies early must not take us with it. */
        struct sigaction ign {
        }, old{};
        // With SIGPIPE ignored, that write returns an error and the loop ends. The setting holds
        // for the whole process, so the old one is put back below. It is made after the spawn
        // because an ignored signal would stay ignored in gnuplot.
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        const char *p = script.data();
        size_t left = script.size();
        while (left) {
                // write may take only part of the script, so the position moves on by what was
                // taken.
                ssize_t n = write(in[1], p, left);
                if (n <= 0)
                        break;
                p += n;
                left -= (size_t)n;
        }
        // Closing the pipe ends gnuplot's input. It has to come before waitpid, or gnuplot would
        // wait for more script while this process waits for gnuplot.
        close(in[1]);
        sigaction(SIGPIPE, &old, nullptr);
        int status = 0;
        waitpid(pid, &status, 0);
        // A gnuplot ended by a signal counts as failed, as does a status other than 0.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return "gnuplot failed to draw " + file;
        return "";
}

} // namespace

std::string check_plot_file(const std::string &file)
{
        std::string err = plot_format_error(file);
        if (!err.empty())
                return err;
        const char *path = getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        // b may equal the length, so that an empty entry after a final colon is looked at too:
        // "/usr/bin:" gives "/usr/bin" and then ".".
        for (size_t b = 0; b <= dirs.size();) {
                size_t e = dirs.find(':', b);
                if (e == std::string::npos)
                        e = dirs.size();
                // An empty entry in PATH stands for the current folder.
                std::string d = e > b ? dirs.substr(b, e - b) : ".";
                if (access((d + "/gnuplot").c_str(), X_OK) == 0)
                        return "";
                b = e + 1;
        }
        return "cannot draw " + file + ": gnuplot is not installed (install gnuplot-nox)";
}

// Uses the same choice of hosts as throughput, so for the first run of a picture these are the
// host curves' titles, named hosts first and the mean last.
std::vector<std::string> plot_host_titles(const run_stats &r, int dir)
{
        std::vector<std::string> out;
        std::vector<size_t> top = top_hosts(r, dir);
        for (size_t h : top)
                out.push_back(r.hosts[h].name);
        std::vector<size_t> rest = other_hosts(r, dir, top);
        if (!rest.empty())
                out.push_back(mean_title(rest.size()));
        return out;
}

// FILE gives a stem, not a picture of its own: out.png becomes out-throughput.png, out-delay.png,
// out-delay-time.png and out-fairness.png. The first failure ends the work; pictures drawn before
// it stay and are already listed in *written, which may be null.
std::string report_plot_runs(const std::string &file, const std::vector<labelled_run> &runs,
                             std::vector<std::string> *written)
{
        std::string bad = plot_format_error(file);
        if (!bad.empty())
                return bad;
        bool svg = ends_with(file, ".svg");
        if (runs.empty())
                return "nothing to plot";
        std::string stem = file.substr(0, file.size() - 4), ext = file.substr(file.size() - 4);
        const std::string &title = runs.front().run->title;
        struct {
                const char *name, *question;
                picture (*draw)(const std::vector<labelled_run> &);
        } pictures[] = {
            {"throughput", "what each host got", throughput},
            {"delay", "how long packets waited, per class", delay_cdf},
            {"delay-time", "when packets waited, per class", delay_over_time},
            {"fairness", "whether hosts were treated alike", fairness},
        };
        for (const auto &pic : pictures) {
                picture p = pic.draw(runs);
                std::string out = stem + "-" + pic.name + ext;
                // Two runs and two rows give 1280 by 860 pixels, so a panel keeps its size however
                // many runs are compared.
                int w = 160 + 560 * p.cols, h = 60 + 400 * p.rows;
                std::string s =
                    svg ? fmt("set terminal svg size %d,%d dynamic font 'sans,11'\n", w, h)
                        : fmt("set terminal pngcairo size %d,%d font 'sans,10'\n", w, h);
                s += "set output " + gp_quote(out) + "\n" + p.data;
                // The title goes in as an argument, not as part of the format, so a percent sign
                // in it is harmless to fmt.
                s += fmt("set multiplot layout %d,%d title %s\n", p.rows, p.cols,
                         gp_quote(title + ": " + pic.question).c_str());
                s += "set grid\nset key outside right top vertical Left reverse noautotitle\n";
                s += p.panels + "unset multiplot\n";
                // Each picture gets a gnuplot of its own, so ranges and logarithmic axes set for
                // one do not carry over to the next.
                std::string err = gnuplot(s, out);
                if (!err.empty())
                        return err;
                if (written)
                        written->push_back(out);
        }
        return "";
}

std::string report_plot(const std::string &file, const run_stats &r, const run_stats *base,
                        std::vector<std::string> *written)
{
        // labelled_run holds a pointer to the run, so r and base must outlive the call below. The
        // label appears in panel titles and, for fairness, in the legend.
        std::vector<labelled_run> runs{{"zet", &r}};
        if (base)
                runs.push_back({"baseline", base});
        return report_plot_runs(file, runs, written);
}

} // namespace sim
