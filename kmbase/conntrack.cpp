/*
 * Connection and user records: the two tables, the idle timeouts and the
 * deferred free.
 *
 * A connection is known by its key (LAN address and port, WAN address and
 * port, protocol), which both directions of it share. The table holds one
 * reference on the tracking entry and every packet on its way holds one
 * more (the engine's queued packets included), so the table lets a record
 * go only when it is idle and no packet holds it; a packet that arrives
 * after that finds no record and starts a new connection.
 *
 * Timeouts: every record waits for its idle time on a timing wheel (one
 * for connections, one for users), in the slot of the jiffy it is due; a
 * packet only stamps the record, and the timer looks at each slot as its
 * jiffy comes (the wheels below). The timer runs while there are records
 * at all, and only then.
 *
 * Freeing a record runs the engine's free slot, which changes the engine's
 * records. The engine frees packets, and so may drop the last reference on
 * a connection, inside its own bottom-half sections and between the steps
 * of an operation: a record whose last reference goes there waits on the
 * to-free list until the base module's own code runs at the top again
 * (its timer, the next packet), so a free never re-enters the engine in
 * the middle of something.
 */
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kmbase/conntrack.h"

/*
 * Every new connection looks its user up, and each record on the way is a
 * cache miss at router scale: the user table gets as many chains as the
 * next power of two at or above its limit, so a full table holds at most
 * one record a chain on average. (A packet of a known connection reaches
 * its user through the connection record, never through this table.)
 */
#define KM_HASH_MIN_BITS 4

/* The idle timeouts of connections. */
enum km_timeout {
        KM_TO_TCP_CLOSING,
        KM_TO_UNREPLIED,
        KM_TO_TCP_UNREPLIED,
        KM_TO_STREAM,
        KM_TO_TCP,
        KM_TO_NUM,
};
static constexpr u32 km_timeout_jiffies[KM_TO_NUM] = {
    KM_TIMEOUT_TCP_CLOSING, KM_TIMEOUT_UNREPLIED, KM_TIMEOUT_TCP_UNREPLIED,
    KM_TIMEOUT_STREAM,      KM_TIMEOUT_TCP,
};

static struct hlist_head *km_user_hash;
static u32 km_user_hash_bits;
static LIST_HEAD(km_to_free);
static u32 km_conns, km_users, km_deferred;
static u32 km_user_conn_cap;     /* connections one user may hold, fixed while the tables are up */
static struct km_user *km_heavy; /* a user holding the most of the table when last looked for */
static struct timer_list km_gc_timer;
static bool km_tables_up;

/* Nesting of the base module's own top-level code, and of calls into the engine. */
static int km_own_depth, km_engine_depth;

void km_own_enter(void)
{
        km_own_depth++;
}
void km_own_exit(void)
{
        BUG_ON(km_own_depth <= 0);
        km_own_depth--;
}
void km_engine_enter(void)
{
        km_engine_depth++;
}
void km_engine_exit(void)
{
        BUG_ON(km_engine_depth <= 0);
        km_engine_depth--;
}

static bool km_may_free_now(void)
{
        return km_engine_depth == 0 && (kernel_bh_depth() == 0 || km_own_depth > 0);
}

/* ---- The timer. ---- */

void km_gc_arm(u32 at)
{
        if (!km_tables_up)
                return;
        if (time_before_eq(at, jiffies))
                at = jiffies + 1;
        if (!timer_pending(&km_gc_timer) || time_before(at, km_gc_timer.expires))
                mod_timer(&km_gc_timer, at);
}

/*
 * ---- The idle wheels. ----
 *
 * A record waits for its idle time in the slot of the jiffy it is due,
 * one slot a jiffy for KM_WHEEL_SLOTS jiffies ahead (82 s; 64 KB a wheel
 * on the target); a record due further ahead waits in the last slot and
 * is looked at again then (a TCP connection's 600 s take eight looks). A
 * packet only stamps last_seen: moving the record on every packet would
 * touch both its neighbours' lines each time. When a record's slot comes,
 * expiry works its time out from last_seen and, if it was seen since,
 * moves it to that time's slot: one step whatever the number of records,
 * so a crowd of connections made in one jiffy and coming due in one while
 * still active costs one step each, not a walk past all the others each.
 *
 * One run of the timer looks at KM_GC_BUDGET records of a wheel at most
 * (about 0.3 ms on the machines we measure on, bench/expiry.cpp): the
 * rest wait for the next jiffy, so no jiffy's expiry takes longer however
 * many records come due in it. A record is never taken before its time,
 * and is taken at its time while the records due before it fit the
 * budget; beyond that it waits a jiffy for each budget's worth ahead of
 * it.
 *
 * Invariant: a record's slot is that of a jiffy from `next` on, less than
 * KM_WHEEL_SLOTS after it, and never after the record's own time; so the
 * slot of `next` holds only records of that jiffy.
 */
#define KM_WHEEL_BITS 13
#define KM_WHEEL_SLOTS (1u << KM_WHEEL_BITS)

struct km_wheel {
        struct list_head slot[KM_WHEEL_SLOTS];
        u32 next;  /* the first jiffy whose slot has not run */
        u32 count; /* records on the wheel */
};
static struct km_wheel km_conn_wheel, km_user_wheel;

static void km_wheel_init(struct km_wheel *w)
{
        for (auto &s : w->slot)
                INIT_LIST_HEAD(&s);
        w->next = jiffies;
        w->count = 0;
}

/* Puts a record, on the wheel or not yet, in the slot of `due` (or the last slot before it). */
template <typename T>
static void km_wheel_place(struct km_wheel *w, T *rec, u32 due)
{
        if (!list_empty(&rec->link))
                list_del(&rec->link);
        else if (!w->count++)
                w->next = jiffies; /* an empty wheel starts from now */
        u32 last = w->next + KM_WHEEL_SLOTS - 1;
        u32 at = time_after(due, last) ? last : time_before(due, w->next) ? w->next : due;
        list_add_tail(&rec->link, &w->slot[at & (KM_WHEEL_SLOTS - 1)]);
        km_gc_arm(at);
}

template <typename T>
static void km_wheel_take(struct km_wheel *w, T *rec)
{
        BUG_ON(list_empty(&rec->link) || !w->count);
        list_del_init(&rec->link);
        w->count--;
}

/*
 * Runs the slots of the jiffies up to `now`, KM_GC_BUDGET records at
 * most; `visit` takes each record off its slot, for good or to a later
 * one. False when records that have come are left for the next run.
 */
template <typename T, typename Visit>
static bool km_wheel_run(struct km_wheel *w, u32 now, Visit visit)
{
        u32 budget = KM_GC_BUDGET;
        while (w->count && !time_after(w->next, now)) {
                struct list_head *s = &w->slot[w->next & (KM_WHEEL_SLOTS - 1)];
                while (!list_empty(s)) {
                        if (!budget--)
                                return false;
                        visit(list_first_entry(s, T, link));
                }
                w->next++;
        }
        return true;
}

/* Every record on the wheel, in the order of their slots; `fn` may take each off. */
template <typename T, typename Fn>
static void km_wheel_for_each(struct km_wheel *w, Fn fn)
{
        for (u32 i = 0; i < KM_WHEEL_SLOTS; i++) {
                struct list_head *s = &w->slot[(w->next + i) & (KM_WHEEL_SLOTS - 1)];
                T *rec, *tmp;
                list_for_each_entry_safe(rec, tmp, s, link) fn(rec);
        }
}

/* ---- Users. ---- */

static struct hlist_head *km_user_bucket(u32 ip)
{
        return &km_user_hash[km_mix(ip) >> (32 - km_user_hash_bits)];
}

/*
 * The records come from caches of their own, each object on a cache line
 * of its own start (the small port counts, which only a new connection
 * reads, packed). The caches live as long as the program: a record may
 * outlive a reload of this module's tables.
 */
struct kmem_cache *km_cache(struct kmem_cache *&cache, const char *name, size_t size,
                            unsigned long flags)
{
        if (!cache)
                cache = kmem_cache_create(name, size, 0, flags, nullptr);
        BUG_ON(!cache);
        return cache;
}
static struct kmem_cache *km_user_cache, *km_conn_cache, *km_port_cache;
static struct kmem_cache *km_users_kc(void)
{
        return km_cache(km_user_cache, "km_user", sizeof(struct km_user));
}
/*
 * What a record takes on the 32-bit target, line-aligned, as the defaults
 * of the limits are reckoned (kmbase.h, README).
 */
static_assert(sizeof(void *) != 4 || sizeof(struct km_user) <= 6016,
              "a user record takes 6,016 bytes on the target");
static_assert(sizeof(void *) != 4 || sizeof(struct km_conn) <= 384,
              "a connection takes 384 bytes on the target");
static struct kmem_cache *km_conns_kc(void)
{
        return km_cache(km_conn_cache, "nf_conntrack", sizeof(struct km_conn));
}

struct km_user *km_user_alloc(u32 ip_be, const u8 mac[6])
{
        auto *u = static_cast<km_user *>(kmem_cache_alloc(km_users_kc(), GFP_ATOMIC | __GFP_ZERO));
        if (!u)
                return nullptr;
        u->ip = ip_be;
        memcpy(u->mac, mac, 6);
        u->mac_seen = jiffies;
        INIT_LIST_HEAD(&u->link);
        INIT_LIST_HEAD(&u->conn_list);
        return u;
}

void km_user_free(struct km_user *user)
{
        if (!user)
                return;
        BUG_ON(user->conns != 0);
        if (km_heavy == user)
                km_heavy = nullptr;
        if (!hlist_unhashed(&user->hash)) {
                hlist_del_init(&user->hash);
                km_users--;
        }
        if (!list_empty(&user->link))
                km_wheel_take(&km_user_wheel, user);
        km_user_forget6(user);
        if (km_zet_user_tbq_free) {
                km_engine_enter();
                km_zet_user_tbq_free(user->tbq);
                km_engine_exit();
        }
        kmem_cache_free(km_users_kc(), user);
}

struct km_user *km_user_lookup(u32 ip)
{
        struct km_user *u;
        hlist_for_each_entry(u, km_user_bucket(ip), hash)
        {
                /* A user of an IPv6-only host has no IPv4 address, not 0.0.0.0. */
                if (u->ip == ip && !u->v6only)
                        return u;
        }
        return nullptr;
}

/* A user of the table takes its place on the wheel with its first packet. */
static inline void km_user_touch(struct km_user *u)
{
        u->last_seen = jiffies;
        if (list_empty(&u->link))
                km_wheel_place(&km_user_wheel, u, u->last_seen + KM_TIMEOUT_USER);
}

/* ---- Limits. ---- */

u32 km_max_users = KM_MAX_USERS_DEFAULT;
u32 km_max_conns = KM_MAX_CONNS_DEFAULT;
u32 km_max_conns_per_user;

int kmbase_set_limits(u32 max_users, u32 max_conns, u32 max_conns_per_user)
{
        if (km_tables_up)
                return -EBUSY;
        if (!max_users || max_users > KM_MAX_USERS_CEILING || !max_conns ||
            max_conns > KM_MAX_CONNS_CEILING || max_conns_per_user > KM_MAX_CONNS_CEILING)
                return -EINVAL;
        km_max_users = max_users;
        km_max_conns = max_conns;
        km_max_conns_per_user = max_conns_per_user;
        return 0;
}

u32 km_user_conn_limit(void)
{
        if (km_max_conns_per_user)
                return km_max_conns_per_user;
        u32 floor = km_max_conns < KM_CONNS_PER_USER_FLOOR ? km_max_conns : KM_CONNS_PER_USER_FLOOR;
        u32 share = km_max_conns / KM_CONNS_PER_USER_SHARE;
        return share > floor ? share : floor;
}

/* Bits of the smallest power of two at or above n, at least KM_HASH_MIN_BITS. */
u32 km_hash_bits_for(u32 n)
{
        u32 bits = KM_HASH_MIN_BITS;
        while ((1u << bits) < n)
                bits++;
        return bits;
}

struct km_user *km_user_new_at(u32 ip, const u8 *mac, bool v6only)
{
        struct km_user *u;
        if (km_users >= km_max_users) {
                if (v6only)
                        printk_ratelimited(KERN_INFO "kmbase: user limit of %u reached, IPv6 host "
                                                     "%pM passes untracked\n",
                                           km_max_users, mac);
                else
                        printk_ratelimited(KERN_INFO "kmbase: user limit of %u reached, %pI4 "
                                                     "passes untracked\n",
                                           km_max_users, &ip);
                return nullptr;
        }
        u = km_user_alloc(ip, mac);
        if (!u)
                return nullptr;
        u->v6only = v6only;
        hlist_add_head(&u->hash, km_user_bucket(ip));
        km_users++;
        km_user_touch(u);
        km_user_mac_learned(u, mac);
        return u;
}

/*
 * A host that came with IPv6 first has a user of its own, known by its
 * MAC: its first IPv4 address, sent from that MAC, becomes that user's,
 * so that both families stay one user from then on. The engine hears of
 * it as of a MAC change, and puts the user on the rules of its IPv4
 * address.
 */
struct km_user *km_user_adopt(u32 ip, const u8 *mac)
{
        struct km_user *u = km_user_of_mac(mac);
        if (!u || !u->v6only)
                return nullptr;
        hlist_del_init(&u->hash);
        u->ip = ip;
        u->v6only = false;
        hlist_add_head(&u->hash, km_user_bucket(ip));
        if (km_zet_user_mac_change) {
                km_engine_enter();
                km_zet_user_mac_change(u->tbq, u->mac);
                km_engine_exit();
        }
        return u;
}

/* A user for `ip`, which has none in the table yet. */
static struct km_user *km_user_new(u32 ip)
{
        static const u8 unknown_mac[6] = {};
        return km_user_new_at(ip, unknown_mac, false);
}

/* A user's last connection went: it idles from now, or goes if it left the table. */
static void km_user_conns_gone(struct km_user *u)
{
        if (u->orphan)
                km_user_free(u);
        else if (!hlist_unhashed(&u->hash))
                km_user_touch(u);
}

/*
 * ---- Local UDP ports per LAN host. ----
 *
 * Each UDP connection counts once on its LAN host's local port, from its
 * record's birth to its free; the P2P limit reads the count through the
 * connection (km_lan_port_count), so a packet never searches this table.
 * A count is made for a connection's first packet and found again only
 * then: a quarter of the connection table's chains keeps that search to a
 * few records even with every connection on a port of its own. Without
 * memory for a count the connection is not counted, as the engine's own
 * port table does.
 */
struct km_port_use {
        struct hlist_node hash;
        const struct km_user *host; /* both families of a host count together */
        u16 port;                   /* host byte order */
        u32 count;                  /* connections counted here; the count goes at 0 */
};

static struct hlist_head *km_port_hash;
static u32 km_port_hash_bits;

static struct kmem_cache *km_ports_kc(void)
{
        return km_cache(km_port_cache, "km_port_use", sizeof(struct km_port_use), 0);
}

static struct hlist_head *km_port_bucket(const struct km_user *host, u16 port)
{
        u32 h = (u32)(uintptr_t)host ^ (u32)((u64)(uintptr_t)host >> 32);
        return &km_port_hash[km_mix(h ^ km_mix(port)) >> (32 - km_port_hash_bits)];
}

static struct km_port_use *km_port_use_get(const struct km_user *host, u16 port)
{
        struct hlist_head *b = km_port_bucket(host, port);
        struct km_port_use *pu;
        hlist_for_each_entry(pu, b, hash)
        {
                if (pu->host == host && pu->port == port) {
                        pu->count++;
                        return pu;
                }
        }
        pu = static_cast<km_port_use *>(kmem_cache_alloc(km_ports_kc(), GFP_ATOMIC | __GFP_ZERO));
        if (!pu)
                return nullptr;
        pu->host = host;
        pu->port = port;
        pu->count = 1;
        hlist_add_head(&pu->hash, b);
        return pu;
}

static void km_port_use_put(struct km_port_use *pu)
{
        if (--pu->count)
                return;
        hlist_del_init(&pu->hash);
        kmem_cache_free(km_ports_kc(), pu);
}

u32 km_lan_port_count(const struct sk_buff *skb)
{
        if (!skb || !skb->nfct)
                return 0;
        const struct km_ct_ext *ext = km_ct_ext_of(reinterpret_cast<const nf_conn *>(skb->nfct));
        return ext && ext->port_use ? ext->port_use->count : 0;
}

/* ---- Connections. ---- */

static void km_ct_free(struct nf_conn *ct)
{
        km_conn_free_ext(ct);
        if (ct->status & KM_IPS_INET6)
                km_conn6_free_obj(ct);
        else
                kmem_cache_free(km_conns_kc(), km_conn_of_ct(ct));
}

static void km_conn_destroy(struct nf_conntrack *nfct)
{
        auto *ct = reinterpret_cast<nf_conn *>(nfct);
        struct km_ct_ext *ext = km_ct_ext_of(ct);
        if (!ext || km_may_free_now()) {
                km_ct_free(ct);
                return;
        }
        ext->flags |= KM_CT_DEFERRED;
        list_add_tail(&ext->link, &km_to_free);
        km_deferred++;
        km_gc_arm(jiffies + 1);
}

struct nf_conn *km_conn_alloc(struct km_user *user, u8 protonum, u32 saddr, u16 sport, u32 daddr,
                              u16 dport)
{
        void *obj = kmem_cache_alloc(km_conns_kc(), GFP_ATOMIC | __GFP_ZERO);
        if (!obj)
                return nullptr;
        return km_conn_init(obj, user, protonum, saddr, sport, daddr, dport);
}

struct nf_conn *km_conn_init(void *obj, struct km_user *user, u8 protonum, u32 saddr, u16 sport,
                             u32 daddr, u16 dport)
{
        auto *c = static_cast<struct km_conn *>(obj);
        struct nf_conn *ct = &c->ct;
        struct km_ct_ext *ext = &c->ext;
        ct->ct_general.use = 1;
        ct->ct_general.destroy = km_conn_destroy;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.src.ip = saddr;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.src.port = sport;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.ip = daddr;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.port = dport;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.protonum = protonum;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.src.ip = daddr;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.src.port = dport;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.ip = saddr;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.port = sport;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.protonum = protonum;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.dir = IP_CT_DIR_REPLY;
        INIT_LIST_HEAD(&ext->link);
        INIT_LIST_HEAD(&ext->user_link);
        ext->user = user;
        c->key.proto = protonum;
        if (user)
                user->conns++;
        ct->km_ext = ext;
        return ct;
}

void km_conn_free_ext(struct nf_conn *ct)
{
        struct km_ct_ext *ext = km_ct_ext_of(ct);
        if (!ext)
                return;
        /* The table lets a record go before its last reference, never with it. */
        BUG_ON(ext->flags & KM_CT_INDEXED);
        if (ext->flags & KM_CT_DEFERRED) {
                list_del_init(&ext->link);
                km_deferred--;
        }
        if (ext->port_use) {
                km_port_use_put(ext->port_use);
                ext->port_use = nullptr;
        }
        if (ext->port_reported && km_nf_port_del) {
                km_engine_enter();
                km_nf_port_del(km_ct_key(ext)->lan_port);
                km_engine_exit();
        }
        if (km_zet_track_tbq_free) {
                km_engine_enter();
                km_zet_track_tbq_free(ext);
                km_engine_exit();
        }
        struct km_user *u = ext->user;
        ct->km_ext = nullptr; /* its memory goes with the entry's */
        if (u && --u->conns == 0)
                km_user_conns_gone(u);
}

void kmbase_reap(void)
{
        if (km_engine_depth || list_empty(&km_to_free))
                return;
        km_own_enter();
        while (!list_empty(&km_to_free)) {
                struct km_ct_ext *ext = list_first_entry(&km_to_free, struct km_ct_ext, link);
                list_del_init(&ext->link);
                ext->flags &= ~KM_CT_DEFERRED;
                km_deferred--;
                km_ct_free(km_ct_of(ext));
        }
        km_own_exit();
}

struct nf_conn *km_conn_lookup(u8 proto, u32 lan_ip, u16 lan_port, u32 wan_ip, u16 wan_port)
{
        struct km_conn_key k = {lan_ip, wan_ip, lan_port, wan_port, proto};
        struct km_conn_probe p = km_conn_probe_of(&k);
        struct km_ct_ext *ext = km_conn_table_find(&p, &k);
        return ext ? km_ct_of(ext) : nullptr;
}

/*
 * Only UDP ports are reported: the engine counts connections per local UDP
 * port to hold back P2P programs, and a TCP server port with many clients
 * is no such sign.
 */
static void km_conn_report_port(struct km_ct_ext *ext)
{
        const struct km_conn_key *k = km_ct_key(ext);
        if (k->proto != IPPROTO_UDP || !k->lan_port || ext->port_reported || !km_nf_port_add)
                return;
        km_engine_enter();
        km_nf_port_add(k->lan_port);
        km_engine_exit();
        ext->port_reported = true;
}

static enum km_timeout km_conn_timeout(const struct km_ct_ext *ext)
{
        bool replied =
            (ext->flags & (KM_CT_SEEN_UP | KM_CT_SEEN_DOWN)) == (KM_CT_SEEN_UP | KM_CT_SEEN_DOWN);
        switch (km_ct_key(ext)->proto) {
        case IPPROTO_TCP:
                if (ext->flags & KM_CT_CLOSING)
                        return KM_TO_TCP_CLOSING;
                return replied ? KM_TO_TCP : KM_TO_TCP_UNREPLIED;
        case IPPROTO_ICMP:
                return KM_TO_UNREPLIED;
        case IPPROTO_ICMPV6:
                if (ext->flags & KM_CT_INET6)
                        return KM_TO_UNREPLIED; /* echo, as ICMP */
                return replied ? KM_TO_STREAM : KM_TO_UNREPLIED;
        default:
                return replied ? KM_TO_STREAM : KM_TO_UNREPLIED;
        }
}

/*
 * ---- Early drop. ----
 *
 * A full table makes room the way connection tracking does, by dropping a
 * connection early, and takes it from a host that holds the most of the
 * table: a host under its share (every host that gets this far) is then
 * always tracked while any host holds as many as it does. Eight hosts at
 * their share fill the table between them, and one SYN every few seconds
 * each keeps it full; without this a ninth host's new connections would
 * all go unshaped. Of that host's connections, the oldest few are looked
 * at: the first unreplied or closing one goes, else the one idle longest,
 * one that a queued packet holds only if all of them are held (it leaves
 * the table and goes with its packets).
 *
 * Which host holds the most is kept as connections join the table; one
 * that has lost connections since may no longer be the first, and is
 * looked for again, across the user table, only once it holds fewer than
 * the host asking (rare: the host taken from is the one that shrinks).
 */
#define KM_EARLY_DROP_SCAN 8u

static void km_conn_expire(struct km_ct_ext *ext);

static void km_user_tabled(struct km_user *u)
{
        u->tabled++;
        if (!km_heavy || u->tabled > km_heavy->tabled)
                km_heavy = u;
}

/* A host that holds at least as many of the table as `u`, and the most when last looked for. */
static struct km_user *km_heaviest(const struct km_user *u)
{
        if (km_heavy && km_heavy->tabled && km_heavy->tabled >= u->tabled)
                return km_heavy;
        km_heavy = nullptr;
        for (u32 i = 0; i < 1u << km_user_hash_bits; i++) {
                struct km_user *v;
                hlist_for_each_entry(v, &km_user_hash[i], hash)
                {
                        if (!km_heavy || v->tabled > km_heavy->tabled)
                                km_heavy = v;
                }
        }
        return km_heavy && km_heavy->tabled ? km_heavy : nullptr;
}

static struct km_ct_ext *km_early_drop_victim(struct km_user *v)
{
        struct km_ct_ext *ext, *best = nullptr;
        bool best_held = false;
        u32 looked = 0;
        list_for_each_entry(ext, &v->conn_list, user_link)
        {
                bool held = km_ct_of(ext)->ct_general.use > 1;
                bool replied = (ext->flags & (KM_CT_SEEN_UP | KM_CT_SEEN_DOWN)) ==
                               (KM_CT_SEEN_UP | KM_CT_SEEN_DOWN);
                if (!held && (!replied || (ext->flags & KM_CT_CLOSING)))
                        return ext;
                if (!best || (best_held && !held) ||
                    (held == best_held && time_before(ext->last_seen, best->last_seen))) {
                        best = ext;
                        best_held = held;
                }
                if (++looked == KM_EARLY_DROP_SCAN)
                        break;
        }
        return best;
}

/* Room for one more connection of `u`, which is under its share: false if none can be had. */
static bool km_conn_early_drop(const struct km_user *u)
{
        struct km_user *v = km_heaviest(u);
        struct km_ct_ext *victim = v ? km_early_drop_victim(v) : nullptr;
        if (!victim)
                return false;
        printk_ratelimited(KERN_INFO "kmbase: connection limit of %u reached, a connection of "
                                     "%pI4 makes room for one of %pI4\n",
                           km_max_conns, &v->ip, &u->ip);
        km_conn_expire(victim);
        return true;
}

struct km_ct_ext *km_conn_get(const struct km_tuple *t, u32 dir, struct km_conn_probe *probe,
                              const u8 *src_mac, enum km_conn_got *got)
{
        const struct km_conn_key &key = t->key;
        u32 lan_ip = key.lan_ip, wan_ip = key.wan_ip;
        u16 lan_port = key.lan_port, wan_port = key.wan_port;

        *got = KM_CONN_UNTRACKED;
        struct km_conn_probe own;
        if (!probe) {
                own = km_conn_probe_of(&key);
                probe = &own;
        }
        struct km_ct_ext *ext = km_conn_table_find(probe, &key);
        if (ext) {
                *got = KM_CONN_FOUND;
                return ext;
        }

        struct km_user *u = km_user_lookup(lan_ip);
        enum km_conn_got room = km_conn_room(u);
        if (room == KM_CONN_REFUSED) {
                printk_ratelimited(KERN_INFO
                                   "kmbase: %pI4 holds %u connections, a new one is dropped\n",
                                   &lan_ip, u->conns);
                *got = KM_CONN_REFUSED;
                return nullptr;
        }
        if (!u && dir == SKB_DIR_UPLOAD)
                u = km_user_adopt(lan_ip, src_mac);
        if (!u)
                u = km_user_new(lan_ip);
        if (!u)
                return nullptr;
        if (!km_conn_table_room(u)) {
                printk_ratelimited(KERN_INFO "kmbase: connection limit of %u reached, a new "
                                             "connection of %pI4 passes untracked\n",
                                   km_max_conns, &lan_ip);
                return nullptr;
        }
        /* The original direction is that of the first packet. */
        bool up = dir == SKB_DIR_UPLOAD;
        struct nf_conn *ct =
            km_conn_alloc(u, key.proto, up ? lan_ip : wan_ip, htons(up ? lan_port : wan_port),
                          up ? wan_ip : lan_ip, htons(up ? wan_port : lan_port));
        if (!ct)
                return nullptr;
        ext = km_ct_ext_of(ct);
        *km_ct_key(ext) = key;
        km_conn_table_add(ext);
        km_conn_start(ext);
        *got = KM_CONN_NEW;
        return ext;
}

enum km_conn_got km_conn_room(const struct km_user *u)
{
        /*
         * A host at its own share is refused before the table's limit is
         * looked at: passing its new connection untracked would let it
         * out of its own shaping, so the packet is dropped. A host within
         * its share that finds the table full has room made for it.
         */
        if (u && u->conns >= km_user_conn_cap)
                return KM_CONN_REFUSED;
        return KM_CONN_NEW;
}

bool km_conn_table_room(const struct km_user *u)
{
        return km_conns < km_max_conns || km_conn_early_drop(u);
}

void km_conn_start(struct km_ct_ext *ext)
{
        struct km_user *u = ext->user;
        list_add_tail(&ext->user_link, &u->conn_list);
        km_user_tabled(u);
        ext->timeout = km_conn_timeout(ext);
        ext->last_seen = jiffies;
        km_wheel_place(&km_conn_wheel, ext, ext->last_seen + km_timeout_jiffies[ext->timeout]);
        km_conns++;
        const struct km_conn_key *k = km_ct_key(ext);
        if (k->proto == IPPROTO_UDP && k->lan_port)
                ext->port_use = km_port_use_get(u, k->lan_port);
        km_conn_report_port(ext);
}

#define KM_TCP_FIN 0x01u
#define KM_TCP_SYN 0x02u
#define KM_TCP_RST 0x04u
#define KM_TCP_ACK 0x10u

void km_conn_seen(struct km_ct_ext *ext, const struct km_tuple *t, u32 dir, const u8 *src_mac)
{
        static const u8 no_mac[6] = {};

        u32 flags = ext->flags | (dir == SKB_DIR_UPLOAD ? KM_CT_SEEN_UP : KM_CT_SEEN_DOWN);
        if (t->key.proto == IPPROTO_TCP) {
                if (t->tcp_flags & (KM_TCP_FIN | KM_TCP_RST))
                        flags |= KM_CT_CLOSING;
                else if ((t->tcp_flags & (KM_TCP_SYN | KM_TCP_ACK)) == KM_TCP_SYN)
                        flags &= ~KM_CT_CLOSING; /* the tuple opens again */
        }
        ext->last_seen = jiffies;
        /*
         * The timeout follows from the flags alone: most packets change no
         * flag and so no timeout. A new one counts from now, and the
         * record moves at once, as its time may now come before its slot.
         */
        if (flags != ext->flags) {
                ext->flags = flags;
                u8 timeout = km_conn_timeout(ext);
                if (timeout != ext->timeout) {
                        ext->timeout = timeout;
                        km_wheel_place(&km_conn_wheel, ext,
                                       ext->last_seen + km_timeout_jiffies[timeout]);
                }
        }

        struct km_user *u = ext->user;
        if (!u)
                return;
        /*
         * Only a frame from the LAN side carries the user's own address. A
         * user whose first packet was a download learns it here, and an
         * address can move to another host once its MAC has been quiet
         * for KM_MAC_HOLD (kmbase.h): either way the engine hears of it,
         * since single rules go by MAC. Two hosts sending from one address
         * in turn move nothing, and so cost the engine no rebinding.
         */
        if (dir == SKB_DIR_UPLOAD) {
                if (!memcmp(src_mac, u->mac, 6)) {
                        u->mac_seen = jiffies;
                } else if (memcmp(src_mac, no_mac, 6) &&
                           (!memcmp(u->mac, no_mac, 6) ||
                            !time_before(jiffies, u->mac_seen + KM_MAC_HOLD))) {
                        km_user_mac_learned(u, src_mac);
                        u->mac_seen = jiffies;
                        if (km_zet_user_mac_change) {
                                km_engine_enter();
                                km_zet_user_mac_change(u->tbq, u->mac);
                                km_engine_exit();
                        }
                }
        }
        km_user_touch(u);
}

/* Takes the table's reference away; the record goes with the last reference. */
static void km_conn_expire(struct km_ct_ext *ext)
{
        if (ext->flags & KM_CT_INET6)
                km_conn6_table_del(ext);
        else
                km_conn_table_del(ext);
        km_wheel_take(&km_conn_wheel, ext);
        list_del_init(&ext->user_link);
        ext->user->tabled--;
        km_conns--;
        nf_conntrack_put(&km_ct_of(ext)->ct_general);
}

void km_conn_unlink(struct km_ct_ext *ext)
{
        km_conn_expire(ext);
}

/*
 * Process context, while packets may flow: the wheel and the lists are
 * the packet path's too, so they are walked with bottom halves disabled.
 */
void kmbase_engine_loaded(void)
{
        local_bh_disable();
        km_wheel_for_each<struct km_ct_ext>(&km_conn_wheel, km_conn_report_port);
        local_bh_enable();
}

void kmbase_engine_unloaded(void)
{
        struct km_ct_ext *ext;
        local_bh_disable();
        km_wheel_for_each<struct km_ct_ext>(&km_conn_wheel,
                                            [](struct km_ct_ext *e) { e->port_reported = false; });
        list_for_each_entry(ext, &km_to_free, link) ext->port_reported = false;
        local_bh_enable();
}

void km_user_for_each(void (*fn)(const struct km_user *u, void *arg), void *arg)
{
        if (!km_user_hash)
                return;
        for (u32 i = 0; i < 1u << km_user_hash_bits; i++) {
                const struct km_user *u;
                hlist_for_each_entry(u, &km_user_hash[i], hash) fn(u, arg);
        }
}

u32 km_conn_count(void)
{
        return km_conns;
}
u32 km_user_count(void)
{
        return km_users;
}
u32 km_deferred_count(void)
{
        return km_deferred;
}

/* ---- Expiry. ---- */

/* A connection whose slot came: idle since its time, it goes; else it waits on. */
static void km_conn_visit(struct km_ct_ext *ext, u32 now)
{
        u32 idle = km_timeout_jiffies[ext->timeout];
        if (time_after(ext->last_seen + idle, now)) {
                km_wheel_place(&km_conn_wheel, ext, ext->last_seen + idle); /* seen since */
        } else if (km_ct_of(ext)->ct_general.use > 1) {
                /* A packet still holds it: busy, not idle. */
                ext->last_seen = now;
                km_wheel_place(&km_conn_wheel, ext, now + idle);
        } else {
                km_conn_expire(ext);
        }
}

static void km_user_visit(struct km_user *u, u32 now)
{
        if (time_after(u->last_seen + KM_TIMEOUT_USER, now)) {
                km_wheel_place(&km_user_wheel, u, u->last_seen + KM_TIMEOUT_USER); /* seen since */
        } else if (u->conns) {
                /* Idle again from its last connection's end. */
                u->last_seen = now;
                km_wheel_place(&km_user_wheel, u, now + KM_TIMEOUT_USER);
        } else {
                km_user_free(u);
        }
}

/* False when records that have come are left for the next jiffy. */
static bool km_gc_expire(u32 now)
{
        bool conns = km_wheel_run<struct km_ct_ext>(
            &km_conn_wheel, now, [now](struct km_ct_ext *ext) { km_conn_visit(ext, now); });
        bool users = km_wheel_run<struct km_user>(
            &km_user_wheel, now, [now](struct km_user *u) { km_user_visit(u, now); });
        return conns && users;
}

/* Arms the timer while there is anything to look at, or leaves it off when nothing is left. */
static void km_gc_rearm(void)
{
        if (!list_empty(&km_to_free) || km_conn_wheel.count || km_user_wheel.count)
                km_gc_arm(jiffies + 1);
        u32 at;
        if (km_frag_next_expiry(&at))
                km_gc_arm(at);
}

static void km_gc_run(unsigned long)
{
        kmbase_reap();
        km_own_enter();
        km_frag_expire(jiffies);
        km_gc_expire(jiffies);
        km_own_exit();
        kmbase_reap();
        km_gc_rearm();
}

/* ---- Life of the tables. ---- */

struct hlist_head *km_hash_alloc(u32 bits)
{
        auto *h = static_cast<hlist_head *>(vzalloc(sizeof(struct hlist_head) << bits));
        if (h)
                for (u32 i = 0; i < 1u << bits; i++)
                        INIT_HLIST_HEAD(&h[i]);
        return h;
}

static void km_hash_free(void)
{
        km_tables6_exit();
        km_conn_table_exit();
        vfree(km_user_hash);
        vfree(km_port_hash);
        km_user_hash = km_port_hash = nullptr;
}

int km_tables_init(void)
{
        km_users_kc();
        km_conns_kc();
        /* Small records, packed: only a new connection's first packet reads one. */
        if (!km_port_cache)
                km_port_cache =
                    kmem_cache_create("km_port_use", sizeof(struct km_port_use), 0, 0, nullptr);
        BUG_ON(!km_port_cache);
        if (km_tables_up)
                return 0;
        u32 conn_bits = km_hash_bits_for(km_max_conns);
        km_user_hash_bits = km_hash_bits_for(km_max_users);
        km_port_hash_bits = conn_bits > KM_HASH_MIN_BITS + 2 ? conn_bits - 2 : KM_HASH_MIN_BITS;
        int conn_err = km_conn_table_init(km_max_conns);
        km_user_hash = km_hash_alloc(km_user_hash_bits);
        km_port_hash = km_hash_alloc(km_port_hash_bits);
        if (!conn_err)
                conn_err = km_tables6_init();
        if (conn_err || !km_user_hash || !km_port_hash) {
                km_hash_free();
                return -ENOMEM;
        }
        km_wheel_init(&km_conn_wheel);
        km_wheel_init(&km_user_wheel);
        km_conns = km_users = 0;
        km_heavy = nullptr;
        km_user_conn_cap = km_user_conn_limit();
        km_frag_init();
        setup_timer(&km_gc_timer, km_gc_run, 0);
        km_tables_up = true;
        return 0;
}

void kmbase_flush(void)
{
        if (!km_tables_up)
                return;
        km_own_enter();
        km_frag_flush();
        km_wheel_for_each<struct km_ct_ext>(&km_conn_wheel, km_conn_expire);
        km_own_exit();
        kmbase_reap();
        km_own_enter();
        km_wheel_for_each<struct km_user>(&km_user_wheel, [](struct km_user *u) {
                if (!u->conns) {
                        km_user_free(u);
                        return;
                }
                /* Records that packets still hold name it: it goes with the last of them. */
                hlist_del_init(&u->hash);
                km_wheel_take(&km_user_wheel, u);
                km_user_forget6(u);
                km_users--;
                u->orphan = true;
                if (km_heavy == u)
                        km_heavy = nullptr;
        });
        km_own_exit();
        km_neigh_forget();
        if (list_empty(&km_to_free))
                del_timer(&km_gc_timer);
}

void km_tables_exit(void)
{
        if (!km_tables_up)
                return;
        kmbase_flush();
        del_timer(&km_gc_timer);
        km_tables_up = false;
        /* Counts that records still held by packets keep outlive the table, unhashed. */
        for (u32 i = 0; i < 1u << km_port_hash_bits; i++)
                while (!hlist_empty(&km_port_hash[i]))
                        hlist_del_init(km_port_hash[i].first);
        km_hash_free();
}

u32 km_user_hash_size(void)
{
        return km_tables_up ? 1u << km_user_hash_bits : 0;
}
