/*
 * The DPDK side: EAL set-up, rte_sched (one port with one subport over N
 * pipes) and rte_meter (a trTCM per user and direction), the mbufs, and
 * the workloads (see versus_rte_sched.cpp).
 *
 * Both are configured as a DPDK application would run them:
 *  - the binding load's port has a line rate of this machine's order
 *    (25 Gbit/s), so that the per-pipe rates sit far above the 1e-7
 *    resolution of rte_sched's rate approximation, and above the sum of
 *    every pipe's rate, so that the port's own clock never runs ahead of
 *    real time; the unshaped load's port and pipes run at 1 Tbit/s, above
 *    what this machine offers them, so that nothing binds there;
 *  - only the best-effort class has queues; the others have size 0;
 *  - the traffic class rate is the pipe's rate and the pipe's bucket holds
 *    two rounds, so that a round whose credits arrive late is not lost to
 *    a phase slip of the class's 10 ms period;
 *  - dequeue is polled at least every poll_ns (1 ms) through the round: a
 *    resync of the port's clock converts at most 2^24 TSC cycles at a
 *    time (the cycles, shifted by 8, are divided as a 32-bit value), and a
 *    longer pause makes the clock lose time.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <rte_cycles.h>
#include <rte_meter.h>

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_mbuf.h>
#include <rte_sched.h>

#include "bench/dpdk/versus.h"

namespace versus
{

using u32 = std::uint32_t;
using u64 = std::uint64_t;

/* ---- rte_sched ---- */

struct sched_port {
        struct rte_sched_port *port = nullptr;
        u32 n_pipes = 0;
        u64 footprint = 0;
        ~sched_port()
        {
                rte_sched_port_free(port);
        }
};

static constexpr u64 line_rate = 3125000000ull;       /* bytes/s: 25 Gbit/s */
static constexpr u64 unshaped_rate = 125000000000ull; /* bytes/s: 1 Tbit/s */

/*
 * One subport over n pipes on a port of port_rate bytes/s, all on one
 * profile whose rate is pipe_rate bytes/s.
 */
static std::unique_ptr<sched_port> sched_build(u32 n, u64 port_rate, u64 pipe_rate, u64 pipe_bucket)
{
        if ((u64)n * pipe_rate > port_rate && pipe_rate != port_rate) {
                fprintf(stderr, "rte_sched: %u pipes of %llu bytes/s exceed the line rate\n", n,
                        (unsigned long long)pipe_rate);
                exit(1);
        }
        auto sp = std::make_unique<sched_port>();
        u32 max_pipes = 1;
        while (max_pipes < n)
                max_pipes <<= 1;

        struct rte_sched_subport_profile_params subport_profile = {};
        subport_profile.tb_rate = port_rate;
        subport_profile.tb_size = 1000000;
        for (auto &r : subport_profile.tc_rate)
                r = port_rate;
        subport_profile.tc_period = 10;

        struct rte_sched_port_params port_params = {};
        port_params.name = "zet_versus";
        port_params.socket = 0;
        port_params.rate = port_rate;
        port_params.mtu = 1522;
        port_params.frame_overhead = 0; /* charge the same bytes as zet */
        port_params.n_subports_per_port = 1;
        port_params.subport_profiles = &subport_profile;
        port_params.n_subport_profiles = 1;
        port_params.n_max_subport_profiles = 1;
        port_params.n_pipes_per_subport = max_pipes;

        struct rte_sched_pipe_params pipe = {};
        pipe.tb_rate = pipe_rate;
        pipe.tb_size = pipe_bucket;
        pipe.tc_rate[RTE_SCHED_TRAFFIC_CLASS_BE] = pipe_rate; /* the unused classes: 0 */
        pipe.tc_period = 10;                                  /* ms: one jiffy */
        pipe.tc_ov_weight = 1;
        for (auto &w : pipe.wrr_weights)
                w = 1;

        struct rte_sched_subport_params subport = {};
        /* The enabled pipes must be a power of two: N of them carry traffic. */
        subport.n_pipes_per_subport_enabled = max_pipes;
        subport.qsize[RTE_SCHED_TRAFFIC_CLASS_BE] = queue_size; /* no queues for the others */
        subport.pipe_profiles = &pipe;
        subport.n_pipe_profiles = 1;
        subport.n_max_pipe_profiles = 1;
        subport.cman_params = nullptr;

        struct rte_sched_subport_params *subports[1] = {&subport};
        sp->footprint = rte_sched_port_get_memory_footprint(&port_params, subports);
        sp->port = rte_sched_port_config(&port_params);
        if (!sp->port) {
                fprintf(stderr, "rte_sched_port_config failed\n");
                exit(1);
        }
        if (int e = rte_sched_subport_config(sp->port, 0, &subport, 0)) {
                fprintf(stderr, "rte_sched_subport_config failed: %d\n", e);
                exit(1);
        }
        for (u32 p = 0; p < max_pipes; p++) {
                if (int e = rte_sched_pipe_config(sp->port, 0, p, 0)) {
                        fprintf(stderr, "rte_sched_pipe_config(%u) failed: %d\n", p, e);
                        exit(1);
                }
        }
        sp->n_pipes = n;
        return sp;
}

/* One pool for the whole run, sized for the largest backlog set up. */
static struct rte_mempool *pool;

void mbuf_pool_create(u32 largest_n)
{
        u32 n = largest_n * conns_per_user * backlog_per_conn + 8192;
        pool = rte_pktmbuf_pool_create("zet_versus", n, 0, 0, 256, 0);
        if (!pool) {
                fprintf(stderr, "rte_pktmbuf_pool_create(%u) failed: %s\n", n,
                        rte_strerror(rte_errno));
                exit(1);
        }
}

static std::vector<struct rte_mbuf *> mbufs(u32 n, u32 size)
{
        std::vector<struct rte_mbuf *> v(n);
        if (rte_pktmbuf_alloc_bulk(pool, v.data(), n)) {
                fprintf(stderr, "rte_pktmbuf_alloc_bulk(%u) failed\n", n);
                exit(1);
        }
        for (struct rte_mbuf *m : v) {
                m->pkt_len = size;
                m->data_len = (std::uint16_t)size;
        }
        return v;
}

/*
 * The classification step, as on zet's side: a connection tracker has
 * found the packet's connection entry (one line of its own, as an
 * nf_conn's first line) and taken a reference on it bind_ahead packets
 * before the scheduler sees the packet; the application reads from it
 * what it stored when the connection was new. Connection c belongs to
 * user (pipe) c % n, queue c / n of the best-effort class, as zet's.
 */
struct alignas(64) conn_entry {
        u32 refs;
        u32 pipe, queue;
};

struct conn_table {
        std::vector<conn_entry> e;
        conn_table(u32 conns, u32 n) : e(conns)
        {
                for (u32 c = 0; c < conns; c++)
                        e[c] = {0, c % n, c / n};
        }
        /* The tracker's lookup of step i + bind_ahead: the entry's line is touched. */
        void touch_ahead(const std::vector<u32> &seq, u64 i)
        {
                e[seq[(i + bind_ahead) & (order_len - 1)]].refs++;
        }
        /* The packet of step i: its entry, the reference given back. */
        conn_entry &take(const std::vector<u32> &seq, u64 i)
        {
                conn_entry &c = e[seq[i & (order_len - 1)]];
                c.refs--;
                return c;
        }
};

static void sched_classify(struct rte_sched_port *port, struct rte_mbuf *m, const conn_entry &c)
{
        rte_sched_port_pkt_write(port, m, 0, c.pipe, RTE_SCHED_TRAFFIC_CLASS_BE, c.queue,
                                 RTE_COLOR_GREEN);
}

/*
 * The unshaped loop both DPDK peers share: bursts of mbufs, each packet
 * classified through its connection entry, then handed to pass(), which
 * takes the burst's k mbufs from the end of free_list and puts back the
 * ones that left the peer (passed or dropped); it returns how many of the
 * burst the peer accepted.
 */
template <typename classify_fn, typename pass_fn>
static result dpdk_unshaped(const char *name, u32 n, u32 size, const std::vector<u32> &seq,
                            classify_fn &&classify, pass_fn &&pass)
{
        conn_table ct(n * conns_per_user, n);
        std::vector<struct rte_mbuf *> free_list = mbufs(4 * burst, size);
        u64 i = 0;
        for (u64 k = 0; k < bind_ahead; k++)
                ct.touch_ahead(seq, k - bind_ahead);
        auto run = [&](u64 packets) {
                u64 done = 0;
                while (done < packets) {
                        u32 k = std::min<u32>(burst, (u32)free_list.size());
                        struct rte_mbuf **in = free_list.data() + free_list.size() - k;
                        for (u32 j = 0; j < k; j++, i++) {
                                ct.touch_ahead(seq, i);
                                classify(in[j], ct.take(seq, i));
                        }
                        done += pass(free_list, k);
                        if (free_list.size() < burst) {
                                std::vector<struct rte_mbuf *> more = mbufs(burst, size);
                                free_list.insert(free_list.end(), more.begin(), more.end());
                        }
                }
        };
        run(opt.packets / 4);
        span s;
        callgrind_begin();
        s.start();
        run(opt.packets);
        s.stop();
        callgrind_end(point(name, "unshaped", n, size), opt.packets);
        rte_pktmbuf_free_bulk(free_list.data(), (unsigned)free_list.size());
        result r;
        r.ns_per_pkt = (double)s.ns / (double)opt.packets;
        r.packets = opt.packets;
        return r;
}

result sched_unshaped(u32 n, u32 size, const std::vector<u32> &seq)
{
        auto sp = sched_build(n, unshaped_rate, unshaped_rate, 1000000000ull);
        std::vector<struct rte_mbuf *> out(burst);
        u64 refused = 0;
        result r = dpdk_unshaped(
            "sched", n, size, seq,
            [&](struct rte_mbuf *m, const conn_entry &c) { sched_classify(sp->port, m, c); },
            [&](std::vector<struct rte_mbuf *> &free_list, u32 k) {
                    struct rte_mbuf **in = free_list.data() + free_list.size() - k;
                    int e = rte_sched_port_enqueue(sp->port, in, k);
                    /* Refused packets were freed by the scheduler: replaced by the caller. */
                    refused += k - (u32)e;
                    free_list.resize(free_list.size() - k);
                    int d = rte_sched_port_dequeue(sp->port, out.data(), burst);
                    free_list.insert(free_list.end(), out.begin(), out.begin() + d);
                    return (u32)e;
            });
        if (refused)
                fprintf(stderr, "rte_sched unshaped: %llu packets refused\n",
                        (unsigned long long)refused);
        /* Drain what is left so the mbufs go back. */
        for (int d; (d = rte_sched_port_dequeue(sp->port, out.data(), burst)) > 0;)
                rte_pktmbuf_free_bulk(out.data(), (unsigned)d);
        return r;
}

/*
 * rte_meter, the peer of zet's charge and pass: a trTCM per user and
 * direction (zet's rule charges the user's entry of the packet's
 * direction), all on one profile whose rates never bind, the colour-blind
 * check of each packet against its user's meter at the burst's TSC
 * reading, and the packet passes (green or yellow) or is dropped (red).
 */
result meter_unshaped(u32 n, u32 size, const std::vector<u32> &seq)
{
        struct rte_meter_trtcm_params params = {};
        /*
         * Rates no user reaches on this machine: at 16 users a meter of
         * 1 GB/s (zet's "1G") already turns packets red, and a red packet
         * skips the token update, so the peer would do less work than zet.
         */
        params.cir = params.pir = 1000000000000ull;
        params.cbs = params.pbs = params.cir / 100;
        struct rte_meter_trtcm_profile profile;
        if (rte_meter_trtcm_profile_config(&profile, &params)) {
                fprintf(stderr, "rte_meter_trtcm_profile_config failed\n");
                exit(1);
        }
        std::vector<struct rte_meter_trtcm> meters(2 * (size_t)n);
        for (struct rte_meter_trtcm &m : meters)
                rte_meter_trtcm_config(&m, &profile);
        u64 red = 0;
        result r = dpdk_unshaped(
            "meter", n, size, seq,
            /* Upload, as zet's packets: the user's meter of direction 0. */
            [&](struct rte_mbuf *m, const conn_entry &c) { m->hash.usr = 2 * c.pipe; },
            [&](std::vector<struct rte_mbuf *> &free_list, u32 k) {
                    struct rte_mbuf **in = free_list.data() + free_list.size() - k;
                    u64 now = rte_rdtsc();
                    for (u32 j = 0; j < k; j++)
                            red += rte_meter_trtcm_color_blind_check(
                                       &meters[in[j]->hash.usr], &profile, now,
                                       rte_pktmbuf_pkt_len(in[j])) == RTE_COLOR_RED;
                    /* Passed or dropped, each mbuf is free again at once. */
                    return k;
            });
        if (red)
                fprintf(stderr, "rte_meter unshaped: %llu packets red\n", (unsigned long long)red);
        return r;
}
static void spin_until(u64 t)
{
        while (now_ns() < t) {
        }
}

result sched_binding(u32 n, u32 size)
{
        u64 rate = binding_rate(size);
        u64 budget = (u64)n * (rate / 100 / size); /* packets a round, every pipe */
        auto sp = sched_build(n, line_rate, rate, 2 * rate / 100);
        if ((double)poll_ns * 1e-9 * (double)rte_get_tsc_hz() >= (double)(1u << 24)) {
                fprintf(stderr, "rte_sched: a poll every %llu ns outruns the clock's resync\n",
                        (unsigned long long)poll_ns);
                exit(1);
        }
        u32 conns = n * conns_per_user;
        std::vector<struct rte_mbuf *> all = mbufs(conns * backlog_per_conn, size);
        std::vector<struct rte_mbuf *> ready = all, out(burst), next;
        /* Every connection gets its backlog: classify once, the path stays with the mbuf. */
        conn_table ct(conns, n);
        for (u32 p = 0; p < all.size(); p++)
                sched_classify(sp->port, all[p], ct.e[p % conns]);

        span s;
        u64 released = 0, refused = 0, polls = 0;
        budget_check check(budget);
        auto round = [&](bool measure) {
                u64 t_end = now_ns() + round_ns;
                next.clear();
                if (measure)
                        s.start();
                for (size_t k = 0; k < ready.size(); k += burst) {
                        u32 m = (u32)std::min<size_t>(burst, ready.size() - k);
                        refused += m - (u32)rte_sched_port_enqueue(sp->port, &ready[k], m);
                }
                if (measure)
                        s.stop();
                /*
                 * The application's dequeue loop: everything eligible is
                 * taken at every poll. Between polls the line is busy, which
                 * is not the scheduler's work: uncounted, under callgrind too.
                 */
                for (u64 t = now_ns(); t < t_end; t = now_ns()) {
                        if (measure)
                                s.start();
                        for (int d; (d = rte_sched_port_dequeue(sp->port, out.data(), burst)) > 0;)
                                next.insert(next.end(), out.begin(), out.begin() + d);
                        if (measure) {
                                s.stop();
                                polls++;
                        }
                        spin_until(std::min(t + poll_ns, t_end));
                }
                if (measure) {
                        released += next.size();
                        check.round(next.size());
                }
                ready.swap(next);
        };
        for (u32 r = 0; r < opt.warm_rounds; r++)
                round(false);
        callgrind_begin();
        for (u32 r = 0; r < opt.rounds; r++)
                round(true);
        callgrind_end(point("sched", "binding", n, size), released);
        if (refused)
                fprintf(stderr, "rte_sched binding N=%u: %llu packets refused\n", n,
                        (unsigned long long)refused);
        for (int d; (d = rte_sched_port_dequeue(sp->port, out.data(), burst)) > 0;)
                ready.insert(ready.end(), out.begin(), out.begin() + d);
        rte_pktmbuf_free_bulk(ready.data(), (unsigned)ready.size());
        result res;
        res.packets = released;
        res.ns_per_pkt = released ? (double)s.ns / (double)released : 0;
        res.polls_per_round = (double)polls / opt.rounds;
        res.budget = check;
        return res;
}

/* ---- EAL ---- */

static std::string runtime_dir;

void eal_up(const char *argv0)
{
        char tmpl[] = "/tmp/zet-versus-XXXXXX";
        if (!mkdtemp(tmpl)) {
                perror("mkdtemp");
                exit(1);
        }
        runtime_dir = tmpl;
        setenv("RUNTIME_DIRECTORY", runtime_dir.c_str(), 1);
        const char *args[] = {argv0, "-l", "0", "--no-huge", "--no-pci", "-m", "3072"};
        int argc = (int)(sizeof(args) / sizeof(args[0]));
        if (rte_eal_init(argc, const_cast<char **>(args)) < 0) {
                fprintf(stderr, "rte_eal_init failed: %s\n", rte_strerror(rte_errno));
                exit(1);
        }
}

void eal_down()
{
        rte_eal_cleanup();
        std::error_code ec;
        std::filesystem::remove_all(runtime_dir, ec);
}

u64 sched_footprint_per_user(u32 n)
{
        auto sp = sched_build(n, line_rate, line_rate, 1000000);
        return sp->footprint / n;
}

} // namespace versus
