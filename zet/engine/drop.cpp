/*
 * Drop policy and P2P limiting.
 *
 * Bulk classes are held back only while video connections exist, and only
 * while their own total weight (count x class weight) exceeds the video
 * connections' total weight. The base module asks, for each UDP packet,
 * whether its local port carries more connections than one port is allowed.
 * Both tests only read the per-class counts and the port table: constant
 * time, no allocation, no lock.
 */
#include "kernel/skbuff.h"
#include "zet/classify/classify.h"
#include "zet/engine/engine.h"

#define TBQ_P2P_PORT_FLOWS 512 /* connections allowed on one local port by default */

static inline s32 tbq_prio_flows(u32 prio)
{
        return (s32)tbq_prio_count[prio];
}

u32 tbq_flow_reach_max(s32 prio)
{
        s32 video = tbq_prio_flows(4);

        if (prio < 5 || video <= 0)
                return 0;
        if (prio == 5)
                return video * (s32)tbq_weight_table[4] <
                       tbq_prio_flows(5) * (s32)tbq_weight_table[5];
        if (prio == 6)
                return video * (s32)tbq_weight_table[4] <
                       tbq_prio_flows(6) * (s32)tbq_weight_table[6];
        return 0;
}

u32 tbq_drop_lower_flow_packet(const void *, const void *, s32 prio)
{
        return tbq_flow_reach_max(prio) ? 1 : 0;
}

/*
 * Each web bulk connection earns a port an allowance of 64 connections;
 * that allowance replaces the default only while P2P connections exceed it.
 */
s32 tbq_get_max_p2p_flow_num(void)
{
        s32 web = tbq_prio_flows(5);
        s32 allowance = web * (s32)tbq_weight_table[5];

        if (web <= 0)
                return TBQ_P2P_PORT_FLOWS;
        if (allowance < tbq_prio_flows(6))
                return allowance;
        return TBQ_P2P_PORT_FLOWS;
}

/*
 * The UDP ports are read only from a first fragment whose header length is
 * sane and whose UDP ports lie inside the packet; anything else is not
 * limited, since its ports cannot be known.
 */
int __tbq_p2p_limit(struct sk_buff *skb)
{
        const struct iphdr *iph;
        const struct udphdr *uh;
        u32 avail, ihl;
        u16 port;

        if (!skb) {
                TBQ_INFO("skb is null\n");
                return -1;
        }
        if (!skb_network_header_was_set(skb)) {
                TBQ_INFO("iph is null\n");
                return -1;
        }
        avail = tbq_skb_network_len(skb);
        if (avail < sizeof(struct iphdr))
                return 0;
        iph = ip_hdr(skb);
        if (iph->protocol != IPPROTO_UDP)
                return 0;
        ihl = iph->ihl * 4u;
        if (iph->ihl < 5 || (ntohs(iph->frag_off) & IP_OFFSET) || ihl + 4 > avail)
                return 0;
        uh = reinterpret_cast<const struct udphdr *>(skb_network_header(skb) + ihl);

        if (skb->km_dir & SKB_DIR_UPLOAD)
                port = ntohs(uh->source);
        else if (skb->km_dir & SKB_DIR_DOWNLOAD)
                port = ntohs(uh->dest);
        else
                return 0;

        return nf_get_port_count(port) > tbq_get_max_p2p_flow_num() ? 1 : 0;
}
