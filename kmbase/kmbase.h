/*
 * kmbase: the base module under the shaping engine.
 *
 * It owns the packet hook, connection tracking's per-connection record and
 * the per-user record, and calls the engine only through six hook slots
 * that the engine fills at load and clears at unload; a slot is called only
 * while it is non-null. The engine keeps its per-connection and per-user
 * state inside these records, in areas reserved here as opaque, aligned
 * space of a fixed size: this module never includes the engine.
 */
#pragma once

#include "kernel/list.h"
#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "kmbase/user_stats.h"

/* Hook slots. */
extern void (*km_nf_port_add)(u16 port);
extern void (*km_nf_port_del)(u16 port);
/* 1 let it pass; 0 the engine owns it; -1 the caller drops it. */
extern int (*km_zet_tbq_enqueue)(struct sk_buff *skb);
/* P points at a per-connection record; the engine's area starts KM_CT_TBQ_OFFSET after it. */
extern void (*km_zet_track_tbq_free)(void *p);
extern void (*km_zet_user_tbq_free)(void *area);
/* 1 limit it; 0 no; -1 packet or header missing. */
extern int (*km_tbq_p2p_limit)(struct sk_buff *skb);
/*
 * Hints only, for a burst (kmbase_forward_burst): asks for the engine's
 * lines of a packet that reaches km_zet_tbq_enqueue a few packets later.
 * P is the packet's per-connection record, dir its direction word
 * (SKB_DIR_UPLOAD or SKB_DIR_DOWNLOAD). Step KM_HINT_CONN asks for the
 * connection's lines; step KM_HINT_USER, some packets later, may read
 * those and asks for the user's. Nothing is written, nothing decided.
 */
extern void (*km_zet_tbq_prefetch)(void *p, u32 dir, u32 step);
/*
 * The user's MAC was learned (its first frame from the LAN side) or has
 * changed: the engine's area of the per-user record, and the MAC now in
 * the record. Called in the packet path, before the packet goes to the
 * engine; also when a user made for an IPv6-only host takes the host's
 * IPv4 address (the record's ip), whose rules it then goes by.
 */
extern void (*km_zet_user_mac_change)(void *area, const u8 *mac);
#define KM_HINT_CONN 0u
#define KM_HINT_USER 1u

/*
 * Room for the engine. A user's area holds both directions' 32 rule entries
 * whether or not the rules exist, which is what makes it large.
 */
#define KM_TBQ_USER_AREA (sizeof(void *) == 4 ? 5120u : 8192u)
/* Where the user's area starts in its cache line (the record starts on one). */
#define KM_TBQ_USER_LINE_AT (sizeof(void *) == 4 ? 16u : 40u)
#define KM_TBQ_FLOW_AREA (sizeof(void *) == 4 ? 256u : 384u)
/* Bytes of the connection record just ahead of the engine's area that the engine has. */
#define KM_CT_TBQ_LEAD (sizeof(void *) == 4 ? 0u : 8u)

struct km_addr6;

/*
 * A LAN user: one per LAN address, in the user table from its first packet
 * until it has had no connection and no packet for KM_TIMEOUT_USER.
 */
struct km_user {
        u32 ip;    /* IPv4 address, network byte order */
        u8 mac[6]; /* learned from the LAN side */
        /*
         * What every packet of the user stamps sits with the address and
         * the MAC, in the record's first line, ahead of the engine's area:
         * after the area it would be a line of its own, 8 KiB away.
         */
        u32 last_seen;         /* jiffies: last packet, or when its last connection went */
        u32 mac_seen;          /* jiffies: last frame from the LAN side that carried mac */
        struct list_head link; /* on the idle wheel while in the table */
        /* The packets passed at once not yet in `stats` (user_stats.h). */
        struct km_pass_runs pass;
        /*
         * The base module's other fields, those that only a new connection
         * or the timer reads. The first few, and a few bytes of padding,
         * go ahead of the engine's area, so that the area starts
         * KM_TBQ_USER_LINE_AT bytes into a line: where the engine's
         * records put the words a pass reads of a user in one line for
         * either direction (zet/tbq.h), not astride two. (Padding, not an
         * alignment of the record: list walks make record pointers of the
         * list heads, which must not be taken for misaligned records.)
         */
        struct hlist_node hash; /* in the user table; unhashed for records made elsewhere */
        u32 conns;              /* connection records naming this user */
        u32 tabled;             /* of them, those in the connection table */
        unsigned char pad[12];  /* to KM_TBQ_USER_LINE_AT: asserted below */
        alignas(void *) unsigned char tbq[KM_TBQ_USER_AREA]; /* tbq_user_area (zet/tbq.h) */
        struct list_head conn_list; /* the tabled ones, oldest first (km_ct_ext user_link) */
        bool orphan;                /* taken out of the table while connections still named it */
        /*
         * A host is one user however many addresses it uses: its IPv6
         * addresses join the user of its MAC (see "IPv6" below). Single
         * links, not lists: the record's size is the limits' unit.
         */
        bool v6only;                /* made for an IPv6 host with no IPv4 user; ip is 0 */
        bool mac_indexed;           /* on a chain of the MAC index */
        u8 n_addrs6;                /* entries on addrs6, at most KM_USER_ADDRS6 */
        struct km_user *mac_next;   /* the next user on its chain of the MAC index */
        struct km_addr6 *addrs6;    /* its IPv6 address entries, newest first */
        struct km_user_stats stats; /* what its packets got, but the runs in `pass` */
};
static_assert(offsetof(struct km_user, pass) + sizeof(((struct km_user *)0)->pass) <= 64,
              "a packet's stamp of its user, and its count when it passes, write one line");
static_assert(offsetof(struct km_user, tbq) % 64 == KM_TBQ_USER_LINE_AT,
              "the engine's area starts where the engine's hot words want it in its line");

/* km_ct_ext flags. */
#define KM_CT_SEEN_UP 0x1u   /* a packet went LAN to WAN */
#define KM_CT_SEEN_DOWN 0x2u /* a packet went WAN to LAN */
#define KM_CT_CLOSING 0x4u   /* TCP: a FIN or RST went by */
#define KM_CT_DEFERRED 0x8u  /* on the to-free list */
#define KM_CT_INDEXED 0x10u  /* in the connection table */
#define KM_CT_INET6 0x20u    /* an IPv6 connection: its addresses follow the record */

/*
 * A connection record, hung from its tracking entry (nf_conn km_ext). The
 * table holds one reference on the entry and every packet on its way holds
 * another, so a record leaves the table only once no packet holds it, and
 * is freed when the last reference goes.
 */
struct km_ct_ext {
        struct km_user *user; /* the connection's LAN user, or null */
        u32 flags;
        u32 last_seen; /* jiffies */
        /*
         * The engine's, for what it keeps beside its records (zet/tbq.h),
         * in the record's first line: on a 64-bit host, where the line has
         * room ahead of the area; on the target the area follows at once.
         */
        unsigned char tbq_lead[KM_CT_TBQ_LEAD];
        alignas(void *) unsigned char tbq[KM_TBQ_FLOW_AREA]; /* tbq_flow_ext, tbq_flow_class */
        /* The base module's own fields; the key is in the connection's first line (km_conn). */
        struct hlist_node hash;       /* on a spill chain of the connection table, else unhashed */
        u8 timeout;                   /* index of its idle timeout */
        bool port_reported;           /* the key's lan_port was reported to km_nf_port_add */
        struct list_head link;        /* on the idle wheel; then on the to-free list */
        struct km_port_use *port_use; /* UDP: its LAN host's count of lan_port, or null */
        struct list_head user_link;   /* on its user's conn_list while in the table */
};

/* Offset of the engine's connection area from the pointer the free slot gets. */
#define KM_CT_TBQ_OFFSET offsetof(struct km_ct_ext, tbq)
static_assert(sizeof(void *) != 4 || KM_CT_TBQ_OFFSET == 12,
              "the engine's connection area starts 12 bytes into the record on the target");

/* The key of a connection: its LAN end and its WAN end. Both directions give the same one. */
struct km_conn_key {
        u32 lan_ip, wan_ip;     /* network byte order */
        u16 lan_port, wan_port; /* host byte order; 0 for protocols without ports */
        u8 proto;
};

/*
 * A connection is one object: its key, its tracking entry, then the record
 * from the next line on. A packet of a known connection reads the key (the
 * lookup's compare) and, of the entry, its reference, status, record and
 * original tuple: these fill the object's first line, so that finding the
 * connection and taking its reference cost one line, which the table's
 * bucket names before the record is read. The record follows on a line of
 * its own, as the engine's area lies in it from its 12th byte on the
 * target.
 */
struct km_conn {
        struct km_conn_key key;
        struct nf_conn ct;
        alignas(64) struct km_ct_ext ext;
};
static_assert(offsetof(struct km_conn, ct.km_ext) + sizeof(void *) <= 64 &&
                  offsetof(struct km_conn, ct.tuplehash[IP_CT_DIR_ORIGINAL]) +
                          sizeof(struct nf_conntrack_tuple_hash) <=
                      64,
              "a packet of a known connection reads one line of its key and entry");

static inline struct km_ct_ext *km_ct_ext_of(const struct nf_conn *ct)
{
        return static_cast<struct km_ct_ext *>(ct->km_ext);
}
/* The object a record lies in (every record is made in one, km_conn_alloc). */
static inline struct km_conn *km_conn_of(const struct km_ct_ext *ext)
{
        return reinterpret_cast<struct km_conn *>(const_cast<unsigned char *>(
            reinterpret_cast<const unsigned char *>(ext) - offsetof(struct km_conn, ext)));
}
static inline struct nf_conn *km_ct_of(const struct km_ct_ext *ext)
{
        return &km_conn_of(ext)->ct;
}
static inline struct km_conn_key *km_ct_key(const struct km_ct_ext *ext)
{
        return &km_conn_of(ext)->key;
}

/*
 * An IPv6 connection's record is followed by its two addresses: the key
 * fields of km_ct_ext keep a fold of each (lan_ip, wan_ip), which only
 * hashes and logs of a dropped line use. Its connection-table entry is
 * the IPv6 table's (conn6.cpp), never the IPv4 one.
 */
struct km_ct6 {
        struct in6_addr lan, wan;
};
static inline const struct km_ct6 *km_ct6_of(const struct km_ct_ext *ext)
{
        return reinterpret_cast<const struct km_ct6 *>(ext + 1);
}

/* Exported functions. */
u32 km_wan_get_wanid(struct sk_buff *skb);
char *km_proc_get_formatted_info_buff(void);
void *km_proc_register_entries(const char *dir, void *entries, u32 count);
void km_proc_unregister_entries(void *entries, void *handle, u32 count);
/*
 * The number of UDP connections that the LAN host of the packet's
 * connection has on the packet's local port, the packet's own included; 0
 * for a packet without a connection record or not UDP. The P2P limit
 * counts per host: one host's many connections on a port say nothing of
 * another host's on the same port.
 */
u32 km_lan_port_count(const struct sk_buff *skb);

#define KM_PROC_BUFF_SIZE 12288

/*
 * Page descriptor of the proc helper: 96 bytes on the target, the handler
 * in its last word.
 */
struct km_proc_entry {
        char name[68];
        u32 size;
        u32 mode;
        u32 reserved[4];
        u32 (*show)(void);
};
static_assert(sizeof(void *) != 4 ||
              (sizeof(km_proc_entry) == 96 && offsetof(km_proc_entry, show) == 92));

/* Interface roles (net_device km_flags): LAN side, or WAN with its id bits. */
#define KM_IF_LAN 0x80000000u
#define KM_IF_WAN_MASK 0x7fffffffu

/*
 * The base module's own life: it is always loaded. Its parameters are
 * published under /sys/module/kmbase/parameters while it is up.
 */
int kmbase_init(void);
void kmbase_exit(void);

/*
 * Limits on the records: the module parameters "max_users" and
 * "max_conns", given at load and read-only after it (the hash tables are
 * sized for them when the tables come up). The defaults fit a 128 MB
 * router: on the 32-bit target a user record takes 6,016 bytes (832 more
 * for its counters) and a connection 384, so 1,024 users and 16,384
 * connections hold about 13 MB with their tables.
 *
 * A packet that would need a new user beyond the limit is forwarded
 * untracked, as when no memory is left, and a rate-limited line says so;
 * the users in the table keep being shaped, and one that expires makes
 * room again. Dropping instead would let one LAN host that fills the table
 * cut every newcomer off the network. A new connection of a host within
 * its share (below) that finds the connection table full takes the place
 * of a connection of the host holding the most (an early drop, as
 * connection tracking makes), so that such a host is always tracked.
 */
#define KM_MAX_USERS_DEFAULT 1024u
#define KM_MAX_CONNS_DEFAULT 16384u
#define KM_MAX_USERS_CEILING 65536u
#define KM_MAX_CONNS_CEILING 1048576u
/*
 * One LAN host may hold only its share of the connection table, the
 * module parameter "max_conns_per_user": 0 (the default) gives an eighth
 * of max_conns, but at least 256 (all of max_conns if it is smaller), so
 * one host cannot fill the table and leave everyone else's new
 * connections unshaped (with the early drop above, eight hosts at their
 * share cannot either). A packet that would make a new connection for a
 * host at its share is dropped, not passed untracked, since that would let
 * the host out of its own shaping; the same holds for a connection whose
 * first packet comes from the WAN, counted for its LAN host. The share
 * counts every record naming the host, until the record is freed.
 */
#define KM_CONNS_PER_USER_SHARE 8u
#define KM_CONNS_PER_USER_FLOOR 256u
extern u32 km_max_users, km_max_conns, km_max_conns_per_user;
/*
 * Sets the limits for the next kmbase_init: 0, -EINVAL for a limit of 0 or
 * above its ceiling (max_conns_per_user may be 0 and goes up to
 * KM_MAX_CONNS_CEILING), -EBUSY while the tables are up.
 */
int kmbase_set_limits(u32 max_users, u32 max_conns, u32 max_conns_per_user = 0);
/* The connections one LAN host may hold under the limits set now. */
u32 km_user_conn_limit(void);

/*
 * Record lifecycle. Records start zero-filled. These make records outside
 * the tables (the packet entry makes its own with them); the caller owns
 * them. A user may be freed only once no connection names it.
 */
struct km_user *km_user_alloc(u32 ip_be, const u8 mac[6]);
void km_user_free(struct km_user *user);
/*
 * A tracked connection with a per-connection record, reference count 1;
 * ports in network byte order. When the last reference goes the record is
 * freed (the engine's area released first), at once if no bottom-half
 * section and no call into the engine is open, else later (see below).
 */
struct nf_conn *km_conn_alloc(struct km_user *user, u8 protonum, u32 saddr, u16 sport, u32 daddr,
                              u16 dport);
/*
 * Ends the per-connection record of an entry outside the table now (the
 * engine's area is released, km_ext cleared); its memory goes with the
 * entry's.
 */
void km_conn_free_ext(struct nf_conn *ct);

/*
 * The packet entry: a packet forwarded from `in` to `out`. Direction from
 * the interface roles (LAN to WAN upload, WAN to LAN download); an IPv4
 * or IPv6 packet that crosses gets its connection record (found or made,
 * with its user) and a reference on it in nfct, then the engine decides. Any other
 * packet, a malformed one included, is forwarded without tracking.
 * Returns KM_FWD_XMIT (handed to dev_queue_xmit), KM_FWD_STOLEN (the engine
 * holds it) or KM_FWD_DROP (freed). The packet is the callee's in any case.
 */
#define KM_FWD_XMIT 1
#define KM_FWD_STOLEN 0
#define KM_FWD_DROP (-1)
int kmbase_forward(struct sk_buff *skb, struct net_device *in, struct net_device *out);

/*
 * The packet entry for packets received together (a driver's poll, the
 * messages of one read, the packets of one jiffy): each packet's verdict
 * is what kmbase_forward would have given it called for each in turn, and
 * every effect happens in the same order, but the whole burst runs in one
 * bottom-half section and the records of the packets behind are asked for
 * while one is handled (its connection's bucket of the table, then the
 * record and the engine's lines of its connection, then its user's), so that their cache
 * misses overlap instead of following one another. Any n; a packet is
 * read at most KM_BURST - 1 packets before its turn, and the longer the
 * burst, the fewer packets (its first ones) go without hints.
 */
struct km_fwd {
        struct sk_buff *skb; /* the callee's from the call on */
        struct net_device *in, *out;
        int verdict; /* out: KM_FWD_XMIT, KM_FWD_STOLEN or KM_FWD_DROP */
};
#define KM_BURST 32u
void kmbase_forward_burst(struct km_fwd *pkts, u32 n);

/*
 * How far ahead of the packet being handled a burst asks for the lines of
 * the ones behind. Each step reads what the one before asked for: the
 * first buckets of the connection table (asked for all at once, from the
 * packets alone), the first line of the connection a bucket names (or the
 * second bucket), then the record found and the engine's lines of the
 * connection, then the user's. A step nearer than the one before leaves
 * each miss a few packets' work to arrive in. At 10,000 users a packet
 * takes about 80 ns and each step waits on lines from memory, which on a
 * machine whose last-level cache others share comes from DRAM: each step
 * is several packets behind the one before, the connection's first line
 * ten packets' work from its bucket (four made forward_burst at 10,000
 * users about 9 % slower). A burst starts each step at half its distance
 * (kmbase_forward_burst).
 */
#define KM_AHEAD_CHAIN 24u
#define KM_AHEAD_CONN 14u
#define KM_AHEAD_USER 6u

/*
 * Idle timeouts, in jiffies from a record's last packet. A record that a
 * packet still holds when its time comes counts as busy and waits another
 * full timeout. A user goes KM_TIMEOUT_USER after the later of its last
 * packet and the end of its last connection.
 */
#define KM_TIMEOUT_TCP_CLOSING (10 * HZ)    /* after a FIN or RST */
#define KM_TIMEOUT_TCP_UNREPLIED (120 * HZ) /* one direction seen so far */
#define KM_TIMEOUT_TCP (600 * HZ)
#define KM_TIMEOUT_UNREPLIED (30 * HZ) /* UDP, GRE, others: one direction; ICMP always */
#define KM_TIMEOUT_STREAM (180 * HZ)   /* UDP, GRE, others: both directions seen */
#define KM_TIMEOUT_USER (300 * HZ)
/*
 * A run of the base module's timer looks at this many connections and
 * this many users at most; records that came due beyond that wait for the
 * next jiffy, so that no jiffy's expiry is longer however many records
 * come due in it together.
 */
#define KM_GC_BUDGET 2048u

/*
 * An address is one user, whichever host sends from it. A frame from the
 * LAN side that carries another MAC than the user's moves the user to that
 * MAC (and so to that MAC's single rule) only once no frame has carried
 * the user's MAC for KM_MAC_HOLD: an address that changes hands moves
 * with the new host, and a host that takes an address another host is
 * using shares that host's user (its caps, and its single rule) without
 * taking the rule over, however often the two send in turn.
 */
#define KM_MAC_HOLD (10 * HZ)

/*
 * Frees now every record the tables hold (running the engine's free
 * slots); records a packet still holds leave the table and go with their
 * last packet. Hosts and tests call it before counting what is left.
 */
void kmbase_flush(void);
/* Frees the records whose last reference went inside a section (done by the timer too). */
void kmbase_reap(void);

/*
 * The host tells the base module when the engine module has come and
 * gone. The engine's port table lives and dies with it: at load every
 * local UDP port of the connections already in the table is reported, at
 * unload all reports are forgotten, so the table counts exactly the
 * connections alive while it exists.
 */
void kmbase_engine_loaded(void);
void kmbase_engine_unloaded(void);

/*
 * Fragments: a datagram's fragments are gathered, and the datagram goes on
 * as its first fragment with the others chained behind it
 * (sk_buff.km_frag_list), tracked, shaped and sent whole. At most
 * KM_FRAG_QUEUES datagrams are gathered at once, holding at most
 * KM_FRAG_MEM bytes (each fragment counted by its whole buffer); one still
 * incomplete KM_FRAG_TIMEOUT after its first fragment is dropped.
 */
#define KM_FRAG_QUEUES 64u
#define KM_FRAG_MEM (256u * 1024u)
#define KM_FRAG_TIMEOUT (3 * HZ)
u32 km_frag_datagrams(void); /* datagrams being gathered */
u32 km_frag_bytes(void);     /* memory their fragments take */
u32 km_frag_packets(void);   /* fragments they hold (hosts count live packets with it) */

/*
 * IPv6. A LAN host is known by its MAC: an upload ties its source address
 * to the user of its source MAC (an IPv4 user with that MAC when there
 * is one, the one learned last; else a user of its own for the MAC,
 * v6only, with no IPv4 address). The address table remembers which user
 * an address belongs to, so that a download that opens a new connection
 * finds it; a download to an address no upload has come from yet passes
 * untracked (the WAN could otherwise fill the table with addresses it
 * invents), and its connection is tracked from the host's first reply.
 *
 * An address moves with the last MAC that sent from it (a host that took
 * it over, or one of two claiming it): later connections go to that
 * MAC's user, those already open stay with the user they began with.
 * Each user keeps at most KM_USER_ADDRS6 addresses; a new one beyond
 * that makes it forget the one it used least recently (a rate-limited
 * line says so), so a host that invents addresses by the million churns
 * only its own entries: its traffic still goes to its user by MAC, and
 * the table holds at most max_users * KM_USER_ADDRS6 entries.
 *
 * Connections are tracked by the IPv6 tuple (TCP and UDP by ports, ICMPv6
 * echo and other protocols by addresses), with the IPv4 limits, per-user
 * share and timeouts; extension headers are walked up to
 * KM_IP6_EXT_MAX of them and KM_IP6_EXT_LEN bytes, and a packet whose
 * chain goes on past that is tracked by the header it stops at, without
 * ports. Fragments are gathered like IPv4 ones. Every other ICMPv6
 * message (neighbour discovery, router advertisements and solicitations,
 * multicast listener messages, errors such as "packet too big") passes
 * untouched: never tracked, delayed or dropped.
 */
#define KM_USER_ADDRS6 16u
#define KM_IP6_EXT_MAX 8u
#define KM_IP6_EXT_LEN 512u
u32 km_addr6_count(void); /* entries of the address table */
/*
 * Where an IPv6 packet's transport header lies, for the engine's reads:
 * 1 with l4 set (the header of protocol proto at offset off from the
 * network header, the payload ending at end, within the packet), 0 for a
 * chain past the bounds (proto the header where it stops), -1 for a
 * packet that is not IPv6, is cut short, or is a later fragment. A
 * gathered datagram's head reads as its whole datagram's.
 */
struct km_ip6_l4 {
        u32 off, end;
        u8 proto;
};
int km_ip6_transport(const struct sk_buff *skb, struct km_ip6_l4 *l4);
struct km_user *km_user_lookup6(const struct in6_addr *addr);
/* A v6only user's oldest address, which names it to the policy; null when it has none. */
const struct in6_addr *km_user_addr6(const struct km_user *u);
struct nf_conn *km_conn_lookup6(u8 proto, const struct in6_addr *lan_ip, u16 lan_port,
                                const struct in6_addr *wan_ip, u16 wan_port);

/*
 * The LAN's IPv4 neighbours: pairs of a host's MAC and IPv4 address (network
 * order) from the router's neighbour table, which the host reads outside
 * the processor and hands in from process context. A dual-stack host that
 * has sent only IPv6 so far is thereby known by its IPv4 address too: an
 * IPv6-only user of that MAC takes the address as the MAC's first IPv4
 * packet would make it (and goes by that address's rules), and a new IPv6
 * host whose MAC is listed starts as the user of its IPv4 address.
 *
 * What packets taught wins: a pair whose address already has a user, or
 * whose MAC already has an IPv4 user, changes nothing (a host's own IPv4
 * packets say more than the table, which may be stale or poisoned by
 * answers from another host). The list holds at most KM_NEIGH_MAX pairs, one
 * per MAC, each for KM_NEIGH_TIMEOUT after it was last handed in; a new MAC
 * beyond that takes the place of the pair refreshed least recently.
 */
struct km_neigh {
        u8 mac[6];
        u32 ip;
};
#define KM_NEIGH_MAX 1024u
#define KM_NEIGH_TIMEOUT (60 * HZ)
void kmbase_neigh_learn(const struct km_neigh *pairs, u32 n);
u32 km_neigh_count(void); /* pairs on the list, stale ones included */
/* Users made for IPv6-only hosts since load: the host reads its neighbours anew when it grows. */
u32 km_v6only_made(void);

/* Inspection (hosts, tests). Addresses network order, ports host order. */
struct nf_conn *km_conn_lookup(u8 proto, u32 lan_ip, u16 lan_port, u32 wan_ip, u16 wan_port);
struct km_user *km_user_lookup(u32 ip);
u32 km_conn_count(void);      /* connection records in the table */
u32 km_user_count(void);      /* users in the table */
u32 km_deferred_count(void);  /* records waiting on the to-free list */
u32 km_user_hash_size(void);  /* chains of the user table, 0 while it is down */
u32 km_conn_table_size(void); /* entries of the connection table, 0 while it is down */
/*
 * Entries of a bucket of the connection table: a bucket is one cache line
 * of signatures and record pointers (six on a 64-bit host, ten on the
 * target).
 */
#define KM_CONN_BUCKET_SLOTS ((64 - sizeof(u32)) / (sizeof(u16) + sizeof(void *)))
/*
 * Records of the connection table that found both their buckets full and
 * went on a spill chain, and the two buckets of a key: tests make keys
 * that collide with them.
 */
u32 km_conn_spilled(void);
void km_conn_buckets_of(u8 proto, u32 lan_ip, u16 lan_port, u32 wan_ip, u16 wan_port, u32 b[2]);
