/*
 * Allocation with live accounting and injectable failures. Each block
 * carries a small header with its size so that kfree can check it was ours.
 *
 * As in the kernel, kmalloc blocks up to 8 KiB come from size classes and
 * every cache has its own slab (kernel/recycle.h); larger blocks and
 * vmalloc come straight from the heap. A block waiting on a free list is
 * not counted as live.
 */
#include <cstdlib>
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/host.h"
#include "kernel/recycle.h"
#include "kernel/slab.h"

namespace
{

constexpr u32 block_magic = 0x5a7e5a7e;
struct alignas(16) block_header {
        u32 magic;
        u32 kind; /* 1 kmalloc, 2 vmalloc, 3 cache */
        size_t size;
};

long live;
u64 total;
u64 atomic_total;
u64 failures;
u64 attempts;
unsigned fail_next;
u64 fail_at; /* the attempt that fails, counted from the start; 0 none */
unsigned fail_permille;
u64 fail_state;

/* Blocks of one slab: the object starts `lead` bytes in, its header just before it. */
struct pool {
        kernel_recycle::slab slab;
        size_t lead;
};

void pool_init(pool &p, size_t size, size_t lead)
{
        kernel_recycle::slab_init(p.slab, lead + size);
        p.lead = lead;
}

/*
 * Payload classes: with the header, class c is a block of 64 << c bytes,
 * 64 bytes to 8 KiB, so a size finds its class with one bit scan.
 */
constexpr unsigned int n_classes = 8;
constexpr size_t class_payload(unsigned int c)
{
        return ((size_t)64 << c) - sizeof(block_header);
}
pool class_pools[n_classes];

/* The kmalloc pool of a size, or null: larger blocks come straight from the heap. */
pool *class_pool(size_t size)
{
        if (size > class_payload(n_classes - 1))
                return nullptr;
        size_t block = size + sizeof(block_header); /* 16 to 8192 */
        unsigned int c = block <= 64 ? 0 : (unsigned int)(64 - __builtin_clzll(block - 1)) - 6;
        pool &p = class_pools[c];
        if (!p.slab.block) {
                kernel_cpu_get();
                if (!p.slab.block)
                        pool_init(p, class_payload(c), sizeof(block_header));
                kernel_cpu_put();
        }
        return &p;
}

bool inject_failure()
{
        attempts++;
        if (fail_at && attempts == fail_at) {
                fail_at = 0;
                return true;
        }
        if (fail_next) {
                fail_next--;
                return true;
        }
        if (fail_permille) {
                fail_state += 0x9e3779b97f4a7c15ull;
                u64 z = fail_state;
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                z ^= z >> 31;
                return z % 1000 < fail_permille;
        }
        return false;
}

void *allocate_held(size_t size, bool zero, u32 kind, bool atomic, pool *p);

/* A block from pool p, or from the heap when p is null. */
void *allocate(size_t size, bool zero, u32 kind, bool may_sleep, pool *p)
{
        if (may_sleep)
                might_sleep();
        bool atomic = kernel_bh_depth() > 0;
        /* The free lists and the counts are the processor's: hold it while touching them. */
        kernel_cpu_get();
        void *obj = allocate_held(size, zero, kind, atomic, p);
        kernel_cpu_put();
        return obj;
}

void *allocate_held(size_t size, bool zero, u32 kind, bool atomic, pool *p)
{
        if (inject_failure()) {
                failures++;
                return nullptr;
        }
        unsigned char *b, *obj;
        if (p) {
                b = static_cast<unsigned char *>(kernel_recycle::slab_get(p->slab));
                obj = b + p->lead;
        } else {
                b = static_cast<unsigned char *>(malloc(sizeof(block_header) + (size ? size : 1)));
                obj = b + sizeof(block_header);
        }
        if (!b)
                return nullptr;
        auto *h = reinterpret_cast<block_header *>(obj) - 1;
        h->magic = block_magic;
        h->kind = kind;
        h->size = size;
        if (zero)
                memset(obj, 0, size);
        live++;
        total++;
        if (atomic)
                atomic_total++;
        return obj;
}

/* Checks that obj is a live block of this kind, stops counting it and gives it back. */
void release(const void *obj, u32 kind, pool *p)
{
        if (!obj)
                return;
        auto *h = const_cast<block_header *>(static_cast<const block_header *>(obj) - 1);
        BUG_ON(h->magic != block_magic);
        BUG_ON(h->kind != kind);
        h->magic = 0;
        kernel_cpu_get();
        live--;
        if (p)
                kernel_recycle::slab_put(p->slab,
                                         reinterpret_cast<unsigned char *>(h + 1) - p->lead);
        else
                free(h);
        kernel_cpu_put();
}

size_t block_size(const void *obj)
{
        return (static_cast<const block_header *>(obj) - 1)->size;
}

} // namespace

void *__kmalloc(size_t size, gfp_t flags)
{
        return allocate(size, flags & __GFP_ZERO, 1, !(flags & GFP_ATOMIC), class_pool(size));
}

void kfree(const void *ptr)
{
        if (ptr)
                release(ptr, 1, class_pool(block_size(ptr)));
}

void *vmalloc(unsigned long size)
{
        return allocate(size, false, 2, true, nullptr);
}

void *vzalloc(unsigned long size)
{
        return allocate(size, true, 2, true, nullptr);
}

void vfree(const void *ptr)
{
        release(ptr, 2, nullptr);
}

struct kmem_cache {
        size_t size;
        void (*ctor)(void *);
        long objects;
        pool objs;
};

/* An alignment of a cache line or more (or SLAB_HWCACHE_ALIGN) starts every object on a line. */
struct kmem_cache *kmem_cache_create(const char *, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *))
{
        /* The allocator's own bookkeeping is not counted with what it hands out. */
        auto *c = static_cast<kmem_cache *>(calloc(1, sizeof(kmem_cache)));
        if (!c)
                return nullptr;
        c->size = size;
        c->ctor = ctor;
        bool on_line = align >= 64 || (flags & SLAB_HWCACHE_ALIGN);
        pool_init(c->objs, size, on_line ? 64 : sizeof(block_header));
        return c;
}

void kmem_cache_destroy(struct kmem_cache *cache)
{
        if (!cache)
                return;
        BUG_ON(cache->objects != 0);
        kernel_recycle::slab_release(cache->objs.slab);
        free(cache);
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
        void *p = allocate(cache->size, flags & __GFP_ZERO, 3, !(flags & GFP_ATOMIC), &cache->objs);
        if (p) {
                __atomic_add_fetch(&cache->objects, 1, __ATOMIC_RELAXED);
                if (cache->ctor)
                        cache->ctor(p);
        }
        return p;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj)
{
        if (!obj)
                return;
        __atomic_sub_fetch(&cache->objects, 1, __ATOMIC_RELAXED);
        release(obj, 3, &cache->objs);
}

long kernel_alloc_live(void)
{
        return live;
}
u64 kernel_alloc_total(void)
{
        return total;
}
u64 kernel_alloc_atomic_total(void)
{
        return atomic_total;
}
void kernel_alloc_fail_next(unsigned n)
{
        fail_next = n;
}
void kernel_alloc_fail_nth(u64 k)
{
        fail_at = k ? attempts + k : 0;
}
u64 kernel_alloc_attempts(void)
{
        return attempts;
}
void kernel_alloc_fail_random(unsigned permille, u64 seed)
{
        fail_permille = permille;
        fail_state = seed;
}
u64 kernel_alloc_failures(void)
{
        return failures;
}
