/*
 * Flow classification: the per-connection analysis state machine, the
 * application matchers, HTTP and TLS inspection and the P2P port table.
 * The records (tbq_flow_class, tbq_ct_info) are in zet/tbq.h.
 */
#pragma once

#include "kernel/list.h"
#include "kernel/sched.h"
#include "zet/tbq.h"

/* ---- The P2P port table. ---- */

#define NF_PORT_BUCKETS 1024
#define NF_PORT_HASH_MOD 1023 /* bucket 1023 is never used */
#define NF_P2P_PORT_MAX 64
#define NF_P2P_PORT_THRESHOLD 50 /* uses that make a port a P2P port */

/* One port the base module has reported; at most one node per port. */
struct nf_port_node {
        struct list_head list;
        u16 port;
        u16 count; /* reported uses not yet withdrawn; 1 or more while linked */
};

extern struct list_head g_nf_port[NF_PORT_BUCKETS];
extern spinlock_t nf_port_lock;
extern u32 g_p2p_port_list[NF_P2P_PORT_MAX];
extern s32 g_p2p_port_num;

static inline u32 nf_port_hash(u16 port)
{
        return (u32)port % NF_PORT_HASH_MOD;
}

void nf_port_init(void);
/* Frees every node left and empties the P2P list; after the port hooks are cleared. */
void nf_port_fini(void);
/* The port slots of the base module carry a 16-bit port. */
void __nf_port_add(u16 port);
void __nf_port_del(u16 port);
s32 nf_get_port_count(u32 port);
void nf_add_p2p_port(u32 port);
s32 nf_is_p2p_port(s32 port);
void tbq_init_p2p_port(void);
void nf_port_show(void);

/* ---- Drop policy helpers (the tests themselves are in zet/engine/engine.h). ---- */

u32 tbq_drop_lower_flow_packet(const void *unused1, const void *unused2, s32 prio);
s32 tbq_get_max_p2p_flow_num(void);

/* ---- Packet bounds. ---- */

/*
 * Bytes of the packet from its network header to its end: everything a
 * header length or a payload read may reach. Zero when the header is unset
 * or lies past the data.
 */
static inline u32 tbq_skb_network_len(const struct sk_buff *skb)
{
        if (!skb_network_header_was_set(skb) || skb->network_header > skb->len)
                return 0;
        return skb->len - skb->network_header;
}
