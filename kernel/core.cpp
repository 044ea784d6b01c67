/*
 * Internal errors, the host hook, bottom halves, grace periods, completions,
 * mutexes and signals: the execution model of a single-processor kernel.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/host.h"
#include "kernel/sched.h"
#include "kernel/skbuff.h"
#include "kernel/time.h"
#include "kernel/types.h"

[[noreturn]] void kernel_bug(const char *file, int line, const char *what)
{
        fprintf(stderr, "kernel BUG at %s:%d: %s\n", file, line, what);
        fflush(stderr);
        abort();
}

const char *kernel_strerror(int err)
{
        if (err < 0)
                err = -err;
        /* Numbers where the MIPS kernel and the host C library differ. */
        switch (err) {
        case ETIMEDOUT:
                return strerror(110);
        case ECANCELED:
                return strerror(125);
        case ERESTARTSYS:
                return strerror(EINTR);
        default:
                return strerror(err);
        }
}

/* Built-in host: a wait ticks the clock, sent packets are freed at once. */
static void builtin_wait_jiffy(void)
{
        kernel_clock_tick();
}
static void builtin_xmit(struct sk_buff *skb)
{
        kfree_skb(skb);
}
static const struct kernel_host builtin_host = {builtin_wait_jiffy, builtin_xmit, nullptr, nullptr};
static const struct kernel_host *current_host = &builtin_host;

void kernel_set_host(const struct kernel_host *host)
{
        current_host = host ? host : &builtin_host;
}
const struct kernel_host *kernel_get_host(void)
{
        return current_host;
}

/*
 * Each thread counts its own sections and its holds of the processor; only
 * the first hold of a thread takes the host's lock and only the last gives
 * it back, so sections nest and a softirq batch that holds the processor
 * pays nothing for the sections inside it.
 */
static thread_local int bh_depth;
static thread_local int cpu_holds;
static void (*cpu_lock)(void);
static void (*cpu_unlock)(void);
static u64 grace_periods;
static void (*softirq_pending)(void);
static void (*grace_work)(void *);
static void *grace_work_ctx;

void kernel_set_cpu(void (*lock)(void), void (*unlock)(void))
{
        BUG_ON(cpu_holds != 0);
        cpu_lock = lock;
        cpu_unlock = unlock;
}

bool kernel_cpu_held(void)
{
        return cpu_holds > 0;
}

void kernel_cpu_get(void)
{
        if (cpu_holds++ == 0 && cpu_lock)
                cpu_lock();
}

void kernel_cpu_put(void)
{
        BUG_ON(cpu_holds <= 0);
        if (--cpu_holds == 0 && cpu_unlock)
                cpu_unlock();
}

void local_bh_disable(void)
{
        kernel_cpu_get();
        bh_depth++;
}

void local_bh_enable(void)
{
        BUG_ON(bh_depth <= 0);
        bh_depth--;
        kernel_cpu_put();
        /* Leaving the last section in process context runs what a softirq has pending. */
        if (bh_depth == 0 && softirq_pending) {
                void (*fn)(void) = softirq_pending;
                softirq_pending = nullptr;
                fn();
        }
}

void kernel_softirq_raise(void (*fn)(void))
{
        softirq_pending = fn;
}

void kernel_set_grace_work(void (*fn)(void *ctx), void *ctx)
{
        grace_work = fn;
        grace_work_ctx = ctx;
}

int kernel_bh_depth(void)
{
        return bh_depth;
}

void might_sleep(void)
{
        BUG_ON(bh_depth != 0);
}

/*
 * Single processor: when process context reaches this point no bottom-half
 * section of its own is open. With one thread every reader of the old value
 * is then done; where other threads run sections, the processor passing
 * through our hands once means the section that held it has ended.
 */
void synchronize_sched(void)
{
        might_sleep();
        kernel_cpu_get();
        grace_periods++;
        kernel_cpu_put();
        if (grace_work)
                grace_work(grace_work_ctx);
}

u64 kernel_grace_periods(void)
{
        return grace_periods;
}

void complete(struct completion *x)
{
        x->done++;
}

static bool signal_armed;
static u32 signal_countdown;

void kernel_signal_after(u32 after)
{
        signal_armed = true;
        signal_countdown = after;
}

void kernel_signal_clear(void)
{
        signal_armed = false;
}

bool signal_pending_current(void)
{
        return signal_armed && signal_countdown == 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
        might_sleep();
        if (!x->done) {
                do {
                        if (signal_pending_current()) {
                                signal_armed = false;
                                return -ERESTARTSYS;
                        }
                        if (!timeout)
                                break;
                        current_host->wait_jiffy();
                        timeout--;
                        if (signal_armed && signal_countdown)
                                signal_countdown--;
                } while (!x->done);
                if (!x->done)
                        return 0;
        }
        x->done--;
        return timeout ? (long)timeout : 1;
}

/*
 * A process that finds the mutex held sleeps: the host lets time run, jiffy
 * by jiffy, and whatever runs meanwhile (another process's scheduled work)
 * may release it. A mutex nobody releases within a simulated day is a
 * deadlock.
 */
void mutex_lock(struct mutex *m)
{
        might_sleep();
        for (u32 waited = 0; m->locked; waited++) {
                BUG_ON(waited > 24u * 3600 * HZ && "mutex deadlock");
                current_host->wait_jiffy();
        }
        m->locked = 1;
}

int mutex_trylock(struct mutex *m)
{
        if (m->locked)
                return 0;
        m->locked = 1;
        return 1;
}

void mutex_unlock(struct mutex *m)
{
        BUG_ON(!m->locked);
        m->locked = 0;
}

void spin_lock_bh(spinlock_t *l)
{
        local_bh_disable();
        BUG_ON(l->locked);
        l->locked = 1;
}

void spin_unlock_bh(spinlock_t *l)
{
        BUG_ON(!l->locked);
        l->locked = 0;
        local_bh_enable();
}
