/*
 * Drop policy and P2P limiting.
 *
 * Bulk classes are held back only while video connections exist, and only
 * while their own total weight (count x class weight) exceeds the video
 * connections' total weight. The base module asks, for the first packet of
 * each UDP connection, whether its LAN host already has more connections on
 * that local port than one port is allowed; the base module keeps that
 * count per host, so one host's P2P program never holds back another
 * host's use of the same port. The limit holds only while the engine
 * shapes the packet: with the engine stopped, or on a WAN that is not
 * shaped, nothing is refused. Both tests only read counters: constant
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
 * Only a first fragment whose header length is sane and whose UDP ports
 * lie inside the packet is limited; anything else is not, since its ports
 * cannot be known.
 */
int __tbq_p2p_limit(struct sk_buff *skb)
{
        const struct iphdr *iph;
        u32 avail, ihl;

        if (!skb) {
                TBQ_INFO("skb is null\n");
                return -1;
        }
        if (!skb_network_header_was_set(skb)) {
                TBQ_INFO("iph is null\n");
                return -1;
        }
        if (tbq.status != STATUS_RUNNING || !(km_wan_get_wanid(skb) & wanid_bit))
                return 0;
        avail = tbq_skb_network_len(skb);
        if (tbq_skb_is_ip6(skb)) {
                if (!tbq_p2p_candidate6(skb))
                        return 0;
        } else {
                if (avail < sizeof(struct iphdr))
                        return 0;
                iph = ip_hdr(skb);
                if (iph->protocol != IPPROTO_UDP)
                        return 0;
                ihl = iph->ihl * 4u;
                if (iph->ihl < 5 || (ntohs(iph->frag_off) & IP_OFFSET) || ihl + 4 > avail)
                        return 0;
        }
        if (!(skb->km_dir & (SKB_DIR_UPLOAD | SKB_DIR_DOWNLOAD)))
                return 0;

        return (s32)km_lan_port_count(skb) > tbq_get_max_p2p_flow_num() ? 1 : 0;
}
