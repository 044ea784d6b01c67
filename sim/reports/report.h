/*
 * What a run shows people: the summary table on the terminal, the JSON
 * report, the CSV time series and the gnuplot figures.
 */
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "sim/world/stats.h"

namespace sim
{

/*
 * The summary: a header (the link, the speed of the run), the control
 * actions and what they logged, then per host and direction and per class
 * and direction the offered and achieved rate, the cap, drops by cause
 * and queueing delay p50/p99. With `baseline`, the run without the engine
 * is shown beside it.
 */
void print_summary(std::ostream &out, const run_stats &run, const run_stats *baseline);
/* The control actions alone: when, what, ok / the error / REJECTED and why, the engine's lines. */
void print_controls(std::ostream &out, const run_stats &run);

/* Machine-readable: the same numbers, rates in bits per second, delays in ms. */
std::string report_json(const run_stats &run, const run_stats *baseline);

/* report_csv_runs of the run ("zet") and the baseline ("baseline"). */
std::string report_csv(const run_stats &run, const run_stats *baseline);

/* One run among several compared, with the name of its column. */
struct labelled_run {
        std::string label; /* the policy's name, "baseline" for a run without the engine */
        const run_stats *run;
};

/*
 * zetsim compare: one table per host and direction and one per class and
 * direction, with a group of columns per run (achieved rate, drops, delay
 * p50/p99), then the figures of every run side by side.
 */
void print_comparison(std::ostream &out, const std::vector<labelled_run> &runs);

/* The JSON report of a comparison: every run under its label, as report_json gives one. */
std::string report_json_runs(const std::vector<labelled_run> &runs);

/*
 * The time series of the runs: per bin, host and direction the offered and
 * achieved rate, and per bin, class and direction the delay p50/p99 of the
 * packets that came out in it.
 */
std::string report_csv_runs(const std::vector<labelled_run> &runs);

/*
 * The pictures of a run, or of runs compared, with gnuplot: one picture
 * per question, each named after FILE (.png or .svg): FILE-throughput
 * (rate per host over time: the top hosts and the mean of the rest),
 * FILE-delay (the delay distribution per class), FILE-delay-time (each
 * class's delay p50 and p99 over time) and FILE-fairness (Jain's index
 * over the hosts, over time). A panel per direction and run. "" or why
 * they could not be drawn; *written gets the files drawn.
 */
std::string report_plot_runs(const std::string &file, const std::vector<labelled_run> &runs,
                             std::vector<std::string> *written = nullptr);
/* The lines of a throughput panel of r in direction dir (WORLD_UP, WORLD_DOWN), in order. */
std::vector<std::string> plot_host_titles(const run_stats &r, int dir);

/* report_plot_runs of the run ("zet") and the baseline ("baseline"). */
std::string report_plot(const std::string &file, const run_stats &run, const run_stats *baseline,
                        std::vector<std::string> *written = nullptr);

/* A CSV field: quoted, with quotes doubled, when it holds a comma, a quote or a line break. */
std::string csv_field(const std::string &s);

/* printf into a string, for the reports' lines (at most 511 characters). */
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

/*
 * Whether FILE can be an output of a run, checked before the run: not
 * one of the run's inputs (the same file under any name), not a folder, in
 * a folder that exists and may be written. "" or the reason.
 */
std::string check_output_file(const std::string &file, const std::vector<std::string> &inputs);
/* The plot's file too: its format (.png or .svg), and gnuplot to draw it. */
std::string check_plot_file(const std::string &file);

/* Writes text to a file; "" or the reason it failed. */
std::string write_text_file(const std::string &file, const std::string &text);

} // namespace sim
