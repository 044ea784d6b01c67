/*
 * IPv6 hosts and connections: the MAC index of users, the address table
 * and the IPv6 connection table.
 *
 * The engine sees users and connections, never families: a dual-stack
 * host is the one user of its IPv4 address, and its IPv6 addresses join
 * that user through its MAC (kmbase.h says what an address does when its
 * MAC has no IPv4 user, moves, or is claimed twice). The records are the
 * IPv4 ones (km_user, km_ct_ext), with the same limits, share, timeout
 * lists and deferred free; only the keys differ, so each family has its
 * own table and an IPv6 record carries its two addresses behind it.
 *
 * Only a packet that opens a connection looks at the MAC index or the
 * address table; every other packet finds its record in the connection
 * table, which names the user. The IPv6 table is a chained one: an IPv6
 * key is 37 bytes, too long for the IPv4 table's one-line buckets, and
 * IPv6 shares the limit of max_conns with IPv4, so its chains are sized
 * for the whole limit and stay short. Its hash is seeded as the IPv4
 * table's is, for the same reason: a LAN host picks its addresses and
 * ports, and must not be able to aim them at one chain.
 */
#include <algorithm>
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/misc.h"
#include "kernel/printk.h"
#include "kmbase/conntrack.h"

/* An address a LAN host has sent from, and its user. */
struct km_addr6 {
        struct hlist_node hash; /* in the address table */
        struct km_addr6 *next;  /* on its user's addrs6, newest first */
        struct in6_addr addr;
        struct km_user *user;
        u32 used; /* jiffies: the last connection it opened */
};

/*
 * The MAC index: chains of users by mac_next. A chain holds about one
 * user (the index has as many chains as the user table), so taking a
 * user off walks next to nothing.
 */
static struct km_user **km_mac_hash;
static struct hlist_head *km_addr6_hash, *km_conn6_hash;
static u32 km_mac_bits, km_addr6_bits, km_conn6_bits;
static u32 km_addr6s, km_seed6;
static struct kmem_cache *km_addr6_cache, *km_conn6_cache;

static const u8 km_no_mac[6] = {};

static struct kmem_cache *km_addr6_kc(void)
{
        return km_cache(km_addr6_cache, "km_addr6", sizeof(struct km_addr6), 0);
}
static struct kmem_cache *km_conn6_kc(void)
{
        return km_cache(km_conn6_cache, "nf_conntrack6",
                        KM_CT_EXT_AT + sizeof(struct km_ct_ext) + sizeof(struct km_ct6));
}

/* ---- Hashes. ---- */

static inline u32 km_addr6_word(const struct in6_addr *a, u32 i)
{
        u32 w;
        memcpy(&w, a->s6_addr + 4 * i, sizeof(w));
        return w;
}

/* The four words of an address folded into one (the records' lan_ip and wan_ip). */
static u32 km_addr6_fold(const struct in6_addr *a)
{
        return km_addr6_word(a, 0) ^ km_addr6_word(a, 1) ^ km_addr6_word(a, 2) ^
               km_addr6_word(a, 3);
}

static u32 km_addr6_hash_of(const struct in6_addr *a, u32 h)
{
        for (u32 i = 0; i < 4; i++)
                h = km_mix(h ^ km_addr6_word(a, i));
        return h;
}

static struct hlist_head *km_addr6_bucket(const struct in6_addr *a)
{
        return &km_addr6_hash[km_addr6_hash_of(a, km_seed6) >> (32 - km_addr6_bits)];
}

static struct km_user **km_mac_bucket(const u8 *mac)
{
        u32 w;
        u16 h;
        memcpy(&w, mac, 4);
        memcpy(&h, mac + 4, 2);
        return &km_mac_hash[km_mix(km_mix(w ^ km_seed6) ^ h) >> (32 - km_mac_bits)];
}

static struct hlist_head *km_conn6_bucket(const struct km_conn6_key *k)
{
        u32 h = km_addr6_hash_of(&k->lan, km_seed6);
        h = km_addr6_hash_of(&k->wan, h);
        h = km_mix(h ^ ((u32)k->lan_port << 16 | k->wan_port) ^ (u32)k->proto << 8);
        return &km_conn6_hash[h >> (32 - km_conn6_bits)];
}

/* ---- The MAC index. ---- */

static void km_mac_unindex(struct km_user *u)
{
        if (!u->mac_indexed)
                return;
        struct km_user **at = km_mac_bucket(u->mac);
        while (*at != u) {
                BUG_ON(!*at);
                at = &(*at)->mac_next;
        }
        *at = u->mac_next;
        u->mac_next = nullptr;
        u->mac_indexed = false;
}

void km_user_mac_learned(struct km_user *u, const u8 *mac)
{
        km_mac_unindex(u);
        memcpy(u->mac, mac, 6);
        /* Only a user of the tables is found by its MAC; the orphans of a flush are not. */
        if (!km_mac_hash || !memcmp(mac, km_no_mac, 6) || hlist_unhashed(&u->hash))
                return;
        struct km_user **b = km_mac_bucket(mac);
        u->mac_next = *b;
        *b = u;
        u->mac_indexed = true;
}

/* Chains are newest first: the IPv4 user learned last comes first. */
struct km_user *km_user_of_mac(const u8 *mac)
{
        struct km_user *u, *v6 = nullptr;
        if (!km_mac_hash || !memcmp(mac, km_no_mac, 6))
                return nullptr;
        for (u = *km_mac_bucket(mac); u; u = u->mac_next) {
                if (memcmp(u->mac, mac, 6))
                        continue;
                if (!u->v6only)
                        return u;
                if (!v6)
                        v6 = u;
        }
        return v6;
}

/* ---- The LAN's IPv4 neighbours. ---- */

struct km_neigh_entry {
        u8 mac[6];
        u32 ip;
        u32 seen; /* jiffies: last handed in */
};
static struct km_neigh_entry km_neighs[KM_NEIGH_MAX];
static u32 km_n_neighs, km_v6only_users;

void km_neigh_forget(void)
{
        km_n_neighs = 0;
}

u32 km_neigh_count(void)
{
        return km_n_neighs;
}

u32 km_v6only_made(void)
{
        return km_v6only_users;
}

static struct km_neigh_entry *km_neigh_find(const u8 *mac)
{
        for (u32 i = 0; i < km_n_neighs; i++)
                if (!memcmp(km_neighs[i].mac, mac, 6))
                        return &km_neighs[i];
        return nullptr;
}

/* The IPv4 address the neighbour table gave this MAC lately, or 0. */
static u32 km_neigh_ip_of(const u8 *mac)
{
        const struct km_neigh_entry *e = km_neigh_find(mac);
        if (!e || time_after(jiffies, e->seen + KM_NEIGH_TIMEOUT))
                return 0;
        return e->ip;
}

static void km_neigh_note(const struct km_neigh *p)
{
        struct km_neigh_entry *e = km_neigh_find(p->mac);
        if (!e && km_n_neighs < KM_NEIGH_MAX)
                e = &km_neighs[km_n_neighs++];
        if (!e) {
                e = &km_neighs[0];
                for (u32 i = 1; i < km_n_neighs; i++)
                        if (time_before(km_neighs[i].seen, e->seen))
                                e = &km_neighs[i];
                printk_ratelimited(KERN_INFO "kmbase: more than %u LAN neighbours, %pM is "
                                             "forgotten for %pM\n",
                                   KM_NEIGH_MAX, e->mac, p->mac);
        }
        memcpy(e->mac, p->mac, 6);
        e->ip = p->ip;
        e->seen = jiffies;
}

void kmbase_neigh_learn(const struct km_neigh *pairs, u32 n)
{
        local_bh_disable();
        km_own_enter();
        for (u32 i = 0; i < n; i++) {
                const struct km_neigh *p = &pairs[i];
                /* A host's MAC is a unicast one; 0.0.0.0 is nobody's address. */
                if (!p->ip || !memcmp(p->mac, km_no_mac, 6) || (p->mac[0] & 1))
                        continue;
                km_neigh_note(p);
                /* What packets taught stands: the address has its user already. */
                if (km_mac_hash && !km_user_lookup(p->ip))
                        km_user_adopt(p->ip, p->mac);
        }
        km_own_exit();
        local_bh_enable();
}

/* ---- The address table. ---- */

static struct km_addr6 *km_addr6_find(const struct in6_addr *a)
{
        struct km_addr6 *e;
        hlist_for_each_entry(e, km_addr6_bucket(a), hash)
        {
                if (!memcmp(&e->addr, a, sizeof(*a)))
                        return e;
        }
        return nullptr;
}

/* Takes e off its user's list. */
static void km_addr6_leave(struct km_addr6 *e)
{
        struct km_addr6 **at = &e->user->addrs6;
        while (*at != e) {
                BUG_ON(!*at);
                at = &(*at)->next;
        }
        *at = e->next;
        e->next = nullptr;
        e->user->n_addrs6--;
}

static void km_addr6_free(struct km_addr6 *e)
{
        hlist_del_init(&e->hash);
        km_addr6_leave(e);
        km_addr6s--;
        kmem_cache_free(km_addr6_kc(), e);
}

static void km_addr6_join(struct km_addr6 *e, struct km_user *u)
{
        e->user = u;
        e->next = u->addrs6;
        u->addrs6 = e;
        u->n_addrs6++;
}

/* The user's address that opened a connection least recently. */
static struct km_addr6 *km_addr6_least_used(const struct km_user *u)
{
        struct km_addr6 *old = u->addrs6;
        for (struct km_addr6 *e = u->addrs6; e; e = e->next)
                if (time_before(e->used, old->used))
                        old = e;
        return old;
}

/*
 * The address was just sent from by user u's host: its entry goes (or
 * moves) to u. Without memory the address is simply not remembered: its
 * uploads still find u by MAC.
 */
static void km_addr6_bind(struct km_addr6 *e, const struct in6_addr *a, struct km_user *u)
{
        if (e && e->user == u) {
                e->used = jiffies;
                return;
        }
        if (e) {
                printk_ratelimited(KERN_INFO "kmbase: %pI6c moves from %pM to %pM\n", a,
                                   e->user->mac, u->mac);
                km_addr6_leave(e);
                km_addr6_join(e, u);
                e->used = jiffies;
                return;
        }
        if (u->n_addrs6 >= KM_USER_ADDRS6) {
                struct km_addr6 *old = km_addr6_least_used(u);
                printk_ratelimited(KERN_INFO "kmbase: %pM uses more than %u IPv6 addresses, %pI6c "
                                             "is forgotten for %pI6c\n",
                                   u->mac, KM_USER_ADDRS6, &old->addr, a);
                km_addr6_free(old);
        }
        e = static_cast<km_addr6 *>(kmem_cache_alloc(km_addr6_kc(), GFP_ATOMIC | __GFP_ZERO));
        if (!e)
                return;
        e->addr = *a;
        e->used = jiffies;
        hlist_add_head(&e->hash, km_addr6_bucket(a));
        km_addr6_join(e, u);
        km_addr6s++;
}

void km_user_forget6(struct km_user *u)
{
        while (u->addrs6)
                km_addr6_free(u->addrs6);
        km_mac_unindex(u);
}

u32 km_addr6_count(void)
{
        return km_addr6s;
}

struct km_user *km_user_lookup6(const struct in6_addr *addr)
{
        struct km_addr6 *e = km_addr6_hash ? km_addr6_find(addr) : nullptr;
        return e ? e->user : nullptr;
}

const struct in6_addr *km_user_addr6(const struct km_user *u)
{
        if (!u->v6only || !u->addrs6)
                return nullptr;
        const struct km_addr6 *e = u->addrs6;
        while (e->next)
                e = e->next;
        return &e->addr; /* the oldest it still has */
}

/*
 * The page /proc/kmbase/ipv6: one line per remembered address, by MAC and
 * then address, with its user's IPv4 address ("-" for an IPv6-only
 * host's user):
 *
 *   ipv6_address                             user_mac           user_ip
 *   2001:db8:1::10                           02:00:00:00:00:0a  192.168.1.10
 *
 * The IPv4 pages show an IPv6-only host's user as 0.0.0.0 with its MAC.
 */
u32 km_proc_ipv6_show(void)
{
        char *buf = km_proc_get_formatted_info_buff();
        if (!buf)
                return 0;
        u32 len = (u32)scnprintf(buf, KM_PROC_BUFF_SIZE, "%-40s %-18s %s\n", "ipv6_address",
                                 "user_mac", "user_ip");
        local_bh_disable();
        u32 n = km_addr6s, k = 0;
        auto *all =
            static_cast<struct km_addr6 **>(kmalloc(sizeof(void *) * (n ? n : 1), GFP_ATOMIC));
        for (u32 b = 0; all && km_addr6_hash && b < 1u << km_addr6_bits; b++) {
                struct km_addr6 *e;
                hlist_for_each_entry(e, &km_addr6_hash[b], hash)
                {
                        if (k < n)
                                all[k++] = e;
                }
        }
        std::sort(all, all + (all ? k : 0), [](const km_addr6 *a, const km_addr6 *b) {
                int m = memcmp(a->user->mac, b->user->mac, 6);
                return m ? m < 0 : memcmp(&a->addr, &b->addr, sizeof(a->addr)) < 0;
        });
        for (u32 i = 0; i < k && len < KM_PROC_BUFF_SIZE; i++) {
                const struct km_user *u = all[i]->user;
                if (u->v6only)
                        len += (u32)scnprintf(buf + len, KM_PROC_BUFF_SIZE - len,
                                              "%-40pI6c %-18pM -\n", &all[i]->addr, u->mac);
                else
                        len +=
                            (u32)scnprintf(buf + len, KM_PROC_BUFF_SIZE - len,
                                           "%-40pI6c %-18pM %pI4\n", &all[i]->addr, u->mac, &u->ip);
        }
        local_bh_enable();
        kfree(all);
        return len;
}

/* ---- The connection table. ---- */

static inline struct km_ct6 *km_ct6_at(struct km_ct_ext *ext)
{
        return reinterpret_cast<struct km_ct6 *>(ext + 1);
}

static bool km_conn6_key_is(const struct km_ct_ext *ext, const struct km_conn6_key *k)
{
        const struct km_ct6 *a = km_ct6_of(ext);
        const struct km_conn_key *r = km_ct_key(ext);
        return r->lan_port == k->lan_port && r->wan_port == k->wan_port && r->proto == k->proto &&
               !memcmp(&a->lan, &k->lan, sizeof(k->lan)) &&
               !memcmp(&a->wan, &k->wan, sizeof(k->wan));
}

static struct km_ct_ext *km_conn6_find(const struct km_conn6_key *k)
{
        struct km_ct_ext *ext;
        hlist_for_each_entry(ext, km_conn6_bucket(k), hash)
        {
                if (km_conn6_key_is(ext, k))
                        return ext;
        }
        return nullptr;
}

void km_conn6_table_del(struct km_ct_ext *ext)
{
        BUG_ON(!(ext->flags & KM_CT_INDEXED) || hlist_unhashed(&ext->hash));
        ext->flags &= ~KM_CT_INDEXED;
        hlist_del_init(&ext->hash);
}

void km_conn6_free_obj(struct nf_conn *ct)
{
        kmem_cache_free(km_conn6_kc(), km_conn_of_ct(ct));
}

struct nf_conn *km_conn_lookup6(u8 proto, const struct in6_addr *lan_ip, u16 lan_port,
                                const struct in6_addr *wan_ip, u16 wan_port)
{
        if (!km_conn6_hash)
                return nullptr;
        struct km_conn6_key k = {*lan_ip, *wan_ip, lan_port, wan_port, proto};
        struct km_ct_ext *ext = km_conn6_find(&k);
        return ext ? km_ct_of(ext) : nullptr;
}

/*
 * The user a new connection's packet belongs to, or null when it has
 * none yet: an upload's is its MAC's (or, without a MAC, its address's),
 * a download's its LAN address's. *known says whether a download's
 * address has been seen from the LAN at all.
 */
static struct km_user *km_conn6_user(u32 dir, const u8 *src_mac, struct km_addr6 *e, bool *known)
{
        *known = true;
        if (dir == SKB_DIR_UPLOAD) {
                if (memcmp(src_mac, km_no_mac, 6))
                        return km_user_of_mac(src_mac);
                return e ? e->user : nullptr;
        }
        *known = e != nullptr;
        return e ? e->user : nullptr;
}

struct km_ct_ext *km_conn6_get(const struct km_tuple6 *t, u32 dir, const u8 *src_mac,
                               enum km_conn_got *got)
{
        const struct km_conn6_key *k = &t->key;
        *got = KM_CONN_UNTRACKED;
        struct km_ct_ext *ext = km_conn6_find(k);
        if (ext) {
                *got = KM_CONN_FOUND;
                return ext;
        }

        struct km_addr6 *e = km_addr6_find(&k->lan);
        bool known;
        struct km_user *u = km_conn6_user(dir, src_mac, e, &known);
        /* Not sent from yet: tracked from the host's first packet from it. */
        if (!known)
                return nullptr;
        if (km_conn_room(u) == KM_CONN_REFUSED) {
                printk_ratelimited(KERN_INFO
                                   "kmbase: %pI6c holds %u connections, a new one is dropped\n",
                                   &k->lan, u->conns);
                *got = KM_CONN_REFUSED;
                return nullptr;
        }
        if (!u) {
                /*
                 * An upload from a host with no user yet: the user of its
                 * IPv4 address when the neighbours name one no user has,
                 * else one of its own, known by MAC.
                 */
                u32 ip4 = km_neigh_ip_of(src_mac);
                if (ip4 && km_user_lookup(ip4))
                        ip4 = 0;
                u = km_user_new_at(ip4, src_mac, !ip4);
                if (!u)
                        return nullptr;
                if (!ip4)
                        km_v6only_users++;
        }
        if (!km_conn_table_room(u)) {
                printk_ratelimited(KERN_INFO "kmbase: connection limit of %u reached, a new "
                                             "connection of %pI6c passes untracked\n",
                                   km_max_conns, &k->lan);
                return nullptr;
        }
        if (dir == SKB_DIR_UPLOAD)
                km_addr6_bind(e, &k->lan, u);

        void *obj = kmem_cache_alloc(km_conn6_kc(), GFP_ATOMIC | __GFP_ZERO);
        if (!obj)
                return nullptr;
        u32 lan = km_addr6_fold(&k->lan), wan = km_addr6_fold(&k->wan);
        /* The original direction is that of the first packet. */
        bool up = dir == SKB_DIR_UPLOAD;
        struct nf_conn *ct =
            km_conn_init(obj, u, k->proto, up ? lan : wan, htons(up ? k->lan_port : k->wan_port),
                         up ? wan : lan, htons(up ? k->wan_port : k->lan_port));
        ct->status |= KM_IPS_INET6;
        ext = km_ct_ext_of(ct);
        ext->flags |= KM_CT_INET6 | KM_CT_INDEXED;
        *km_ct_key(ext) = {lan, wan, k->lan_port, k->wan_port, k->proto};
        km_ct6_at(ext)->lan = k->lan;
        km_ct6_at(ext)->wan = k->wan;
        hlist_add_head(&ext->hash, km_conn6_bucket(k));
        km_conn_start(ext);
        *got = KM_CONN_NEW;
        return ext;
}

/* ---- Life of the tables. ---- */

int km_tables6_init(void)
{
        km_addr6_kc();
        km_conn6_kc();
        km_mac_bits = km_hash_bits_for(km_max_users);
        /* A few addresses a host on average; the table holds up to KM_USER_ADDRS6 each. */
        km_addr6_bits = km_hash_bits_for(km_max_users * 4);
        km_conn6_bits = km_hash_bits_for(km_max_conns / 2);
        get_random_bytes(&km_seed6, sizeof(km_seed6));
        km_mac_hash =
            static_cast<struct km_user **>(vzalloc(sizeof(struct km_user *) << km_mac_bits));
        km_addr6_hash = km_hash_alloc(km_addr6_bits);
        km_conn6_hash = km_hash_alloc(km_conn6_bits);
        km_addr6s = 0;
        if (!km_mac_hash || !km_addr6_hash || !km_conn6_hash) {
                km_tables6_exit();
                return -ENOMEM;
        }
        return 0;
}

/* After the flush: no record is in these tables any more. */
void km_tables6_exit(void)
{
        vfree(km_mac_hash);
        vfree(km_addr6_hash);
        vfree(km_conn6_hash);
        km_mac_hash = nullptr;
        km_addr6_hash = km_conn6_hash = nullptr;
}
