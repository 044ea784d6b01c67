/*
 * The packet entry: every packet the router forwards passes here.
 *
 * The interfaces give the direction (LAN to WAN is upload, WAN to LAN
 * download); a packet that does not cross between the two sides is not
 * ours to shape. The IPv4 header and the ports are read only after each
 * length has been checked against the packet: a packet we cannot read
 * completely (short, bad header length, total length past its end) is
 * forwarded untracked rather than dropped, so a malformed packet is never
 * read past its end and shaping never breaks what the router would have
 * passed. A fragment waits for the rest of its datagram (frag.cpp), which
 * then goes on whole.
 *
 * A tracked packet carries a reference on its connection in nfct for as
 * long as it lives; the engine's queued packets keep their connection's
 * record alive that way.
 */
#include <cstring>

#include "kernel/bh.h"
#include "kernel/printk.h"
#include "kmbase/conntrack.h"

/* The direction from the interface roles, or 0 for a packet that stays on one side. */
static u32 km_dir_of(const struct net_device *in, const struct net_device *out)
{
        bool in_lan = in->km_flags & KM_IF_LAN, out_lan = out->km_flags & KM_IF_LAN;
        if (in_lan && !out_lan)
                return SKB_DIR_UPLOAD;
        if (!in_lan && out_lan)
                return SKB_DIR_DOWNLOAD;
        return 0;
}

/* The packet's IPv4 header when it and the total length lie within the packet, else null. */
static inline const struct iphdr *km_ip_header(const struct sk_buff *skb)
{
        if (!skb->data || !skb_network_header_was_set(skb) || skb->network_header > skb->len)
                return nullptr;
        u32 avail = skb->len - skb->network_header;
        if (avail < sizeof(struct iphdr))
                return nullptr;
        const struct iphdr *iph = ip_hdr(skb);
        u32 hl = iph->ihl * 4u;
        u32 tot = ntohs(iph->tot_len);
        /* hl <= tot <= avail: the header lies within the packet too. */
        if (iph->version != 4 || iph->ihl < 5 || tot < hl || tot > avail)
                return nullptr;
        return iph;
}

/*
 * Reads the tuple of a packet whose IPv4 header km_ip_header has checked,
 * that is no later fragment and whose direction is set; false for a
 * packet that cannot be tracked. Every read lies within the IP total
 * length.
 */
static inline bool km_parse_at(struct sk_buff *skb, const struct iphdr *iph, struct km_tuple *t)
{
        u32 hl = iph->ihl * 4u;
        u32 tlen = ntohs(iph->tot_len) - hl;
        const u8 *th = reinterpret_cast<const u8 *>(iph) + hl;
        /* An upload's source is the LAN end, a download's its destination. */
        bool up = skb->km_dir == SKB_DIR_UPLOAD;
        struct km_conn_key *k = &t->key;
        k->lan_ip = up ? iph->saddr : iph->daddr;
        k->wan_ip = up ? iph->daddr : iph->saddr;
        k->proto = iph->protocol;
        km_conn_key_set_ports(k, 0);
        t->tcp_flags = 0;
        int l4 = km_transport_check(iph->protocol, th, tlen, &t->tcp_flags);
        if (l4 <= 0)
                return l4 == 0;
        /* Both ports in one load: the source port in the high half. */
        u32 ports;
        memcpy(&ports, th, sizeof(ports));
        ports = ntohl(ports);
        /* An upload's source port is the LAN port: the key's low half. */
        km_conn_key_set_ports(k, up ? ports << 16 | ports >> 16 : ports);
        skb->transport_header = (u16)(skb->network_header + hl);
        return true;
}

/* The tuple of a whole datagram (a gathered one included); false if it cannot be tracked. */
static bool km_parse(struct sk_buff *skb, struct km_tuple *t)
{
        const struct iphdr *iph = km_ip_header(skb);
        /* A later fragment carries no ports (its datagram is gathered first). */
        if (!iph || (ntohs(iph->frag_off) & IP_OFFSET))
                return false;
        return km_parse_at(skb, iph, t);
}

/* Calls the P2P limit for a new connection's first packet: 1 refuses the connection. */
static bool km_p2p_refused(struct sk_buff *skb)
{
        if (!km_tbq_p2p_limit)
                return false;
        km_engine_enter();
        int r = km_tbq_p2p_limit(skb);
        km_engine_exit();
        return r == 1;
}

static int km_engine_verdict(struct sk_buff *skb)
{
        if (!km_zet_tbq_enqueue)
                return KM_FWD_XMIT;
        km_engine_enter();
        int r = km_zet_tbq_enqueue(skb);
        km_engine_exit();
        /* 1 pass, 0 the engine owns it; anything else drops it. */
        if (r == 1)
                return KM_FWD_XMIT;
        return r == 0 ? KM_FWD_STOLEN : KM_FWD_DROP;
}

/* What the packet entry makes of a packet before it looks for its connection. */
enum km_rx : u8 {
        KM_RX_NO_WAY, /* no device to send it to: freed */
        KM_RX_PLAIN,  /* forwarded untracked */
        KM_RX_TRACK,  /* its tuple is read: tracked, then the engine decides */
        KM_RX_FRAG,   /* a fragment: its datagram is gathered first */
        KM_RX_INET6,  /* IPv6: read and tracked by packet6.cpp */
};

/* Reads only the packet and sets its devices and direction; no table is touched. */
static enum km_rx km_prepare(struct sk_buff *skb, struct net_device *in, struct net_device *out,
                             struct km_tuple *t)
{
        if (!out || !out->netdev_ops)
                return KM_RX_NO_WAY;
        skb->dev = out;
        skb->km_in_dev = in;
        skb->km_counts = nullptr; /* the engine names them if it decides on the packet */
        skb->km_dir = in ? km_dir_of(in, out) : 0;
        if (!skb->km_dir)
                return KM_RX_PLAIN;
        /* The header is checked here once; the tuple is read from it. */
        const struct iphdr *iph = km_ip_header(skb);
        if (!iph)
                return km_is_ip6(skb) ? KM_RX_INET6 : KM_RX_PLAIN;
        if (ntohs(iph->frag_off) & (IP_MF | IP_OFFSET))
                return KM_RX_FRAG;
        return km_parse_at(skb, iph, t) ? KM_RX_TRACK : KM_RX_PLAIN;
}

/* probe: the connection's probe when the caller has it, else null. */
static int km_deliver(struct sk_buff *skb, enum km_rx rx, const struct km_tuple *t,
                      struct km_conn_probe *probe)
{
        if (rx == KM_RX_NO_WAY) {
                kfree_skb(skb);
                return KM_FWD_DROP;
        }
        if (skb->nfct) {
                nf_conntrack_put(skb->nfct);
                skb->nfct = nullptr;
        }
        if (rx == KM_RX_INET6)
                return km_deliver6(skb);
        struct km_tuple whole;
        if (rx == KM_RX_FRAG) {
                int held;
                skb = km_frag_gather(skb, &held);
                if (!skb)
                        return held;
                /* The datagram goes on as its first fragment, the others behind it. */
                rx = km_parse(skb, &whole) ? KM_RX_TRACK : KM_RX_PLAIN;
                t = &whole;
                probe = nullptr;
        }
        if (rx == KM_RX_PLAIN) {
                dev_queue_xmit(skb);
                return KM_FWD_XMIT;
        }
        enum km_conn_got got;
        struct km_ct_ext *ext = km_conn_get(t, skb->km_dir, probe, skb->km_src_mac, &got);
        if (got == KM_CONN_REFUSED) {
                kfree_skb(skb);
                return KM_FWD_DROP;
        }
        if (!ext) {
                /* No record to be had (a limit, no memory): the packet goes on unshaped. */
                dev_queue_xmit(skb);
                return KM_FWD_XMIT;
        }
        km_conn_seen(ext, t, skb->km_dir, skb->km_src_mac);
        return km_deliver_tracked(skb, ext, got == KM_CONN_NEW);
}

int km_deliver_tracked(struct sk_buff *skb, struct km_ct_ext *ext, bool created)
{
        struct nf_conn *ct = km_ct_of(ext);
        nf_conntrack_get(&ct->ct_general);
        skb->nfct = &ct->ct_general;

        /*
         * A local UDP port over its connection limit takes no new
         * connection: the first packet is dropped and the record goes at
         * once, so refused attempts do not count on the port. Connections
         * admitted before keep going.
         */
        if (created && km_p2p_refused(skb)) {
                if (ext->flags & KM_CT_INET6)
                        printk_ratelimited(KERN_INFO "kmbase: %pI6c has %u connections on UDP "
                                                     "port %u, a new one is refused\n",
                                           &km_ct6_of(ext)->lan, km_lan_port_count(skb),
                                           km_ct_key(ext)->lan_port);
                else
                        printk_ratelimited(KERN_INFO "kmbase: %pI4 has %u connections on UDP "
                                                     "port %u, a new one is refused\n",
                                           &km_ct_key(ext)->lan_ip, km_lan_port_count(skb),
                                           km_ct_key(ext)->lan_port);
                km_count_packet(skb, ext->user ? &ext->user->stats : nullptr, KM_OUT_DROPPED);
                kfree_skb(skb);
                km_conn_unlink(ext);
                return KM_FWD_DROP;
        }

        int r = km_engine_verdict(skb);
        /* A packet the engine took is counted when it lets it go. */
        if (r == KM_FWD_XMIT) {
                if (ext->user)
                        km_count_passed(skb, &ext->user->pass, &ext->user->stats);
                dev_queue_xmit(skb);
        } else if (r == KM_FWD_DROP) {
                km_count_packet(skb, ext->user ? &ext->user->stats : nullptr, KM_OUT_DROPPED);
                kfree_skb(skb);
        }
        return r;
}

int kmbase_forward(struct sk_buff *skb, struct net_device *in, struct net_device *out)
{
        /* Forwarded packets arrive in softirq context. */
        local_bh_disable();
        kmbase_reap();
        km_own_enter();
        struct km_tuple t = {};
        enum km_rx rx = km_prepare(skb, in, out, &t);
        int r = km_deliver(skb, rx, &t, nullptr);
        km_own_exit();
        local_bh_enable();
        return r;
}

/*
 * The record is looked for again at each step rather than kept: a packet
 * handled in between may have ended it (a limit, a refused connection),
 * and a hint must never read a record that is gone.
 */
static struct km_ct_ext *km_hint_find(struct km_conn_probe *p, const struct km_tuple *t)
{
        return km_conn_table_find(p, &t->key);
}

static void km_hint_conn(struct km_conn_probe *p, const struct km_tuple *t, u32 dir)
{
        struct km_ct_ext *ext = km_hint_find(p, t);
        if (!ext)
                return;
        /* The entry, which the packet's reference goes to, shares the key's line: found already. */
        __builtin_prefetch(ext); /* the user, flags and stamp */
        if (km_zet_tbq_prefetch)
                km_zet_tbq_prefetch(ext, dir, KM_HINT_CONN);
}

static void km_hint_user(struct km_conn_probe *p, const struct km_tuple *t, u32 dir)
{
        struct km_ct_ext *ext = km_hint_find(p, t);
        if (!ext || !ext->user)
                return;
        __builtin_prefetch(ext->user); /* the stamp in its first line */
        if (km_zet_tbq_prefetch)
                km_zet_tbq_prefetch(ext, dir, KM_HINT_USER);
}

/*
 * A window of KM_BURST packets slides over the burst: each packet is read
 * (its tuple, its first bucket asked for) KM_BURST - 1 packets before its
 * turn, then the hints follow it in.
 */
struct km_window {
        struct km_tuple t[KM_BURST];
        enum km_rx rx[KM_BURST];
        struct km_conn_probe probe[KM_BURST];
};

static void km_window_read(struct km_window *w, struct km_fwd *f, u32 j)
{
        u32 k = j % KM_BURST;
        w->rx[k] = km_prepare(f->skb, f->in, f->out, &w->t[k]);
        if (w->rx[k] != KM_RX_TRACK)
                return;
        w->probe[k] = km_conn_probe_of(&w->t[k].key);
        km_conn_table_prefetch(&w->probe[k]);
}

/*
 * A burst starts with nothing asked for. Each step of the hints starts at
 * half its distance and draws ahead by a packet every other turn until it
 * has its whole distance: the first packets of a burst get their hints
 * nearer rather than not at all, and no step ever hints more than two
 * packets in one turn. A step reaches every packet no later than the one
 * after it, as its distance is the longer.
 */
static_assert(KM_AHEAD_CHAIN < KM_BURST && KM_AHEAD_CONN < KM_AHEAD_CHAIN &&
                  KM_AHEAD_USER < KM_AHEAD_CONN,
              "each step reads what the one before asked for, within the window");

/* The last packet that the step of distance `ahead` has reached by turn i. */
static inline u32 km_hint_reach(u32 i, u32 ahead)
{
        u32 d = ahead / 2 + i / 2;
        return i + (d < ahead ? d : ahead);
}

void kmbase_forward_burst(struct km_fwd *p, u32 n)
{
        struct km_window w;
        u32 read = 0, chain = KM_AHEAD_CHAIN / 2, conn = KM_AHEAD_CONN / 2,
            user = KM_AHEAD_USER / 2;

        local_bh_disable();
        km_own_enter();
        for (u32 i = 0; i < n; i++) {
                for (; read < n && read < i + KM_BURST; read++)
                        km_window_read(&w, &p[read], read);
                for (u32 end = km_hint_reach(i, KM_AHEAD_CHAIN); chain <= end && chain < n; chain++)
                        if (w.rx[chain % KM_BURST] == KM_RX_TRACK)
                                km_conn_table_hint(&w.probe[chain % KM_BURST]);
                for (u32 end = km_hint_reach(i, KM_AHEAD_CONN); conn <= end && conn < n; conn++) {
                        u32 k = conn % KM_BURST;
                        if (w.rx[k] == KM_RX_TRACK)
                                km_hint_conn(&w.probe[k], &w.t[k], p[conn].skb->km_dir);
                }
                for (u32 end = km_hint_reach(i, KM_AHEAD_USER); user <= end && user < n; user++) {
                        u32 k = user % KM_BURST;
                        if (w.rx[k] == KM_RX_TRACK)
                                km_hint_user(&w.probe[k], &w.t[k], p[user].skb->km_dir);
                }
                /* As before each packet of its own: what the last one let go is freed. */
                kmbase_reap();
                u32 k = i % KM_BURST;
                p[i].verdict = km_deliver(p[i].skb, w.rx[k], &w.t[k], &w.probe[k]);
        }
        km_own_exit();
        local_bh_enable();
}
