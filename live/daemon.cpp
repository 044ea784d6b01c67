/*
 * The daemon's life: checks, the queue, the engine, the threads, signals.
 *
 * Start: the interfaces and the control path are checked before anything
 * is bound, so a mistake costs one line and no state.
 *
 * Several queues: one reader thread per queue, each with its own socket.
 * A reader receives outside the processor (the system call and the
 * kernel's copy to us, which is where the time goes) and holds the one
 * "cpu" lock only to hand its batch to the base module and the engine, as
 * one softirq would on the router's one processor: however many readers
 * there are, the base module, the engine and the timer run one at a time
 * inside that section, and the engine still sees a single processor. A
 * packet of one queue may be sent or freed in another reader's section or
 * the timer's (a held packet leaves when its tokens come): its verdict
 * goes to the queue it came from, which its key names. The engine is loaded
 * before the queue is bound and the policy written before the packet
 * thread starts, so the first packet already meets the policy.
 *
 * Stop (SIGTERM, SIGINT), in engine_stop's order: the engine is unloaded
 * while the packet thread still runs, as rmmod does: new packets pass at
 * once, the held ones leave through the timer, and every packet gets its
 * verdict. Then the packet thread reads what is left in the socket and
 * answers it, the timer thread stops, and only then does the base module
 * free its records, alone. The queue is let go last. SIGKILL leaves the
 * kernel to do that: the queue's bypass option keeps the traffic flowing.
 */
#include "live/daemon.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/host.h"
#include "kernel/misc.h"
#include "kernel/printk.h"
#include "kernel/sysfs.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "live/control.h"
#include "live/host.h"
#include "live/log.h"
#include "live/metrics.h"
#include "live/neigh.h"
#include "live/nfq.h"
#include "live/packets.h"
#include "live/policy_file.h"
#include "policy/lint.h"
#include "policy/sandbox.h"
#include "zet/frame/frame.h"

namespace live
{

namespace
{

void say(const std::string &line)
{
        log_say(LOG_ERR, line);
}

bool has_net_admin()
{
        struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &hdr, data) < 0)
                return geteuid() == 0;
        return data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32));
}

/* The queues zetd reads: number base + i is queues[i]. */
struct queue_set {
        u16 base;
        std::vector<nfq *> queues;
};

void verdict_to_queue(void *ctx, u64 key, bool accept)
{
        auto *s = static_cast<queue_set *>(ctx);
        u32 slot = (u32)(key >> 32) - s->base;
        BUG_ON(slot >= s->queues.size());
        nfq_verdict(s->queues[slot], (u32)key, accept);
}
void hand_over_verdicts(void *ctx)
{
        for (nfq *q : static_cast<queue_set *>(ctx)->queues)
                nfq_hand_over(q);
}
/* The queue this thread reads, if it is a reader: it sends that queue's verdicts as their owner. */
thread_local nfq *own_queue;
void send_verdicts(void *ctx)
{
        for (nfq *q : static_cast<queue_set *>(ctx)->queues)
                nfq_send(q, q == own_queue);
}

void enter_cb(void *, const nfq_packet &pkt)
{
        packet_in(pkt);
}
void pass_cb(void *, const nfq_packet &pkt)
{
        packet_pass(pkt);
}

/* One batch: read outside the processor, handled holding it once. */
int packet_batch(nfq *q, bool passthrough, int timeout_ms)
{
        int n = nfq_receive(q, timeout_ms);
        if (n == -ENOBUFS) {
                /* The counts are written by whoever holds the processor. */
                kernel_cpu_get();
                u64 overruns = nfq_get_counts(q).overruns;
                kernel_cpu_put();
                printk_ratelimited("zetd: the queue's receive buffer overran (%llu times)\n",
                                   (unsigned long long)overruns);
                return 0;
        }
        if (n <= 0)
                return n;
        local_bh_disable();
        nfq_for_each(q, passthrough ? pass_cb : enter_cb, nullptr);
        if (!passthrough)
                packets_end();
        local_bh_enable();
        return n;
}

std::atomic<bool> packets_stop;

/* Packets the kernel still holds for our verdict; -1 if it lists no such queue. */
long kernel_queue_total(u16 queue)
{
        nfq_kernel_counts k;
        return nfq_kernel_counts_of(queue, k) ? (long)k.held : -1;
}

struct reader_setup {
        nfq *q;
        u16 queue;
        bool passthrough;
        int cpu; /* -1: not pinned */
};

/* A reader: its name (what top -H and ps -L show), its CPU, then batches until the stop. */
void packet_main(reader_setup r)
{
        char name[16];
        own_queue = r.q;
        snprintf(name, sizeof(name), "zetd-q%u", (unsigned)r.queue);
        pthread_setname_np(pthread_self(), name);
        if (r.cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(r.cpu, &set);
                int err = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
                if (err)
                        printk(KERN_WARNING "zetd: the reader of queue %u stays unpinned: CPU %d: "
                                            "%s\n",
                               (unsigned)r.queue, r.cpu, strerror(err));
        }
        while (!packets_stop.load())
                packet_batch(r.q, r.passthrough, 100);
        /*
         * New packets go past us from here on; what the kernel queued before
         * is read and answered until it holds nothing, so letting the queue
         * go drops no packet.
         */
        nfq_stop_taking(r.q);
        struct timespec t0, t;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        do {
                while (packet_batch(r.q, r.passthrough, 20) > 0) {
                }
                clock_gettime(CLOCK_MONOTONIC, &t);
        } while (kernel_queue_total(r.queue) > 0 && t.tv_sec - t0.tv_sec < 3);
}

/*
 * The first of the --cpus a reader could not run on, said as the refusal;
 * empty if it could run on every one. Each is tried on the calling thread,
 * whose own CPUs are then given back: a CPU outside zetd's affinity may
 * still be one it is allowed (taskset on zetd confines its other threads).
 */
std::string cpus_refused(const std::vector<int> &cpus)
{
        cpu_set_t own;
        CPU_ZERO(&own);
        if (sched_getaffinity(0, sizeof(own), &own) < 0)
                return std::string("cannot read zetd's CPUs: ") + strerror(errno);
        std::string refused;
        for (int cpu : cpus) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                if (sched_setaffinity(0, sizeof(one), &one) < 0) {
                        refused = "--cpus: CPU " + std::to_string(cpu) +
                                  " is not one zetd may run on (offline, or not allowed): " +
                                  strerror(errno);
                        break;
                }
        }
        sched_setaffinity(0, sizeof(own), &own);
        return refused;
}

void say_warnings(const std::string &file, const std::vector<std::string> &warnings)
{
        for (const std::string &w : warnings)
                log_say(LOG_WARNING, file + ": " + w);
}

/*
 * The policy at start: read and tried on an engine of its own before
 * anything is bound, so a file that is missing, not JSON or refused by the
 * engine stops zetd with the reason, instead of a router that runs
 * unshaped and looks healthy. The policy's text in `text`.
 */
bool policy_at_start(const daemon_options &opt, std::string &text)
{
        std::string why = policy_read(opt.config, text);
        if (!why.empty()) {
                say(opt.config + ": " + why + "; not starting");
                return false;
        }
        policy::check_report rep =
            policy::check_document(text, wan_ids_of(opt.wan).mask, wan_ids_of(opt.wan).name);
        if (rep.v.refused)
                say(policy::verdict_text(rep.v, opt.config));
        say_warnings(opt.config, rep.warnings);
        if (rep.v.refused)
                say("not starting: the engine would not take the --config policy");
        return !rep.v.refused;
}

/*
 * SIGHUP: the --config policy read again and written to the engine. A
 * file that cannot be read is not written at all; one the engine refuses
 * leaves the rules in force as they are (the engine replaces its rules
 * only with a whole valid configuration). Either way the log says why.
 */
void policy_reload(const daemon_options &opt)
{
        std::string text;
        std::string why = policy_read(opt.config, text);
        if (!why.empty()) {
                say("reload: " + opt.config + ": " + why + "; the rules in force stay");
                return;
        }
        policy::verdict v = policy_apply(text, wan_ids_of(opt.wan));
        if (v.refused)
                say("reload: " + policy::verdict_text(v, opt.config));
        say_warnings(opt.config, policy::lint(text));
        if (v.refused)
                say("reload: the rules in force stay");
        else
                log_say(LOG_NOTICE, "reload: " + opt.config + " taken");
}

/*
 * The kernel's counts of our queues, summed (a file read: outside the
 * processor). False if it lists none of them.
 */
bool kernel_counts_of(const queue_set &qs, nfq_kernel_counts &sum)
{
        sum = {};
        bool listed = false;
        for (size_t i = 0; i < qs.queues.size(); i++) {
                nfq_kernel_counts k;
                if (!nfq_kernel_counts_of((u16)(qs.base + i), k))
                        continue;
                listed = true;
                sum.held += k.held;
                sum.full_dropped += k.full_dropped;
                sum.user_dropped += k.user_dropped;
                sum.given += k.given;
        }
        return listed;
}

/*
 * The queues' counts so far, summed (SIGUSR1, and at the end): ours, then
 * what the kernel dropped for us, the packets that never reached us. `k`
 * is read before, outside the processor.
 */
void say_counts(const char *what, const queue_set &qs, const nfq_kernel_counts &k)
{
        nfq_counts n = {};
        kernel_cpu_get();
        host_cpu_stats cpu = host_cpu_counts();
        for (nfq *q : qs.queues) {
                nfq_counts c = nfq_get_counts(q);
                n.received += c.received;
                n.accepted += c.accepted;
                n.dropped += c.dropped;
                n.overruns += c.overruns;
                n.refused += c.refused;
                n.resent += c.resent;
                n.unsent += c.unsent;
        }
        kernel_cpu_put();
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        char line[400];
        snprintf(line, sizeof(line),
                 "%s at %ld.%09ld: %llu packets queued to us, %llu accepted, %llu dropped, "
                 "%llu overruns, %llu refused, %llu verdict sends retried, %llu verdicts unsent; "
                 "the kernel dropped %llu with the queue full, %llu it could not deliver",
                 what, (long)t.tv_sec, t.tv_nsec, (unsigned long long)n.received,
                 (unsigned long long)n.accepted, (unsigned long long)n.dropped,
                 (unsigned long long)n.overruns, (unsigned long long)n.refused,
                 (unsigned long long)n.resent, (unsigned long long)n.unsent,
                 (unsigned long long)k.full_dropped, (unsigned long long)k.user_dropped);
        log_say(LOG_INFO, line);
        /* The one processor the readers and the timer share: what it costs them to take turns. */
        snprintf(line, sizeof(line),
                 "processor at %ld.%09ld: taken %llu times, held %llu ms in all, found held %llu "
                 "times, waited for asleep %llu times",
                 (long)t.tv_sec, t.tv_nsec, (unsigned long long)cpu.sections,
                 (unsigned long long)(cpu.held_ns / 1000000), (unsigned long long)cpu.found_held,
                 (unsigned long long)cpu.slept);
        log_say(LOG_INFO, line);
}

void say_counts(const char *what, const queue_set &qs)
{
        nfq_kernel_counts k;
        kernel_counts_of(qs, k);
        say_counts(what, qs, k);
}

/*
 * Queues that have had no packet for a while after start most likely have
 * no rule sending packets to them: zetd would look healthy and shape
 * nothing. Said once; true once there is nothing more to tell.
 */
bool warn_if_idle(const queue_set &qs, const daemon_options &opt, const struct timespec &started)
{
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - started.tv_sec < (time_t)opt.idle_warning_s)
                return false;
        u64 received = 0;
        kernel_cpu_get();
        for (nfq *q : qs.queues)
                received += nfq_get_counts(q).received;
        kernel_cpu_put();
        std::string which = std::to_string(opt.queue);
        if (opt.queues > 1)
                which += ":" + std::to_string(opt.queue + opt.queues - 1);
        if (!received)
                log_say(LOG_WARNING, "no packet has come to queue " + which + " in the " +
                                         std::to_string(opt.idle_warning_s) +
                                         " s since start: is the NFQUEUE rule in place? (see "
                                         "\"Queue rules\" in docs/zetd.md)");
        return true;
}

/*
 * Overload: the kernel drops what zetd cannot take in time (unless
 * --fail-open), and says so only in its counters. Looked at about once a
 * second; a second with drops is logged.
 */
struct overload_watch {
        struct timespec last;
        u64 dropped;
};

void overload_check(overload_watch &w, const queue_set &qs)
{
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = (now.tv_sec - w.last.tv_sec) * 1000 + (now.tv_nsec - w.last.tv_nsec) / 1000000;
        if (ms < 1000)
                return;
        nfq_kernel_counts k;
        if (!kernel_counts_of(qs, k))
                return;
        u64 dropped = k.full_dropped + k.user_dropped;
        if (dropped > w.dropped)
                printk_ratelimited("zetd: overloaded: the kernel dropped %llu packets in %ld ms "
                                   "that zetd could not take (%llu with the queue full, %llu "
                                   "undelivered, in all)\n",
                                   (unsigned long long)(dropped - w.dropped), ms,
                                   (unsigned long long)k.full_dropped,
                                   (unsigned long long)k.user_dropped);
        w.dropped = dropped;
        w.last = now;
}

} // namespace

bool cpu_list_parse(const std::string &text, std::vector<int> &cpus)
{
        cpus.clear();
        std::vector<bool> named(CPU_SETSIZE, false);
        const char *s = text.c_str();
        auto number = [&s](int &out) {
                if (*s < '0' || *s > '9')
                        return false;
                long v = 0;
                while (*s >= '0' && *s <= '9' && v < CPU_SETSIZE)
                        v = v * 10 + (*s++ - '0');
                out = (int)v;
                return v < CPU_SETSIZE;
        };
        for (;;) {
                int first, last;
                if (!number(first))
                        return false;
                last = first;
                if (*s == '-' && (++s, !number(last) || last < first))
                        return false;
                for (int cpu = first; cpu <= last; cpu++) {
                        if (named[(size_t)cpu])
                                return false;
                        named[(size_t)cpu] = true;
                        cpus.push_back(cpu);
                }
                if (!*s)
                        return true;
                if (*s++ != ',')
                        return false;
        }
}

int engine_load(u32 max_users, u32 max_conns, u32 max_conns_per_user)
{
        /*
         * The base module seeds its connection table's hash at init: from a
         * fixed seed a LAN host could work out keys that share a bucket.
         */
        if (!kernel_random_seed_from_system()) {
                int err = errno;
                say(std::string("cannot read a random seed: ") + strerror(err));
                return -err;
        }
        int err = kmbase_set_limits(max_users, max_conns, max_conns_per_user);
        if (err)
                return err;
        err = kmbase_init();
        if (err)
                return err;
        err = kernel_module_load(&zet_module);
        if (err) {
                kmbase_exit();
                return err;
        }
        kmbase_engine_loaded();
        return 0;
}

/*
 * The base module walks and frees its lists without the processor lock
 * (it is process context, and its free slots take the lock themselves), so
 * the order is what keeps every other thread out of them:
 *  1. the engine goes while packets and the timer still run, as rmmod takes
 *     it from a router that forwards: from its first step new packets pass
 *     at once, and its stop request waits for the timer to send what it held;
 *  2. the packet threads stop: nothing adds to the base module's lists;
 *  3. the timer thread stops: nothing expires from them either;
 *  4. the base module frees its records on the one thread left. A fragment
 *     it still gathered is freed here and gets its verdict (drop) through
 *     the host, which stays installed.
 */
void engine_stop(void (*stop_packets)(void *ctx), void *ctx)
{
        if (zet_module.live) {
                kernel_module_unload(&zet_module);
                kmbase_engine_unloaded();
        }
        stop_packets(ctx);
        host_stop_timer();
        kmbase_exit();
}

int daemon_run(const daemon_options &opt)
{
        if (!has_net_admin()) {
                say("must run as root (CAP_NET_ADMIN) to bind a netfilter queue");
                return 1;
        }
        std::string why;
        for (const auto &name : opt.lan)
                for (const auto &w : opt.wan)
                        if (name == w.first) {
                                say(name + " cannot be both LAN and WAN");
                                return 1;
                        }
        if (!opt.reader_cpus.empty()) {
                std::string refused = cpus_refused(opt.reader_cpus);
                if (!refused.empty()) {
                        say(refused);
                        return 1;
                }
        }
        std::string policy_text;
        if (!opt.config.empty() && !opt.passthrough && !policy_at_start(opt, policy_text))
                return 1;
        if (!devices_setup(opt.lan, opt.wan, why)) {
                say(why);
                devices_cleanup();
                return 1;
        }
        control_set_wan_ids(wan_ids_of(opt.wan).mask, wan_ids_of(opt.wan).name);
        control_server *srv = nullptr;
        if (!opt.passthrough && !control_listen(opt.control, &srv, why)) {
                say(why);
                devices_cleanup();
                return 1;
        }

        /* Signals are read by the main thread only, from a descriptor. */
        sigset_t sigs;
        sigemptyset(&sigs);
        sigaddset(&sigs, SIGTERM);
        sigaddset(&sigs, SIGINT);
        sigaddset(&sigs, SIGHUP);
        sigaddset(&sigs, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
        int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
        signal(SIGPIPE, SIG_IGN);

        queue_set qs = {opt.queue, {}};
        auto close_queues = [&qs] {
                for (nfq *q : qs.queues)
                        nfq_close(q);
                qs.queues.clear();
        };
        int err = 0;
        for (u32 i = 0; i < opt.queues; i++) {
                nfq_config qc;
                qc.queue = (u16)(opt.queue + i);
                qc.maxlen = opt.queue_maxlen;
                qc.copy_range = opt.copy_range;
                qc.fail_open = opt.fail_open;
                nfq *q = nullptr;
                err = nfq_open(qc, &q, why);
                if (err) {
                        say(why + ": " + strerror(-err));
                        close_queues();
                        control_close(srv);
                        devices_cleanup();
                        close(sigfd);
                        return 1;
                }
                qs.queues.push_back(q);
        }

        host_start({verdict_to_queue, hand_over_verdicts, send_verdicts, &qs});
        kernel_log_limit(4096);
        /* A failure from here on lets go of everything taken so far. */
        auto give_up = [&](bool engine_loaded) {
                if (engine_loaded)
                        engine_stop([](void *) {}, nullptr); /* no packet thread runs yet */
                host_stop();
                close_queues();
                control_close(srv);
                devices_cleanup();
                close(sigfd);
                return 1;
        };
        if (!opt.passthrough) {
                err = engine_load(opt.max_users, opt.max_conns, opt.max_conns_per_user);
                if (err) {
                        say(std::string("cannot load the engine: ") + kernel_strerror(err));
                        return give_up(false);
                }
                if (!policy_text.empty()) {
                        policy::verdict v = policy_apply(policy_text, wan_ids_of(opt.wan));
                        if (v.refused) {
                                say(policy::verdict_text(v, opt.config));
                                say("not starting: the engine did not take the --config policy");
                                return give_up(true);
                        }
                }
                /* The metrics read the base module: they start once it is up. */
                if (!metrics_start(opt.metrics, why)) {
                        say(why);
                        return give_up(true);
                }
        }
        const char *how = opt.passthrough ? " (passthrough: every packet accepted at once)" : "";
        const char *full =
            opt.fail_open ? " (fail-open: what the queue cannot hold passes unshaped)" : "";
        if (opt.queues == 1)
                log_say(LOG_NOTICE, "shaping queue " + std::to_string(opt.queue) + how + full);
        else
                log_say(LOG_NOTICE, "shaping queues " + std::to_string(opt.queue) + ":" +
                                        std::to_string(opt.queue + opt.queues - 1) + how + full);
        if (opt.config.empty() && !opt.passthrough)
                log_say(LOG_WARNING,
                        "no --config policy: nothing is shaped until one is written to "
                        "/dev/tbq");
        overload_watch watch = {{}, 0};
        clock_gettime(CLOCK_MONOTONIC, &watch.last);

        packets_stop = false;
        std::vector<std::thread> packets;
        for (u32 i = 0; i < opt.queues; i++) {
                int cpu =
                    opt.reader_cpus.empty() ? -1 : opt.reader_cpus[i % opt.reader_cpus.size()];
                packets.emplace_back(packet_main, reader_setup{qs.queues[i], (u16)(opt.queue + i),
                                                               opt.passthrough, cpu});
        }
        struct timespec started;
        clock_gettime(CLOCK_MONOTONIC, &started);
        bool idle_told = opt.idle_warning_s == 0;
        neigh_watch neighs;
        for (;;) {
                if (!idle_told)
                        idle_told = warn_if_idle(qs, opt, started);
                bool sig = srv ? control_serve(srv, sigfd, 1000) : [&] {
                        struct pollfd p = {sigfd, POLLIN, 0};
                        return poll(&p, 1, 1000) > 0;
                }();
                overload_check(watch, qs);
                if (!opt.passthrough)
                        neigh_poll(neighs, opt.lan);
                if (!sig)
                        continue;
                struct signalfd_siginfo si;
                if (read(sigfd, &si, sizeof(si)) != sizeof(si))
                        continue;
                if (si.ssi_signo == SIGUSR1) {
                        say_counts("counts", qs);
                        continue;
                }
                if (si.ssi_signo == SIGHUP) {
                        if (!opt.config.empty() && !opt.passthrough)
                                policy_reload(opt);
                        continue;
                }
                break;
        }

        metrics_stop();
        control_close(srv);
        struct packets_end {
                std::vector<std::thread> *threads;
                u16 queue, queues;
                long held;
        } end = {&packets, opt.queue, opt.queues, 0};
        engine_stop(
            [](void *ctx) {
                    auto *e = static_cast<packets_end *>(ctx);
                    packets_stop = true;
                    for (std::thread &t : *e->threads)
                            t.join();
                    for (u32 i = 0; i < e->queues; i++) {
                            long n = kernel_queue_total((u16)(e->queue + i));
                            if (n > 0)
                                    e->held += n;
                    }
            },
            &end);
        long held = end.held;
        for (nfq *q : qs.queues)
                nfq_finish(q);
        say_counts("stopped", qs);
        host_stop();
        close_queues();
        devices_cleanup();
        close(sigfd);
        log_say(LOG_INFO, "the kernel held " + std::to_string(held) + " packets for us at the end");
        return 0;
}

} // namespace live
