/*
 * Inside the base module: the connection and user tables as the packet
 * entry uses them, and the context marks that decide when a record may be
 * freed.
 */
#pragma once

#include "kmbase/kmbase.h"

/* A 32-bit mix in which every input bit moves every output bit (the tables' hashes). */
static inline u32 km_mix(u32 h)
{
        h ^= h >> 16;
        h *= 0x7feb352du;
        h ^= h >> 15;
        h *= 0x846ca68bu;
        h ^= h >> 16;
        return h;
}

/* What the packet entry read from a packet: addresses network order, ports host order. */
struct km_tuple {
        u32 saddr, daddr;
        u16 sport, dport; /* 0 for protocols without ports */
        u8 proto;
        u8 tcp_flags; /* byte 13 of the TCP header, else 0 */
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
                              enum km_conn_got *got);
/* The key of a connection: its LAN end and its WAN end (as in km_ct_ext). */
struct km_conn_key {
        u32 lan_ip, wan_ip;
        u16 lan_port, wan_port;
        u8 proto;
};
struct km_conn_key km_conn_key_of(const struct km_tuple *t, u32 dir);

/*
 * The connection table (conn_table.cpp). A probe is where a key's record
 * may be, worked out from the key alone: a burst takes it for the packets
 * behind and asks for the lines it names before their turn.
 */
struct km_conn_probe {
        u32 bucket;               /* the key's first bucket; the second follows from it and sig */
        u16 sig;                  /* the key's signature, never 0 */
        struct km_ct_ext **found; /* the entry where the last find saw the record, or null */
};
struct km_conn_probe km_conn_probe_of(const struct km_conn_key *k);
/* Asks for the probe's first bucket. */
void km_conn_table_prefetch(const struct km_conn_probe *p);
/* Then, that bucket read, for the records it names or for the second bucket. */
void km_conn_table_hint(const struct km_conn_probe *p);
/*
 * The record the table holds for the key, or null; only the probe
 * changes. Found again with the same probe, a record that has stayed where
 * it was costs no search: its entry is looked at first.
 */
struct km_ct_ext *km_conn_table_find(struct km_conn_probe *p, const struct km_conn_key *k);
/* A record in (its key set) and out of the table; KM_CT_INDEXED says which. */
void km_conn_table_add(struct km_ct_ext *ext);
void km_conn_table_del(struct km_ct_ext *ext);
/* 0, or -ENOMEM; sized for max_conns records and seeded afresh. */
int km_conn_table_init(u32 max_conns);
void km_conn_table_exit(void);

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

/* 0, or -ENOMEM when the hash tables cannot be had. */
int km_tables_init(void);
void km_tables_exit(void);
