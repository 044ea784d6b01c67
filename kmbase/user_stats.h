/*
 * What each LAN user got: its packets and bytes per direction, per class
 * of connection and per outcome, kept in the user's record for the
 * operator's tools (the page /proc/kmbase/stats, zetctl, the metrics).
 *
 * A tracked packet is counted once, when its road ends: passed at once by
 * the packet entry, held by the engine and sent later, or dropped (by the
 * engine at once, or after waiting, or by the base module's own refusal of
 * a connection). Its class is its connection's as the engine decided on
 * the packet: the engine's hook puts into skb->km_counts the counters the
 * packet goes to. A packet the engine does not decide on (one it does not
 * shape, or any while no engine is loaded) counts in class 0 of its user.
 * Bytes are the packet's whole length (a gathered datagram with all its
 * fragments).
 *
 * The cost on the packet path is a store into the packet (the engine's
 * hook) and, for a packet that passes at once, a few adds into the user's
 * first line, which the packet writes anyway (the runs below); a packet
 * that waited or was dropped adds into its cell, 48 bytes of the user's
 * record of its own. No lock, no allocation, no call. The counters live as
 * long as the user record (they start at zero when a host comes back after
 * it expired) and only go up.
 */
#pragma once

#include <string>

#include "kernel/skbuff.h"
#include "kernel/types.h"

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

/* One direction and class of a user. */
struct km_stats_cell {
        struct km_count c[KM_OUTCOMES];
};

/* 768 bytes a user: both directions, eight classes. */
struct km_user_stats {
        struct km_stats_cell cell[KM_STATS_DIRS][KM_STATS_CLASSES];
};

/*
 * The packets of a user passed at once and not yet added to their cells:
 * the runs of the three directions and classes seen last, the latest
 * first. They lie in the user's first line, which every packet writes
 * anyway (its stamp), so the common road writes no line of its own: a run
 * goes to its cell when a packet of a fourth direction and class takes its
 * place, before its counts could wrap, and a reader adds the runs in. A
 * record starts with three empty runs of uploads in class 0: the runs of
 * one key add up wherever they are read.
 */
struct km_pass_run {
        u32 bytes;
        u16 packets;
        u8 key; /* direction * KM_STATS_CLASSES + class */
        u8 unused;
};
#define KM_PASS_RUNS 3
struct km_pass_runs {
        struct km_pass_run run[KM_PASS_RUNS];
};
/* A run is added to its cell before one more packet could wrap it. */
#define KM_PASS_RUN_PACKETS 0xffffu
#define KM_PASS_RUN_BYTES 0xfff00000u

/* The counters of a user's packets of direction d (0 up, 1 down) and class cls. */
static inline struct km_count *km_user_counts(struct km_user_stats *s, u32 d, u32 cls)
{
        return s->cell[d][cls & (KM_STATS_CLASSES - 1)].c;
}

/*
 * Counts a packet whose road ended with `outcome` where its decider put it
 * (skb->km_counts); a packet no one decided on counts in class 0 of
 * `stats`, its user's counters (none: not counted). Called with the
 * processor held, or where the packet's record cannot go (the engine's
 * release of a held packet).
 */
static inline void km_count_packet(struct sk_buff *skb, struct km_user_stats *stats, u32 outcome)
{
        auto *c = static_cast<struct km_count *>(skb->km_counts);
        if (!c) {
                if (!stats)
                        return;
                c = km_user_counts(stats, skb->km_dir == SKB_DIR_UPLOAD ? 0 : 1, 0);
        }
        c[outcome].packets++;
        c[outcome].bytes += skb_wire_len(skb);
}

/* Adds a run to its cell and empties it. */
static inline void km_pass_run_flush(struct km_pass_run *run, struct km_user_stats *s)
{
        struct km_count *c =
            &km_user_counts(s, run->key / KM_STATS_CLASSES, run->key)[KM_OUT_PASSED];
        c->packets += run->packets;
        c->bytes += run->bytes;
        run->packets = 0;
        run->bytes = 0;
}

/*
 * Counts a packet the packet entry passes at once, of a user with `runs`
 * and `stats`: in the run of its direction and class, which takes the
 * place of the one seen least lately when it has none.
 */
static inline void km_count_passed(struct sk_buff *skb, struct km_pass_runs *runs,
                                   struct km_user_stats *stats)
{
        u32 d = skb->km_dir == SKB_DIR_UPLOAD ? 0 : 1;
        /* The class is where the engine's cell lies in the direction's row (none: 0). */
        auto *cell = static_cast<const char *>(skb->km_counts);
        u32 cls = cell ? (u32)((cell - reinterpret_cast<const char *>(stats->cell[d])) /
                               (long)sizeof(struct km_stats_cell))
                       : 0;
        if (cls >= KM_STATS_CLASSES) {
                /* Not this user's row: counted where it was put. */
                km_count_packet(skb, stats, KM_OUT_PASSED);
                return;
        }
        u8 key = (u8)(d * KM_STATS_CLASSES + cls);
        struct km_pass_run *r = runs->run;
        if (r[0].key != key) {
                u32 i = r[1].key == key ? 1 : r[2].key == key ? 2 : 0;
                struct km_pass_run hit = r[i];
                if (i == 0) {
                        /* None: the last run gives up its place. */
                        hit = r[KM_PASS_RUNS - 1];
                        if (hit.packets)
                                km_pass_run_flush(&hit, stats);
                        hit.key = key;
                        i = KM_PASS_RUNS - 1;
                }
                for (; i > 0; i--)
                        r[i] = r[i - 1];
                r[0] = hit;
        }
        if (r[0].packets == KM_PASS_RUN_PACKETS || r[0].bytes > KM_PASS_RUN_BYTES)
                km_pass_run_flush(&r[0], stats);
        r[0].packets++;
        r[0].bytes += skb_wire_len(skb);
}

/*
 * The same for a packet the engine lets go of after its section (sent, or
 * freed unsent), which may be in process context: the counters are taken
 * with the processor, as the platform's own bookkeeping does.
 */
void km_count_released(struct sk_buff *skb, u32 outcome);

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
