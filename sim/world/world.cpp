/*
 * The LAN/WAN model: hosts, connections, interfaces, packet building and
 * the per-connection accounting.
 *
 * Accounting follows each packet by its host fields: host_priv names the
 * connection it belongs to and host_id carries the world's generation (so a
 * packet of an earlier world is never counted), the direction and a tag
 * (the console's serial number, or a traffic model's own).
 * While the base module handles a packet we sent (`current`), whatever
 * becomes of it is "at once"; any other packet of ours that leaves or is
 * freed was held by the engine.
 */
#include "sim/world/world.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>

#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "kmbase/kmbase.h"

namespace sim
{

namespace
{

/* The MAC of the upstream router on the WAN side, source of every download frame. */
constexpr u8 wan_peer_mac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};

// Everything the world remembers sits in this one struct, so world_reset can replace it whole and
// carry over just the generation. The vectors own hosts and connections through unique_ptr, which
// keeps their addresses steady as the vectors grow; conn_by_name and the packets hold bare
// pointers to them. The devices are bare pointers too and must be released before the struct is
// overwritten.
struct world_state {
        std::vector<std::unique_ptr<world_host>> hosts;
        std::vector<std::unique_ptr<world_conn>> conns;
        std::map<std::string, world_conn *> conn_by_name;
        struct net_device *lan = nullptr;
        std::map<u32, struct net_device *> wans;
        /* The WAN last asked for: every packet asks, and most use one. */
        u32 last_wan_mask = 0;
        // Null while nothing is remembered, so that a mask of 0 is not taken for a match with the
        // initial last_wan_mask.
        struct net_device *last_wan = nullptr;
        int next_ifindex = 1;
        // Starts at one, so a host_id left at zero belongs to no world.
        u64 generation = 1;
        u64 serial = 0;
        struct sk_buff *current = nullptr;
        // Set when the current packet is sent or freed. forward reads this flag after the call
        // instead of the packet, which may be gone by then.
        bool current_done = false;
        traffic_count delivered[2];
        world_packet_hooks hooks{};
        world_conn raw; /* packets handed in as captured */
};

world_state w;

// The layout of host_id: the generation from bit 40 up, the direction in bit 39, the tag in bits 0
// to 38. Generation 2, direction 1 and tag 5 give 2 << 40 | 1 << 39 | 5. stamp writes it;
// owner_of, account_end and world_packet_tag read it back.
constexpr unsigned generation_shift = 40;
constexpr unsigned dir_shift = 39;
constexpr u64 tag_mask = (1ull << dir_shift) - 1;

void count_add(traffic_count &c, u32 len)
{
        c.packets++;
        c.bytes += len;
}

// Takes back an earlier count_add. The byte count balances only if len is the length that was
// added.
void count_sub(traffic_count &c, u32 len)
{
        c.packets--;
        c.bytes -= len;
}

// The connection a packet still counts for, or null. The generation is compared before the pointer
// is handed out, because world_reset destroys the connections while packets of the earlier world
// may still point at them.
world_conn *owner_of(const struct sk_buff *skb)
{
        if (!skb->host_priv || skb->host_id >> generation_shift != w.generation)
                return nullptr;
        return static_cast<world_conn *>(skb->host_priv);
}

u64 stamp(world_dir dir, u64 tag)
{
        // The mask keeps a tag wider than 39 bits from spilling into the direction and generation.
        return w.generation << generation_shift | (u64)dir << dir_shift | (tag & tag_mask);
}

/*
 * The packet leaves the world's books: sent (true) or freed (false). A sent
 * packet passes here twice, as it is sent and as it is freed, so this is
 * inlined into both.
 */
__attribute__((always_inline)) inline void account_end(struct sk_buff *skb, bool sent)
{
        world_conn *c = owner_of(skb);
        // No owner means a packet that is not the world's, one of an earlier world, or one already
        // accounted for, such as a sent packet now being freed.
        if (!c)
                return;
        auto dir = (world_dir)(skb->host_id >> dir_shift & 1);
        world_dir_stats *st = &c->stats[dir];
        // A packet that leaves inside its own forward call is the current one and goes to passed
        // or dropped. Any other was added to queued when its own call ended, even if it leaves
        // while another packet is being forwarded.
        bool held = skb != w.current;
        if (!held) {
                count_add(sent ? st->passed : st->dropped, skb->len);
                w.current_done = true;
        } else {
                // Moves the packet out of queued, so that queued shows just what is held now: a
                // 1500-byte packet sent later takes 1500 from queued and adds 1500 to later.
                count_sub(st->queued, skb->len);
                count_add(sent ? st->later : st->dropped, skb->len);
        }
        // Clearing the owner makes a second pass return early. It comes before the hooks, so
        // inside a hook world_packet_tag no longer recognises the packet; the hook gets
        // connection, direction and tag as arguments instead.
        skb->host_priv = nullptr;
        u64 tag = skb->host_id & tag_mask;
        if (sent && w.hooks.sent)
                w.hooks.sent(w.hooks.ctx, c, dir, tag, skb, held);
        else if (!sent && w.hooks.dropped)
                w.hooks.dropped(w.hooks.ctx, c, dir, tag, skb, held, w.current != nullptr);
}

/* The far side receives the packet: counted, then freed. */
int world_ndo_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
        // Must come before kfree_skb: the first pass decides the outcome, and a packet freed first
        // would be booked as dropped.
        account_end(skb, true);
        // The device the packet leaves by decides the direction: out of the LAN device is a
        // download. Packets without an owner count here as well.
        count_add(w.delivered[dev->km_flags & KM_IF_LAN ? WORLD_DOWN : WORLD_UP], skb->len);
        kfree_skb(skb);
        return 0;
}

const struct net_device_ops world_netdev_ops = {world_ndo_start_xmit};

void world_dev_destructor(struct net_device *dev)
{
        delete dev;
}

struct net_device *world_dev_new(const char *name, u32 km_flags)
{
        auto *dev = new net_device{};
        snprintf(dev->name, sizeof(dev->name), "%s", name);
        // Besides leading world_xmit to the transmit function, a set netdev_ops is what
        // world_dev_forget takes as the sign that the device is still to be unregistered.
        dev->netdev_ops = &world_netdev_ops;
        dev->ifindex = w.next_ifindex++;
        dev->km_flags = km_flags;
        dev->destructor = world_dev_destructor;
        register_netdev(dev);
        dev_hold(dev); /* the world's own, until it forgets the device */
        return dev;
}

void world_dev_forget(struct net_device *dev)
{
        if (dev->netdev_ops)
                unregister_netdev(dev);
        // Gives back the hold taken in world_dev_new, so it may run once per device, and the
        // pointer must not be used afterwards.
        dev_put(dev);
}

bool valid_name(const std::string &name)
{
        if (name.empty())
                return false;
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold
        // for bytes above 127.
        for (char c : name)
                if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.')
                        return false;
        return true;
}

constexpr u8 ip_version_ihl = 4 << 4 | 5; /* version 4, five words */
constexpr u8 ip_ttl = 64;

/* One address's two 16-bit words, to be summed into a header checksum. */
u32 ip_sum_addr(u32 addr)
{
        // The sum works on host-order values, like the other terms added to it. The value
        // 0x12345678 gives 0x1234 + 0x5678 = 0x68ac.
        u32 a = ntohl(addr);
        return (a >> 16) + (a & 0xffff);
}

/* A header checksum, as stored, from the sum of the header's words. */
u16 ip_sum_fold(u32 sum)
{
        // One fold can itself carry, so there are two: 0x1ffff becomes 0xffff + 1 = 0x10000, then
        // 0x0000 + 1 = 1, and the complement 0xfffe is stored in network order.
        sum = (sum & 0xffff) + (sum >> 16);
        sum = (sum & 0xffff) + (sum >> 16);
        return htons((u16)~sum);
}

u32 transport_len(u8 proto)
{
        if (proto == IPPROTO_TCP)
                return sizeof(struct tcphdr);
        if (proto == IPPROTO_UDP)
                return sizeof(struct udphdr);
        // Other protocols get no transport header; whatever follows the IP header counts as data.
        return 0;
}

__attribute__((always_inline)) inline struct sk_buff *build_packet(world_conn &c, world_dir dir,
                                                                   u32 len, const u8 *payload,
                                                                   u32 payload_len, u8 tcp_flags,
                                                                   u64 tag)
{
        struct sk_buff *skb = alloc_skb(len, GFP_ATOMIC);
        if (!skb)
                return nullptr;
        u8 *p = skb->data;
        u32 th_len = transport_len(c.proto);
        u32 ip_len;
        /* Every block holds at least a header's worth; bytes past the packet stay zero. */
        if (__builtin_expect(c.v6, 0)) {
                memcpy(p, c.header[dir], sizeof(c.header[dir]));
                ip_len = (u32)sizeof(struct ipv6hdr);
                // IPv6 counts what follows its header, where IPv4's tot_len counts the whole
                // packet: a 1500-byte packet stores 1460 here.
                reinterpret_cast<struct ipv6hdr *>(p)->payload_len = htons((u16)(len - ip_len));
        } else {
                // 20 bytes of IPv4 header and 20 of TCP; the shorter UDP header lies within them.
                memcpy(p, c.header[dir], 40);
                auto *iph = reinterpret_cast<struct iphdr *>(p);
                u16 id = c.ip_id[dir]++;
                iph->tot_len = htons((u16)len);
                iph->id = htons(id);
                // ip_sum already holds the words that stay the same for the connection, so only
                // length and id are added. With ip_sum 0x15108, length 40 and id 1 the sum is
                // 0x15131, which folds to 0x5132 and is stored as 0xaecd.
                iph->check = ip_sum_fold(c.ip_sum + (u16)len + id);
                ip_len = (u32)sizeof(*iph);
        }

        u8 *th = p + ip_len;
        // The subtraction is unsigned, so len must be at least world_min_len. world_send checks
        // that; callers of world_send_tagged have to see to it themselves. A 1500-byte TCP packet
        // over IPv4 carries 1500 - 20 - 20 = 1460 bytes.
        u32 data_len = len - ip_len - th_len;
        if (c.proto == IPPROTO_TCP) {
                auto *tcp = reinterpret_cast<struct tcphdr *>(th);
                tcp->seq = htonl(c.tcp_seq[dir]);
                // Acknowledges everything built so far in the other direction, including packets
                // that are still queued or were dropped.
                tcp->ack_seq = htonl(c.tcp_seq[!dir]);
                /* The flags byte, after the data offset. */
                th[13] = tcp_flags | (data_len > 0 ? 0x08 : 0);
                // Advances by the data carried: 1460 bytes take a fresh upload from 1000 to 2460,
                // and a bare ack leaves the number alone.
                c.tcp_seq[dir] += data_len;
        } else if (c.proto == IPPROTO_UDP) {
                auto *udp = reinterpret_cast<struct udphdr *>(th);
                udp->len = htons((u16)(th_len + data_len));
        }
        if (payload_len)
                memcpy(th + th_len, payload, payload_len);
        /* The rest is the zeros alloc_skb gave: its block is cleaned that far next time. */
        skb_data_written(skb, ip_len + th_len + payload_len);

        memcpy(skb->km_src_mac, dir == WORLD_UP ? c.host->mac : wan_peer_mac, 6);
        // host_id and host_priv belong together: owner_of needs both to credit the packet to this
        // connection.
        skb->host_id = stamp(dir, tag);
        skb->host_priv = &c;
        return skb;
}

/* Hands a built packet to the router from its side; counts its arrival. */
__attribute__((always_inline)) inline int forward(struct sk_buff *skb, world_conn &c, world_dir dir)
{
        world_dir_stats &st = c.stats[dir];
        count_add(st.arrived, skb->len);
        // Copied now because the packet may already be freed when kmbase_forward returns.
        u32 len = skb->len;
        // Must be set before the call, since account_end compares against it to tell a packet
        // dealt with at once from one that was held.
        w.current = skb;
        w.current_done = false;
        struct net_device *lan = world_lan();
        // The device remembered at setup is good only within the same generation; after a
        // world_reset it is looked up again, and created if need be.
        struct net_device *wan = c.wan_generation == w.generation ? c.wan : world_wan(c.wan_mask);
        int r = dir == WORLD_UP ? kmbase_forward(skb, lan, wan) : kmbase_forward(skb, wan, lan);
        // Stolen alone does not mean queued: the packet may have been taken and then sent or freed
        // within the same call, in which case account_end has already counted it.
        if (r == KM_FWD_STOLEN && !w.current_done)
                count_add(st.queued, len);
        // Cleared so that whatever leaves after this counts as held, and a later packet at the
        // same address is not mistaken for this one.
        w.current = nullptr;
        return r;
}

} // namespace

const world_host *world_find_host(const std::string &name)
{
        for (const auto &h : w.hosts)
                if (h->name == name)
                        return h.get();
        return nullptr;
}

// Returns an empty string on success and otherwise the reason, with nothing added. Two hosts with
// ip 0 clash only when neither has an IPv6 address.
std::string world_add_host(const std::string &name, u32 ip, const u8 mac[6],
                           const std::vector<std::array<u8, 16>> &ip6)
{
        if (!valid_name(name))
                return "bad host name: " + name;
        if (world_find_host(name))
                return "host exists: " + name;
        for (const auto &h : w.hosts) {
                /* An IPv6-only host (ip 0) shares no IPv4 address. */
                if (h->ip == ip && (ip || (ip6.empty() && h->ip6.empty())))
                        return "address in use by host " + h->name;
                for (const auto &a : ip6)
                        for (const auto &b : h->ip6)
                                if (a == b)
                                        return "address in use by host " + h->name;
        }
        auto h = std::make_unique<world_host>();
        h->name = name;
        h->ip = ip;
        h->ip6 = ip6;
        memcpy(h->mac, mac, 6);
        w.hosts.push_back(std::move(h));
        world_lan();
        return "";
}

std::string world_add_conn(const std::string &name, const std::string &host, u8 proto, u16 lport,
                           u32 raddr, u16 rport, u32 wan_mask)
{
        if (!valid_name(name))
                return "bad connection name: " + name;
        if (w.conn_by_name.count(name))
                return "connection exists: " + name;
        const world_host *h = world_find_host(host);
        if (!h)
                return "unknown host: " + host;
        // The LAN bit is what world_ndo_start_xmit tells directions by, so a WAN device carrying
        // it would have its uploads counted as downloads.
        if (wan_mask & KM_IF_LAN)
                return "WAN mask out of range";
        auto c = std::make_unique<world_conn>();
        world_conn_setup(*c, h, proto, lport, raddr, rport, wan_mask);
        c->name = name;
        // The bare pointer stays valid after the move below, which hands over ownership without
        // moving the connection itself.
        w.conn_by_name[name] = c.get();
        w.conns.push_back(std::move(c));
        return "";
}

// Fills a record, new or used, with a ready header for each direction, so that build_packet only
// patches length, id, checksum and sequence numbers. Statistics and counters start afresh. The
// host is kept by pointer, so it must outlive the connection's use.
void world_conn_setup(world_conn &c, const world_host *host, u8 proto, u16 lport, u32 raddr,
                      u16 rport, u32 wan_mask)
{
        c.host = host;
        c.proto = proto;
        c.lport = lport;
        c.rport = rport;
        c.raddr = raddr;
        c.wan_mask = wan_mask;
        c.stats[0] = c.stats[1] = world_dir_stats{};
        c.ip_id[0] = c.ip_id[1] = 1;
        c.tcp_seq[0] = 1000;
        c.tcp_seq[1] = 5000;
        c.owner = nullptr;
        c.v6 = false;
        // The words that do not change from packet to packet; for TCP the first two add up to
        // 0x4500 + 0x4006 = 0x8506. One sum serves both directions, as swapping source and
        // destination leaves it the same.
        c.ip_sum = ((u32)ip_version_ihl << 8) + ((u32)ip_ttl << 8 | proto) + ip_sum_addr(host->ip) +
                   ip_sum_addr(raddr);
        for (int d = 0; d < 2; d++) {
                bool up = d == WORLD_UP;
                u8 *p = c.header[d];
                memset(p, 0, sizeof(c.header[d]));
                auto *iph = reinterpret_cast<struct iphdr *>(p);
                p[0] = ip_version_ihl; /* one store, not two of bit fields */
                iph->ttl = ip_ttl;
                iph->protocol = proto;
                iph->saddr = up ? host->ip : raddr;
                iph->daddr = up ? raddr : host->ip;
                u16 sport = up ? lport : rport, dport = up ? rport : lport;
                u8 *th = p + sizeof(*iph);
                if (proto == IPPROTO_TCP) {
                        auto *tcp = reinterpret_cast<struct tcphdr *>(th);
                        tcp->source = htons(sport);
                        tcp->dest = htons(dport);
                        tcp->window = htons(65535);
                        th[12] = 5 << 4; /* data offset: five words */
                } else if (proto == IPPROTO_UDP) {
                        auto *udp = reinterpret_cast<struct udphdr *>(th);
                        udp->source = htons(sport);
                        udp->dest = htons(dport);
                }
        }
        world_lan();
        c.wan = world_wan(wan_mask);
        // Recorded with the device so that forward can tell whether the pointer is still of this
        // world.
        c.wan_generation = w.generation;
}

void world_conn_setup6(world_conn &c, const world_host *host, u8 proto, u16 lport,
                       const u8 laddr[16], const u8 raddr[16], u16 rport, u32 wan_mask)
{
        // Lets the IPv4 setup do the ports, counters and transport headers, with 0 as a
        // placeholder remote address; the loop below then rewrites the IP part.
        world_conn_setup(c, host, proto, lport, 0, rport, wan_mask);
        c.v6 = true;
        c.ip_sum = 0;
        for (int d = 0; d < 2; d++) {
                bool up = d == WORLD_UP;
                u8 *p = c.header[d];
                u8 th[20];
                // The transport header moves from offset 20 to offset 40. It is saved first
                // because the memset wipes it and the longer IPv6 header covers its old place.
                memcpy(th, p + sizeof(struct iphdr), sizeof(th));
                memset(p, 0, sizeof(c.header[d]));
                auto *ip6 = reinterpret_cast<struct ipv6hdr *>(p);
                p[0] = 6 << 4;
                ip6->nexthdr = proto;
                ip6->hop_limit = ip_ttl;
                memcpy(ip6->saddr.s6_addr, up ? laddr : raddr, 16);
                memcpy(ip6->daddr.s6_addr, up ? raddr : laddr, 16);
                memcpy(p + sizeof(*ip6), th, sizeof(th));
        }
}

void world_set_packet_hooks(const world_packet_hooks *hooks)
{
        // The hooks are copied, so the caller's struct need not live on; null turns them off, and
        // so does world_reset.
        w.hooks = hooks ? *hooks : world_packet_hooks{};
}

// Returns what kmbase_forward returned, or -2 when no packet could be allocated, in which case
// nothing is counted as arrived.
int world_send_tagged(world_conn &c, world_dir dir, u32 len, const u8 *payload, u32 payload_len,
                      u8 tcp_flags, u64 tag)
{
        struct sk_buff *skb = build_packet(c, dir, len, payload, payload_len, tcp_flags, tag);
        if (!skb)
                return -2;
        return forward(skb, c, dir);
}

bool world_packet_tag(const struct sk_buff *skb, world_dir *dir, u64 *tag)
{
        // On false, dir and tag are left untouched.
        if (!owner_of(skb))
                return false;
        *dir = (world_dir)(skb->host_id >> dir_shift & 1);
        *tag = skb->host_id & tag_mask;
        return true;
}

world_conn *world_raw_conn()
{
        // A zero mask marks the record as not yet set up, which is also its state after
        // world_reset. The record is not in w.conns, so world_print_stats and world_find_conn do
        // not show it.
        if (!w.raw.wan_mask) {
                w.raw.name = "(capture)";
                w.raw.wan_mask = 1;
        }
        return &w.raw;
}

int world_send_raw(world_dir dir, const u8 *ip, u32 len, const u8 src_mac[6], u64 tag)
{
        world_conn *c = world_raw_conn();
        struct sk_buff *skb = alloc_skb(len, GFP_ATOMIC);
        if (!skb)
                return -2;
        // The captured bytes go in as they are, with no length, checksum or sequence number
        // rewritten.
        memcpy(skb->data, ip, len);
        memcpy(skb->km_src_mac, src_mac, 6);
        skb->host_id = stamp(dir, tag);
        skb->host_priv = c;
        return forward(skb, *c, dir);
}

world_conn *world_find_conn(const std::string &name)
{
        auto it = w.conn_by_name.find(name);
        return it == w.conn_by_name.end() ? nullptr : it->second;
}

const std::vector<std::unique_ptr<world_conn>> &world_conns()
{
        return w.conns;
}

u32 world_min_len(const world_conn &c, u32 payload_len)
{
        u32 ip_len = c.v6 ? (u32)sizeof(struct ipv6hdr) : (u32)sizeof(struct iphdr);
        // The shortest packet that holds the headers and payload: 100 bytes over TCP and IPv4 need
        // 20 + 20 + 100 = 140.
        return ip_len + transport_len(c.proto) + payload_len;
}

std::string world_send(world_conn &c, world_dir dir, u32 len, u32 count,
                       const std::vector<u8> &payload)
{
        u32 min = world_min_len(c, (u32)payload.size());
        if (len < min)
                return "length " + std::to_string(len) + " below the " + std::to_string(min) +
                       " bytes of headers and payload";
        // The IP length field has 16 bits.
        if (len > 0xffff)
                return "length " + std::to_string(len) + " above 65535";
        for (u32 i = 0; i < count; i++) {
                // Each packet gets the next serial number as its tag, starting at 1 in a new
                // world. 0x10 is the TCP ACK flag, which other protocols ignore. If allocation
                // fails midway, the packets before it have already been forwarded.
                struct sk_buff *skb = build_packet(c, dir, len, payload.data(), (u32)payload.size(),
                                                   0x10, ++w.serial);
                if (!skb)
                        return "out of memory";
                forward(skb, c, dir);
        }
        return "";
}

void world_print_stats(std::ostream &out, const world_conn *only)
{
        static const char *const cols[] = {"in_pkts",    "in_bytes",    "pass_pkts",  "pass_bytes",
                                           "queue_pkts", "queue_bytes", "later_pkts", "later_bytes",
                                           "drop_pkts",  "drop_bytes"};
        char line[256];
        int n = snprintf(line, sizeof(line), "%-12s %-4s", "conn", "dir");
        for (const char *col : cols)
                n += snprintf(line + n, sizeof(line) - n, " %11s", col);
        out << line << "\n";
        for (const auto &c : w.conns) {
                if (only && c.get() != only)
                        continue;
                for (int d = 0; d < 2; d++) {
                        const world_dir_stats &st = c->stats[d];
                        // The order must match the column names above, with packets before bytes
                        // in each pair.
                        const traffic_count *counts[] = {&st.arrived, &st.passed, &st.queued,
                                                         &st.later, &st.dropped};
                        n = snprintf(line, sizeof(line), "%-12s %-4s", c->name.c_str(),
                                     d == WORLD_UP ? "up" : "down");
                        for (const traffic_count *tc : counts)
                                n += snprintf(line + n, sizeof(line) - n, " %11llu %11llu",
                                              (unsigned long long)tc->packets,
                                              (unsigned long long)tc->bytes);
                        out << line << "\n";
                }
        }
}

struct net_device *world_lan()
{
        if (!w.lan)
                w.lan = world_dev_new("lan0", KM_IF_LAN);
        return w.lan;
}

struct net_device *world_wan(u32 mask)
{
        if (w.last_wan && w.last_wan_mask == mask)
                return w.last_wan;
        auto it = w.wans.find(mask);
        if (it == w.wans.end()) {
                // Room enough for any mask: three letters, up to ten digits and the terminator
                // make 14 bytes.
                char name[16];
                snprintf(name, sizeof(name), "wan%u", mask);
                it = w.wans.emplace(mask, world_dev_new(name, mask)).first;
        }
        w.last_wan_mask = mask;
        // Stays valid until world_reset, since nothing else removes a device from the map.
        w.last_wan = it->second;
        return it->second;
}

u16 world_ip_checksum(const struct iphdr &h)
{
        /*
         * Summed field by field rather than over the bytes: a header just
         * written is read back in the widths it was written in, which the
         * processor hands on from its stores without waiting for them (or
         * for the packet's line, which may still be on its way).
         */
        const auto *first = reinterpret_cast<const u8 *>(&h);
        u32 sum = (u32)first[0] << 8 | h.tos;
        sum += ntohs(h.tot_len) + ntohs(h.id) + ntohs(h.frag_off);
        sum += (u32)h.ttl << 8 | h.protocol;
        // With the checksum field at zero the result is the value to store; with it filled in, an
        // intact header gives 0. For example 0x15131 + 0xaecd = 0x1fffe folds to 0xffff, whose
        // complement is 0.
        sum += ntohs(h.check);
        sum += ip_sum_addr(h.saddr) + ip_sum_addr(h.daddr);
        return ip_sum_fold(sum);
}

traffic_count world_delivered(world_dir dir)
{
        return w.delivered[dir];
}

void world_xmit(struct sk_buff *skb)
{
        struct net_device *dev = skb->dev;
        // A packet without a usable device is freed instead, so if it is still owned it ends up as
        // dropped rather than sent.
        if (dev && dev->netdev_ops && dev->netdev_ops->ndo_start_xmit)
                dev->netdev_ops->ndo_start_xmit(skb, dev);
        else
                kfree_skb(skb);
}

void world_skb_free(struct sk_buff *skb)
{
        // Books a drop only for a packet that still has its owner; one that was sent lost it in
        // world_ndo_start_xmit.
        account_end(skb, false);
}

void world_reset()
{
        // The devices go first, because the assignment below overwrites the pointers to them
        // without releasing anything.
        if (w.lan)
                world_dev_forget(w.lan);
        for (auto &kv : w.wans)
                world_dev_forget(kv.second);
        // Saved before the assignment, which would put it back to 1. The higher number makes
        // owner_of reject packets left over from the old world, whose connections are destroyed
        // here; pointers to hosts, connections and devices obtained earlier are no longer valid.
        u64 generation = w.generation + 1;
        w = world_state{};
        w.generation = generation;
}

} // namespace sim
