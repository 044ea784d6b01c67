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
#include "kernel/types.h"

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
 * Room for the engine. A user's area holds both directions' 32 rule entries
 * whether or not the rules exist, which is what makes it large.
 */
#define KM_TBQ_USER_AREA (sizeof(void *) == 4 ? 5120u : 8192u)
#define KM_TBQ_FLOW_AREA (sizeof(void *) == 4 ? 256u : 384u)

struct km_user {
        u32 ip;                                              /* IPv4 address, network byte order */
        u8 mac[6];                                           /* learned from the LAN side */
        alignas(void *) unsigned char tbq[KM_TBQ_USER_AREA]; /* tbq_online_ip_track */
        /* The base module's own fields. */
        struct list_head link;
        u32 last_seen; /* jiffies */
        u32 conns;     /* connection records naming this user */
};

struct km_ct_ext {
        struct km_user *user; /* the connection's LAN user, or null */
        u32 flags;
        u32 last_seen;                                       /* jiffies */
        alignas(void *) unsigned char tbq[KM_TBQ_FLOW_AREA]; /* tbq_flow_ext, tbq_flow_class */
        /* The base module's own fields. */
        struct list_head link;
        struct nf_conn *ct;
        u16 lan_port; /* local port reported to the port hooks, 0 if none */
        bool port_reported;
};

/* Offset of the engine's connection area from the pointer the free slot gets. */
#define KM_CT_TBQ_OFFSET offsetof(struct km_ct_ext, tbq)
static_assert(sizeof(void *) != 4 || KM_CT_TBQ_OFFSET == 12,
              "the engine's connection area starts 12 bytes into the record on the target");

static inline struct km_ct_ext *km_ct_ext_of(const struct nf_conn *ct)
{
        return static_cast<struct km_ct_ext *>(ct->km_ext);
}

/* Exported functions. */
u32 km_wan_get_wanid(struct sk_buff *skb);
char *km_proc_get_formatted_info_buff(void);
void *km_proc_register_entries(const char *dir, void *entries, u32 count);
void km_proc_unregister_entries(void *entries, void *handle, u32 count);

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

/* The base module's own life: it is always loaded. */
int kmbase_init(void);
void kmbase_exit(void);

/* Record lifecycle (the packet entry and tests). Records start zero-filled. */
struct km_user *km_user_alloc(u32 ip_be, const u8 mac[6]);
void km_user_free(struct km_user *user);
/* A tracked connection with a per-connection record; reference count 1. */
struct nf_conn *km_conn_alloc(struct km_user *user, u8 protonum, u32 saddr, u16 sport, u32 daddr,
                              u16 dport);
/* Frees the per-connection record now (the engine's area is released first). */
void km_conn_free_ext(struct nf_conn *ct);
