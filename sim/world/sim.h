/*
 * The simulator host: virtual time, deterministic and single-threaded.
 *
 * The platform layer's clock moves only here. Every jiffy, the events due
 * in it run first (traffic arriving, control actions), then the clock
 * ticks and the kernel's timers fire. A process-context wait in the engine
 * (a stop request) runs this same loop jiffy by jiffy.
 */
#pragma once

#include <functional>
#include <map>
#include <string>

#include "kernel/types.h"

namespace sim
{

/* Installs the simulator as the kernel's host and brings the base module up. */
void boot();
/*
 * The base module's record limits for the next boot (its module parameters
 * max_users, max_conns and max_conns_per_user, 0 there meaning its share of
 * max_conns): 0, or a negative error for a value out of range. The texts
 * name the ranges: of the first two, and of the third.
 */
int set_record_limits(u32 max_users, u32 max_conns, u32 max_conns_per_user = 0);
void record_limits(u32 *max_users, u32 *max_conns, u32 *max_conns_per_user = nullptr);
extern const char *const record_limits_help, *const conns_per_user_help;
/* Brings the base module down and restores the built-in host. */
void shutdown();

/* Runs the due events, then advances the clock one jiffy. */
void step();
void advance(u32 jiffies);
/*
 * Moves the clock n jiffies on at once, as a router that had nothing to
 * do: the jiffy hook does not run for them, the events and timers that
 * came due run late, at the end, in order. For idle stretches, where
 * stepping would only tick.
 */
void idle(u32 n);

/*
 * A host's own work for every jiffy (a traffic model's), run in step()
 * after the jiffy's events and before its timers, also in the steps that a
 * process-context wait runs. Null removes it.
 */
void set_jiffy_hook(void (*fn)(void *ctx), void *ctx);

/* An action to run when the clock reaches `at` (absolute jiffies), in scheduling order. */
void schedule(u32 at, std::function<void()> fn);

bool zet_loaded();
/* Loads / unloads the engine module; returns 0 or a negative error. */
int insmod();
int rmmod();

} // namespace sim
