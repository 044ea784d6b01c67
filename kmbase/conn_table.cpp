/*
 * The connection table: which record holds a connection's key.
 *
 * Every packet looks its connection up, and at router scale each line it
 * reads on the way is a cache miss. A chained table makes the lookup a
 * walk: the chain head, then each record on the chain, each read only
 * once the one before has come in. Here the table is an array of
 * buckets, each one cache line holding a few short signatures of keys
 * and the records they belong to. A key has two buckets; a lookup reads
 * the signatures of the first (and of the second only if the first has
 * no match) and then the one record whose signature matches, so a hit
 * costs one line of the table and the connection's first line (its key
 * and tracking entry, km_conn), and both
 * addresses are known from the key alone, ahead of time, for a burst to
 * ask for.
 *
 * A key's second bucket is its first XOR a value drawn from its
 * signature, so a bucket's entry knows its other bucket without reading
 * its record: a new key whose two buckets are full moves one entry to
 * its other bucket where that has room. When neither move is possible
 * (keys that share both buckets) the record goes on a spill chain of its
 * first bucket, whose count the bucket keeps: a lookup walks that chain
 * only when the count is not zero, and nothing the table was asked to
 * hold is ever turned away. The table is sized at init so that at the
 * connection limit at most half its entries are taken, where two
 * buckets full is already rare for keys that are not made to collide.
 *
 * A LAN host chooses its own ports and addresses, and so could aim its
 * keys at one bucket pair to make every lookup of it walk a spill chain.
 * The hash is seeded at init with random bytes: without the seed a host
 * cannot tell which keys share buckets, and whatever it does its spill
 * chain holds no more than its share of the connection table.
 *
 * Nothing here allocates after init; records come from the caller and
 * are only referred to. The table is never walked: everything that goes
 * over all records (expiry, the engine's load, a flush) goes by the
 * idle wheel, so no order anybody sees depends on where a key sits.
 */
#include <cstring>

#include "kernel/bug.h"
#include "kernel/misc.h"
#include "kernel/slab.h"
#include "kmbase/conntrack.h"

struct km_conn_bucket *km_conn_buckets;
u32 km_conn_bucket_bits;
u32 km_conn_seed[2];
static void *km_buckets_mem; /* as allocated, before lining up */
static struct hlist_head *km_spill;
static u32 km_spilled;

#define KM_TABLE_MIN_BITS 4

struct km_ct_ext *km_conn_spill_find(const struct km_conn_probe *p, const struct km_conn_key *k)
{
        struct km_ct_ext *ext;
        hlist_for_each_entry(ext, &km_spill[p->bucket], hash)
        {
                if (km_conn_key_is(ext, k))
                        return ext;
        }
        return nullptr;
}

static bool km_bucket_put(struct km_conn_bucket *b, u16 sig, struct km_ct_ext *ext)
{
        for (u32 i = 0; i < KM_CONN_BUCKET_SLOTS; i++) {
                if (!b->sig[i]) {
                        b->sig[i] = sig;
                        b->rec[i] = ext;
                        return true;
                }
        }
        return false;
}

/*
 * Makes room in bucket `at` by moving one of its entries to that entry's
 * other bucket; false when every one's other bucket is full too. At most
 * one line read per entry: the move never goes deeper.
 */
static bool km_bucket_make_room(u32 at, u32 *slot)
{
        struct km_conn_bucket *b = &km_conn_buckets[at];
        for (u32 i = 0; i < KM_CONN_BUCKET_SLOTS; i++) {
                if (km_bucket_put(&km_conn_buckets[km_conn_other_bucket(at, b->sig[i])], b->sig[i],
                                  b->rec[i])) {
                        *slot = i;
                        return true;
                }
        }
        return false;
}

void km_conn_table_add(struct km_ct_ext *ext)
{
        BUG_ON(ext->flags & KM_CT_INDEXED);
        struct km_conn_key k = *km_ct_key(ext);
        struct km_conn_probe p = km_conn_probe_of(&k);
        u32 other = km_conn_other_bucket(p.bucket, p.sig), slot;
        ext->flags |= KM_CT_INDEXED;
        if (km_bucket_put(&km_conn_buckets[p.bucket], p.sig, ext) ||
            km_bucket_put(&km_conn_buckets[other], p.sig, ext))
                return;
        for (u32 at : {p.bucket, other}) {
                if (km_bucket_make_room(at, &slot)) {
                        km_conn_buckets[at].sig[slot] = p.sig;
                        km_conn_buckets[at].rec[slot] = ext;
                        return;
                }
        }
        hlist_add_head(&ext->hash, &km_spill[p.bucket]);
        km_conn_buckets[p.bucket].spill++;
        km_spilled++;
}

static bool km_bucket_take(struct km_conn_bucket *b, const struct km_ct_ext *ext)
{
        for (u32 i = 0; i < KM_CONN_BUCKET_SLOTS; i++) {
                if (b->sig[i] && b->rec[i] == ext) {
                        b->sig[i] = 0;
                        b->rec[i] = nullptr;
                        return true;
                }
        }
        return false;
}

void km_conn_table_del(struct km_ct_ext *ext)
{
        BUG_ON(!(ext->flags & KM_CT_INDEXED));
        ext->flags &= ~KM_CT_INDEXED;
        struct km_conn_key k = *km_ct_key(ext);
        struct km_conn_probe p = km_conn_probe_of(&k);
        if (km_bucket_take(&km_conn_buckets[p.bucket], ext) ||
            km_bucket_take(&km_conn_buckets[km_conn_other_bucket(p.bucket, p.sig)], ext))
                return;
        /* Not in its buckets: then on its first bucket's spill chain. */
        BUG_ON(hlist_unhashed(&ext->hash) || !km_conn_buckets[p.bucket].spill);
        hlist_del_init(&ext->hash);
        km_conn_buckets[p.bucket].spill--;
        km_spilled--;
}

/* Buckets for twice the limit's entries, a power of two of them. */
static u32 km_table_bits_for(u32 max_conns)
{
        u64 want = (2ull * max_conns + KM_CONN_BUCKET_SLOTS - 1) / KM_CONN_BUCKET_SLOTS;
        u32 bits = KM_TABLE_MIN_BITS;
        while ((1ull << bits) < want)
                bits++;
        return bits;
}

int km_conn_table_init(u32 max_conns)
{
        u32 bits = km_table_bits_for(max_conns);
        size_t size = sizeof(struct km_conn_bucket) << bits;
        km_buckets_mem = vzalloc(size + 63);
        km_spill = static_cast<hlist_head *>(vzalloc(sizeof(struct hlist_head) << bits));
        if (!km_buckets_mem || !km_spill) {
                km_conn_table_exit();
                return -ENOMEM;
        }
        km_conn_buckets = reinterpret_cast<km_conn_bucket *>(
            (reinterpret_cast<uintptr_t>(km_buckets_mem) + 63) & ~(uintptr_t)63);
        for (u32 i = 0; i < 1u << bits; i++)
                INIT_HLIST_HEAD(&km_spill[i]);
        km_conn_bucket_bits = bits;
        km_spilled = 0;
        get_random_bytes(km_conn_seed, sizeof(km_conn_seed));
        return 0;
}

void km_conn_table_exit(void)
{
        vfree(km_buckets_mem);
        vfree(km_spill);
        km_buckets_mem = nullptr;
        km_conn_buckets = nullptr;
        km_spill = nullptr;
        km_conn_bucket_bits = 0;
}

u32 km_conn_table_size(void)
{
        return km_conn_buckets ? (u32)KM_CONN_BUCKET_SLOTS << km_conn_bucket_bits : 0;
}

u32 km_conn_spilled(void)
{
        return km_spilled;
}

void km_conn_buckets_of(u8 proto, u32 lan_ip, u16 lan_port, u32 wan_ip, u16 wan_port, u32 b[2])
{
        struct km_conn_key k = {lan_ip, wan_ip, lan_port, wan_port, proto};
        struct km_conn_probe p = km_conn_probe_of(&k);
        b[0] = p.bucket;
        b[1] = km_conn_other_bucket(p.bucket, p.sig);
}
