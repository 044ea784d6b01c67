/*
 * tbq: the shaping engine's shared records.
 *
 * Principles. Every rate is a token control (tbq_token_ctrl): a charge may
 * drive it into debt, the packet that did so still leaves, and a control in
 * debt waits on a 256-slot wheel until the jiffy its debt is paid. Per
 * direction, one bucket per group rule carries the rule's shared rate; each
 * user under a rule has an entry with its own control for the per-user rate;
 * a connection's waiting packets hang under the user entry of the rule that
 * stopped them, and an entry with bytes waiting hangs under its bucket.
 * Buckets serve users and users serve connections by deficit round robin
 * with a quantum of weight x 2048 bytes.
 *
 * The only exclusion is "bottom halves disabled" on one processor: every
 * record below is touched only inside such a section, except the engine
 * status and the three tuning words, which are read without one.
 *
 * Widths are the 32-bit target's. Per-user and per-connection state lives
 * in the base module's records, never allocated here.
 */
#pragma once

#include "kernel/list.h"
#include "kernel/sched.h"
#include "kernel/skbuff.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "kmbase/kmbase.h"

#define TBQ_MAX_RULES 32
#define TBQ_DIRS 2
#define TBQ_WHEEL_SLOTS 256
#define TBQ_QUANTUM_SHIFT 11 /* a quantum is weight x 2048 bytes */
#define TBQ_PRIO_NUM 8
#define TBQ_RATE_MAX 20000000 /* bytes per jiffy: 2,000,000,000 bytes/s, "no limit" */
#define TBQ_NO_LIMIT 0xffffffffu

/* Engine status. */
#define STATUS_RUNNING 0
#define STATUS_STOPPED 1
#define STATUS_STOPPING 2
#define STATUS_WAITING_STOP 3

/* ---- Configuration records: built in process context, handed over whole. ---- */

/* Rates of one direction, bytes per jiffy. */
struct tbq_token_rule {
        s32 Shared; /* all the rule's users together: the bucket's rate */
        s32 PerIp;  /* each single user: the user entry's rate */
};

/* An address range, host byte order, ip_min <= ip_max, weight 1..255. */
struct tbq_ip_rule {
        u32 ip_min;
        u32 ip_max;
        u32 weight;
};

/* An IPv6 prefix of a rule: the first `len` bits of addr, and the weight of the hosts it names. */
struct tbq_ip6_rule {
        u8 addr[16];
        u32 len; /* 0..128 */
        u32 weight;
};

struct tbq_user_rule {
        u8 name_len; /* 0..31 */
        char name[31];
        u32 weight; /* 1..255 */
};

/* A group rule. Owns its name and its four arrays; an empty list has no array. */
struct tbq_rule {
        char *Name; /* at most 36 bytes and a zero */
        struct tbq_ip_rule *IpIncluded;
        struct tbq_ip_rule *IpExcluded;
        u32 n_IpIncluded; /* 0..64 */
        u32 n_IpExcluded; /* 0..64 */
        struct tbq_user_rule *UserIncluded;
        u32 n_UserIncluded; /* 0..200 */
        u16 *AppIncluded;   /* application codes; empty means every application */
        u32 n_AppIncluded;  /* 0..64 */
        struct tbq_token_rule UploadLimit;
        struct tbq_token_rule DownloadLimit;
        /*
         * Beside the rule's own members: the IPv6 prefixes that name the
         * IPv6-only hosts it covers (a host with an IPv4 address goes by
         * that address). A rule with prefixes has an IP list.
         */
        struct tbq_ip6_rule *Ip6Included;
        u32 n_Ip6Included; /* 0..64 */
};

/* A group configuration; the first five fields of the engine record are the active one. */
struct tbq_config {
        struct tbq_rule *rules; /* owned; rule n is bit n of every rule mask */
        u32 rule_count;         /* 0..32 */
        u32 max_backlog_packets;
        u32 latency_shift;
        u32 disable_timeout;
};

struct tbq_single_rule {
        u32 ip;            /* always 0: no member sets it */
        u8 mac[6];         /* in text order */
        u32 UploadLimit;   /* thousands of bytes per second */
        u32 DownloadLimit; /* thousands of bytes per second */
};

struct tbq_single_config {
        struct tbq_single_rule *rules; /* owned */
        u32 rule_count;                /* 0..32 */
};

/* ---- Token control and wheel. ---- */

struct tbq_bucket;

/*
 * A token-bucket rate control. Active (off the wheel) or pending (on it).
 * Invariants: charged only while active with tokens >= 0; fed only while
 * tokens < 0; put on the wheel only while active and in debt; a pending
 * control has tokens >= 0 and sits in slot time % 256.
 */
struct tbq_token_ctrl {
        struct tbq_bucket *owner;    /* the bucket of this control's rule and direction */
        s32 tokens;                  /* byte balance; negative is debt */
        u32 time;                    /* credited up to this jiffy; wake-up jiffy while pending */
        s32 rate;                    /* bytes per jiffy */
        struct list_head wheel_link; /* in a wheel slot exactly while pending */
        struct list_head children;   /* tbq_backlog_base nodes waiting below */
        u32 backlog_octets;          /* bytes waiting below */
        u32 backlog_weight;          /* sum of the weights waiting below */
};

struct tbq_timer_wheel {
        struct timer_list timer; /* fires every jiffy: tbq_timer_func */
        u32 cursor;              /* next jiffy whose slot has not been walked */
        u32 pending;             /* controls on the wheel */
        struct list_head slots[TBQ_WHEEL_SLOTS];
};

/* ---- Buckets. ---- */

struct tbq_bucket_sched;

struct tbq_bucket {
        const char *name; /* the rule's Name; dumps only */
        u32 dir;          /* 0 upload, 1 download */
        struct tbq_bucket_sched *sched;
        struct tbq_token_ctrl tc; /* shared rate; children are users' entry nodes */
        u32 per_ip_rate;          /* each user's entry starts with this rate */
};

/* One per direction. Bit n of blocked is set exactly while bucket n's tc is pending. */
struct tbq_bucket_sched {
        u32 blocked;
        struct tbq_bucket buckets[TBQ_MAX_RULES];
};

/* ---- Round-robin nodes, users and backlogs. ---- */

/* A deficit-round-robin node; attached exactly when parent is set and node is linked. */
struct tbq_backlog_base {
        struct list_head node;
        struct tbq_token_ctrl *parent; /* user entry's tc (backlog) or bucket's tc (entry) */
        u32 octets;                    /* bytes waiting below the node */
        u32 weight;                    /* quantum = weight x 2048 */
        s32 deficit;                   /* bytes still to send in this turn */
};

struct tbq_user_sched;

/* One per user, direction and rule. */
struct tbq_user {
        struct tbq_user_sched *sched;
        struct tbq_token_ctrl tc;     /* per-user limit; owner is the rule's bucket */
        struct tbq_backlog_base base; /* the entry's node under the bucket's tc */
};

struct tbq_user_sched {
        u32 ip; /* network byte order */
        u8 mac[6];
        u32 blocked; /* bit n while users[n].tc is pending */
        struct tbq_user users[TBQ_MAX_RULES];
};

/* The engine's area in the base module's per-user record. */
struct tbq_online_ip_track {
        u32 *ip; /* the user's address in the base record; null when not in use */
        u8 mac[6];
        struct list_head link; /* tbq.users */
        struct tbq_user_sched sched[TBQ_DIRS];
        u32 rule_mask;
};

struct tbq_flow_ext;

/* One direction of one connection: detached and empty, or attached with packets. */
struct tbq_flow_backlog {
        struct tbq_backlog_base base;
        struct list_head queue; /* tbq_packet records, oldest first */
        struct tbq_flow_ext *flow;
        /*
         * The weight added to the user entries' backlog_weight when this
         * backlog became non-empty, taken away again when it empties. Kept
         * per backlog: the two directions fill and empty independently.
         */
        u16 queued_weight;
};

/* The engine's area in the base module's per-connection record. */
struct tbq_flow_ext {
        struct list_head link; /* tbq.flows; zero until admission takes the connection in */
        u16 app_id;            /* application code app_mask was computed for */
        u32 app_mask;          /* rules whose AppIncluded accepts the connection */
        u32 rule_mask;         /* the user's rules with an empty UserIncluded */
        u16 weights[TBQ_MAX_RULES];
        struct tbq_flow_backlog backlog[TBQ_DIRS];
};

/*
 * Packets leaving a bottom-half section, transmitted or freed after it.
 * The records last put on send are kept at hand, so that each record on
 * it can name the one TBQ_BATCH_AHEAD places further on (tbq_packet).
 */
#define TBQ_BATCH_AHEAD 32
struct tbq_batch {
        struct list_head send;
        struct list_head drop;
        u32 n_send;
        u32 n_drop;
        struct tbq_packet *recent[TBQ_BATCH_AHEAD]; /* send's last records, by n_send modulo */
};

/* ---- Packets. ---- */

/* The engine's control block, in the packet's tbq_cb words. */
struct tbq_packet_ctrl {
        struct tbq_bucket_sched *bucket_sched; /* tbq.sched[d]: gives the direction */
        struct tbq_user_sched *user_sched;
        u32 reserved; /* all ones */
        u32 len;      /* the packet's len at admission; every charge uses it */
};
static_assert(sizeof(struct tbq_packet_ctrl) <= sizeof(((struct sk_buff *)nullptr)->tbq_cb));

static inline struct tbq_packet_ctrl *tbq_skb_ctrl(struct sk_buff *skb)
{
        return reinterpret_cast<struct tbq_packet_ctrl *>(skb->tbq_cb);
}

/* A packet the engine holds: one atomic allocation per waiting packet. */
struct tbq_packet {
        struct list_head link; /* backlog queue or batch list */
        struct sk_buff *skb;
        /*
         * On a batch's send list: the record TBQ_BATCH_AHEAD places on, or
         * null. The flush after the section asks for it early, as the
         * records went cold during the section and the list alone would
         * reach them one miss at a time.
         */
        struct tbq_packet *ahead;
};

/* ---- Classification state. ---- */

struct tbq_flow_stat {
        u32 start; /* jiffies the current rate window began; 0 none */
        u32 bytes;
        u32 packets;
        u32 windows;
        u32 hits;
};

struct tbq_flow_class {
        u32 fsm_state;
        u32 prio; /* index into tbq_weight_table */
        struct tbq_flow_stat stat[TBQ_DIRS];
};

struct tbq_ct_info {
        u32 protocol;
        u32 sport; /* host byte order */
        u32 dport;
        const u8 *payload;
        s32 payload_len;
        char server_name[128];
};

/*
 * The generation of a user's rules, and the one each of its connections
 * was bound under, kept beside the engine's records. A user's generation
 * is bumped whenever its rules or rates change while it is online (a
 * learned or changed MAC, a single rule's command); its connections take
 * its rules again when they see a value they were not bound under.
 */
struct tbq_flow_rules {
        u32 gen;  /* its user's rules_gen when the two masks were computed */
        u32 seen; /* tbq_rules_changes when gen was last compared */
};

/* The connection area as the base module holds it: the engine's part, then classification. */
struct tbq_flow_area {
        struct tbq_flow_ext ext;
        struct tbq_flow_class cls;
};
/*
 * Every pass compares the connection's rules.seen (tbq_flow_ext_follow_user).
 * Where the base module leaves room ahead of the area (a 64-bit host), they
 * lie there, in the line of the record's head that every pass reads; else
 * right after the area's records.
 */
constexpr bool tbq_flow_rules_lead = KM_CT_TBQ_LEAD >= sizeof(struct tbq_flow_rules);
/* The user area: the engine's part, then the user's rules generation. */
struct tbq_user_area {
        struct tbq_online_ip_track track;
        u32 rules_gen;
};
static_assert(sizeof(struct tbq_flow_area) +
                  (tbq_flow_rules_lead ? 0 : sizeof(struct tbq_flow_rules)) <=
              KM_TBQ_FLOW_AREA);
static_assert(alignof(struct tbq_flow_area) <= alignof(void *));
static_assert(sizeof(struct tbq_flow_area) % alignof(struct tbq_flow_rules) == 0);
static_assert(sizeof(struct tbq_user_area) <= KM_TBQ_USER_AREA);
static_assert(alignof(struct tbq_user_area) <= alignof(void *));
/*
 * What a pass reads of its user, in either direction: the blocked bitmap
 * and, of the entry charged first (rule 0 under a single rule or a lone
 * group rule), its scheduler, bucket and balance. These lie in one line,
 * the base module placing the area for it (KM_TBQ_USER_LINE_AT): a field
 * added ahead of them moves them, and must move the area too.
 */
template <u32 d>
constexpr bool tbq_user_pass_in_one_line()
{
        constexpr size_t first =
            KM_TBQ_USER_LINE_AT + offsetof(struct tbq_online_ip_track, sched[d].blocked);
        constexpr size_t last = KM_TBQ_USER_LINE_AT +
                                offsetof(struct tbq_online_ip_track, sched[d].users[0].tc.tokens) +
                                sizeof(s32) - 1;
        return first / 64 == last / 64;
}
static_assert(tbq_user_pass_in_one_line<0>() && tbq_user_pass_in_one_line<1>(),
              "a pass reads one line of its user's area");

static inline struct tbq_flow_ext *tbq_flow_ext_of(struct km_ct_ext *ext)
{
        return &reinterpret_cast<struct tbq_flow_area *>(ext->tbq)->ext;
}
static inline struct tbq_flow_class *tbq_flow_class_of(struct tbq_flow_ext *flow)
{
        return &reinterpret_cast<struct tbq_flow_area *>(flow)->cls;
}
static inline struct tbq_flow_rules *tbq_flow_rules_of(struct tbq_flow_ext *flow)
{
        unsigned char *area = reinterpret_cast<unsigned char *>(flow);

        if constexpr (tbq_flow_rules_lead)
                return reinterpret_cast<struct tbq_flow_rules *>(area -
                                                                 sizeof(struct tbq_flow_rules));
        else
                return reinterpret_cast<struct tbq_flow_rules *>(area +
                                                                 sizeof(struct tbq_flow_area));
}
static inline struct tbq_online_ip_track *tbq_track_of(struct km_user *user)
{
        return reinterpret_cast<struct tbq_online_ip_track *>(user->tbq);
}
static inline struct tbq_user_area *tbq_user_area_of(struct tbq_online_ip_track *track)
{
        return reinterpret_cast<struct tbq_user_area *>(track);
}
/* The user whose area the track is. */
static inline struct km_user *tbq_user_of_track(struct tbq_online_ip_track *track)
{
        return reinterpret_cast<struct km_user *>(reinterpret_cast<unsigned char *>(track) -
                                                  offsetof(struct km_user, tbq));
}

/* ---- The engine record. ---- */

struct tbq {
        /* The active configuration: the fields of tbq_config, in its order. */
        struct tbq_rule *rules;
        u32 rule_count;
        u32 max_backlog_packets;
        u32 latency_shift;
        u32 disable_timeout;

        struct list_head users; /* tbq_online_ip_track in use */
        struct list_head flows; /* initialised tbq_flow_ext */
        struct tbq_bucket_sched sched[TBQ_DIRS];
        u32 backlog_packets; /* packets queued now */
        u32 status;
        struct completion stop_done; /* signalled by the timer when a stop has drained */
        struct tbq_timer_wheel wheel;
};
static_assert(offsetof(struct tbq, rules) == offsetof(struct tbq_config, rules));
static_assert(offsetof(struct tbq, rule_count) == offsetof(struct tbq_config, rule_count));
static_assert(offsetof(struct tbq, disable_timeout) ==
              offsetof(struct tbq_config, disable_timeout));

extern struct tbq tbq;
extern u32 tbq_prio_count[TBQ_PRIO_NUM];
extern u32 wanid_bit;
extern const u32 tbq_weight_table[TBQ_PRIO_NUM];

/*
 * Why the engine gives up a packet instead of sending it. A host that keeps
 * books on every packet (the simulator's ledger) sets tbq_drop_trace; it is
 * null otherwise, and it is tested only on the paths that give a packet
 * up, never on the way of a packet that passes or waits.
 */
#define TBQ_DROP_FULL 0     /* refused at admission: max_backlog_packets wait already */
#define TBQ_DROP_TRIM 1     /* trimmed from its backlog to the backlog's limit */
#define TBQ_DROP_POLICY 2   /* refused at admission by the drop policy */
#define TBQ_DROP_REINJECT 3 /* reinjected with the drop verdict: device or record gone */
#define TBQ_DROP_RELEASE 4  /* queued under a user that was released */
#define TBQ_DROP_BASE 5     /* refused for the base module to drop: no packet record */
#define TBQ_DROP_CAUSES 6
inline void (*tbq_drop_trace)(const struct sk_buff *skb, u32 cause) = nullptr;
static inline void tbq_trace_drop(const struct sk_buff *skb, u32 cause)
{
        if (__builtin_expect(tbq_drop_trace != nullptr, 0))
                tbq_drop_trace(skb, cause);
}

/* Handlers for the base module's free events. */
struct zet_track_event {
        struct list_head list;
        void (*on_user_free)(struct tbq_online_ip_track *track);
        void (*on_flow_free)(struct tbq_flow_ext *flow);
};

/* Lowest set bit of a non-zero mask: mask & -mask, counted from bit 0. */
static inline u32 tbq_lowest_bit(u32 mask)
{
        return (u32)__builtin_ctz(mask);
}
#define tbq_for_each_bit(n, mask)                                                                  \
        for (u32 _m = (mask); _m && ((n = tbq_lowest_bit(_m)), true); _m &= _m - 1)

/* Engine log lines: info level, tagged, at most 10 per 5 s at each call site. */
#include "kernel/printk.h"
#define TBQ_INFO(fmt, ...) printk_ratelimited(KERN_INFO "*TBQ* " fmt, ##__VA_ARGS__)
