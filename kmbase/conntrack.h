/*
 * Inside the base module: the connection and user tables as the packet
 * entry uses them, and the context marks that decide when a record may be
 * freed.
 */
#pragma once

#include "kernel/slab.h"
#include "kmbase/conn_table.h"
#include "kmbase/kmbase.h"

/*
 * What the packet entry read from a packet: the key of its connection,
 * its ends put in their places by the packet's direction as it is read
 * (addresses network order, ports host order, 0 for protocols without
 * ports), and byte 13 of the TCP header, else 0.
 */
struct km_tuple {
        struct km_conn_key key;
        u8 tcp_flags;
};

/* What km_conn_get found for a packet. */
enum km_conn_got {
        KM_CONN_FOUND,     /* the record the table held */
        KM_CONN_NEW,       /* a record made for it */
        KM_CONN_UNTRACKED, /* none to be had (a limit, no memory): the packet goes on unshaped */
        KM_CONN_REFUSED,   /* its LAN host holds all the connections it may: the packet goes */
};

/*
 * The record of the packet's connection, found or made (with its user);
 * null when a record cannot be had, *got telling why. `dir` is
 * SKB_DIR_UPLOAD or SKB_DIR_DOWNLOAD; `probe` is the key's probe when the
 * caller has it already, else null.
 */
struct km_conn_probe;
struct km_ct_ext *km_conn_get(const struct km_tuple *t, u32 dir, struct km_conn_probe *probe,
                              const u8 *src_mac, enum km_conn_got *got);

/* A packet of the record went by now: timeouts, flags, the user's MAC. */
void km_conn_seen(struct km_ct_ext *ext, const struct km_tuple *t, u32 dir, const u8 *src_mac);
/* Takes a record out of the table at once (a refused new connection); no packet may hold it. */
void km_conn_unlink(struct km_ct_ext *ext);

/*
 * Contexts. A record may be freed at once only where no call into the
 * engine is open and either no bottom-half section is open or the base
 * module's own code (its timer, its packet entry) runs at the top.
 */
void km_own_enter(void);
void km_own_exit(void);
void km_engine_enter(void);
void km_engine_exit(void);

/* The base module's timer runs at `at` at the latest. */
void km_gc_arm(u32 at);

/*
 * Fragments (frag.cpp). km_frag_gather takes a fragment whose IPv4 header
 * was checked: it returns the datagram's first fragment with the others
 * chained behind it once the datagram is complete, else null with
 * *verdict KM_FWD_STOLEN (held) or KM_FWD_DROP (freed, and with it the
 * datagram).
 */
void km_frag_init(void);
struct sk_buff *km_frag_gather(struct sk_buff *skb, int *verdict);
void km_frag_expire(u32 now);
bool km_frag_next_expiry(u32 *at);
void km_frag_flush(void);

/*
 * The transport header of either family, tlen bytes of the packet from
 * th: 1 for TCP or UDP with its header within them (*tcp_flags byte 13 of
 * TCP's), 0 for a protocol without ports, -1 for a header cut short.
 */
static inline int km_transport_check(u8 proto, const u8 *th, u32 tlen, u8 *tcp_flags)
{
        switch (proto) {
        case IPPROTO_TCP: {
                if (tlen < sizeof(struct tcphdr))
                        return -1;
                u32 doff = th[12] >> 4;
                if (doff < 5 || doff * 4 > tlen)
                        return -1;
                *tcp_flags = th[13];
                return 1;
        }
        case IPPROTO_UDP:
                return tlen < sizeof(struct udphdr) ? -1 : 1;
        default:
                return 0;
        }
}

/*
 * Shared by both families' connections (conntrack.cpp). km_conn_room
 * says whether user u (null: none yet) may have a new record:
 * KM_CONN_NEW or KM_CONN_REFUSED (its share); the caller logs. km_conn_init sets up a tracking
 * entry and its record in obj, as km_conn_alloc does; km_conn_start puts a record whose key is set
 * and that is in its table on its timeout list, counts it and its port.
 */
enum km_conn_got km_conn_room(const struct km_user *u);
/* Room in the table for a new record of u: there is, or an early drop made it. */
bool km_conn_table_room(const struct km_user *u);
/*
 * A connection's key, tracking entry and record share one object (km_conn):
 * the lookup that finds the record has the entry's address and the key's
 * without a load, and all sit on one page.
 */
#define KM_CT_EXT_AT offsetof(struct km_conn, ext)
static inline struct km_conn *km_conn_of_ct(struct nf_conn *ct)
{
        return reinterpret_cast<struct km_conn *>(reinterpret_cast<unsigned char *>(ct) -
                                                  offsetof(struct km_conn, ct));
}
/* A cache of records made on first use; it lives as long as the program. */
struct kmem_cache *km_cache(struct kmem_cache *&cache, const char *name, size_t size,
                            unsigned long flags = SLAB_HWCACHE_ALIGN);
/* Hash tables of hlist chains: bits for n entries, and a table of 1 << bits empty chains. */
u32 km_hash_bits_for(u32 n);
struct hlist_head *km_hash_alloc(u32 bits);
struct nf_conn *km_conn_init(void *obj, struct km_user *user, u8 protonum, u32 saddr, u16 sport,
                             u32 daddr, u16 dport);
void km_conn_start(struct km_ct_ext *ext);
/* A user for the table, not yet in it (null at the user limit or without memory; logged). */
struct km_user *km_user_new_at(u32 ip, const u8 *mac, bool v6only);
/* The user has learned its MAC or seen it change. */
void km_user_mac_learned(struct km_user *u, const u8 *mac);
/* The user a host with this MAC is: its IPv4 user learned last, else its IPv6-only one, or null. */
struct km_user *km_user_of_mac(const u8 *mac);
/* A v6only user of this MAC takes `ip` (which has no user): it, or null when there is none. */
struct km_user *km_user_adopt(u32 ip, const u8 *mac);
/* The neighbours' list forgets every pair (conn6.cpp). */
void km_neigh_forget(void);

/*
 * IPv6 (conn6.cpp, packet6.cpp). The key of an IPv6 connection, as
 * km_conn_key is for IPv4.
 */
struct km_conn6_key {
        struct in6_addr lan, wan;
        u16 lan_port, wan_port;
        u8 proto;
};
struct km_tuple6 {
        struct km_conn6_key key;
        u8 tcp_flags;
};
/* The status bit of an IPv6 connection's tracking entry: its memory is the IPv6 cache's. */
#define KM_IPS_INET6 (1ul << 24)
struct km_ct_ext *km_conn6_get(const struct km_tuple6 *t, u32 dir, const u8 *src_mac,
                               enum km_conn_got *got);
void km_conn6_table_del(struct km_ct_ext *ext);
void km_conn6_free_obj(struct nf_conn *ct);
/* The user's address entries go with it; its MAC leaves the index. */
void km_user_forget6(struct km_user *u);
int km_tables6_init(void);
/* The handler of /proc/kmbase/ipv6 (conn6.cpp). */
u32 km_proc_ipv6_show(void);
void km_tables6_exit(void);
/* True for an IPv6 packet (the version nibble), whose whole way is packet6.cpp's. */
bool km_is_ip6(const struct sk_buff *skb);
int km_deliver6(struct sk_buff *skb);
/* The common end of a tracked packet of either family (packet.cpp). */
int km_deliver_tracked(struct sk_buff *skb, struct km_ct_ext *ext, bool created);

/*
 * An IPv6 fragment, as the packet entry read it: the datagram's key and
 * where the fragment's payload lies. km_frag_gather6 is km_frag_gather's
 * counterpart.
 */
struct km_frag6 {
        struct in6_addr saddr, daddr;
        u32 id;     /* the Fragment header's identification, network byte order */
        u32 unfrag; /* bytes of extension headers before the Fragment header */
        u32 offset, len;
        bool more;
};
struct sk_buff *km_frag_gather6(struct sk_buff *skb, const struct km_frag6 *f, int *verdict);

/* Calls fn for every user in the table, in the table's order; the processor is held. */
void km_user_for_each(void (*fn)(const struct km_user *u, void *arg), void *arg);

/* 0, or -ENOMEM when the hash tables cannot be had. */
int km_tables_init(void);
void km_tables_exit(void);
