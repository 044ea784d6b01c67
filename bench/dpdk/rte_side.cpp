/*
 * The rte_sched side: EAL set-up, one port with one subport over N pipes,
 * the mbufs, and the two workloads (see versus_rte_sched.cpp).
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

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

static constexpr u64 line_rate = 125000000000ull; /* bytes/s: far above anything offered here */

/* One subport over n pipes, all on one profile whose rate is pipe_rate bytes/s. */
static std::unique_ptr<sched_port> sched_build(u32 n, u64 pipe_rate, u64 pipe_bucket)
{
        auto sp = std::make_unique<sched_port>();
        u32 max_pipes = 1;
        while (max_pipes < n)
                max_pipes <<= 1;

        struct rte_sched_subport_profile_params subport_profile = {};
        subport_profile.tb_rate = line_rate;
        subport_profile.tb_size = 1000000;
        for (auto &r : subport_profile.tc_rate)
                r = line_rate;
        subport_profile.tc_period = 10;

        struct rte_sched_port_params port_params = {};
        port_params.name = "zet_versus";
        port_params.socket = 0;
        port_params.rate = line_rate;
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
        for (auto &r : pipe.tc_rate)
                r = pipe_rate;
        pipe.tc_period = 10; /* ms: one jiffy */
        pipe.tc_ov_weight = 1;
        for (auto &w : pipe.wrr_weights)
                w = 1;

        struct rte_sched_subport_params subport = {};
        /* The enabled pipes must be a power of two: N of them carry traffic. */
        subport.n_pipes_per_subport_enabled = max_pipes;
        for (auto &q : subport.qsize)
                q = queue_size;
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

/* Connection c: pipe c % n, queue c / n of the best-effort class, as zet's users. */
static void sched_classify(struct rte_sched_port *port, struct rte_mbuf *m, u32 c, u32 n)
{
        rte_sched_port_pkt_write(port, m, 0, c % n, RTE_SCHED_TRAFFIC_CLASS_BE, c / n,
                                 RTE_COLOR_GREEN);
}

result sched_unshaped(u32 n, u32 size, const std::vector<u32> &seq)
{
        auto sp = sched_build(n, line_rate, 1000000000ull);
        std::vector<struct rte_mbuf *> free_list = mbufs(4 * burst, size), out(burst);
        u64 i = 0, sent = 0, dropped = 0;

        auto run = [&](u64 packets) {
                u64 done = 0;
                while (done < packets) {
                        u32 k = std::min<u32>(burst, (u32)free_list.size());
                        struct rte_mbuf **in = free_list.data() + free_list.size() - k;
                        for (u32 j = 0; j < k; j++)
                                sched_classify(sp->port, in[j], seq[(i + j) & (order_len - 1)], n);
                        i += k;
                        int e = rte_sched_port_enqueue(sp->port, in, k);
                        /* Refused packets were freed by the scheduler: replaced outside. */
                        dropped += k - (u32)e;
                        free_list.resize(free_list.size() - k);
                        int d = rte_sched_port_dequeue(sp->port, out.data(), burst);
                        free_list.insert(free_list.end(), out.begin(), out.begin() + d);
                        done += (u32)e;
                        sent += (u32)d;
                        if (free_list.size() < burst) {
                                std::vector<struct rte_mbuf *> more = mbufs(burst, size);
                                free_list.insert(free_list.end(), more.begin(), more.end());
                        }
                }
        };
        run(opt.packets / 4);
        sent = 0;
        span s;
        callgrind_begin();
        s.start();
        run(opt.packets);
        s.stop();
        callgrind_end(point("sched", "unshaped", n, size), opt.packets);
        if (dropped || sent + burst * 4 < opt.packets)
                fprintf(stderr, "rte_sched unshaped: %llu packets refused, %llu of %llu left\n",
                        (unsigned long long)dropped, (unsigned long long)sent,
                        (unsigned long long)opt.packets);
        /* Drain what is left so the mbufs go back. */
        for (int d; (d = rte_sched_port_dequeue(sp->port, out.data(), burst)) > 0;)
                rte_pktmbuf_free_bulk(out.data(), (unsigned)d);
        rte_pktmbuf_free_bulk(free_list.data(), (unsigned)free_list.size());
        return {(double)s.ns / (double)opt.packets, 0, opt.packets};
}

static void spin_until(u64 t)
{
        while (now_ns() < t) {
        }
}

result sched_binding(u32 n, u32 size)
{
        u64 rate = binding_rate(size);
        /* A bucket of one round's bytes: the rate binds from the first round. */
        auto sp = sched_build(n, rate, rate / 100);
        u32 conns = n * conns_per_user;
        std::vector<struct rte_mbuf *> all = mbufs(conns * backlog_per_conn, size);
        std::vector<struct rte_mbuf *> ready = all, out(burst), next;
        /* Every connection gets its backlog: classify once, the path stays with the mbuf. */
        for (u32 p = 0; p < all.size(); p++)
                sched_classify(sp->port, all[p], p % conns, n);

        span s;
        u64 released = 0, refused = 0;
        auto round = [&](bool measure) {
                u64 t_end = now_ns() + round_ns;
                next.clear();
                if (measure)
                        s.start();
                for (size_t k = 0; k < ready.size(); k += burst) {
                        u32 m = (u32)std::min<size_t>(burst, ready.size() - k);
                        refused += m - (u32)rte_sched_port_enqueue(sp->port, &ready[k], m);
                }
                for (;;) {
                        int d = rte_sched_port_dequeue(sp->port, out.data(), burst);
                        if (d <= 0)
                                break;
                        next.insert(next.end(), out.begin(), out.begin() + d);
                }
                if (measure) {
                        s.stop();
                        released += next.size();
                }
                ready.swap(next);
                /* Waiting for the line is not work: uncounted, under callgrind too. */
                spin_until(t_end);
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
        auto sp = sched_build(n, line_rate, 1000000);
        return sp->footprint / n;
}

} // namespace versus
