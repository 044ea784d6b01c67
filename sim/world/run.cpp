/*
 * Running a scenario: the run loop that drives the traffic models and the
 * WAN link around the real engine, in virtual time.
 *
 * The engine's clock is the jiffy: the traffic of jiffy j's interval
 * reaches the router while jiffies is j, and what the engine's timer
 * releases at the end of that jiffy leaves at the end of the interval. So
 * the simulator's per-jiffy hook runs the network's events up to the end
 * of the jiffy, and the engine's timer runs after it. There is one event
 * loop: the earliest of the stages' heads and the traffic's timers goes
 * next, whichever it is.
 */
#include "sim/world/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kernel/printk.h"
#include "kernel/time.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "sim/world/link.h"
#include "sim/world/meter.h"
#include "sim/world/sim.h"
#include "sim/world/traffic.h"
#include "sim/world/world.h"

namespace sim
{

namespace
{

constexpr u64 JIFFY = SEC / HZ;

struct runner {
        const scenario &sc;
        const run_options &opt;
        meter m;
        wan_link net;
        traffic tr;

        u32 jiffy0 = 0;
        u64 total_jiffies = 0;
        size_t next_control = 0;
        std::vector<size_t> control_order;
        int depth = 0;

        runner(const scenario &s, const run_options &o) : sc(s), opt(o), net(s, m), tr(s, net)
        {
                net.tr = &tr;
                net.engine = opt.engine;
                tr.classes_from = opt.classes_from;
        }

        /* Runs every event of the network before `end`, in time order. */
        void process_until(u64 end)
        {
                for (;;) {
                        /*
                         * The earliest head, the first stage among equals: the
                         * three buffers come before the lines, whose earliest
                         * head the link keeps.
                         */
                        const fifo *q = net.stages.data();
                        u64 isp = q[wan_link::Q_ISP].head_t, lan = q[wan_link::Q_LAN].head_t;
                        u64 up = q[wan_link::Q_UPLINK].head_t, lines = net.lines_head_t;
                        u64 a = isp < lan ? isp : lan, b = up < lines ? up : lines;
                        u64 best = a < b ? a : b;
                        best = best < end ? best : end;
                        bool timer_first = tr.timer_due_before(best);
                        size_t src = 0;
                        if (timer_first) {
                                best = tr.next_timer();
                        } else if (best == end) {
                                return;
                        } else {
                                src = best == isp   ? (size_t)wan_link::Q_ISP
                                      : best == lan ? (size_t)wan_link::Q_LAN
                                      : best == up  ? (size_t)wan_link::Q_UPLINK
                                                    : net.lines_first;
                        }
                        if (best > net.now)
                                net.now = best;
                        if (timer_first)
                                tr.run_timer();
                        else
                                net.stage_out(src);
                }
        }

        void run_controls(u64 end)
        {
                while (next_control < control_order.size()) {
                        const control_spec &c = sc.control[control_order[next_control]];
                        if (c.at_us * US >= end)
                                break;
                        next_control++;
                        if (c.at_us * US > net.now)
                                net.now = c.at_us * US;
                        control_result res = action(c);
                        if (!opt.engine) {
                                res.error = "skipped: no engine in this run";
                                m.st.control.push_back(res);
                                continue;
                        }
                        control_write(c.path, c.text, res);
                        m.st.control.push_back(res);
                }
        }

        static control_result action(const control_spec &c)
        {
                control_result res;
                res.at_us = c.at_us;
                res.what = c.where + ": write " + c.path;
                return res;
        }

        /*
         * The control actions alone, in their order, on a router without
         * traffic: a document the engine refuses is found before anything
         * runs. True when every one was accepted.
         */
        bool rehearse_controls()
        {
                boot();
                int err = insmod();
                kernel_log_clear();
                std::vector<control_result> done;
                for (size_t i : control_order) {
                        const control_spec &c = sc.control[i];
                        done.push_back(action(c));
                        if (err)
                                done.back().error =
                                    std::string("insmod failed: ") + kernel_strerror(err);
                        else
                                control_write(c.path, c.text, done.back());
                }
                kmbase_flush();
                shutdown();
                if (!control_refused(done))
                        return true;
                m.st.control = std::move(done);
                m.st.stopped = true;
                return false;
        }

        static void jiffy_hook(void *ctx)
        {
                auto *r = static_cast<runner *>(ctx);
                u64 end = (u64)(u32)(jiffies - r->jiffy0) * JIFFY;
                if (r->depth == 0) {
                        r->depth++;
                        r->run_controls(end);
                        r->depth--;
                }
                r->depth++;
                r->process_until(end);
                if (r->net.now < end - 1)
                        r->net.now = end - 1;
                r->tr.flush_delacks();
                r->depth--;
                /* What the engine's timer releases now leaves at the end of the interval. */
                r->net.now = end;
        }

        void run()
        {
                auto t0 = std::chrono::steady_clock::now();
                run_stats &st = m.st;
                st.title = sc.name;
                st.engine = opt.engine;
                m.start(sc.duration_us);
                st.down_bps = sc.link.down_bps;
                st.up_bps = sc.link.up_bps;
                st.isp_buffer = sc.link.isp_buffer;
                st.uplink_buffer = sc.link.uplink_buffer;
                st.rtt_us = sc.link.rtt_us;

                for (size_t i = 0; i < sc.control.size(); i++)
                        control_order.push_back(i);
                std::stable_sort(
                    control_order.begin(), control_order.end(),
                    [&](size_t a, size_t b) { return sc.control[a].at_us < sc.control[b].at_us; });
                if (opt.engine && !opt.keep_going && !rehearse_controls())
                        return;

                boot();
                if (opt.engine) {
                        int err = insmod();
                        if (err)
                                st.notes.push_back(std::string("insmod failed: ") +
                                                   kernel_strerror(err));
                }
                kernel_log_clear();
                for (const host_spec &hs : sc.hosts) {
                        world_add_host(hs.name, hs.ip, hs.mac, hs.ip6);
                        m.add_host(hs.name, hs.ip);
                        if (!hs.ip6.empty()) {
                                /* Without an IPv4 user, the engine knows the host by its first IPv6
                                 * address. */
                                host_stats &row = m.st.hosts.back();
                                row.has_ip6 = true;
                                memcpy(row.ip6, hs.ip6[0].data(), sizeof(row.ip6));
                        }
                }
                tr.next_port.assign(sc.hosts.size(), 40000);
                tr.build_apps();

                net.attach();
                /*
                 * The actions at 0 s are the router as the traffic finds it:
                 * they are carried out before any application starts. An
                 * action may wait (a stop runs the clock until the queues
                 * drain), and a connection whose first packets passed
                 * meanwhile would be taken in after its TLS hello or HTTP
                 * request had gone by, and classified by its sizes alone.
                 */
                run_controls(1);
                jiffy0 = jiffies;
                set_jiffy_hook(jiffy_hook, this);
                total_jiffies = (sc.duration_us * US + JIFFY - 1) / JIFFY;
                progress_bar bar;
                bar.on = opt.progress;
                while ((u32)(jiffies - jiffy0) < total_jiffies) {
                        step();
                        if (bar.on && (jiffies & 31) == 0)
                                bar.update(net.now / US, sc.duration_us);
                }
                bar.finish();
                set_jiffy_hook(nullptr, nullptr);
                m.finish();
                net.count_in_flight();
                net.detach();
                if (opt.engine) {
                        read_engine_caps(st.hosts);
                        read_engine_rules(st);
                }
                for (size_t k = 0; k < tr.flows.size(); k++) {
                        const flow &f = tr.flows[k];
                        if (opt.classes_out)
                                (*opt.classes_out)[traffic::flow_key(f)] = f.prio;
                        if (opt.history_out)
                                (*opt.history_out)[traffic::flow_key(f)] = f.changes;
                }
                kmbase_flush();
                shutdown();
                st.wall_s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
};

} // namespace

run_stats run_scenario(const scenario &s, const run_options &opt)
{
        auto r = std::make_unique<runner>(s, opt);
        r->run();
        return std::move(r->m.st);
}

void progress_bar::update(u64 done_us, u64 total_us)
{
        if (!on || !total_us)
                return;
        int pct = (int)(done_us * 100 / total_us);
        if (pct > 100)
                pct = 100;
        if (pct == last)
                return;
        last = pct;
        char bar[41];
        int fill = pct * 40 / 100;
        for (int i = 0; i < 40; i++)
                bar[i] = i < fill ? '#' : ' ';
        bar[40] = 0;
        fprintf(stderr, "\r[%s] %3d%%  %.1f of %.1f s", bar, pct, (double)done_us / 1e6,
                (double)total_us / 1e6);
        fflush(stderr);
}

void progress_bar::finish()
{
        if (on && last >= 0) {
                fprintf(stderr, "\r%70s\r", "");
                fflush(stderr);
        }
        last = -1;
}

} // namespace sim
