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
 * Walks the header chain of a packet whose network header is IPv6. A
 * Fragment header that is not the whole datagram stops the walk, unless
 * `whole` (a gathered datagram's head, offset 0): it is then passed over
 * as the other headers are. Every read lies within the payload length.
 */
enum km_walk : s8 {
        KM_WALK_BAD = -1,  /* cut short, or a later fragment when whole */
        KM_WALK_BOUNDED,   /* the chain goes on past the bounds */
        KM_WALK_TRANSPORT, /* l4->off is the header of l4->proto */
        KM_WALK_FRAG,      /* l4->off is a Fragment header's */
};

static enum km_walk km_ip6_walk(const struct sk_buff *skb, bool whole, struct km_ip6_l4 *l4)
{
        if (!km_is_ip6(skb))
                return KM_WALK_BAD;
        u32 avail = skb->len - skb->network_header;
        if (avail < sizeof(struct ipv6hdr))
                return KM_WALK_BAD;
        const struct ipv6hdr *ip6 = ipv6_hdr(skb);
        const u8 *p = skb_network_header(skb);
        u32 end = sizeof(struct ipv6hdr) + ntohs(ip6->payload_len);
        if (end > avail)
                return KM_WALK_BAD;
        u8 nh = ip6->nexthdr;
        u32 off = sizeof(struct ipv6hdr), n = 0;
        l4->end = end;
        for (;; n++) {
                l4->off = off;
                l4->proto = nh;
                if (!km_ip6_ext(nh))
                        return KM_WALK_TRANSPORT;
                if (n == KM_IP6_EXT_MAX || off - sizeof(struct ipv6hdr) >= KM_IP6_EXT_LEN)
                        return KM_WALK_BOUNDED;
                if (off + 8 > end)
                        return KM_WALK_BAD;
                u32 len;
                if (nh == IPPROTO_FRAGMENT) {
                        u16 fo = (u16)(p[off + 2] << 8 | p[off + 3]);
                        /* An atomic fragment (offset 0, no more) is the whole datagram. */
                        if (fo & IP6_OFFSET)
                                return whole ? KM_WALK_BAD : KM_WALK_FRAG;
                        if ((fo & IP6_MF) && !whole)
                                return KM_WALK_FRAG;
                        len = 8;
                } else if (nh == IPPROTO_AH) {
                        len = (p[off + 1] + 2u) * 4u;
                } else {
                        len = (p[off + 1] + 1u) * 8u;
                }
                if (len > end - off)
                        return KM_WALK_BAD;
                nh = p[off];
                off += len;
        }
}

int km_ip6_transport(const struct sk_buff *skb, struct km_ip6_l4 *l4)
{
        switch (km_ip6_walk(skb, true, l4)) {
        case KM_WALK_TRANSPORT:
                return 1;
        case KM_WALK_BOUNDED:
                return 0;
        default:
                return -1;
        }
}

/*
 * Reads the packet's tuple, or its fragment when it is one (`frag`); a
 * datagram's head once gathered is read `whole`.
 */
static enum km_rx6 km_parse6(struct sk_buff *skb, bool whole, struct km_tuple6 *t,
                             struct km_frag6 *frag)
{
        struct km_ip6_l4 l4;
        enum km_walk w = km_ip6_walk(skb, whole, &l4);
        if (w == KM_WALK_BAD)
                return KM_RX6_PLAIN;
        const struct ipv6hdr *ip6 = ipv6_hdr(skb);
        const u8 *p = skb_network_header(skb);
        u32 off = l4.off, end = l4.end;
        if (w == KM_WALK_FRAG) {
                struct frag_hdr fh;
                memcpy(&fh, p + off, sizeof(fh));
                u16 fo = ntohs(fh.frag_off);
                frag->saddr = ip6->saddr;
                frag->daddr = ip6->daddr;
                frag->id = fh.identification;
                frag->unfrag = off - (u32)sizeof(struct ipv6hdr);
                frag->offset = fo & IP6_OFFSET;
                frag->len = end - off - 8;
                frag->more = fo & IP6_MF;
                return KM_RX6_FRAG;
        }
        u8 nh = l4.proto;
        bool bounded = w == KM_WALK_BOUNDED;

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
        int ports = km_transport_check(nh, th, tlen, &t->tcp_flags);
        if (ports <= 0)
                return ports == 0 ? KM_RX6_TRACK : KM_RX6_PLAIN;
        u16 sport = (u16)(th[0] << 8 | th[1]), dport = (u16)(th[2] << 8 | th[3]);
        k->lan_port = up ? sport : dport;
        k->wan_port = up ? dport : sport;
        /* As an IPv4 packet's: where its ports are. */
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
