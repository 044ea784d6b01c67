/*
 * The simulated network around the router: one LAN interface with its
 * hosts, WAN interfaces (one per set of WAN ids a connection uses), and
 * the connections of LAN hosts to remote addresses.
 *
 * A packet sent on a connection is built as on the wire (IPv4 header with
 * correct lengths and checksum, a TCP or UDP header for those protocols,
 * then the payload, zero-filled to the length asked) and handed to the
 * base module's packet entry as if it had arrived on the interface of its
 * side. Every packet is followed to its end: passed at once, queued by the
 * engine and sent later, or dropped, and counted per connection and
 * direction. A packet the router transmits reaches the other side, where
 * it is counted and freed.
 */
#pragma once

#include <array>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "kernel/types.h"

struct iphdr;
struct net_device;
struct sk_buff;

namespace sim
{

enum world_dir { WORLD_UP = 0, WORLD_DOWN = 1 };

struct traffic_count {
        u64 packets = 0;
        u64 bytes = 0;
};

/* One direction of a connection. `queued` is what the engine holds now. */
struct world_dir_stats {
        traffic_count arrived; /* handed to the router */
        traffic_count passed;  /* sent on at once */
        traffic_count queued;  /* held by the engine now */
        traffic_count later;   /* held by the engine, then sent */
        traffic_count dropped; /* freed: at once or after waiting */
};

struct world_host {
        std::string name;
        u32 ip; /* network byte order; 0 for a host with IPv6 addresses only */
        u8 mac[6];
        std::vector<std::array<u8, 16>> ip6; /* its IPv6 addresses, if any */
};

/*
 * What every packet of the connection reads comes first, in one line; then
 * its headers and counts by direction; its name, which only the console
 * reads, last.
 */
struct world_conn {
        const world_host *host;
        /* A traffic model's record of the connection, null for the console's. */
        void *owner = nullptr;
        /* Its WAN interface, as world_wan gave it in the world of `wan_generation`. */
        struct net_device *wan = nullptr;
        u64 wan_generation = 0;
        /*
         * The sum of the IPv4 header words that are the same on every
         * packet of the connection, either way (version, TTL, protocol,
         * the two addresses): a packet adds its length and id.
         */
        u32 ip_sum = 0;
        u16 ip_id[2];
        u32 tcp_seq[2];
        u8 proto;
        bool v6 = false;  /* an IPv6 header (no id, no header checksum) in place of IPv4's */
        u16 lport, rport; /* host byte order */
        u32 raddr;        /* network byte order */
        u32 wan_mask;     /* WAN ids its packets carry */
        /*
         * Per direction, the IP header and the transport header as every
         * packet that way starts, zero where a packet fills in its own.
         */
        alignas(8) u8 header[2][64] = {};
        world_dir_stats stats[2];
        std::string name;
};

/* Declarations; each returns "" or the reason it was refused. */
const world_host *world_find_host(const std::string &name);
std::string world_add_host(const std::string &name, u32 ip, const u8 mac[6],
                           const std::vector<std::array<u8, 16>> &ip6 = {});
std::string world_add_conn(const std::string &name, const std::string &host, u8 proto, u16 lport,
                           u32 raddr, u16 rport, u32 wan_mask = 1);

world_conn *world_find_conn(const std::string &name);
const std::vector<std::unique_ptr<world_conn>> &world_conns();

/*
 * Sends `count` packets of IP length `len` on the connection now, each
 * with `payload` at the start of its transport payload. Returns "" or why
 * the packets cannot be built (nothing is sent then).
 */
std::string world_send(world_conn &c, world_dir dir, u32 len, u32 count,
                       const std::vector<u8> &payload = {});

/*
 * ---- Traffic models (zetsim run, replay) ----
 *
 * A model keeps its own connections (not in the console's table) and tags
 * every packet it sends with a number of its own (below 2^39); the hooks
 * tell it, by connection, direction and tag, how each packet left the
 * router: sent (at once or after being held) or freed. Raw packets (a
 * capture's) are accounted on a connection of the world's, world_raw_conn().
 */
struct world_packet_hooks {
        void *ctx;
        /* held: the engine kept it a while; the packet is about to be freed */
        void (*sent)(void *ctx, world_conn *c, world_dir dir, u64 tag, struct sk_buff *skb,
                     bool held);
        /* in_forward: freed while the router handles a packet it was just given */
        void (*dropped)(void *ctx, world_conn *c, world_dir dir, u64 tag, struct sk_buff *skb,
                        bool held, bool in_forward);
};
void world_set_packet_hooks(const world_packet_hooks *hooks);

/* A connection that the caller owns and keeps in place while its packets live. */
void world_conn_setup(world_conn &c, const world_host *host, u8 proto, u16 lport, u32 raddr,
                      u16 rport, u32 wan_mask = 1);
/* The same over IPv6, between the host's address `laddr` and `raddr`. */
void world_conn_setup6(world_conn &c, const world_host *host, u8 proto, u16 lport,
                       const u8 laddr[16], const u8 raddr[16], u16 rport, u32 wan_mask = 1);

/*
 * One packet on c now, IP length `len` (at least world_min_len), `payload`
 * at the start of its transport payload; TCP packets carry `tcp_flags`
 * (byte 13 of the header). Returns KM_FWD_XMIT, KM_FWD_STOLEN or
 * KM_FWD_DROP; -2 when no packet could be allocated.
 */
int world_send_tagged(world_conn &c, world_dir dir, u32 len, const u8 *payload, u32 payload_len,
                      u8 tcp_flags, u64 tag);
/* A packet as captured, IP header first: handed to the router as it is. */
int world_send_raw(world_dir dir, const u8 *ip, u32 len, const u8 src_mac[6], u64 tag);
world_conn *world_raw_conn();
/* The direction and tag of a packet a traffic model sent; false for any other packet. */
bool world_packet_tag(const struct sk_buff *skb, world_dir *dir, u64 *tag);

/* The checksum of a 20-byte IPv4 header (its own field zero), as stored in it. */
u16 world_ip_checksum(const struct iphdr &h);

/* Smallest IP length of a packet of the connection carrying `payload_len` bytes. */
u32 world_min_len(const world_conn &c, u32 payload_len);

/*
 * The statistics table, a stable format that scripts read: a header line
 *
 *   conn dir in_pkts in_bytes pass_pkts pass_bytes queue_pkts queue_bytes
 *   later_pkts later_bytes drop_pkts drop_bytes
 *
 * then per connection (all in declaration order, or only `only`) one line
 * per direction, "up" before "down". Columns are separated by white space:
 * the name left-aligned in 12 characters, the direction in 4, each count
 * right-aligned in 11 after one space. in = arrived at the router, pass =
 * sent on at once, queue = held by the engine now, later = held, then
 * sent, drop = freed at once or after waiting; in = pass + queue + later +
 * drop, in packets and in bytes.
 */
void world_print_stats(std::ostream &out, const world_conn *only = nullptr);

/*
 * The interfaces (made on first use): LAN, and the WAN that carries the ids
 * `mask`. unregister_netdev on one takes it away (packets for it are then
 * dropped); the world keeps its own reference until it is reset.
 */
struct net_device *world_lan();
struct net_device *world_wan(u32 mask);

/* Packets that reached the far side, per direction (up: the internet; down: LAN hosts). */
traffic_count world_delivered(world_dir dir);

/* Host hooks: a packet leaves through its device; a packet is being freed. */
void world_xmit(struct sk_buff *skb);
void world_skb_free(struct sk_buff *skb);

/* Forgets every host, connection and interface (the simulator's shutdown). */
void world_reset();

} // namespace sim
