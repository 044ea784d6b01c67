/*
 * The live host's processor lock, clock, timer thread and kernel hooks.
 */
#include "live/host.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "kernel/bh.h"
#include "kernel/host.h"
#include "kernel/skbuff.h"
#include "live/log.h"

namespace live
{

namespace
{

/*
 * The processor lock inherits priority: the timer thread runs at a
 * real-time priority, and a packet thread that holds the lock when its
 * CPU goes to another program would keep the timer waiting behind that
 * program; boosted while the timer waits, it finishes its batch first.
 */
pthread_mutex_t cpu;
int cpu_spins; /* tries before a waiter sleeps: see cpu_lock */
void cpu_init()
{
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&cpu, &a);
        pthread_mutexattr_destroy(&a);
        cpu_spins = sysconf(_SC_NPROCESSORS_ONLN) > 1 ? 2000 : 0;
}
verdict_sink sink;

/* The monotonic time jiffies count from, and the jiffy they started at. */
struct timespec clock_base;
u32 clock_start;

std::thread timer_thread;
std::atomic<bool> timer_stop;
/* The timer thread tells sleepers in process context that a jiffy has run. */
std::mutex tick_lock;
std::condition_variable tick_cond;
u64 ticks_run;

u64 ns_since_base()
{
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (u64)(now.tv_sec - clock_base.tv_sec) * 1000000000ull + (u64)now.tv_nsec -
               (u64)clock_base.tv_nsec;
}

/*
 * A section is short (a batch of packets, a jiffy of timers), so a thread
 * that finds the processor held tries again for a moment before it sleeps:
 * taken and let go in user space, the lock costs no system call, and the
 * holder wakes nobody. Past the moment it waits in the kernel as before,
 * boosting the holder. On a box of one CPU the holder cannot be running
 * while another thread tries, so there it sleeps at once (cpu_init sets
 * cpu_spins).
 */
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
}
/* The holder's: how the processor has been taken (host_cpu_counts). */
host_cpu_stats cpu_stats;
u64 held_since;
/*
 * Set while the processor is held: a thread trying again reads it, and
 * tries the lock only once it looks free, so that the waiters' tries do not
 * pull the lock's line away from the holder at every turn.
 */
std::atomic<bool> cpu_busy;
void cpu_lock()
{
        bool found_held = pthread_mutex_trylock(&cpu) != 0;
        bool slept = found_held;
        for (int i = 0; slept && i < cpu_spins; i++) {
                cpu_relax();
                if (!cpu_busy.load(std::memory_order_relaxed))
                        slept = pthread_mutex_trylock(&cpu) != 0;
        }
        if (slept)
                pthread_mutex_lock(&cpu);
        cpu_busy.store(true, std::memory_order_relaxed);
        cpu_stats.sections++;
        cpu_stats.found_held += found_held;
        cpu_stats.slept += slept;
        held_since = ns_since_base();
}
void cpu_unlock()
{
        if (sink.hand_over)
                sink.hand_over(sink.ctx);
        cpu_stats.held_ns += ns_since_base() - held_since;
        cpu_busy.store(false, std::memory_order_relaxed);
        pthread_mutex_unlock(&cpu);
        if (sink.send)
                sink.send(sink.ctx);
}

/* Process context waits one jiffy: until the timer thread has run the next one. */
void host_wait_jiffy()
{
        std::unique_lock<std::mutex> l(tick_lock);
        u64 seen = ticks_run;
        /* Bounded, should the timer thread be stopping. */
        tick_cond.wait_for(l, std::chrono::milliseconds(50), [seen] { return ticks_run != seen; });
}

/* A packet's road ends in one verdict: sent on is accepted, freed unsent is dropped. */
char verdict_pending;

void host_xmit(struct sk_buff *skb)
{
        if (skb->host_priv == &verdict_pending) {
                skb->host_priv = nullptr;
                host_verdict(skb->host_id, true);
        }
        kfree_skb(skb);
}

void host_skb_free(struct sk_buff *skb)
{
        if (skb->host_priv == &verdict_pending) {
                skb->host_priv = nullptr;
                host_verdict(skb->host_id, false);
        }
}

/* The record at its level, in zetd's log (live/log.h). */
void host_log(int level, const char *text, size_t len)
{
        log_kernel(level, text, len);
}

const kernel_host live_host = {host_wait_jiffy, host_xmit, host_skb_free, host_log};

void timer_main()
{
        /*
         * The lowest real-time priority, where the system grants it (root):
         * the kernel's timer softirq preempts whatever runs, and so must
         * this thread. As a thread like any other, it lost the processor to
         * a packet thread that never sleeps under a flood and to whatever
         * shares its CPU, ran late and then caught up: tokens came in
         * bursts, nothing left for seconds and then too much. It sleeps
         * between jiffies, so it takes from the others only what a jiffy
         * costs. Refused, it runs as before.
         */
        pthread_setname_np(pthread_self(), "zetd-timer");
        struct sched_param sp = {};
        sp.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        u64 next = 0;
        while (!timer_stop.load()) {
                next += 10 * 1000 * 1000;
                struct timespec at = clock_base;
                at.tv_sec += (time_t)(next / 1000000000ull);
                at.tv_nsec += (long)(next % 1000000000ull);
                if (at.tv_nsec >= 1000000000L) {
                        at.tv_sec++;
                        at.tv_nsec -= 1000000000L;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                /* Every jiffy that has come runs, in order, each with its timers. */
                u32 now = host_clock_now();
                u64 ran = 0;
                while (time_before(jiffies, now)) {
                        kernel_cpu_get();
                        kernel_clock_skip(1);
                        kernel_clock_run_timers();
                        kernel_cpu_put();
                        ran++;
                }
                u64 behind = ns_since_base();
                if (behind > next + 10 * 1000 * 1000)
                        next = behind - behind % (10 * 1000 * 1000);
                if (ran) {
                        std::lock_guard<std::mutex> l(tick_lock);
                        ticks_run += ran;
                }
                tick_cond.notify_all();
        }
}

} // namespace

u32 host_clock_now()
{
        return clock_start + (u32)(ns_since_base() / (1000000000ull / HZ));
}

host_cpu_stats host_cpu_counts()
{
        return cpu_stats;
}

u64 host_jiffies_run()
{
        std::lock_guard<std::mutex> l(tick_lock);
        return ticks_run;
}

void host_verdict(u64 key, bool accept)
{
        sink.verdict(sink.ctx, key, accept);
}

void *host_verdict_mark()
{
        return &verdict_pending;
}

void host_start(const verdict_sink &s, u32 start)
{
        sink = s;
        clock_gettime(CLOCK_MONOTONIC, &clock_base);
        clock_start = start;
        kernel_clock_reset(start);
        ticks_run = 0;
        cpu_stats = {};
        kernel_set_host(&live_host);
        cpu_init();
        kernel_set_cpu(cpu_lock, cpu_unlock);
        timer_stop = false;
        timer_thread = std::thread(timer_main);
}

void host_stop_timer()
{
        timer_stop = true;
        if (timer_thread.joinable())
                timer_thread.join();
}

void host_stop()
{
        host_stop_timer();
        kernel_set_cpu(nullptr, nullptr);
        pthread_mutex_destroy(&cpu);
        kernel_set_host(nullptr);
        sink = verdict_sink{};
}

} // namespace live
