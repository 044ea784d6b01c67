/*
 * What a run shows people: the summary table on the terminal, the JSON
 * report, the CSV time series and the gnuplot figures.
 */
#pragma once

#include <iosfwd>
#include <string>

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

/* Writes text to a file; "" or the reason it failed. */
std::string write_text_file(const std::string &file, const std::string &text);

} // namespace sim
