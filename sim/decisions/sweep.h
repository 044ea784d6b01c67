/*
 * zetsim sweep: one scenario run over a grid of settings, each run in a
 * process of its own, several at once, the results merged into one table
 * and one CSV.
 *
 * Every point of the grid writes its result to a file of its own
 * (DIR/point-K.json, K from 0), and the table is made from those files
 * only, so the numbers do not depend on the order the runs took, on how
 * many ran at once, or on the machine they ran on: a cluster can run each
 * point as a job (--point K) and the same command merges them (--merge).
 */
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "sim/decisions/policy.h"

namespace sim
{

struct sweep_axis {
        std::string path;
        std::vector<std::string> values;
};

struct sweep_options {
        std::string scenario; /* the scenario's file */
        std::vector<sweep_axis> axes;
        unsigned jobs = 0;  /* processes at once; 0: one per core */
        std::string dir;    /* the points' files; "" for a temporary folder */
        long point = -1;    /* run only this point into dir (one job of a cluster) */
        bool merge = false; /* run nothing: merge the points' files in dir */
        std::string csv;    /* the grid as CSV; "" for none */
        bool progress = false;
};

/* "PATH=V1,V2,..." as an axis; "" or why it does not read. */
std::string sweep_axis_parse(const std::string &arg, sweep_axis &out);

/* The grid's points, the first axis varying slowest. */
std::vector<std::vector<setting>> sweep_points(const std::vector<sweep_axis> &axes);

/* Runs (or merges) the sweep, prints the summary; the process's exit code. */
int sweep_run(const sweep_options &o, std::ostream &out, std::ostream &err);

} // namespace sim
