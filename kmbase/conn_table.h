/*
 * Inside the base module: the connection table's records and the lookup a
 * packet makes, inline for the packet entry (conn_table.cpp has the rest
 * and says how the table works).
 */
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kernel/list.h"
#include "kmbase/kmbase.h"

/* A 32-bit mix in which every input bit moves every output bit (the tables' hashes). */
static inline u32 km_mix(u32 h)
{
        h ^= h >> 16;
        h *= 0x7feb352du;
        h ^= h >> 15;
        h *= 0x846ca68bu;
        h ^= h >> 16;
        return h;
}

/*
 * Sets both ports with one store, the LAN port in the low half of `word`
 * and the WAN port in the high half: the hash and the compare read them
 * with one load, which a store of each half would make wait until both
 * stores have left the core (a load is served from the stores in flight
 * only when one of them covers it).
 */
static inline void km_conn_key_set_ports(struct km_conn_key *k, u32 word)
{
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        word = word << 16 | word >> 16;
#endif
        __builtin_memcpy(&k->lan_port, &word, sizeof(word));
}

/*
 * A probe is where a key's record may be, worked out from the key alone:
 * a burst takes it for the packets behind and asks for the lines it names
 * before their turn.
 */
struct km_conn_probe {
        u32 bucket;               /* the key's first bucket; the second follows from it and sig */
        u16 sig;                  /* the key's signature, never 0 */
        struct km_ct_ext **found; /* the entry where the last find saw the record, or null */
};

/* One line: the signatures, the spill count, then the records. */
struct km_conn_bucket {
        u16 sig[KM_CONN_BUCKET_SLOTS]; /* 0: the entry is free */
        u32 spill;                     /* records on this bucket's spill chain */
        struct km_ct_ext *rec[KM_CONN_BUCKET_SLOTS];
};
static_assert(sizeof(struct km_conn_bucket) <= 64, "a bucket is one cache line");

extern struct km_conn_bucket *km_conn_buckets;
extern u32 km_conn_bucket_bits;
extern u32 km_conn_seed[2];

/*
 * Each word of the key goes in through a multiply and a shift, both
 * one-to-one: two keys that differ in one word never share a hash, and
 * which keys that differ in more share one depends on the seed.
 */
static inline u32 km_conn_hash(const struct km_conn_key *k)
{
        /* Both ports in one load: on the little-endian target, lan_port is its low half. */
        u32 ports;
        __builtin_memcpy(&ports, &k->lan_port, sizeof(ports));
        u32 h = (km_conn_seed[0] ^ k->lan_ip) * 0x9e3779b1u;
        h = (h ^ (h >> 15) ^ k->wan_ip) * 0x85ebca77u;
        h = (h ^ (h >> 13) ^ (ports << 16 | ports >> 16)) * 0xc2b2ae3du;
        h = (h ^ (h >> 16) ^ k->proto ^ km_conn_seed[1]) * 0x27d4eb2fu;
        return h ^ (h >> 15);
}

static inline struct km_conn_probe km_conn_probe_of(const struct km_conn_key *k)
{
        u32 h = km_conn_hash(k);
        /* The signature from bits the bucket number does not use up. */
        u16 sig = (u16)((h * 0x9e3779b1u) >> 8);
        return {h >> (32 - km_conn_bucket_bits), sig ? sig : (u16)1, nullptr};
}

/* The other bucket of an entry with this signature in bucket b. */
static inline u32 km_conn_other_bucket(u32 b, u16 sig)
{
        u32 mask = (1u << km_conn_bucket_bits) - 1;
        u32 d = km_mix(sig) & mask;
        return b ^ (d ? d : 1);
}

/*
 * A record's key is compared in three loads a side and no branch: both
 * addresses, then both ports, then the protocol (the key is in the
 * connection's first line, km_conn).
 */
static_assert(offsetof(struct km_conn_key, wan_ip) == offsetof(struct km_conn_key, lan_ip) + 4 &&
              offsetof(struct km_conn_key, lan_port) == offsetof(struct km_conn_key, lan_ip) + 8 &&
              offsetof(struct km_conn_key, wan_port) == offsetof(struct km_conn_key, lan_ip) + 10);
static inline bool km_conn_key_is(const struct km_ct_ext *ext, const struct km_conn_key *k)
{
        const struct km_conn_key *r = km_ct_key(ext);
        u64 ips, key_ips;
        u32 ports, key_ports;
        __builtin_memcpy(&ips, &r->lan_ip, sizeof(ips));
        __builtin_memcpy(&key_ips, &k->lan_ip, sizeof(key_ips));
        __builtin_memcpy(&ports, &r->lan_port, sizeof(ports));
        __builtin_memcpy(&key_ports, &k->lan_port, sizeof(key_ports));
        return ((ips ^ key_ips) | (ports ^ key_ports) | (u32)(r->proto ^ k->proto)) == 0;
}

/* The entries of a bucket that carry sig, as a mask: one pass, no branch per entry. */
static inline u32 km_conn_bucket_match(const struct km_conn_bucket *b, u16 sig)
{
#ifdef __SSE2__
        /*
         * Where the signatures and the spill count fill the first 16 bytes
         * of the line, one compare of eight lanes does them all; the lanes
         * past the signatures are masked off.
         */
        if constexpr (KM_CONN_BUCKET_SLOTS <= 8 &&
                      offsetof(struct km_conn_bucket, sig) + 16 <= sizeof(struct km_conn_bucket)) {
                __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b->sig));
                __m128i eq = _mm_cmpeq_epi16(lanes, _mm_set1_epi16((short)sig));
                u32 m = (u32)_mm_movemask_epi8(_mm_packs_epi16(eq, _mm_setzero_si128()));
                return m & ((1u << KM_CONN_BUCKET_SLOTS) - 1);
        }
#endif
        u32 m = 0;
#pragma GCC unroll 16
        for (u32 i = 0; i < KM_CONN_BUCKET_SLOTS; i++)
                m |= (u32)(b->sig[i] == sig) << i;
        return m;
}

static inline struct km_ct_ext *
km_conn_bucket_find(struct km_conn_bucket *b, struct km_conn_probe *p, const struct km_conn_key *k)
{
        for (u32 m = km_conn_bucket_match(b, p->sig); m; m &= m - 1) {
                struct km_ct_ext **at = &b->rec[__builtin_ctz(m)];
                if (km_conn_key_is(*at, k)) {
                        p->found = at;
                        return *at;
                }
        }
        return nullptr;
}

/* The key's record on its first bucket's spill chain, or null. */
struct km_ct_ext *km_conn_spill_find(const struct km_conn_probe *p, const struct km_conn_key *k);

/*
 * The record the table holds for the key, or null; only the probe
 * changes. Found again with the same probe, a record that has stayed where
 * it was costs no search: its entry is looked at first.
 */
__attribute__((always_inline)) static inline struct km_ct_ext *
km_conn_table_find(struct km_conn_probe *p, const struct km_conn_key *k)
{
        /*
         * An entry holds only records of the table, so the one it holds
         * may be read; if its key is ours, it is ours (keys are unique).
         */
        if (p->found && *p->found && km_conn_key_is(*p->found, k))
                return *p->found;
        p->found = nullptr;
        struct km_conn_bucket *b = &km_conn_buckets[p->bucket];
        struct km_ct_ext *ext = km_conn_bucket_find(b, p, k);
        if (ext)
                return ext;
        ext = km_conn_bucket_find(&km_conn_buckets[km_conn_other_bucket(p->bucket, p->sig)], p, k);
        if (ext || !b->spill)
                return ext;
        return km_conn_spill_find(p, k);
}

/*
 * The two hints below do nothing but load and prefetch: the compiler
 * counts a prefetch as no effect and would drop a call to them that it
 * does not inline first, so they are always inlined.
 */
/* Asks for the probe's first bucket. */
__attribute__((always_inline)) static inline void
km_conn_table_prefetch(const struct km_conn_probe *p)
{
        __builtin_prefetch(&km_conn_buckets[p->bucket]);
}

/*
 * The step after km_conn_table_prefetch, once the first bucket has come
 * in: asks for the first line (key and tracking entry) of the connections
 * whose signature matches, or, with none there, for the second bucket.
 */
__attribute__((always_inline)) static inline void km_conn_table_hint(const struct km_conn_probe *p)
{
        const struct km_conn_bucket *b = &km_conn_buckets[p->bucket];
        u32 m = km_conn_bucket_match(b, p->sig);
        if (!m)
                __builtin_prefetch(&km_conn_buckets[km_conn_other_bucket(p->bucket, p->sig)]);
        for (; m; m &= m - 1)
                __builtin_prefetch(km_ct_key(b->rec[__builtin_ctz(m)]));
}

/* A record in (its key set) and out of the table; KM_CT_INDEXED says which. */
void km_conn_table_add(struct km_ct_ext *ext);
void km_conn_table_del(struct km_ct_ext *ext);
/* 0, or -ENOMEM; sized for max_conns records and seeded afresh. */
int km_conn_table_init(u32 max_conns);
void km_conn_table_exit(void);
