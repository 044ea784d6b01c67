/*
 * Test helpers that build real packets as sk_buffs: an IPv4 header (with
 * optional options), a TCP or UDP header and a payload, laid out in the
 * packet's data exactly as on the wire, network header at the start. Also
 * payload builders (a TLS ClientHello with a server-name extension, HTTP
 * requests and responses) and a small owner for a user and a tracked
 * connection with the engine's areas.
 *
 * Header-only: every test folder is its own executable.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "kmbase/kmbase.h"
#include "zet/tbq.h"

namespace pkt
{

using bytes = std::vector<u8>;

inline bytes text(const std::string &s)
{
        return bytes(s.begin(), s.end());
}

inline bytes cat(std::initializer_list<bytes> parts)
{
        bytes out;
        for (const bytes &p : parts)
                out.insert(out.end(), p.begin(), p.end());
        return out;
}

/* Addresses are written host order, as in a.b.c.d: ip(192, 168, 1, 10). */
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d)
{
        return (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d;
}

struct desc {
        u8 protocol = IPPROTO_TCP;
        u32 saddr = ip(192, 168, 1, 10); /* host order */
        u32 daddr = ip(203, 0, 113, 5);
        u16 sport = 40000;
        u16 dport = 80;
        u32 dir = SKB_DIR_UPLOAD; /* km_dir: SKB_DIR_UPLOAD, SKB_DIR_DOWNLOAD or 0 */
        bytes payload;
        u8 ip_option_words = 0;       /* 32-bit words of IP options (NOPs): IHL = 5 + this */
        u8 tcp_option_words = 0;      /* 32-bit words of TCP options (NOPs) */
        u16 frag_off = 0;             /* host order: IP_MF and the offset in 8-byte units */
        u32 extra_len = 0;            /* bytes after the IP packet in the buffer (padding) */
        struct nf_conn *ct = nullptr; /* attached with a reference of its own */
};

inline u32 transport_header_len(const desc &s)
{
        if (s.protocol == IPPROTO_TCP)
                return sizeof(struct tcphdr) + 4u * s.tcp_option_words;
        if (s.protocol == IPPROTO_UDP)
                return sizeof(struct udphdr);
        return 0;
}

/* The packet, as alloc_skb gives it: data = network header, len = the buffer. */
inline struct sk_buff *build(const desc &s)
{
        u32 ihl = 5 + s.ip_option_words;
        u32 th_len = transport_header_len(s);
        u32 tot = ihl * 4 + th_len + (u32)s.payload.size();
        struct sk_buff *skb = alloc_skb(tot + s.extra_len, GFP_ATOMIC);
        if (!skb)
                return nullptr;
        u8 *p = skb->data;

        auto *iph = reinterpret_cast<struct iphdr *>(p);
        iph->version = 4;
        iph->ihl = ihl;
        iph->tot_len = htons((u16)tot);
        iph->id = htons(1);
        iph->frag_off = htons(s.frag_off);
        iph->ttl = 64;
        iph->protocol = s.protocol;
        iph->saddr = htonl(s.saddr);
        iph->daddr = htonl(s.daddr);
        memset(p + sizeof(struct iphdr), 0x01, 4u * s.ip_option_words); /* NOP options */

        u8 *th = p + ihl * 4;
        if (s.protocol == IPPROTO_TCP) {
                auto *tcp = reinterpret_cast<struct tcphdr *>(th);
                tcp->source = htons(s.sport);
                tcp->dest = htons(s.dport);
                tcp->seq = htonl(1000);
                tcp->doff = th_len / 4;
                tcp->ack = 1;
                tcp->psh = !s.payload.empty();
                tcp->window = htons(65535);
                memset(th + sizeof(struct tcphdr), 0x01, 4u * s.tcp_option_words);
        } else if (s.protocol == IPPROTO_UDP) {
                auto *udp = reinterpret_cast<struct udphdr *>(th);
                udp->source = htons(s.sport);
                udp->dest = htons(s.dport);
                udp->len = htons((u16)(th_len + s.payload.size()));
        }
        if (!s.payload.empty())
                memcpy(th + th_len, s.payload.data(), s.payload.size());

        skb->km_dir = s.dir;
        if (s.ct) {
                nf_conntrack_get(&s.ct->ct_general);
                skb->nfct = &s.ct->ct_general;
        }
        return skb;
}

struct skb_free {
        void operator()(struct sk_buff *skb) const
        {
                kfree_skb(skb);
        }
};
using skb_ptr = std::unique_ptr<struct sk_buff, skb_free>;

inline skb_ptr make(const desc &s)
{
        return skb_ptr(build(s));
}

inline desc tcp(u16 sport, u16 dport, bytes payload = {}, u32 dir = SKB_DIR_UPLOAD)
{
        desc s;
        s.protocol = IPPROTO_TCP;
        s.sport = sport;
        s.dport = dport;
        s.payload = std::move(payload);
        s.dir = dir;
        return s;
}

inline desc udp(u16 sport, u16 dport, bytes payload = {}, u32 dir = SKB_DIR_UPLOAD)
{
        desc s = tcp(sport, dport, std::move(payload), dir);
        s.protocol = IPPROTO_UDP;
        return s;
}

/*
 * The IP packets that carry the datagram `s` cut into fragments of at most
 * `piece` bytes of IP payload (a multiple of 8), identification `id`, in
 * offset order.
 */
inline std::vector<bytes> fragments(const desc &s, u16 id, u32 piece)
{
        struct sk_buff *skb = build(s);
        const u8 *ip = skb->data;
        u32 hl = (ip[0] & 0xf) * 4u, tot = (u32)(ip[2] << 8 | ip[3]);
        std::vector<bytes> out;
        for (u32 off = 0; off < tot - hl; off += piece) {
                u32 n = std::min(piece, tot - hl - off);
                bytes f(ip, ip + hl);
                f.insert(f.end(), ip + hl + off, ip + hl + off + n);
                auto *h = reinterpret_cast<struct iphdr *>(f.data());
                h->tot_len = htons((u16)(hl + n));
                h->id = htons(id);
                h->frag_off = htons((u16)(off / 8 | (off + n < tot - hl ? IP_MF : 0)));
                out.push_back(std::move(f));
        }
        kfree_skb(skb);
        return out;
}

/* Headers of a built packet, to corrupt them in place. */
inline struct iphdr *iph(struct sk_buff *skb)
{
        return ip_hdr(skb);
}
inline u8 *transport(struct sk_buff *skb)
{
        return skb_network_header(skb) + ip_hdr(skb)->ihl * 4;
}

/*
 * A packet summary over a payload held elsewhere (an allocation of exactly
 * its size, so a read past it is caught by the sanitizer build), for
 * calling the matchers without building a packet.
 */
inline struct tbq_ct_info summary(u8 protocol, u32 sport, u32 dport, const bytes &payload)
{
        struct tbq_ct_info info;
        memset(&info, 0, sizeof(info));
        info.protocol = protocol;
        info.sport = sport;
        info.dport = dport;
        info.payload = payload.data();
        info.payload_len = (s32)payload.size();
        return info;
}

/* ---- Payloads. ---- */

inline void put16(bytes &b, size_t at, u32 v)
{
        b[at] = (u8)(v >> 8);
        b[at + 1] = (u8)v;
}
inline void put24(bytes &b, size_t at, u32 v)
{
        b[at] = (u8)(v >> 16);
        put16(b, at + 1, v);
}

/* The bytes of a built IPv4 packet, as on the wire. */
inline bytes wire(const desc &s)
{
        struct sk_buff *skb = build(s);
        bytes b(skb->data, skb->data + skb->len);
        kfree_skb(skb);
        return b;
}

/* ---- IPv6 ---- */

/* An address from its text: a6("2001:db8::1") (groups of hex digits, one "::" at most). */
inline struct in6_addr a6(const std::string &text)
{
        std::vector<u16> head, tail;
        std::vector<u16> *groups = &head;
        for (size_t i = 0; i < text.size();) {
                if (text.compare(i, 2, "::") == 0) {
                        groups = &tail;
                        i += 2;
                        continue;
                }
                if (text[i] == ':') {
                        i++;
                        continue;
                }
                size_t end = text.find(':', i);
                if (end == std::string::npos)
                        end = text.size();
                groups->push_back((u16)std::stoul(text.substr(i, end - i), nullptr, 16));
                i = end;
        }
        struct in6_addr a = {};
        for (size_t i = 0; i < head.size(); i++)
                a.s6_addr[2 * i] = (u8)(head[i] >> 8), a.s6_addr[2 * i + 1] = (u8)head[i];
        for (size_t i = 0, at = 8 - tail.size(); i < tail.size(); i++, at++)
                a.s6_addr[2 * at] = (u8)(tail[i] >> 8), a.s6_addr[2 * at + 1] = (u8)tail[i];
        return a;
}

struct desc6 {
        u8 protocol = IPPROTO_TCP; /* TCP, UDP, ICMPv6 (type icmp_type) or any other */
        struct in6_addr saddr = a6("2001:db8:1::10");
        struct in6_addr daddr = a6("2001:db8:ff::5");
        u16 sport = 40000;
        u16 dport = 80;
        u32 dir = SKB_DIR_UPLOAD;
        bytes payload;
        std::vector<u8> ext; /* extension headers before the transport header, 8 bytes each */
        u8 icmp_type = 128;  /* echo request */
        struct nf_conn *ct = nullptr;
};

inline desc6 tcp6(u16 sport, u16 dport, bytes payload = {}, u32 dir = SKB_DIR_UPLOAD)
{
        desc6 s;
        s.sport = sport;
        s.dport = dport;
        s.payload = std::move(payload);
        s.dir = dir;
        return s;
}

inline desc6 udp6(u16 sport, u16 dport, bytes payload = {}, u32 dir = SKB_DIR_UPLOAD)
{
        desc6 s = tcp6(sport, dport, std::move(payload), dir);
        s.protocol = IPPROTO_UDP;
        return s;
}

inline desc6 icmp6(u8 type)
{
        desc6 s;
        s.protocol = IPPROTO_ICMPV6;
        s.icmp_type = type;
        return s;
}

/* The packet's bytes as on the wire. */
inline bytes wire6(const desc6 &s)
{
        bytes th;
        if (s.protocol == IPPROTO_TCP) {
                th.assign(20, 0);
                put16(th, 0, s.sport);
                put16(th, 2, s.dport);
                th[12] = 5 << 4;
                th[13] = 0x10 | (s.payload.empty() ? 0 : 0x08); /* ACK, PSH */
                put16(th, 14, 65535);
        } else if (s.protocol == IPPROTO_UDP) {
                th.assign(8, 0);
                put16(th, 0, s.sport);
                put16(th, 2, s.dport);
                put16(th, 4, (u32)(8 + s.payload.size()));
        } else if (s.protocol == IPPROTO_ICMPV6) {
                th.assign(8, 0);
                th[0] = s.icmp_type;
        }
        bytes out(40, 0);
        out[0] = 0x60;
        u8 nh = s.protocol;
        bytes chain;
        for (size_t i = s.ext.size(); i-- > 0;) {
                bytes h(8, 0);
                h[0] = nh;
                h[2] = 1; /* a PadN option over the rest */
                h[3] = 4;
                chain.insert(chain.begin(), h.begin(), h.end());
                nh = s.ext[i];
        }
        out[6] = nh;
        out[7] = 64;
        memcpy(&out[8], s.saddr.s6_addr, 16);
        memcpy(&out[24], s.daddr.s6_addr, 16);
        bytes rest = cat({chain, th, s.payload});
        put16(out, 4, (u32)rest.size());
        return cat({out, rest});
}

inline struct sk_buff *skb_of(const bytes &b, u32 dir = 0)
{
        struct sk_buff *skb = alloc_skb((u32)b.size(), GFP_ATOMIC);
        memcpy(skb->data, b.data(), b.size());
        skb->km_dir = dir;
        return skb;
}

inline struct sk_buff *build6(const desc6 &s)
{
        struct sk_buff *skb = skb_of(wire6(s), s.dir);
        if (s.ct) {
                nf_conntrack_get(&s.ct->ct_general);
                skb->nfct = &s.ct->ct_general;
        }
        return skb;
}

/*
 * The IPv6 packets that carry `s` cut into fragments of at most `piece`
 * bytes (a multiple of 8) after a Fragment header of identification id.
 */
inline std::vector<bytes> fragments6(const desc6 &s, u32 id, u32 piece)
{
        bytes whole = wire6(s);
        bytes body(whole.begin() + 40, whole.end());
        std::vector<bytes> out;
        for (u32 off = 0; off < body.size(); off += piece) {
                u32 n = std::min(piece, (u32)body.size() - off);
                bytes f(whole.begin(), whole.begin() + 40);
                bytes fh(8, 0);
                fh[0] = whole[6];
                put16(fh, 2, off | (off + n < body.size() ? 1u : 0u));
                fh[4] = (u8)(id >> 24);
                fh[5] = (u8)(id >> 16);
                fh[6] = (u8)(id >> 8);
                fh[7] = (u8)id;
                f[6] = IPPROTO_FRAGMENT;
                put16(f, 4, 8 + n);
                f = cat({f, fh, bytes(body.begin() + off, body.begin() + off + n)});
                out.push_back(std::move(f));
        }
        return out;
}

/*
 * A TLS 1.2 ClientHello in a handshake record of version 3.1, with a
 * server_name extension first and, when `trailer` is set, a second
 * extension after it (so the name does not end the payload). The random
 * bytes carry no zeros, so the first server_name-like pattern is the real one.
 */
inline bytes tls_client_hello(const std::string &server_name, bool trailer = true)
{
        bytes sni = {0x00, 0x00, 0, 0, 0, 0, 0x00, 0, 0};
        put16(sni, 2, (u32)server_name.size() + 5); /* extension length */
        put16(sni, 4, (u32)server_name.size() + 3); /* server name list length */
        put16(sni, 7, (u32)server_name.size());     /* host name length */
        /* Byte by byte: GCC 12 under LTO warns falsely about a ranged insert here. */
        for (char c : server_name)
                sni.push_back((u8)c);
        bytes ext = sni;
        if (trailer) {
                bytes ems = {0x00, 0x17, 0x00, 0x00}; /* extended master secret, empty */
                ext.insert(ext.end(), ems.begin(), ems.end());
        }

        bytes body = {0x03, 0x03}; /* client version TLS 1.2 */
        for (u8 i = 0; i < 32; i++)
                body.push_back((u8)(0x41 + i));            /* random */
        body.push_back(0x00);                              /* session id: none */
        body.insert(body.end(), {0x00, 0x02, 0x13, 0x01}); /* one cipher suite */
        body.insert(body.end(), {0x01, 0x00});             /* compression: null */
        body.push_back(0);
        body.push_back(0);
        put16(body, body.size() - 2, (u32)ext.size());
        body.insert(body.end(), ext.begin(), ext.end());

        bytes hs = {0x01, 0, 0, 0}; /* ClientHello */
        put24(hs, 1, (u32)body.size());
        hs.insert(hs.end(), body.begin(), body.end());

        bytes rec = {0x16, 0x03, 0x01, 0, 0};
        put16(rec, 3, (u32)hs.size());
        rec.insert(rec.end(), hs.begin(), hs.end());
        return rec;
}

/* An HTTP/1.1 response; each header is "Name: value" as given, lines end "\r\n". */
inline bytes http_response(std::initializer_list<std::string> headers, const std::string &body = "")
{
        std::string s = "HTTP/1.1 200 OK\r\n";
        for (const std::string &h : headers)
                s += h + "\r\n";
        s += "\r\n" + body;
        return text(s);
}

inline bytes http_get(const std::string &path, const std::string &host = "example.com")
{
        return text("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
}

/*
 * ---- A user and a tracked connection with the engine's areas. ----
 * Its packets hold references to the connection: let them go first
 * (declare the conn before them), since the user must outlive its records.
 */

struct conn {
        struct km_user *user = nullptr;
        struct nf_conn *ct = nullptr;

        conn(u8 protocol = IPPROTO_TCP, u32 lan = ip(192, 168, 1, 10), u16 lport = 40000,
             u32 remote = ip(203, 0, 113, 5), u16 rport = 80)
        {
                static const u8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
                user = km_user_alloc(htonl(lan), mac);
                ct = km_conn_alloc(user, protocol, htonl(lan), htons(lport), htonl(remote),
                                   htons(rport));
        }
        ~conn()
        {
                if (ct)
                        nf_conntrack_put(&ct->ct_general);
                km_user_free(user);
        }
        conn(const conn &) = delete;
        conn &operator=(const conn &) = delete;

        struct tbq_flow_ext *flow() const
        {
                return tbq_flow_ext_of(km_ct_ext_of(ct));
        }
        struct tbq_flow_class *cls() const
        {
                return tbq_flow_class_of(flow());
        }
        /* A packet of this connection, with its reference to the connection. */
        skb_ptr packet(desc s) const
        {
                s.ct = ct;
                return make(s);
        }
};

} // namespace pkt
