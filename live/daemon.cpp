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
#include "live/log.h"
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
        nfq_stop_taking(q);
        struct timespec t0, t;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        do {
                while (packet_batch(q, passthrough, 20) > 0) {
                }
                clock_gettime(CLOCK_MONOTONIC, &t);
        } while (kernel_queue_total(queue) > 0 && t.tv_sec - t0.tv_sec < 3);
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
 * unshaped and looks healthy. "" or the policy's text in `text`.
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

/*
 * A queue that has had no packet for a while after start most likely has
 * no rule sending packets to it: zetd would look healthy and shape
 * nothing. Said once; true once there is nothing more to tell.
 */
bool warn_if_idle(nfq *q, const daemon_options &opt, const struct timespec &started)
{
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - started.tv_sec < (time_t)opt.idle_warning_s)
                return false;
        kernel_cpu_get();
        u64 received = nfq_get_counts(q).received;
        kernel_cpu_put();
        if (!received)
                log_say(LOG_WARNING,
                        "no packet has come to queue " + std::to_string(opt.queue) + " in the " +
                            std::to_string(opt.idle_warning_s) +
                            " s since start: is the NFQUEUE rule in place? (iptables -t mangle "
                            "-A FORWARD ... -j NFQUEUE --queue-num " +
                            std::to_string(opt.queue) + " --queue-bypass; see docs/zetd.md)");
        return true;
}

/* The queue's counts so far (SIGUSR1, and at the end). */
void say_counts(const char *what, nfq *q)
{
        kernel_cpu_get();
        nfq_counts n = nfq_get_counts(q);
        kernel_cpu_put();
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        char line[320];
        snprintf(line, sizeof(line),
                 "%s at %ld.%09ld: %llu packets queued to us, %llu accepted, %llu dropped, "
                 "%llu overruns, %llu refused, %llu verdict sends retried, %llu verdicts unsent",
                 what, (long)t.tv_sec, t.tv_nsec, (unsigned long long)n.received,
                 (unsigned long long)n.accepted, (unsigned long long)n.dropped,
                 (unsigned long long)n.overruns, (unsigned long long)n.refused,
                 (unsigned long long)n.resent, (unsigned long long)n.unsent);
        log_say(LOG_INFO, line);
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

        host_start({verdict_to_queue, hand_over_verdicts, send_verdicts, q});
        kernel_log_limit(4096);
        /* A failure from here on lets go of everything taken so far. */
        auto give_up = [&](bool engine_loaded) {
                if (engine_loaded)
                        engine_stop([](void *) {}, nullptr); /* no packet thread runs yet */
                host_stop();
                nfq_close(q);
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
        }
        log_say(LOG_NOTICE,
                "shaping queue " + std::to_string(opt.queue) +
                    (opt.passthrough ? " (passthrough: every packet accepted at once)" : ""));

        packets_stop = false;
        std::thread packets(packet_main, q, opt.passthrough, opt.queue);
        struct timespec started;
        clock_gettime(CLOCK_MONOTONIC, &started);
        bool idle_told = opt.idle_warning_s == 0;
        for (;;) {
                if (!idle_told)
                        idle_told = warn_if_idle(q, opt, started);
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
                                policy_reload(opt);
                        continue;
                }
                break;
        }

        control_close(srv);
        struct packets_end {
                std::thread *thread;
                u16 queue;
                long held;
        } end = {&packets, opt.queue, 0};
        engine_stop(
            [](void *ctx) {
                    auto *e = static_cast<packets_end *>(ctx);
                    packets_stop = true;
                    e->thread->join();
                    e->held = kernel_queue_total(e->queue);
            },
            &end);
        long held = end.held;
        nfq_finish(q);
        say_counts("stopped", q);
        host_stop();
        nfq_close(q);
        devices_cleanup();
        close(sigfd);
        log_say(LOG_INFO, "the kernel held " + std::to_string(held) + " packets for us at the end");
        return 0;
}

} // namespace live
