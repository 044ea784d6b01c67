/*
 * IP fragments: a datagram is tracked, shaped and sent whole.
 *
 * Only the first fragment of a datagram carries its ports, so a later one
 * cannot be told to its connection by itself. As a Linux router's
 * connection tracking defragments first, the base module gathers a
 * datagram's fragments until it has all of them and then hands on the
 * first fragment with the others chained behind it in offset order
 * (km_frag_list), nothing copied. The engine then decides, charges and
 * queues the datagram as one packet, by its bytes on the wire
 * (skb_wire_len): a datagram leaves whole or not at all, never reordered,
 * and the platform transmits or frees the chain with its head. Holding
 * later fragments only until the first arrives would not do: the engine
 * could queue some fragments and drop others, and a datagram cut short is
 * lost at its receiver anyway.
 *
 * Each fragment keeps its own identity (a host gives every one its own
 * verdict when the chain is sent or freed).
 *
 * Bounds: at most KM_FRAG_QUEUES datagrams are gathered at once, in
 * records of a fixed pool (no allocation here), holding at most
 * KM_FRAG_MEM bytes; a datagram still incomplete KM_FRAG_TIMEOUT after
 * its first fragment came is dropped, and when a new one finds no room
 * the oldest gives way. A fragment that overlaps one held, or whose
 * datagram would pass 65,535 bytes, drops its datagram (as Linux does).
 */
#include <cstring>

#include "kernel/printk.h"
#include "kmbase/conntrack.h"

/* Where a held fragment's payload lies in its datagram (the base module's use of cb). */
struct km_frag_cb {
        u16 offset; /* payload bytes before this fragment's */
        u16 len;    /* this fragment's payload bytes */
};
static_assert(sizeof(struct km_frag_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct km_frag_cb *km_frag_cb_of(struct sk_buff *skb)
{
        return reinterpret_cast<struct km_frag_cb *>(skb->cb);
}

/*
 * Which datagram a fragment belongs to. IPv4: the addresses in the first
 * words, the 16-bit identification and the protocol; IPv6: both whole
 * addresses and the 32-bit identification of the Fragment header.
 */
struct km_frag_key {
        u32 saddr[4], daddr[4]; /* network byte order */
        u32 id;                 /* network byte order */
        u8 proto;               /* IPv4's protocol; 0 for IPv6 */
        u8 family;              /* 4 or 6 */
};

/* A datagram being gathered. */
struct km_frag_queue {
        struct hlist_node hash; /* in its chain, while gathered */
        struct list_head link;  /* age list (oldest first) while gathered, else the free list */
        struct km_frag_key key;
        u32 born;              /* jiffies its first fragment came */
        struct sk_buff *frags; /* held, by offset, chained by km_frag_list */
        struct sk_buff *tail;  /* the last of them */
        u32 mem;               /* memory the held fragments take */
        u32 end;               /* payload length, known once the last fragment came; else 0 */
        u32 held;              /* payload bytes held (they never overlap) */
};

#define KM_FRAG_HASH_BITS 6

static struct km_frag_queue km_frag_pool[KM_FRAG_QUEUES];
static struct hlist_head km_frag_hash[1u << KM_FRAG_HASH_BITS];
static LIST_HEAD(km_frag_age);
static LIST_HEAD(km_frag_free);
static u32 km_frag_mem_used, km_frag_queues_used;

void km_frag_init(void)
{
        INIT_LIST_HEAD(&km_frag_age);
        INIT_LIST_HEAD(&km_frag_free);
        for (auto &h : km_frag_hash)
                INIT_HLIST_HEAD(&h);
        for (auto &q : km_frag_pool) {
                INIT_HLIST_NODE(&q.hash);
                list_add_tail(&q.link, &km_frag_free);
        }
        km_frag_mem_used = km_frag_queues_used = 0;
}

/*
 * What a held fragment costs: its whole buffer, not its length. A fragment
 * of 8 bytes still holds a block of the smallest size class, and a bound
 * that counted only bytes and records would let one datagram of 8,191 such
 * fragments hold several times KM_FRAG_MEM.
 */
static u32 km_frag_charge(const struct sk_buff *skb)
{
        return skb_truesize(skb);
}

static struct hlist_head *km_frag_bucket(const struct km_frag_key *k)
{
        u32 s = k->saddr[0] ^ k->saddr[1] ^ k->saddr[2] ^ k->saddr[3];
        u32 d = k->daddr[0] ^ k->daddr[1] ^ k->daddr[2] ^ k->daddr[3];
        u32 h = s * 0x9e3779b1u ^ d * 0x85ebca6bu ^ (k->id << 8 | k->proto) * 0xc2b2ae35u;
        return &km_frag_hash[h >> (32 - KM_FRAG_HASH_BITS)];
}

static bool km_frag_key_is(const struct km_frag_key *a, const struct km_frag_key *b)
{
        return !memcmp(a->saddr, b->saddr, sizeof(a->saddr)) &&
               !memcmp(a->daddr, b->daddr, sizeof(a->daddr)) && a->id == b->id &&
               a->proto == b->proto && a->family == b->family;
}

/* Frees a chain of fragments, one after the other. */
static void km_frag_free_chain(struct sk_buff *skb)
{
        while (skb) {
                struct sk_buff *next = skb->km_frag_list;
                skb->km_frag_list = nullptr;
                kfree_skb(skb);
                skb = next;
        }
}

/* Ends a queue; its fragments, if it still holds them, are freed. */
static void km_frag_queue_end(struct km_frag_queue *q)
{
        struct sk_buff *frags = q->frags;
        q->frags = q->tail = nullptr;
        hlist_del_init(&q->hash);
        list_del(&q->link);
        list_add(&q->link, &km_frag_free);
        km_frag_mem_used -= q->mem;
        km_frag_queues_used--;
        km_frag_free_chain(frags);
}

static void km_frag_queue_drop(struct km_frag_queue *q, const char *why)
{
        if (q->key.family == 6)
                printk_ratelimited(KERN_INFO "kmbase: a datagram of %pI6c dropped: %s\n",
                                   q->key.saddr, why);
        else
                printk_ratelimited(KERN_INFO "kmbase: a datagram of %pI4 dropped: %s\n",
                                   q->key.saddr, why);
        km_frag_queue_end(q);
}

/* Room for `mem` more bytes and, when `need_queue`, a free record: the oldest give way. */
static void km_frag_make_room(u32 mem, bool need_queue, const struct km_frag_queue *keep)
{
        while (!list_empty(&km_frag_age)) {
                if (km_frag_mem_used + mem <= KM_FRAG_MEM &&
                    (!need_queue || !list_empty(&km_frag_free)))
                        return;
                struct km_frag_queue *old =
                    list_first_entry(&km_frag_age, struct km_frag_queue, link);
                if (old == keep) {
                        if (old->link.next == &km_frag_age)
                                return;
                        old = list_entry(old->link.next, struct km_frag_queue, link);
                }
                km_frag_queue_drop(old, "no room for its fragments");
        }
}

static struct km_frag_queue *km_frag_find(const struct km_frag_key *k)
{
        struct km_frag_queue *q;
        hlist_for_each_entry(q, km_frag_bucket(k), hash)
        {
                if (km_frag_key_is(&q->key, k))
                        return q;
        }
        return nullptr;
}

static struct km_frag_queue *km_frag_queue_new(const struct km_frag_key *k, u32 mem)
{
        km_frag_make_room(mem, true, nullptr);
        if (list_empty(&km_frag_free))
                return nullptr;
        struct km_frag_queue *q = list_first_entry(&km_frag_free, struct km_frag_queue, link);
        q->key = *k;
        q->born = jiffies;
        q->frags = q->tail = nullptr;
        q->mem = q->end = q->held = 0;
        hlist_add_head(&q->hash, km_frag_bucket(k));
        list_del(&q->link);
        list_add_tail(&q->link, &km_frag_age);
        km_frag_queues_used++;
        km_gc_arm(q->born + KM_FRAG_TIMEOUT);
        return q;
}

/*
 * Puts the fragment in its place by offset; false when it overlaps one
 * held. Fragments mostly come in order: the tail is tried first.
 */
static bool km_frag_insert(struct km_frag_queue *q, struct sk_buff *skb)
{
        struct km_frag_cb *cb = km_frag_cb_of(skb);
        u32 start = cb->offset, stop = start + cb->len;
        struct sk_buff **pos = &q->frags, *prev = nullptr;
        if (q->tail && km_frag_cb_of(q->tail)->offset <= start) {
                prev = q->tail;
                pos = &q->tail->km_frag_list;
        } else {
                while (*pos && km_frag_cb_of(*pos)->offset <= start) {
                        prev = *pos;
                        pos = &(*pos)->km_frag_list;
                }
        }
        if (prev && (u32)km_frag_cb_of(prev)->offset + km_frag_cb_of(prev)->len > start)
                return false;
        if (*pos && km_frag_cb_of(*pos)->offset < stop)
                return false;
        skb->km_frag_list = *pos;
        *pos = skb;
        if (!skb->km_frag_list)
                q->tail = skb;
        return true;
}

/*
 * A complete datagram: its first fragment, with the others chained behind
 * it. They leave through the interfaces the last one came by, which were
 * just checked; their bytes are the head's km_frag_len.
 */
static struct sk_buff *km_frag_queue_take(struct km_frag_queue *q, const struct sk_buff *last)
{
        struct sk_buff *head = q->frags;
        u32 rest = 0;
        for (struct sk_buff *f = head; f; f = f->km_frag_list) {
                f->dev = last->dev;
                f->km_in_dev = last->km_in_dev;
                if (f != head)
                        rest += f->len;
        }
        head->km_frag_len = rest;
        q->frags = q->tail = nullptr;
        km_frag_queue_end(q);
        return head;
}

/*
 * A fragment of datagram k: its payload is len bytes at offset, behind hl
 * bytes of headers that the whole datagram has once.
 */
static struct sk_buff *km_frag_gather_key(struct sk_buff *skb, const struct km_frag_key *k, u32 hl,
                                          u32 offset, u32 len, bool more, int *verdict)
{
        *verdict = KM_FWD_STOLEN;
        struct km_frag_queue *q = km_frag_find(k);
        /* A fragment before the last must end on an 8-byte boundary; none may end past 65,535. */
        if (hl + offset + len > 0xffff || (more && (len == 0 || len % 8)) ||
            (q && q->end && offset + len > q->end)) {
                if (q)
                        km_frag_queue_drop(q, "a fragment out of bounds");
                *verdict = KM_FWD_DROP;
                kfree_skb(skb);
                return nullptr;
        }
        u32 mem = km_frag_charge(skb);
        if (q)
                km_frag_make_room(mem, false, q);
        else
                q = km_frag_queue_new(k, mem);
        if (!q || km_frag_mem_used + mem > KM_FRAG_MEM) {
                if (q)
                        km_frag_queue_drop(q, "no room for its fragments");
                *verdict = KM_FWD_DROP;
                kfree_skb(skb);
                return nullptr;
        }
        if (!more && q->end) {
                km_frag_queue_drop(q, "two last fragments");
                *verdict = KM_FWD_DROP;
                kfree_skb(skb);
                return nullptr;
        }

        struct km_frag_cb *cb = km_frag_cb_of(skb);
        cb->offset = (u16)offset;
        cb->len = (u16)len;
        skb->km_frag_list = nullptr;
        skb->km_frag_len = 0;
        if (!km_frag_insert(q, skb)) {
                km_frag_queue_drop(q, "overlapping fragments");
                *verdict = KM_FWD_DROP;
                kfree_skb(skb);
                return nullptr;
        }
        q->mem += mem;
        km_frag_mem_used += mem;
        q->held += len;
        if (!more) {
                q->end = offset + len;
                const struct km_frag_cb *t = km_frag_cb_of(q->tail);
                if ((u32)t->offset + t->len > q->end) {
                        km_frag_queue_drop(q, "a fragment out of bounds");
                        *verdict = KM_FWD_DROP;
                        return nullptr;
                }
        }
        if (q->end && q->held == q->end)
                return km_frag_queue_take(q, skb);
        return nullptr;
}

struct sk_buff *km_frag_gather(struct sk_buff *skb, int *verdict)
{
        const struct iphdr *iph = ip_hdr(skb);
        u32 hl = iph->ihl * 4u, len = ntohs(iph->tot_len) - hl;
        u16 frag = ntohs(iph->frag_off);
        struct km_frag_key k = {};
        k.saddr[0] = iph->saddr;
        k.daddr[0] = iph->daddr;
        k.id = iph->id;
        k.proto = iph->protocol;
        k.family = 4;
        return km_frag_gather_key(skb, &k, hl, (frag & IP_OFFSET) * 8u, len, frag & IP_MF, verdict);
}

/* The 65,535 bound is the payload length's: what follows the fixed header. */
struct sk_buff *km_frag_gather6(struct sk_buff *skb, const struct km_frag6 *f, int *verdict)
{
        struct km_frag_key k = {};
        memcpy(k.saddr, &f->saddr, sizeof(k.saddr));
        memcpy(k.daddr, &f->daddr, sizeof(k.daddr));
        k.id = f->id;
        k.family = 6;
        return km_frag_gather_key(skb, &k, f->unfrag, f->offset, f->len, f->more, verdict);
}

void km_frag_expire(u32 now)
{
        while (!list_empty(&km_frag_age)) {
                struct km_frag_queue *q =
                    list_first_entry(&km_frag_age, struct km_frag_queue, link);
                if (time_before(now, q->born + KM_FRAG_TIMEOUT))
                        return;
                km_frag_queue_drop(q, "incomplete");
        }
}

bool km_frag_next_expiry(u32 *at)
{
        if (list_empty(&km_frag_age))
                return false;
        *at = list_first_entry(&km_frag_age, struct km_frag_queue, link)->born + KM_FRAG_TIMEOUT;
        return true;
}

void km_frag_flush(void)
{
        while (!list_empty(&km_frag_age))
                km_frag_queue_end(list_first_entry(&km_frag_age, struct km_frag_queue, link));
}

u32 km_frag_datagrams(void)
{
        return km_frag_queues_used;
}
u32 km_frag_bytes(void)
{
        return km_frag_mem_used;
}
u32 km_frag_packets(void)
{
        u32 n = 0;
        struct km_frag_queue *q;
        list_for_each_entry(q, &km_frag_age, link)
        {
                for (const struct sk_buff *f = q->frags; f; f = f->km_frag_list)
                        n++;
        }
        return n;
}
