/*
 * The daemon's life: checks, the queue, the engine, the threads, signals.
 *
 * Start: the interfaces and the control path are checked before anything
 * is bound, so a mistake costs one line and no state. The engine is loaded
 * before the queue is bound and the policy written before the packet
 * thread starts, so the first packet already meets the policy.
 *
 * Stop (SIGTERM, SIGINT): the engine is unloaded while the packet thread
 * still runs, as rmmod does: new packets pass at once, the held ones leave
 * through the timer, and every packet gets its verdict. Then the packet
 * thread reads what is left in the socket, answers it, and the queue is
 * let go. SIGKILL leaves the kernel to do that: the queue's bypass option
 * and fail-open keep the traffic flowing.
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
void flush_queue(void *ctx)
{
        nfq_flush(static_cast<nfq *>(ctx));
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
                printk_ratelimited("zetd: the queue's receive buffer overran (%llu times); the "
                                   "kernel passes what it cannot queue\n",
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

long kernel_queue_total(u16 queue);

void packet_main(nfq *q, bool passthrough, u16 queue)
{
        while (!packets_stop.load())
                packet_batch(q, passthrough, 100);
        /*
         * New packets go past us from here on; what the kernel queued before
         * is read and answered until it holds nothing, so letting the queue
         * go drops no packet.
         */
        kernel_cpu_get();
        nfq_stop_taking(q);
        kernel_cpu_put();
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

/* queue_total of our queue in the kernel's table: packets it still holds for our verdict. */
long kernel_queue_total(u16 queue)
{
        std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
        long num, portid, total;
        std::string line;
        while (std::getline(in, line))
                if (sscanf(line.c_str(), "%ld %ld %ld", &num, &portid, &total) == 3 && num == queue)
                        return total;
        return -1;
}

/* The queue's counts so far (SIGUSR1, and at the end). */
void say_counts(const char *what, nfq *q)
{
        kernel_cpu_get();
        nfq_counts n = nfq_get_counts(q);
        kernel_cpu_put();
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        fprintf(stderr,
                "zetd: %s at %ld.%09ld: %llu packets queued to us, %llu accepted, %llu dropped, "
                "%llu overruns, %llu refused\n",
                what, (long)t.tv_sec, t.tv_nsec, (unsigned long long)n.received,
                (unsigned long long)n.accepted, (unsigned long long)n.dropped,
                (unsigned long long)n.overruns, (unsigned long long)n.refused);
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

void engine_unload()
{
        if (zet_module.live) {
                kernel_module_unload(&zet_module);
                kmbase_engine_unloaded();
        }
        kmbase_exit();
}

} // namespace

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
        nfq *q = nullptr;
        int err = nfq_open(qc, &q, why);
        if (err) {
                say(why + ": " + strerror(-err));
                control_close(srv);
                devices_cleanup();
                close(sigfd);
                return 1;
        }

        host_start({verdict_to_queue, flush_queue, q});
        kernel_log_limit(4096);
        if (!opt.passthrough) {
                err = engine_load(opt.max_users, opt.max_conns, opt.max_conns_per_user);
                if (err) {
                        say(std::string("cannot load the engine: ") + kernel_strerror(err));
                } else {
                        if (!opt.config.empty())
                                write_policy(opt.config);
                        /* The metrics read the base module: they start once it is up. */
                        if (!metrics_start(opt.metrics, why)) {
                                say(why);
                                engine_unload();
                                err = -EINVAL;
                        }
                }
                if (err) {
                        host_stop();
                        nfq_close(q);
                        control_close(srv);
                        devices_cleanup();
                        close(sigfd);
                        return 1;
                }
        }
        fprintf(stderr, "zetd: shaping queue %u%s\n", opt.queue,
                opt.passthrough ? " (passthrough: every packet accepted at once)" : "");

        packets_stop = false;
        std::thread packets(packet_main, q, opt.passthrough, opt.queue);
        for (;;) {
                bool sig = srv ? control_serve(srv, sigfd, 1000) : [&] {
                        struct pollfd p = {sigfd, POLLIN, 0};
                        return poll(&p, 1, 1000) > 0;
                }();
                if (!sig)
                        continue;
                struct signalfd_siginfo si;
                if (read(sigfd, &si, sizeof(si)) != sizeof(si))
                        continue;
                if (si.ssi_signo == SIGUSR1) {
                        say_counts("counts", q);
                        continue;
                }
                if (si.ssi_signo == SIGHUP) {
                        if (!opt.config.empty() && !opt.passthrough)
                                write_policy(opt.config);
                        continue;
                }
                break;
        }

        metrics_stop();
        control_close(srv);
        if (!opt.passthrough && zet_module.live) {
                kernel_module_unload(&zet_module);
                kmbase_engine_unloaded();
        }
        packets_stop = true;
        packets.join();
        long held = kernel_queue_total(opt.queue);
        if (!opt.passthrough)
                engine_unload();
        say_counts("stopped", q);
        /* The timer thread lets the processor go with a flush: it stops before the queue goes. */
        host_stop();
        nfq_close(q);
        devices_cleanup();
        close(sigfd);
        fprintf(stderr, "zetd: the kernel held %ld packets for us at the end\n", held);
        return 0;
}

} // namespace live
