/*
 * The figures people ask of a run, derived from what it measured: is every
 * host treated fairly (Jain's index), how long web pages take, how long a
 * video stalls, when the game lags, and each class's delay. Each figure
 * has a name that stays the same from run to run (the sweep's columns),
 * its value and its unit.
 */
#pragma once

#include <string>
#include <vector>

#include "sim/world/stats.h"

namespace sim
{

struct figure {
        std::string name; /* "jain_hosts_down" */
        double value = 0;
        std::string unit; /* "bit/s", "ms", "s", "fraction", "index", "packets", "pages" */
};

/*
 * Jain's fairness index of the shares: (sum x)^2 / (n sum x^2), 1 when all
 * are equal, 1/n when one takes everything; -1 with no shares.
 */
double jain_index(const std::vector<double> &x);

/*
 * A video's stall time: it starts playing when its first chunk is in, each
 * chunk plays for chunk_us, and whenever the next has not arrived when the
 * last ends, it stalls until it does, or until the application stops.
 * Until its first chunk it is starting, not stalling: *startup_us.
 */
u64 video_stall_us(const app_stats &a, u64 *startup_us);

/* Every figure of a run, in a fixed order; figures without data are left out. */
std::vector<figure> run_figures(const run_stats &r);

/* The figures as a JSON object: {"name": {"value": v, "unit": "u"}, ...}. */
std::string figures_json(const run_stats &r);

/* A name as a column or key: lower case, runs of other characters as one '_'. */
std::string figure_slug(const std::string &s);

} // namespace sim
