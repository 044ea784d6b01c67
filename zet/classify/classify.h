/*
 * Flow classification: the per-connection analysis state machine, the
 * application matchers, HTTP and TLS inspection and the P2P port table.
 * The records (tbq_flow_class, tbq_ct_info) are in zet/tbq.h.
 */
#pragma once

#include "kernel/list.h"
#include "kernel/sched.h"
#include "zet/tbq.h"

/* ---- Packet summary and the analysis state machine. ---- */

/* States of fsm_table. */
#define TBQ_FSM_NEW 0     /* not yet examined */
#define TBQ_FSM_BASE 1    /* examined, no matcher matched yet */
#define TBQ_FSM_IDLE 2    /* quiet phase until 64 packets in all */
#define TBQ_FSM_PREPARE 3 /* average size over 64 packets of one direction */
#define TBQ_FSM_CONFIRM 4 /* rate windows */
#define TBQ_FSM_FINISH 5  /* decided */
#define TBQ_FSM_STATES 6

/* Each handler returns the next state and writes *prio only when it proposes one. */
typedef s32 (*tbq_fsm_handler)(struct sk_buff *skb, struct tbq_ct_info *info, u32 dir, u32 *prio);

struct tbq_fsm_entry {
        u32 state;
        tbq_fsm_handler handler;
};
extern const struct tbq_fsm_entry fsm_table[TBQ_FSM_STATES];

s32 tbq_parse_ct_info(struct sk_buff *skb, struct tbq_ct_info *info);
/*
 * An empty summary, as cheaply as it can be had on the packet path: the
 * numbers zero and the server name an empty string. The rest of the
 * 128-byte name buffer is never read before the TLS inspection writes it
 * (with its terminator), so clearing all of it for every packet, up to
 * three times over, would only cost.
 */
static inline void tbq_ct_info_init(struct tbq_ct_info *info)
{
        info->protocol = 0;
        info->sport = 0;
        info->dport = 0;
        info->payload = nullptr;
        info->payload_len = 0;
        info->server_name[0] = '\0';
}

/*
 * The parse in two steps. The head gives the protocol and the ports and
 * decides whether the packet can be read at all (the result of
 * tbq_parse_ct_info); the payload step then only places the payload,
 * which cannot fail. Most readers want the head alone: the privilege
 * tests and every analysis state but the first two, whose matchers read
 * the payload.
 */
s32 tbq_parse_ct_head(struct sk_buff *skb, struct tbq_ct_info *info);
void tbq_parse_ct_payload(struct sk_buff *skb, struct tbq_ct_info *info);

/*
 * A packet's summary parsed once, on first use, and kept for the later
 * readers of the same packet: the hook asks three questions of it (the
 * privileged port, the privileged class, the analysis), and the packet
 * does not change in between. The payload is placed only when a reader
 * asks for it.
 */
#define TBQ_CT_UNPARSED 1 /* tbq_parse_ct_info gives 0 or -1 */
struct tbq_ct_summary {
        s32 parsed;   /* tbq_parse_ct_head's result, or TBQ_CT_UNPARSED */
        bool payload; /* info.payload and info.payload_len are placed */
        struct tbq_ct_info info;
};
static inline void tbq_ct_summary_init(struct tbq_ct_summary *s)
{
        s->parsed = TBQ_CT_UNPARSED;
        s->payload = false;
}
/* The head: the protocol and the ports, or -1 when the packet cannot be read. */
static inline s32 tbq_ct_summary_head(struct tbq_ct_summary *s, struct sk_buff *skb)
{
        if (s->parsed == TBQ_CT_UNPARSED) {
                tbq_ct_info_init(&s->info);
                s->parsed = tbq_parse_ct_head(skb, &s->info);
        }
        return s->parsed;
}
/* The whole summary, as tbq_parse_ct_info gives it. */
static inline s32 tbq_ct_summary_parse(struct tbq_ct_summary *s, struct sk_buff *skb)
{
        if (tbq_ct_summary_head(s, skb) == 0 && !s->payload) {
                tbq_parse_ct_payload(skb, &s->info);
                s->payload = true;
        }
        return s->parsed;
}
/* tbq_allow_privilege_flow, tbq_is_priv_flow and tbq_analyse_packet on a shared summary. */
u32 tbq_allow_privilege_flow_summary(struct sk_buff *skb, struct tbq_ct_summary *s);
u32 tbq_is_priv_flow_summary(struct sk_buff *skb, struct km_ct_ext *ext, struct tbq_ct_summary *s);
u32 tbq_analyse_packet_summary(struct sk_buff *skb, u32 dir, u32 *prio, struct tbq_ct_summary *s);
u32 tbq_analyse_packet(struct sk_buff *skb, u32 dir, u32 *prio);
s32 tbq_flow_base_analyse(struct sk_buff *skb, struct tbq_ct_info *info, u32 dir, u32 *prio);
s32 tbq_fsm_idle(struct sk_buff *skb, struct tbq_ct_info *info, u32 dir, u32 *prio);
s32 tbq_fsm_rate_prepare(struct sk_buff *skb, struct tbq_ct_info *info, u32 dir, u32 *prio);
s32 tbq_fsm_rate_confirm(struct sk_buff *skb, struct tbq_ct_info *info, u32 dir, u32 *prio);
s32 tbq_fsm_finish(struct sk_buff *skb, struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_get_prio_by_avg_pkt_size(s32 avg);
u32 tbq_get_prio_by_weight(u32 weight);

/* The classification fields of a packet's connection; the packet must have both records. */
static inline struct tbq_flow_class *tbq_skb_flow_class(const struct sk_buff *skb)
{
        const struct nf_conn *ct = reinterpret_cast<const struct nf_conn *>(skb->nfct);

        return tbq_flow_class_of(tbq_flow_ext_of(km_ct_ext_of(ct)));
}

/* ---- Application matchers. ---- */

#define TBQ_FLOW_MATCHERS 12

/* 1 on a match with *prio written; only the TLS matcher writes *prio without matching. */
typedef u32 (*tbq_flow_match_fn)(struct tbq_ct_info *info, u32 dir, u32 *prio);
extern const tbq_flow_match_fn flow_match_table[TBQ_FLOW_MATCHERS];

u32 tbq_match_iqiyi_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_qq_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_weixin_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_https_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_http_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_thunder_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_wz_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_hyxd_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_mhxy_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_lol_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_cyhx_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);
u32 tbq_match_p2p_flow(struct tbq_ct_info *info, u32 dir, u32 *prio);

/* The matchers' guard: false, with the trace line, for a missing summary or payload. */
bool tbq_match_check(const struct tbq_ct_info *info, bool need_payload);
s32 dump_buf(const u8 *buf, s32 len);

/* ---- HTTP and TLS inspection. ---- */

#define TBQ_HTTP_VALUE_LEN 64

/* Header values as text; only their lengths and contents are compared. */
struct tbq_http_info {
        char content_length[TBQ_HTTP_VALUE_LEN];
        char content_type[TBQ_HTTP_VALUE_LEN];
};

void tbq_parse_http_info(const u8 *payload, s32 len, struct tbq_http_info *info);
/* `end` is the end of the payload: a value is taken only from bytes before it. */
int tbq_get_http_header_value(const u8 *pos, const u8 *end, const char *name,
                              char out[TBQ_HTTP_VALUE_LEN]);
u32 tbq_get_http_prio(const struct tbq_http_info *info);
s32 tbq_parse_https_info(struct tbq_ct_info *info);
u32 tbq_get_prio_by_server_name(const char *name, u32 *prio);
extern const char *const tbq_server_name_list[2];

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

/* The protocols the engine shapes; the others pass. */
static inline bool tbq_shaped_ip_protocol(u32 proto)
{
        switch (proto) {
        case IPPROTO_ICMP:
        case IPPROTO_TCP:
        case IPPROTO_UDP:
        case IPPROTO_GRE:
                return true;
        default:
                return false;
        }
}

/*
 * IPv6 (parse6.cpp). The base module finds the transport header behind
 * the extension headers (km_ip6_transport); these read the ports and the
 * payload from there with the bounds the IPv4 reads keep, and the IPv4
 * readers hand an IPv6 packet to them.
 */
static inline bool tbq_skb_is_ip6(const struct sk_buff *skb)
{
        return tbq_skb_network_len(skb) && skb_network_header(skb)[0] >> 4 == 6;
}
s32 tbq_parse_ct_head6(struct sk_buff *skb, struct tbq_ct_info *info);
/* Places a claimed payload in the summary, cut at `end` bytes from start. */
void tbq_ct_info_place(struct tbq_ct_info *info, const u8 *start, u32 end, u32 claimed_off,
                       s32 claimed_len);
void tbq_parse_ct_payload6(struct sk_buff *skb, struct tbq_ct_info *info);
/* The protocols shaped as on IPv4 (TCP, UDP, GRE, ICMP's echo), and a chain past its bounds. */
bool tbq_shaped_protocol6(const struct sk_buff *skb);
/* A UDP packet whose ports lie inside it: the P2P limit's first test. */
bool tbq_p2p_candidate6(const struct sk_buff *skb);
