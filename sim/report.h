/*
 * What a run shows people: the summary table on the terminal, the JSON
 * report, the CSV time series and the gnuplot figures.
 */
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "sim/stats.h"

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

/* time_s,run,host,direction,offered_bps,achieved_bps: one row per bin, host and direction. */
std::string report_csv(const run_stats &run, const run_stats *baseline);

/*
 * Draws throughput per host over time and the delay distribution per
 * class into FILE (.png or .svg) with gnuplot. "" or why it could not.
 */
std::string report_plot(const std::string &file, const run_stats &run, const run_stats *baseline);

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
