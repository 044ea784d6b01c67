/*
 * The WAN link, its two buffers, the delay lines of the internet and the
 * router's hooks. A buffer is a FIFO in front of a line of fixed rate: a
 * packet's time in it is what the line still owes to the packets ahead.
 */
#include "sim/world/link.h"

#include <algorithm>

#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "kmbase/kmbase.h"
#include "sim/world/run.h"
#include "zet/tbq.h"

namespace sim
{

u32 wan_link::line_for(u64 owd)
{
        for (u32 k = 0; k < line_owd.size(); k++)
                if (line_owd[k] == owd)
                        return k;
        line_owd.push_back(owd);
        stages.emplace_back();
        stages.emplace_back();
        return (u32)line_owd.size() - 1;
}

namespace
{

/* Slot i holds a new packet of f in class prio, sent now. */
__attribute__((always_inline)) inline u32 fill_packet(pkt_pool &pkts, u32 i, u64 now, flow &f,
                                                      u8 dir, u8 type, u32 len, u32 seq,
                                                      const u8 *payload, u32 plen, u8 prio)
{
        pkt &p = pkts[i];
        p.flow = f.index;
        p.dir = dir;
        p.type = type;
        p.len = (u16)len;
        p.seq = seq;
        p.payload = payload;
        p.plen = (u16)plen;
        p.prio = prio;
        p.t_sent = now;
        /* ACK, except a SYN's; SYN-ACK, FIN-ACK. */
        static constexpr u8 flags_of[] = {0x10, 0x10, 0x10, 0x02, 0x12, 0x10, 0x11};
        static_assert(P_DATA == 0 && P_ACK == 1 && P_PING == 2 && P_SYN == 3 && P_SYNACK == 4 &&
                      P_REQ == 5 && P_FIN == 6);
        p.tcp_flags = flags_of[type];
        return i;
}

} // namespace

u32 wan_link::new_packet(flow &f, u8 dir, u8 type, u32 len, u32 seq, const u8 *payload, u32 plen)
{
        /*
         * The usual case, a free slot and the engine's class, calls
         * nothing, so it has no registers to save; the others go apart.
         */
        if (__builtin_expect(pkts.free_slot == NIL || !engine, 0))
                return new_packet_apart(f, dir, type, len, seq, payload, plen);
        return fill_packet(pkts, pkts.slot(), now, f, dir, type, len, seq, payload, plen, f.prio);
}

u32 wan_link::new_packet_apart(flow &f, u8 dir, u8 type, u32 len, u32 seq, const u8 *payload,
                               u32 plen)
{
        u32 i = pkts.slot();
        return fill_packet(pkts, i, now, f, dir, type, len, seq, payload, plen, class_now(f));
}

void wan_link::from_host(flow &f, u32 i)
{
        m.offered(f.host, WORLD_UP, pkts[i].len, now);
        router_in(f, i);
}

void wan_link::from_remote(const flow &f, u32 i)
{
        pkts[i].t_event = now + line_owd[f.line];
        line_push(down_line(f.line), i);
}

void wan_link::router_in(flow &f, u32 i)
{
        pkt &p = pkts[i];
        p.t_router = now;
        m.st.packets++;
        trim_in_forward = false;
        int r = world_send_tagged(f.conn, (world_dir)p.dir, p.len, p.plen ? p.payload : nullptr,
                                  p.plen, p.tcp_flags, i);
        if (r == -2) {
                m.dropped(f.host, p, DROP_FULL);
                pkts.release(i);
        }
}

/*
 * A connection's class changes a few times in a run, against a class asked
 * for on every packet out: the change is kept apart, so that asking stays
 * small enough to be inlined where it is asked.
 */
__attribute__((noinline, cold)) static void class_changed(flow &f, u64 at, u8 prio)
{
        f.prio = prio;
        f.changes.emplace_back(at, prio);
}

u8 wan_link::class_of(struct sk_buff *skb, flow &f, u64 at)
{
        if (!engine)
                return class_now(f);
        auto *ct = reinterpret_cast<struct nf_conn *>(skb->nfct);
        struct km_ct_ext *ext = ct ? km_ct_ext_of(ct) : nullptr;
        u8 prio = ext ? (u8)(tbq_flow_class_of(tbq_flow_ext_of(ext))->prio & 7) : f.prio;
        if (prio != f.prio)
                class_changed(f, at, prio);
        return f.prio;
}

/* Without the engine, the class the engine had given the connection by now. */
__attribute__((noinline)) static u8 class_followed(flow &f, u64 now)
{
        while (f.next_change < f.changes.size() && f.changes[f.next_change].first <= now)
                f.prio = f.changes[f.next_change++].second;
        return f.prio;
}

u8 wan_link::class_now(flow &f)
{
        return engine ? f.prio : class_followed(f, now);
}

/*
 * A packet the engine held is out of the cache by the time it leaves: its
 * connection is known from the world's record of it, without waiting for
 * the packet's slot to name it.
 */
void wan_link::hook_sent(void *ctx, world_conn *c, world_dir dir, u64 tag, struct sk_buff *skb,
                         bool)
{
        auto *l = static_cast<wan_link *>(ctx);
        u32 i = (u32)tag;
        pkt &p = l->pkts[i];
        flow &f = *static_cast<flow *>(c->owner);
        p.hold_us = (u32)((l->now - p.t_router) / US);
        p.prio = l->class_of(skb, f, p.t_router);
        if (dir == WORLD_DOWN) {
                p.t_event = l->now;
                l->pkts.push(l->stages[Q_LAN], i);
        } else {
                l->uplink_in(i);
        }
}

void wan_link::hook_dropped(void *ctx, world_conn *c, world_dir, u64 tag, struct sk_buff *skb,
                            bool held, bool in_forward)
{
        auto *l = static_cast<wan_link *>(ctx);
        u32 i = (u32)tag;
        pkt &p = l->pkts[i];
        flow &f = *static_cast<flow *>(c->owner);
        p.prio = l->class_of(skb, f, p.t_router);
        drop_cause cause = engine_drop_cause(held, in_forward, l->trim_in_forward);
        l->m.dropped(f.host, p, cause);
        l->pkts.release(i);
}

void wan_link::attach()
{
        world_packet_hooks hooks{this, hook_sent, hook_dropped};
        world_set_packet_hooks(&hooks);
}

void wan_link::detach()
{
        world_set_packet_hooks(nullptr);
}

void wan_link::count_in_flight()
{
        /* In the buffers: offered, not yet out; on the lines, not yet offered or out already. */
        for (size_t q : {(size_t)Q_ISP, (size_t)Q_LAN, (size_t)Q_UPLINK})
                for (u32 i = stages[q].head; i != NIL; i = pkts[i].next)
                        m.queued(tr->flows[pkts[i].flow].host, pkts[i]);
        if (engine)
                for_each_held_packet(
                    [](void *ctx, world_dir, u64 tag, u8 prio) {
                            auto *l = static_cast<wan_link *>(ctx);
                            pkt &p = l->pkts[(u32)tag];
                            p.prio = prio;
                            l->m.queued(l->tr->flows[p.flow].host, p);
                    },
                    this);
}

void wan_link::uplink_in(u32 i)
{
        pkt &p = pkts[i];
        if (up_bytes + p.len > sc.link.uplink_buffer) {
                m.dropped(tr->flows[p.flow].host, p, DROP_ISP);
                pkts.release(i);
                return;
        }
        u64 start = std::max(now, up_free);
        p.wait_us += (u32)((start - now) / US);
        up_free = start + (u64)(p.len * up_ns_per_byte);
        up_bytes += p.len;
        p.t_event = up_free;
        pkts.push(stages[Q_UPLINK], i);
}

void wan_link::uplink_out(u32 i)
{
        pkt &p = pkts[i];
        const flow &f = tr->flows[p.flow];
        up_bytes -= p.len;
        m.achieved(f.host, p, now);
        if (f.game)
                m.game_packet(f.app, p);
        p.t_event = now + line_owd[f.line];
        line_push(up_line(f.line), i);
}

void wan_link::isp_in(u32 i)
{
        pkt &p = pkts[i];
        flow &f = tr->flows[p.flow];
        p.prio = class_now(f);
        m.offered(f.host, WORLD_DOWN, p.len, now);
        if (isp_bytes + p.len > sc.link.isp_buffer) {
                m.dropped(f.host, p, DROP_ISP);
                pkts.release(i);
                return;
        }
        u64 start = std::max(now, isp_free);
        p.wait_us = (u32)((start - now) / US);
        isp_free = start + (u64)(p.len * isp_ns_per_byte);
        isp_bytes += p.len;
        p.t_event = isp_free;
        pkts.push(stages[Q_ISP], i);
}

void wan_link::isp_out(u32 i)
{
        isp_bytes -= pkts[i].len;
        router_in(tr->flows[pkts[i].flow], i);
}

void wan_link::lan_out(u32 i)
{
        pkt &p = pkts[i];
        flow &f = tr->flows[p.flow];
        m.achieved(f.host, p, now);
        if (f.game)
                m.game_packet(f.app, p);
        tr->host_receive(f, i);
}

void wan_link::line_push(size_t s, u32 i)
{
        fifo &q = stages[s];
        bool was_empty = q.tail == NIL;
        pkts.push(q, i);
        /*
         * A line that had a head keeps it (no earlier than the earliest);
         * a new head may be earlier, or as early on an earlier line.
         */
        if (was_empty &&
            (q.head_t < lines_head_t || (q.head_t == lines_head_t && s < lines_first))) {
                lines_head_t = q.head_t;
                lines_first = s;
        }
}

void wan_link::lines_rescan()
{
        const fifo *q = stages.data() + Q_LINES, *end = stages.data() + stages.size();
        /* Two minima in turns, so that each compare waits for one only. */
        u64 best = ~0ull, other = ~0ull;
        const fifo *at = q, *pairs_end = q + ((size_t)(end - q) & ~(size_t)1);
        for (; at != pairs_end; at += 2) {
                best = at[0].head_t < best ? at[0].head_t : best;
                other = at[1].head_t < other ? at[1].head_t : other;
        }
        if (at != end)
                best = at->head_t < best ? at->head_t : best;
        best = other < best ? other : best;
        lines_head_t = best;
        /* Only a line's pop asks, so there is a line, and one of them has the earliest head. */
        const fifo *first = q;
        while (first->head_t != best)
                first++;
        lines_first = (size_t)(first - stages.data());
}

void wan_link::stage_out(size_t src)
{
        u32 i = pkts.pop(stages[src]);
        if (src >= Q_LINES)
                lines_rescan();
        switch (src) {
        case Q_ISP:
                isp_out(i);
                break;
        case Q_LAN:
                lan_out(i);
                break;
        case Q_UPLINK:
                uplink_out(i);
                break;
        default:
                if ((src - Q_LINES) % 2 == 0)
                        isp_in(i);
                else
                        tr->remote_receive(tr->flows[pkts[i].flow], i);
                break;
        }
}

} // namespace sim
