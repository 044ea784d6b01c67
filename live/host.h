/*
 * The live host: the kernel's platform running on a Linux box, in real
 * time, on several threads.
 *
 * One processor: the packet thread, the timer thread and process context
 * (the control socket, signals) share one lock, the "cpu". Softirq work
 * holds it for a whole batch of packets or a whole jiffy of timers;
 * process context takes it wherever it disables bottom halves, and the
 * platform's bookkeeping (memory, the log, timers) takes it for itself, so
 * nothing the engine or the base module keeps is touched by two threads
 * at once. A grace period is the lock passing through our hands once.
 *
 * Time: jiffies follow the monotonic clock at HZ 100, starting a few
 * minutes before the 32-bit wrap. The timer thread wakes every jiffy and
 * runs the jiffies that have come, one at a time, so a late wake-up
 * catches up rather than skips. It runs at a real-time priority where the
 * system allows, as the kernel's timer softirq preempts process context. Waits in process context
 * sleep until the timer thread has run the next jiffy.
 */
#pragma once

#include <cstdint>

#include "kernel/time.h"
#include "kernel/types.h"

namespace live
{

/*
 * Where the verdict of a packet that entered goes (the queue, or a test).
 * Nothing that can wait runs with the processor held: a verdict is only
 * gathered there, and sent once the processor is let go.
 */
struct verdict_sink {
        /* key: the packet's queue number in the high 32 bits, its id in the low (packet_key) */
        void (*verdict)(void *ctx, u64 key, bool accept);
        /* As the processor is let go, still held: what has gathered is handed on. */
        void (*hand_over)(void *ctx);
        /* Just after, no longer held: what was handed on is sent. */
        void (*send)(void *ctx);
        void *ctx;
};

/*
 * Installs the live host and starts the timer thread; jiffies start at
 * `start`. Log records go to standard error with a time stamp.
 */
void host_start(const verdict_sink &sink, u32 start = INITIAL_JIFFIES);
/*
 * Stops the timer thread; the host stays installed, so what is freed from
 * now on still gives its verdict. From here the caller's thread is the only
 * one that runs kernel code (once its packet threads have stopped too).
 */
void host_stop_timer();
/* Stops the timer thread if it still runs and restores the built-in host. */
void host_stop();

/* The jiffy the monotonic clock says it is now. */
u32 host_clock_now();
/* Jiffies the timer thread has run since start. */
u64 host_jiffies_run();

/*
 * How the processor has been taken since host_start: sections, the time
 * they held it, how many found it held, and how many of those waited
 * asleep after their moment of trying again (read holding the processor).
 */
struct host_cpu_stats {
        u64 sections, held_ns, found_held, slept;
};
host_cpu_stats host_cpu_counts();

/* A packet's verdict, given once (the processor is held). */
void host_verdict(u64 key, bool accept);
/*
 * The host_priv of a packet that still owes the queue its verdict (its
 * host_id is its key, packet_key): given when the engine sends it on
 * (accept) or frees it unsent (drop).
 */
void *host_verdict_mark();

} // namespace live
