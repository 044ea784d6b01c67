/*
 * Time: jiffies, kernel timers, scheduling points.
 *
 * `jiffies` is the target's 32-bit tick count at HZ = 100. It starts five
 * minutes before it wraps, as Linux does, so every user of it meets the wrap
 * early. Time moves only when the host says so (kernel_clock_tick): the
 * simulator steps it, a live host follows the wall clock.
 */
#pragma once

#include <atomic>

#include "kernel/list.h"
#include "kernel/types.h"

#define HZ 100
#define INITIAL_JIFFIES ((u32)(-300 * HZ))

/*
 * Only the holder of the processor moves jiffies (the simulator's one
 * thread, the live host's timer thread), but anyone reads it, holding the
 * processor or not: process context stamping a request, a test looking at
 * the clock. A relaxed atomic word: a plain load and store on every
 * target, and no torn or stale-forever value in the language's model.
 * Nothing is ordered by it; what a reader needs ordered comes through the
 * processor lock or a completion.
 */
struct jiffies_word {
        std::atomic<u32> word;
        operator u32() const
        {
                return word.load(std::memory_order_relaxed);
        }
};
extern struct jiffies_word jiffies;

#define time_after(a, b) ((s32)((u32)(b) - (u32)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((s32)((u32)(a) - (u32)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

struct timer_list {
        struct list_head entry; /* on the pending-timer list while armed */
        u32 expires;
        void (*function)(unsigned long);
        unsigned long data;
        bool pending;
};

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, void *key);
static inline void setup_timer(struct timer_list *timer, void (*fn)(unsigned long),
                               unsigned long data)
{
        init_timer_key(timer, 0, nullptr, nullptr);
        timer->function = fn;
        timer->data = data;
}
int mod_timer(struct timer_list *timer, u32 expires);
int del_timer(struct timer_list *timer);
static inline int timer_pending(const struct timer_list *timer)
{
        return timer->pending;
}

/*
 * Host side of the clock. kernel_clock_tick advances jiffies by one and runs
 * every timer that has come due, in softirq context. kernel_clock_skip moves
 * jiffies without running timers, so that the next tick finds them late.
 */
void kernel_clock_tick(void);
void kernel_clock_skip(u32 n);
/* Runs the timers that are due now (softirq context). */
void kernel_clock_run_timers(void);
void kernel_clock_reset(u32 start);
unsigned kernel_timers_armed(void);
