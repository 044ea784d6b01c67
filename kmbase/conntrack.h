/*
 * Inside the base module: the connection and user tables as the packet
 * entry uses them, and the context marks that decide when a record may be
 * freed.
 */
#pragma once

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
                              enum km_conn_got *got);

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

/* Calls fn for every user in the table, in the table's order; the processor is held. */
void km_user_for_each(void (*fn)(const struct km_user *u, void *arg), void *arg);

/* 0, or -ENOMEM when the hash tables cannot be had. */
int km_tables_init(void);
void km_tables_exit(void);
