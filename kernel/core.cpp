/*
 * Internal errors, the host hook, bottom halves, grace periods, completions,
 * mutexes and signals: the execution model of a single-processor kernel.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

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
 * The processor's section depth and its holder's nesting are plain words
 * that only the thread holding the processor changes: every section takes
 * the processor first. A thread that does not hold it has, by that, no
 * section open. Only the first hold of a thread takes the host's lock and
 * only the last gives it back, so sections nest and a softirq batch that
 * holds the processor pays nothing for the sections inside it.
 *
 * No thread-local storage: under user-mode emulation of the router's
 * processor a forked child (a death test) faults on its first access to it.
 * The holder is known by its thread id instead, asked only when a host has
 * installed a lock, that is when several threads may run.
 */
static int bh_depth;
static int cpu_holds;
static std::atomic<pthread_t> cpu_owner;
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

/*
 * With one thread (no lock installed) holding the processor is a count:
 * that is the packet path's case, kept small enough to be inlined where it
 * is called. Threads take the out-of-line paths.
 */
__attribute__((noinline)) static bool cpu_held_by_this_thread(void)
{
        return pthread_equal(cpu_owner.load(std::memory_order_relaxed), pthread_self());
}

__attribute__((noinline)) static void cpu_get_locked(void)
{
        if (cpu_held_by_this_thread()) {
                cpu_holds++;
                return;
        }
        cpu_lock();
        cpu_owner.store(pthread_self(), std::memory_order_relaxed);
        cpu_holds = 1;
}

__attribute__((noinline)) static void cpu_put_locked(void)
{
        BUG_ON(!cpu_held_by_this_thread() || cpu_holds <= 0);
        if (--cpu_holds == 0) {
                cpu_owner.store(pthread_t{}, std::memory_order_relaxed);
                cpu_unlock();
        }
}

bool kernel_cpu_held(void)
{
        if (!cpu_lock)
                return cpu_holds > 0;
        return cpu_held_by_this_thread();
}

void kernel_cpu_get(void)
{
        if (!cpu_lock) {
                cpu_holds++;
                return;
        }
        cpu_get_locked();
}

void kernel_cpu_put(void)
{
        if (!cpu_lock) {
                BUG_ON(cpu_holds <= 0);
                cpu_holds--;
                return;
        }
        cpu_put_locked();
}

void local_bh_disable(void)
{
        kernel_cpu_get();
        bh_depth++;
}

void local_bh_enable(void)
{
        BUG_ON(!kernel_cpu_held() || bh_depth <= 0);
        bool last = --bh_depth == 0;
        void (*fn)(void) = last ? softirq_pending : nullptr;
        if (fn)
                softirq_pending = nullptr;
        kernel_cpu_put();
        /* Leaving the last section in process context runs what a softirq has pending. */
        if (fn)
                fn();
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
        return kernel_cpu_held() ? bh_depth : 0;
}

void might_sleep(void)
{
        BUG_ON(kernel_bh_depth() != 0);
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
        std::atomic_ref<unsigned int>(x->done).fetch_add(1, std::memory_order_release);
}

static bool completion_done(struct completion *x)
{
        return std::atomic_ref<unsigned int>(x->done).load(std::memory_order_acquire) != 0;
}

/*
 * One signal on its way to the process in process context. It reaches the
 * process after `signal_countdown` jiffies of interruptible waiting and
 * stays pending from then on, as on Linux: every interruptible wait
 * returns at once until the process goes back to user space, where the
 * signal is handled.
 */
static bool signal_armed;
static u32 signal_countdown;
static bool signal_seen; /* a wait was interrupted by it */

void kernel_signal_after(u32 after)
{
        signal_armed = true;
        signal_countdown = after;
        signal_seen = false;
}

void kernel_signal_clear(void)
{
        signal_armed = false;
        signal_seen = false;
}

bool signal_pending_current(void)
{
        return signal_armed && signal_countdown == 0;
}

void kernel_return_to_user(void)
{
        if (signal_seen)
                kernel_signal_clear();
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
        might_sleep();
        if (!completion_done(x)) {
                do {
                        if (signal_pending_current()) {
                                signal_seen = true;
                                return -ERESTARTSYS;
                        }
                        if (!timeout)
                                break;
                        current_host->wait_jiffy();
                        timeout--;
                        if (signal_armed && signal_countdown)
                                signal_countdown--;
                } while (!completion_done(x));
                if (!completion_done(x))
                        return 0;
        }
        /* Only this waiter takes a signal away: it stays at least 1 until then. */
        std::atomic_ref<unsigned int>(x->done).fetch_sub(1, std::memory_order_relaxed);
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
