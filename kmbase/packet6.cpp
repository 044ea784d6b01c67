/*
 * The packet entry's IPv6 road: the header chain read, the connection
 * found or made, then the engine decides, as for IPv4 (packet.cpp).
 *
 * The fixed header says how long the packet is; the extension headers
 * are walked from it to the transport header, each one's length checked
 * against the payload before it is read. A packet we cannot read
 * completely (short, payload length past its end, a header that runs
 * past it) is forwarded untracked, as a malformed IPv4 packet is. A
 * chain longer than KM_IP6_EXT_MAX headers or KM_IP6_EXT_LEN bytes is
 * not malformed, only unusual: its packet is tracked by the header where
 * the walk stops, without ports, so that such a chain neither breaks a
 * host's traffic nor lets it out of its shaping.
 *
 * ICMPv6 is the LAN's own machinery: neighbour discovery, router
 * advertisements and solicitations, multicast listener messages and the
 * errors (packet too big among them) must never wait behind a host's
 * backlog or be dropped with it. Only echo requests and replies are
 * tracked and shaped; everything else of ICMPv6 passes untouched.
 */
#include <cstring>

#include "kernel/printk.h"
#include "kmbase/conntrack.h"

#define KM_ICMPV6_ECHO_REQUEST 128
#define KM_ICMPV6_ECHO_REPLY 129

bool km_is_ip6(const struct sk_buff *skb)
{
        if (!skb->data || !skb_network_header_was_set(skb) || skb->network_header >= skb->len)
                return false;
        return skb_network_header(skb)[0] >> 4 == 6;
}

/* What the walk made of a packet. */
enum km_rx6 : u8 {
        KM_RX6_PLAIN, /* forwarded untracked */
        KM_RX6_TRACK, /* its tuple is read */
        KM_RX6_FRAG,  /* a fragment: its datagram is gathered first */
};

static inline bool km_ip6_ext(u8 nh)
{
        switch (nh) {
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
        case IPPROTO_FRAGMENT:
        case IPPROTO_DSTOPTS:
        case IPPROTO_AH:
                return true;
        default:
                return false;
        }
}

/*
 * Reads the packet's tuple, or its fragment when it is one (`frag`; a
 * datagram's head once gathered is walked with `whole`, its Fragment
 * header passed over). Every read lies within the payload length.
 */
static enum km_rx6 km_parse6(struct sk_buff *skb, bool whole, struct km_tuple6 *t,
                             struct km_frag6 *frag)
{
        u32 avail = skb->len - skb->network_header;
        if (avail < sizeof(struct ipv6hdr))
                return KM_RX6_PLAIN;
        const struct ipv6hdr *ip6 = ipv6_hdr(skb);
        const u8 *p = skb_network_header(skb);
        u32 end = sizeof(struct ipv6hdr) + ntohs(ip6->payload_len);
        if (end > avail)
                return KM_RX6_PLAIN;
        u8 nh = ip6->nexthdr;
        u32 off = sizeof(struct ipv6hdr), n = 0;
        bool bounded = false;
        while (km_ip6_ext(nh)) {
                if (n++ == KM_IP6_EXT_MAX || off - sizeof(struct ipv6hdr) >= KM_IP6_EXT_LEN) {
                        bounded = true;
                        break;
                }
                if (off + 8 > end)
                        return KM_RX6_PLAIN;
                u32 len;
                if (nh == IPPROTO_FRAGMENT) {
                        struct frag_hdr fh;
                        memcpy(&fh, p + off, sizeof(fh));
                        u16 fo = ntohs(fh.frag_off);
                        /* An atomic fragment (offset 0, no more) is the whole datagram. */
                        if (!whole && (fo & (IP6_OFFSET | IP6_MF))) {
                                frag->saddr = ip6->saddr;
                                frag->daddr = ip6->daddr;
                                frag->id = fh.identification;
                                frag->unfrag = off - (u32)sizeof(struct ipv6hdr);
                                frag->offset = fo & IP6_OFFSET;
                                frag->len = end - off - 8;
                                frag->more = fo & IP6_MF;
                                return KM_RX6_FRAG;
                        }
                        len = 8;
                } else if (nh == IPPROTO_AH) {
                        len = (p[off + 1] + 2u) * 4u;
                } else {
                        len = (p[off + 1] + 1u) * 8u;
                }
                if (len > end - off)
                        return KM_RX6_PLAIN;
                nh = p[off];
                off += len;
        }

        /* An upload's source is the LAN end, a download's its destination. */
        bool up = skb->km_dir == SKB_DIR_UPLOAD;
        struct km_conn6_key *k = &t->key;
        k->lan = up ? ip6->saddr : ip6->daddr;
        k->wan = up ? ip6->daddr : ip6->saddr;
        k->proto = nh;
        k->lan_port = k->wan_port = 0;
        t->tcp_flags = 0;
        if (bounded)
                return KM_RX6_TRACK;
        u32 tlen = end - off;
        const u8 *th = p + off;
        if (nh == IPPROTO_ICMPV6) {
                if (tlen < 8 || (th[0] != KM_ICMPV6_ECHO_REQUEST && th[0] != KM_ICMPV6_ECHO_REPLY))
                        return KM_RX6_PLAIN;
                return KM_RX6_TRACK;
        }
        int l4 = km_transport_check(nh, th, tlen, &t->tcp_flags);
        if (l4 <= 0)
                return l4 == 0 ? KM_RX6_TRACK : KM_RX6_PLAIN;
        u16 sport = (u16)(th[0] << 8 | th[1]), dport = (u16)(th[2] << 8 | th[3]);
        k->lan_port = up ? sport : dport;
        k->wan_port = up ? dport : sport;
        /* The engine reads the ports and the payload from here. */
        skb->transport_header = (u16)(skb->network_header + off);
        return KM_RX6_TRACK;
}

int km_deliver6(struct sk_buff *skb)
{
        struct km_tuple6 t;
        struct km_frag6 frag;
        enum km_rx6 rx = km_parse6(skb, false, &t, &frag);
        if (rx == KM_RX6_FRAG) {
                int held;
                skb = km_frag_gather6(skb, &frag, &held);
                if (!skb)
                        return held;
                /* The datagram goes on as its first fragment, the others behind it. */
                rx = km_parse6(skb, true, &t, &frag);
                if (rx == KM_RX6_FRAG)
                        rx = KM_RX6_PLAIN;
        }
        if (rx == KM_RX6_PLAIN) {
                dev_queue_xmit(skb);
                return KM_FWD_XMIT;
        }
        enum km_conn_got got;
        struct km_ct_ext *ext = km_conn6_get(&t, skb->km_dir, skb->km_src_mac, &got);
        if (got == KM_CONN_REFUSED) {
                kfree_skb(skb);
                return KM_FWD_DROP;
        }
        if (!ext) {
                dev_queue_xmit(skb);
                return KM_FWD_XMIT;
        }
        /* The timeouts and flags go by the tuple's protocol and TCP flags, as for IPv4. */
        struct km_tuple seen = {};
        seen.key.proto = t.key.proto;
        seen.tcp_flags = t.tcp_flags;
        km_conn_seen(ext, &seen, skb->km_dir, skb->km_src_mac);
        return km_deliver_tracked(skb, ext, got == KM_CONN_NEW);
}
