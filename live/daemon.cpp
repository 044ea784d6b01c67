/*
 * The daemon's life: checks, the queue, the engine, the threads, signals.
 *
 * Start: the interfaces and the control path are checked before anything
 * is bound, so a mistake costs one line and no state. The engine is loaded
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
#include <sstream>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "kernel/bh.h"
#include "kernel/host.h"
#include "kernel/misc.h"
#include "kernel/printk.h"
#include "kernel/sysfs.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "live/control.h"
#include "live/host.h"
#include "live/nfq.h"
#include "live/packets.h"
#include "zet/frame/frame.h"

namespace live
{

namespace
{

void say(const std::string &line)
{
        fprintf(stderr, "zetd: %s\n", line.c_str());
}

bool has_net_admin()
{
        struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &hdr, data) < 0)
                return geteuid() == 0;
        return data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32));
}

void verdict_to_queue(void *ctx, u32 id, bool accept)
{
        nfq_verdict(static_cast<nfq *>(ctx), id, accept);
}
void hand_over_verdicts(void *ctx)
{
        nfq_hand_over(static_cast<nfq *>(ctx));
}
void send_verdicts(void *ctx)
{
        nfq_send(static_cast<nfq *>(ctx));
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
                printk_ratelimited("zetd: the queue's receive buffer overran (%llu times)\n",
                                   (unsigned long long)nfq_get_counts(q).overruns);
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

void packet_main(nfq *q, bool passthrough, u16 queue)
{
        while (!packets_stop.load())
                packet_batch(q, passthrough, 100);
        /*
         * New packets go past us from here on; what the kernel queued before
         * is read and answered until it holds nothing, so letting the queue
         * go drops no packet.
         */
        nfq_stop_taking(q);
        struct timespec t0, t;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        do {
                while (packet_batch(q, passthrough, 20) > 0) {
                }
                clock_gettime(CLOCK_MONOTONIC, &t);
        } while (kernel_queue_total(queue) > 0 && t.tv_sec - t0.tv_sec < 3);
}

/* The policy file goes to the control device whole: open, write, close. */
void write_policy(const std::string &file)
{
        std::ifstream in(file, std::ios::binary);
        if (!in) {
                say("cannot read " + file + ": " + strerror(errno));
                return;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string doc = text.str();
        struct vfs_handle *h;
        int r = vfs_open("/dev/tbq", 1, &h);
        if (r < 0) {
                say("cannot open /dev/tbq: " + std::string(kernel_strerror(r)));
                return;
        }
        long w = vfs_write(h, doc.data(), doc.size());
        int c = vfs_close(h);
        if (w < 0 || c < 0)
                say(file + ": write error: " + kernel_strerror(w < 0 ? (int)w : c));
}

/*
 * The queue's counts so far (SIGUSR1, and at the end): ours, then what the
 * kernel dropped for us, the packets that never reached us. `k` is read
 * before, outside the processor.
 */
void say_counts(const char *what, nfq *q, const nfq_kernel_counts &k)
{
        kernel_cpu_get();
        nfq_counts n = nfq_get_counts(q);
        kernel_cpu_put();
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        fprintf(stderr,
                "zetd: %s at %ld.%09ld: %llu packets queued to us, %llu accepted, %llu dropped, "
                "%llu overruns, %llu refused, %llu verdict sends retried, %llu verdicts unsent; "
                "the kernel dropped %llu with the queue full, %llu it could not deliver\n",
                what, (long)t.tv_sec, t.tv_nsec, (unsigned long long)n.received,
                (unsigned long long)n.accepted, (unsigned long long)n.dropped,
                (unsigned long long)n.overruns, (unsigned long long)n.refused,
                (unsigned long long)n.resent, (unsigned long long)n.unsent,
                (unsigned long long)k.full_dropped, (unsigned long long)k.user_dropped);
}

void say_counts(const char *what, nfq *q, u16 queue)
{
        nfq_kernel_counts k = {};
        nfq_kernel_counts_of(queue, k);
        say_counts(what, q, k);
}

/*
 * Overload: the kernel drops what zetd cannot take in time (unless
 * --fail-open), and says so only in its counters. Looked at about once a
 * second; a second with drops is logged.
 */
struct overload_watch {
        u16 queue;
        struct timespec last;
        u64 dropped;
};

void overload_check(overload_watch &w)
{
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = (now.tv_sec - w.last.tv_sec) * 1000 + (now.tv_nsec - w.last.tv_nsec) / 1000000;
        if (ms < 1000)
                return;
        nfq_kernel_counts k;
        if (!nfq_kernel_counts_of(w.queue, k))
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
        if (!devices_setup(opt.lan, opt.wan, why)) {
                say(why);
                devices_cleanup();
                return 1;
        }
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

        nfq_config qc;
        qc.queue = opt.queue;
        qc.maxlen = opt.queue_maxlen;
        qc.copy_range = opt.copy_range;
        qc.fail_open = opt.fail_open;
        nfq *q = nullptr;
        int err = nfq_open(qc, &q, why);
        if (err) {
                say(why + ": " + strerror(-err));
                control_close(srv);
                devices_cleanup();
                close(sigfd);
                return 1;
        }

        host_start({verdict_to_queue, hand_over_verdicts, send_verdicts, q});
        kernel_log_limit(4096);
        if (!opt.passthrough) {
                err = engine_load(opt.max_users, opt.max_conns, opt.max_conns_per_user);
                if (err) {
                        say(std::string("cannot load the engine: ") + kernel_strerror(err));
                        host_stop();
                        nfq_close(q);
                        control_close(srv);
                        devices_cleanup();
                        close(sigfd);
                        return 1;
                }
                if (!opt.config.empty())
                        write_policy(opt.config);
        }
        fprintf(stderr, "zetd: shaping queue %u%s%s\n", opt.queue,
                opt.passthrough ? " (passthrough: every packet accepted at once)" : "",
                opt.fail_open ? " (fail-open: what the queue cannot hold passes unshaped)" : "");
        overload_watch watch = {opt.queue, {}, 0};
        clock_gettime(CLOCK_MONOTONIC, &watch.last);

        packets_stop = false;
        std::thread packets(packet_main, q, opt.passthrough, opt.queue);
        for (;;) {
                bool sig = srv ? control_serve(srv, sigfd, 1000) : [&] {
                        struct pollfd p = {sigfd, POLLIN, 0};
                        return poll(&p, 1, 1000) > 0;
                }();
                overload_check(watch);
                if (!sig)
                        continue;
                struct signalfd_siginfo si;
                if (read(sigfd, &si, sizeof(si)) != sizeof(si))
                        continue;
                if (si.ssi_signo == SIGUSR1) {
                        say_counts("counts", q, opt.queue);
                        continue;
                }
                if (si.ssi_signo == SIGHUP) {
                        if (!opt.config.empty() && !opt.passthrough)
                                write_policy(opt.config);
                        continue;
                }
                break;
        }

        control_close(srv);
        struct packets_end {
                std::thread *thread;
                u16 queue;
                nfq_kernel_counts kernel;
                bool listed;
        } end = {&packets, opt.queue, {}, false};
        engine_stop(
            [](void *ctx) {
                    auto *e = static_cast<packets_end *>(ctx);
                    packets_stop = true;
                    e->thread->join();
                    e->listed = nfq_kernel_counts_of(e->queue, e->kernel);
            },
            &end);
        long held = end.listed ? (long)end.kernel.held : -1;
        nfq_finish(q);
        say_counts("stopped", q, end.kernel);
        host_stop();
        nfq_close(q);
        devices_cleanup();
        close(sigfd);
        fprintf(stderr, "zetd: the kernel held %ld packets for us at the end\n", held);
        return 0;
}

} // namespace live
