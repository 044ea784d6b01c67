/*
 * Bottom halves and grace periods on a single processor.
 *
 * Disabling bottom halves is the engine's only exclusion: the packet path,
 * the timer and the control plane touch its records only inside such a
 * section. Here that is a nesting count; enabling more often than disabling
 * is an internal error. A grace period is a point where no section is open.
 */
#pragma once

#include "kernel/types.h"

void local_bh_disable(void);
void local_bh_enable(void);
/* Nesting depth of disabled bottom halves (softirq context counts as one). */
int kernel_bh_depth(void);
static inline bool in_softirq(void)
{
        return kernel_bh_depth() > 0;
}
void synchronize_sched(void);
/*
 * Softirq work raised now runs (once) when process context closes its
 * outermost section, as Linux's local_bh_enable runs pending softirqs: a
 * locally sent packet's hook may find that the timer ran between its
 * decision and its queueing. Null takes it back.
 */
void kernel_softirq_raise(void (*fn)(void));
/*
 * Softirq work that runs on the processor while process context waits for
 * a grace period (traffic keeps arriving while a stop request waits). It
 * runs at every grace period until it is taken away with null.
 */
void kernel_set_grace_work(void (*fn)(void *ctx), void *ctx);
/* Number of grace periods waited for since start (tests read it). */
u64 kernel_grace_periods(void);
/* Process-context sleep points must not be reached inside a section. */
void might_sleep(void);
