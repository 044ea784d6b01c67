/*
 * The one main of the Google Benchmark programs: their cases are
 * registered first (each program knows its own), then run as the
 * command line selects. Returns the program's exit status.
 */
#pragma once

#include <benchmark/benchmark.h>

namespace zbench
{

inline int run_registered(int argc, char **argv)
{
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
                return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
}

} // namespace zbench
