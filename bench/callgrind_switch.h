/*
 * The switches a benchmark gives callgrind: collection on and off around
 * what is measured, instrumentation started late, a dump per measurement.
 * On a target without valgrind (the router's build under QEMU) they do
 * nothing and the program never finds itself under valgrind.
 */
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#endif
