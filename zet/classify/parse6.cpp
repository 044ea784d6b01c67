/*
 * The packet summary of an IPv6 packet: what tbq_parse_ct_head and
 * tbq_parse_ct_payload read from an IPv4 one, from the transport header
 * the base module finds behind the extension headers. The matchers, the
 * privilege tests and the analysis then see the same summary whichever
 * family carried it.
 *
 * Every byte read lies inside the packet and inside its payload length;
 * a payload claimed past the end is cut at the end, as on IPv4.
 */
#include "kmbase/kmbase.h"
#include "zet/classify/classify.h"

s32 tbq_parse_ct_head6(struct sk_buff *skb, struct tbq_ct_info *info)
{
        struct km_ip6_l4 l4;
        if (km_ip6_transport(skb, &l4) != 1)
                return -1;
        u32 need;
        if (l4.proto == IPPROTO_TCP)
                need = sizeof(struct tcphdr);
        else if (l4.proto == IPPROTO_UDP)
                need = sizeof(struct udphdr);
        else
                return -1;
        if (need > l4.end - l4.off)
                return -1;
        const u8 *th = skb_network_header(skb) + l4.off;
        info->protocol = l4.proto;
        info->sport = (u32)(th[0] << 8 | th[1]);
        info->dport = (u32)(th[2] << 8 | th[3]);
        return 0;
}

/* Only after tbq_parse_ct_head6 has read the packet: its headers are inside it. */
void tbq_parse_ct_payload6(struct sk_buff *skb, struct tbq_ct_info *info)
{
        struct km_ip6_l4 l4;
        if (km_ip6_transport(skb, &l4) != 1) {
                info->payload = nullptr;
                info->payload_len = 0;
                return;
        }
        const u8 *start = skb_network_header(skb);
        const u8 *th = start + l4.off;
        u32 claimed_off;
        s32 claimed_len;
        if (info->protocol == IPPROTO_TCP) {
                claimed_off = l4.off + (th[12] >> 4) * 4u;
                claimed_len = (s32)l4.end - (s32)claimed_off;
        } else {
                claimed_off = l4.off + sizeof(struct udphdr);
                claimed_len = (s32)(th[4] << 8 | th[5]) - (s32)sizeof(struct udphdr);
        }
        tbq_ct_info_place(info, start, l4.end, claimed_off, claimed_len);
}

bool tbq_shaped_protocol6(const struct sk_buff *skb)
{
        struct km_ip6_l4 l4;
        int r = km_ip6_transport(skb, &l4);
        if (r == 0)
                return true; /* a chain past the bounds: its host's traffic all the same */
        if (r < 0)
                return false;
        /* Of ICMPv6, only echo is tracked. */
        return l4.proto == IPPROTO_ICMPV6 || tbq_shaped_ip_protocol(l4.proto);
}

bool tbq_p2p_candidate6(const struct sk_buff *skb)
{
        struct km_ip6_l4 l4;
        return km_ip6_transport(skb, &l4) == 1 && l4.proto == IPPROTO_UDP && l4.off + 4 <= l4.end;
}
