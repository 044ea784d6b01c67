/*
 * The run's measurements that are not per packet: the bins of the time
 * series, and what is read from the engine (each host's caps, why a packet
 * was let go).
 */
#include "sim/world/meter.h"

#include <algorithm>
#include <cstring>

#include "kmbase/kmbase.h"
#include "sim/world/run.h"
#include "sim/world/world.h"
#include "zet/tbq.h"

namespace sim
{

void meter::start(u64 duration_us)
{
        /* About 600 bins, on round tenths of a second. */
        st.duration_us = duration_us;
        st.bin_us = std::max<u64>(100000, (duration_us / 600 + 9999) / 10000 * 10000);
        bins = (u32)((duration_us + st.bin_us - 1) / st.bin_us);
        bin_end = st.bin_us * US;
        cur_bin = 0;
        for (unsigned prio = 0; prio < 8; prio++)
                for (unsigned dir = 0; dir < 2; dir++) {
                        class_stats &c = st.classes[prio];
                        c.delay_series[dir].assign((size_t)bins * coarse_delay::buckets, 0);
                        class_at[2 * prio + dir] = {&c.dir[dir], c.delay_series[dir].data()};
                }
}

void meter::add_app(u32 host, u8 kind, u64 start_us, u64 stop_us, u64 chunk_us)
{
        app_stats a;
        a.host = host;
        a.kind = kind;
        a.start_us = std::min(start_us, st.duration_us);
        a.stop_us = std::min(stop_us, st.duration_us);
        a.chunk_us = chunk_us;
        if (kind == (u8)app_kind::game || kind == (u8)app_kind::call)
                a.delay.resize(2);
        st.apps.push_back(std::move(a));
}

void meter::add_host(const std::string &name, u32 ip)
{
        const host_stats *before = st.hosts.data();
        st.hosts.push_back(new_host_stats(name, ip, bins));
        /* The hosts moved when the array grew: say again where each is counted. */
        size_t from = st.hosts.data() == before ? st.hosts.size() - 1 : 0;
        lines.resize(2 * from);
        for (size_t k = from; k < st.hosts.size(); k++)
                for (dir_stats &d : st.hosts[k].dir)
                        lines.push_back({&d, d.delay.count.data(),
                                         st.hosts[k].series[&d - st.hosts[k].dir].data()});
}

drop_cause engine_drop_cause(bool held, bool in_forward, bool &trim_in_forward)
{
        if (held) {
                /* The backlog limit trims the newest waiting packets. */
                if (in_forward)
                        trim_in_forward = true;
                return DROP_TRIM;
        }
        /* A backlog that had to be trimmed refuses the newcomer too. */
        if (trim_in_forward)
                return DROP_TRIM;
        if (tbq.backlog_packets >= tbq.max_backlog_packets)
                return DROP_FULL;
        return DROP_POLICY;
}

void for_each_held_packet(void (*fn)(void *ctx, world_dir dir, u64 tag, u8 prio), void *ctx)
{
        for (struct list_head *l = tbq.flows.next; l != &tbq.flows; l = l->next) {
                auto *f = container_of(l, struct tbq_flow_ext, link);
                u8 prio = (u8)(tbq_flow_class_of(f)->prio & 7);
                for (u32 d = 0; d < TBQ_DIRS; d++) {
                        struct list_head *q = &f->backlog[d].queue;
                        for (struct list_head *c = q->next; c && c != q; c = c->next) {
                                auto *pk = container_of(c, struct tbq_packet, link);
                                world_dir dir;
                                u64 tag;
                                if (world_packet_tag(pk->skb, &dir, &tag))
                                        fn(ctx, dir, tag, prio);
                        }
                }
        }
}

/* The user the engine shapes a row's host as, or null. */
static struct km_user *user_of_row(const host_stats &h)
{
        if (h.ip || !h.has_ip6) {
                struct km_user *u = km_user_lookup(h.ip);
                if (u || !h.has_ip6)
                        return u;
        }
        /* A dual-stack host seen over IPv6 alone is a user of its IPv6 address. */
        struct in6_addr a;
        memcpy(a.s6_addr, h.ip6, sizeof(a.s6_addr));
        return km_user_lookup6(&a);
}

void read_engine_caps(std::vector<host_stats> &hosts)
{
        for (host_stats &h : hosts) {
                struct km_user *u = user_of_row(h);
                if (!u)
                        continue;
                struct tbq_online_ip_track *track = tbq_track_of(u);
                if (!track->ip)
                        continue;
                for (int d = 0; d < 2; d++) {
                        /* The engine's directions: 0 upload, 1 download, as the world's. */
                        s64 best = -1;
                        u32 n;
                        tbq_for_each_bit(n, track->rule_mask)
                        {
                                s64 r = std::min(track->sched[d].users[n].tc.rate,
                                                 tbq.sched[d].buckets[n].tc.rate);
                                if (r < TBQ_RATE_MAX && (best < 0 || r < best))
                                        best = r;
                        }
                        h.cap_bps[d] = best < 0 ? -1 : best * 8 * HZ;
                }
        }
}

void read_engine_rules(run_stats &st)
{
        st.rule_names.clear();
        for (u32 n = 0; n < tbq.rule_count; n++)
                st.rule_names.push_back(tbq.rules[n].Name ? tbq.rules[n].Name : "");
        for (host_stats &h : st.hosts) {
                struct km_user *u = user_of_row(h);
                struct tbq_online_ip_track *track = u ? tbq_track_of(u) : nullptr;
                h.rule_mask = track && track->ip ? track->rule_mask : 0;
        }
}

} // namespace sim
