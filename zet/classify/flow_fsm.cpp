/*
 * Flow analysis: the per-connection state machine that gives every shaped
 * connection its class (prio), an index into tbq_weight_table.
 *
 * On its first packets a connection is offered to the application matchers;
 * a match decides for good. Otherwise, once 64 packets have passed, the
 * average size of the next 64 packets of one direction says "small" (2) or
 * "large" (6); then rate windows of 4 to 8 seconds tell a bulk transfer
 * (81920 bytes in one window) from steady, moderate traffic.
 *
 * Counters. Admission raises stat[d].packets and stat[d].bytes for every
 * packet before the analysis runs, so the handlers always see counts that
 * include the packet at hand, the first packet of a connection included.
 * The handlers never store a prio; they propose one through *prio and
 * admission stores it, so the rate test reads back what admission kept.
 *
 * Every byte read here lies inside the packet: header lengths are taken
 * from the packet but never trusted past its end.
 */
#include <cstring>

#include "kernel/bug.h"
#include "zet/classify/classify.h"
#include "zet/engine/engine.h"

const u32 tbq_weight_table[TBQ_PRIO_NUM] = {300, 2048, 1500, 1024, 800, 64, 1, 0};

#define TBQ_BASE_PACKETS 10         /* matchers run on the first 9 packets of a direction */
#define TBQ_IDLE_PACKETS 64         /* packets in all before the size measurement */
#define TBQ_PREPARE_PACKETS 64      /* packets of one direction measured; a power of two */
#define TBQ_PREPARE_SHIFT 6         /* log2(TBQ_PREPARE_PACKETS) */
#define TBQ_AVG_LARGE 1025          /* average size at or above which a flow is bulk */
#define TBQ_AVG_SMALL 150           /* average size below which a flow is interactive */
#define TBQ_CONFIRM_DOWNLOADS 129   /* download packets that conclude an undecided flow */
#define TBQ_WINDOW_MIN 400          /* jiffies: a window closes no earlier */
#define TBQ_WINDOW_MAX 800          /* jiffies: a longer gap means the direction went quiet */
#define TBQ_WINDOW_BULK (20 * 4096) /* bytes in one counted window that mean bulk */
#define TBQ_WINDOWS_STEADY 10       /* counted windows without bulk that mean video */

/* ---- The packet summary. ---- */

s32 tbq_parse_ct_head(struct sk_buff *skb, struct tbq_ct_info *info)
{
        const struct iphdr *iph;
        const u8 *th;
        u32 avail, ihl;

        if (!skb) {
                TBQ_INFO("skb is null\n");
                return -1;
        }
        if (!skb->nfct) {
                TBQ_INFO("ct is null\n");
                return -1;
        }
        if (!skb_network_header_was_set(skb)) {
                TBQ_INFO("iph is null\n");
                return -1;
        }
        if (tbq_skb_is_ip6(skb))
                return tbq_parse_ct_head6(skb, info);

        /*
         * The IPv4 header, its options and the transport header must lie
         * inside the packet before a port is read. A later fragment carries
         * no transport header at all: its first bytes are not ports.
         */
        avail = tbq_skb_network_len(skb);
        if (avail < sizeof(struct iphdr))
                return -1;
        iph = ip_hdr(skb);
        /*
         * Header fields are read once into locals: the store to info may alias
         * the packet's bytes, so the compiler would read them again after it.
         */
        ihl = iph->ihl;
        u8 protocol = iph->protocol;
        if (ihl < 5 || (ntohs(iph->frag_off) & IP_OFFSET))
                return -1;
        ihl *= 4u;
        info->protocol = protocol;
        if (protocol == IPPROTO_TCP) {
                if (ihl + sizeof(struct tcphdr) > avail)
                        return -1;
        } else if (protocol == IPPROTO_UDP) {
                if (ihl + sizeof(struct udphdr) > avail)
                        return -1;
        } else {
                return -1;
        }
        /* TCP and UDP both open with the source and destination ports. */
        th = reinterpret_cast<const u8 *>(iph) + ihl;
        info->sport = ntohs(reinterpret_cast<const struct udphdr *>(th)->source);
        info->dport = ntohs(reinterpret_cast<const struct udphdr *>(th)->dest);
        return 0;
}

/* Only after tbq_parse_ct_head has read the packet: its headers are inside it. */
void tbq_parse_ct_payload(struct sk_buff *skb, struct tbq_ct_info *info)
{
        if (tbq_skb_is_ip6(skb)) {
                tbq_parse_ct_payload6(skb, info);
                return;
        }
        const struct iphdr *iph = ip_hdr(skb);
        const u8 *start = skb_network_header(skb);
        u32 avail = tbq_skb_network_len(skb);
        u32 ihl = iph->ihl * 4u;
        u32 claimed_off;
        s32 claimed_len;

        if (info->protocol == IPPROTO_TCP) {
                const auto *th = reinterpret_cast<const struct tcphdr *>(start + ihl);
                claimed_off = ihl + th->doff * 4u;
                claimed_len = (s32)ntohs(iph->tot_len) - (s32)claimed_off;
        } else {
                const auto *uh = reinterpret_cast<const struct udphdr *>(start + ihl);
                claimed_off = ihl + sizeof(struct udphdr);
                claimed_len = (s32)ntohs(uh->len) - (s32)sizeof(struct udphdr);
        }

        tbq_ct_info_place(info, start, avail, claimed_off, claimed_len);
}

void tbq_ct_info_place(struct tbq_ct_info *info, const u8 *start, u32 end, u32 claimed_off,
                       s32 claimed_len)
{
        /* A payload claimed past the packet's end is cut at the end. */
        if (claimed_off > end)
                claimed_off = end;
        if (claimed_len < 0)
                claimed_len = 0;
        if ((u32)claimed_len > end - claimed_off)
                claimed_len = (s32)(end - claimed_off);
        info->payload = start + claimed_off;
        info->payload_len = claimed_len;
}

s32 tbq_parse_ct_info(struct sk_buff *skb, struct tbq_ct_info *info)
{
        if (tbq_parse_ct_head(skb, info) < 0)
                return -1;
        tbq_parse_ct_payload(skb, info);
        return 0;
}

/* ---- Weight lookups. ---- */

u32 tbq_get_prio_by_avg_pkt_size(s32 avg)
{
        if (avg >= TBQ_AVG_LARGE)
                return 6;
        if (avg < TBQ_AVG_SMALL)
                return 2;
        return 0;
}

u32 tbq_get_prio_by_weight(u32 weight)
{
        for (u32 p = 0; p < TBQ_PRIO_NUM; p++) {
                if (tbq_weight_table[p] == weight)
                        return p;
        }
        return 0;
}

/* ---- The handlers. ---- */

s32 tbq_flow_base_analyse(struct sk_buff *skb, struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        const struct tbq_flow_class *cls = tbq_skb_flow_class(skb);

        if (cls->stat[dir].packets >= TBQ_BASE_PACKETS)
                return TBQ_FSM_IDLE;
        for (u32 i = 0; i < TBQ_FLOW_MATCHERS; i++) {
                if (flow_match_table[i](info, dir, prio))
                        return TBQ_FSM_FINISH;
        }
        return TBQ_FSM_BASE;
}

s32 tbq_fsm_idle(struct sk_buff *skb, struct tbq_ct_info *, u32 dir, u32 *)
{
        struct tbq_flow_class *cls = tbq_skb_flow_class(skb);

        if (cls->stat[0].packets + cls->stat[1].packets < TBQ_IDLE_PACKETS)
                return TBQ_FSM_IDLE;
        /* Only the measured direction starts afresh; the other keeps its counts. */
        cls->stat[dir].bytes = 0;
        cls->stat[dir].packets = 0;
        return TBQ_FSM_PREPARE;
}

s32 tbq_fsm_rate_prepare(struct sk_buff *skb, struct tbq_ct_info *, u32 dir, u32 *prio)
{
        const struct tbq_flow_stat *s = &tbq_skb_flow_class(skb)->stat[dir];

        if (s->packets > TBQ_PREPARE_PACKETS)
                return TBQ_FSM_CONFIRM;
        if (s->packets == TBQ_PREPARE_PACKETS) {
                *prio = tbq_get_prio_by_avg_pkt_size((s32)(s->bytes >> TBQ_PREPARE_SHIFT));
                return TBQ_FSM_CONFIRM;
        }
        return TBQ_FSM_PREPARE;
}

/*
 * The class of a bulk flow: 5 on the web (TCP with its server side on port
 * 80 or 443), else 6. Asked only when the rate test concludes, not on each
 * of the packets it merely counts.
 */
static u32 tbq_flow_bulk_prio(const struct tbq_ct_info *info, u32 dir)
{
        u32 server = dir == 0 ? info->dport : info->sport;

        return info->protocol == IPPROTO_TCP && (server == 80 || server == 443) ? 5 : 6;
}

s32 tbq_fsm_rate_confirm(struct sk_buff *skb, struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        struct tbq_flow_class *cls = tbq_skb_flow_class(skb);
        struct tbq_flow_stat *s = &cls->stat[dir];
        u32 now = jiffies;
        s32 elapsed;

        if (cls->prio == 4 || cls->prio == 5 || cls->prio == 6)
                return TBQ_FSM_FINISH;
        /* An undecided flow that has downloaded this much is a download. */
        if (cls->prio == 0 && cls->stat[1].packets >= TBQ_CONFIRM_DOWNLOADS) {
                *prio = tbq_flow_bulk_prio(info, dir);
                return TBQ_FSM_FINISH;
        }
        if (s->start == 0) {
                s->start = now;
                return TBQ_FSM_CONFIRM;
        }
        if (s->windows == TBQ_WINDOWS_STEADY) {
                if (cls->prio == 0)
                        *prio = 4;
                return TBQ_FSM_FINISH;
        }
        elapsed = (s32)(now - s->start);
        if (elapsed < TBQ_WINDOW_MIN)
                return TBQ_FSM_CONFIRM;
        if (elapsed < TBQ_WINDOW_MAX) {
                s->windows++;
                if (s->bytes >= TBQ_WINDOW_BULK) {
                        s->hits++;
                        *prio = tbq_flow_bulk_prio(info, dir);
                        return TBQ_FSM_FINISH;
                }
        }
        s->start = now;
        s->bytes = 0;
        s->packets = 0;
        return TBQ_FSM_CONFIRM;
}

s32 tbq_fsm_finish(struct sk_buff *, struct tbq_ct_info *, u32, u32 *)
{
        return TBQ_FSM_FINISH;
}

const struct tbq_fsm_entry fsm_table[TBQ_FSM_STATES] = {
    {TBQ_FSM_NEW, tbq_flow_base_analyse},
    {TBQ_FSM_BASE, tbq_flow_base_analyse},
    {TBQ_FSM_IDLE, tbq_fsm_idle},
    {TBQ_FSM_PREPARE, tbq_fsm_rate_prepare},
    {TBQ_FSM_CONFIRM, tbq_fsm_rate_confirm},
    {TBQ_FSM_FINISH, tbq_fsm_finish},
};

/* ---- The entry from admission. ---- */

u32 tbq_analyse_packet_summary(struct sk_buff *skb, u32 dir, u32 *prio, struct tbq_ct_summary *s)
{
        struct tbq_flow_class *cls;

        *prio = 0;
        if (!skb || !skb->nfct)
                return 0;
        if (!km_ct_ext_of(reinterpret_cast<const struct nf_conn *>(skb->nfct))) {
                TBQ_INFO("ct_ext is null\n");
                return 0;
        }
        BUG_ON(dir >= TBQ_DIRS);
        if (tbq_ct_summary_head(s, skb) < 0)
                return 0;

        cls = tbq_skb_flow_class(skb);
        /*
         * A decided flow stays decided: its handler proposes nothing and
         * keeps the state, and the drop policy never finds "no proposal"
         * full. Only a take-in starts the machine over.
         */
        if (cls->fsm_state == TBQ_FSM_FINISH)
                return 0;
        /* A state from a damaged or foreign record starts the machine over. */
        if (cls->fsm_state >= TBQ_FSM_STATES)
                cls->fsm_state = TBQ_FSM_NEW;
        /* Only the matchers of the first two states read the payload. */
        if (cls->fsm_state <= TBQ_FSM_BASE)
                tbq_ct_summary_parse(s, skb);
        cls->fsm_state = (u32)fsm_table[cls->fsm_state].handler(skb, &s->info, dir, prio);

        /* The drop policy sees only this packet's proposal; 0 is never full. */
        return tbq_flow_reach_max((s32)*prio) ? 1 : 0;
}

u32 tbq_analyse_packet(struct sk_buff *skb, u32 dir, u32 *prio)
{
        struct tbq_ct_summary s;
        tbq_ct_summary_init(&s);
        return tbq_analyse_packet_summary(skb, dir, prio, &s);
}
