/*
 * jiffies and kernel timers. Armed timers sit on one list; a tick runs, in
 * softirq context, every timer whose expiry has come, earliest first and in
 * arming order among equals. A timer re-armed by its own callback for a
 * jiffy that has already come runs again in the same tick.
 */
#include "kernel/time.h"
#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/host.h"

struct jiffies_word jiffies = {INITIAL_JIFFIES};

static void jiffies_set(u32 now)
{
        jiffies.word.store(now, std::memory_order_relaxed);
}

static LIST_HEAD(armed_timers);

void init_timer_key(struct timer_list *timer, unsigned int, const char *, void *)
{
        INIT_LIST_HEAD(&timer->entry);
        timer->expires = 0;
        timer->function = nullptr;
        timer->data = 0;
        timer->pending = false;
}

/* The armed list is the processor's: process context holds it to arm or disarm. */
int mod_timer(struct timer_list *timer, u32 expires)
{
        kernel_cpu_get();
        int was = timer->pending;
        if (was)
                list_del_init(&timer->entry);
        timer->expires = expires;
        timer->pending = true;
        list_add_tail(&timer->entry, &armed_timers);
        kernel_cpu_put();
        return was;
}

int del_timer(struct timer_list *timer)
{
        kernel_cpu_get();
        int was = timer->pending;
        if (was) {
                list_del_init(&timer->entry);
                timer->pending = false;
        }
        kernel_cpu_put();
        return was;
}

unsigned kernel_timers_armed(void)
{
        unsigned n = 0;
        struct list_head *pos;
        list_for_each(pos, &armed_timers) n++;
        return n;
}

static struct timer_list *earliest_due(void)
{
        struct timer_list *t, *best = nullptr;
        list_for_each_entry(t, &armed_timers, entry)
        {
                if (time_after(t->expires, jiffies))
                        continue;
                if (!best || time_before(t->expires, best->expires))
                        best = t;
        }
        return best;
}

void kernel_clock_run_timers(void)
{
        struct timer_list *t;
        local_bh_disable();
        while ((t = earliest_due())) {
                list_del_init(&t->entry);
                t->pending = false;
                t->function(t->data);
        }
        local_bh_enable();
}

void kernel_clock_tick(void)
{
        BUG_ON(kernel_bh_depth() != 0);
        jiffies_set(jiffies + 1);
        kernel_clock_run_timers();
}

void kernel_clock_skip(u32 n)
{
        jiffies_set(jiffies + n);
}

void kernel_clock_reset(u32 start)
{
        jiffies_set(start);
}
