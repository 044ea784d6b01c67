/*
 * What each LAN user got: its packets and bytes per direction, per class
 * of connection and per outcome, kept in the user's record for the
 * operator's tools (the page /proc/kmbase/stats, zetctl, the metrics).
 *
 * A tracked packet is counted once, when its road ends: passed at once by
 * the packet entry, held by the engine and sent later, or dropped (by the
 * engine at once, or after waiting, or by the base module's own refusal of
 * a connection). Its class is its connection's at that moment, as the
 * engine reports it through km_zet_flow_class; 0 while no engine is
 * loaded. Bytes are the packet's whole length (a gathered datagram with
 * all its fragments).
 *
 * The cost on the packet path is one indirect call for the class and two
 * adds into the user's record, whose lines the packet has just read: no
 * lock, no allocation. The counters live as long as the user record (they
 * start at zero when a host comes back after it expired) and go up only.
 */
#pragma once

#include <string>

#include "kernel/types.h"

struct km_user;
struct km_ct_ext;
struct sk_buff;

#define KM_STATS_DIRS 2    /* 0 upload, 1 download */
#define KM_STATS_CLASSES 8 /* the engine's classes, prio 0 to 7 */

enum km_outcome : u32 {
        KM_OUT_PASSED,  /* sent on at once */
        KM_OUT_DELAYED, /* held by the engine, then sent */
        KM_OUT_DROPPED, /* freed unsent: at once or after waiting */
        KM_OUTCOMES,
};

struct km_count {
        u64 packets;
        u64 bytes;
};

/* 768 bytes a user: both directions, eight classes, three outcomes. */
struct km_user_stats {
        struct km_count c[KM_STATS_DIRS][KM_STATS_CLASSES][KM_OUTCOMES];
};

/*
 * Filled by the engine at load, cleared at unload: the class of the
 * connection whose record (struct km_ct_ext) is given, 0 to 7.
 */
extern u32 (*km_zet_flow_class)(const void *p);

/*
 * Counts one packet of `ext` whose road ended with `outcome`; `dir` is its
 * direction word (SKB_DIR_UPLOAD or SKB_DIR_DOWNLOAD). Called with the
 * processor held (a bottom-half section).
 */
void km_user_count(struct km_ct_ext *ext, u32 dir, u32 outcome, u32 len);
/*
 * The same for a packet the engine held, as it lets it go: by its
 * connection (nfct); nothing for a packet without one.
 */
void km_user_count_skb(const struct sk_buff *skb, u32 outcome);

/*
 * The page's text (the format is in user_stats.cpp): every user in the
 * table with a packet counted, as one line per direction and class that
 * saw one. Process context, any thread: it takes the processor only to
 * copy the counts, and formats outside.
 */
void km_user_stats_text(std::string &out);

/* The page comes and goes with the base module's tables. */
void km_user_stats_register(void);
void km_user_stats_unregister(void);
