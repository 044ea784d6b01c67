/*
 * Completions, mutexes and signals for process context.
 *
 * A process-context wait lets the host's time run one jiffy at a time
 * (timers fire, due traffic arrives) until the completion is done or the
 * timeout is over. A test can make a wait see a pending signal, at once or
 * after some jiffies of waiting; the signal stays pending until the system
 * call returns.
 */
#pragma once

#include <atomic>

#include "kernel/types.h"

/*
 * `done` is signalled by softirq work (the timer) and waited for in process
 * context, which in the live host are two threads, the waiter holding no
 * lock while it looks: every access is atomic, a signal releasing what the
 * signaller wrote before it and a wait that sees it acquiring that.
 */
struct completion {
        unsigned int done;
};

static inline void init_completion(struct completion *x)
{
        std::atomic_ref<unsigned int>(x->done).store(0, std::memory_order_relaxed);
}
static inline void reinit_completion(struct completion *x)
{
        init_completion(x);
}
void complete(struct completion *x);
/* > 0 done (jiffies left, at least 1), 0 timed out, -ERESTARTSYS on a signal. */
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);

struct mutex {
        int locked;
        const char *name;
};
#define DEFINE_MUTEX(m) struct mutex m = {0, #m}
static inline void mutex_init(struct mutex *m)
{
        m->locked = 0;
}
void mutex_lock(struct mutex *m);
int mutex_trylock(struct mutex *m);
void mutex_unlock(struct mutex *m);
static inline bool mutex_is_locked(const struct mutex *m)
{
        return m->locked != 0;
}

struct spinlock {
        int locked;
};
typedef struct spinlock spinlock_t;
#define DEFINE_SPINLOCK(l) spinlock_t l = {0}
static inline void spin_lock_init(spinlock_t *l)
{
        l->locked = 0;
}
void spin_lock_bh(spinlock_t *l);
void spin_unlock_bh(spinlock_t *l);

bool signal_pending_current(void);
/*
 * Tests and the console: a signal reaches the waiting process after
 * `after` jiffies of wait, then stays pending until the system call
 * returns to user space.
 */
void kernel_signal_after(u32 after);
void kernel_signal_clear(void);
/*
 * A system call returns to user space: a signal that interrupted a wait
 * in it is handled and gone; one still on its way stays.
 */
void kernel_return_to_user(void);
/* One system call's span, for the entry points user space calls: its end is the return. */
struct kernel_syscall {
        kernel_syscall() = default;
        kernel_syscall(const kernel_syscall &) = delete;
        kernel_syscall &operator=(const kernel_syscall &) = delete;
        ~kernel_syscall()
        {
                kernel_return_to_user();
        }
};
