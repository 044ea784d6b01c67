/*
 * Prefetch hints as loads, for the cache simulation alone (a build with
 * ZET_PREFETCH_LOADS, scripts/cache-misses -B on it). The simulator drops
 * prefetch instructions, so a line the code asks for ahead counts as a
 * miss where it is first read. Made a load in a function of its own, the
 * hint brings its line in where it is given, counted there, and the read
 * that follows finds it, as on a processor whose hint came in time: the
 * misses outside that function are those the work waits for.
 *
 * Every hint names memory that is mapped (a live record, or a place
 * inside one), so the load cannot fault. Never in a build that is timed.
 */
#pragma once

extern "C" void zet_prefetch_load(const void *p);

#define ZET_PREFETCH_FIRST(p, ...) (p)
#define __builtin_prefetch(...) zet_prefetch_load(ZET_PREFETCH_FIRST(__VA_ARGS__, 0))
