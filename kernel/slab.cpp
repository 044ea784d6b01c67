/*
 * Allocation with live accounting and injectable failures. Each block
 * carries a small header with its size so that kfree can check it was ours.
 * Small blocks come from size classes with free lists, as the kernel's
 * kmalloc caches do (the packet path allocates one record per waiting
 * packet); a block waiting on a free list is not counted as live.
 */
#include <cstdlib>
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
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
unsigned fail_next;
unsigned fail_permille;
u64 fail_state;

constexpr unsigned int size_classes[] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
kernel_recycle::free_list class_lists[ARRAY_SIZE(size_classes)];
/* Blocks kept per class: about 8 MiB of each. */
constexpr unsigned int class_keep(int c)
{
        return (8u << 20) / size_classes[c];
}

bool inject_failure()
{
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

void *allocate(size_t size, bool zero, u32 kind, bool may_sleep)
{
        if (may_sleep)
                might_sleep();
        if (inject_failure()) {
                failures++;
                return nullptr;
        }
        int c = kind == 2 ? -1 : kernel_recycle::class_of(size_classes, size);
        auto *h = c >= 0 ? static_cast<block_header *>(class_lists[c].pop()) : nullptr;
        if (!h) {
                size_t room = c >= 0 ? size_classes[c] : (size ? size : 1);
                h = static_cast<block_header *>(malloc(sizeof(block_header) + room));
                if (!h)
                        return nullptr;
        }
        h->magic = block_magic;
        h->kind = kind;
        h->size = size;
        void *p = h + 1;
        if (zero)
                memset(p, 0, size);
        live++;
        total++;
        if (kernel_bh_depth() > 0)
                atomic_total++;
        return p;
}

void release(const void *p, u32 kind)
{
        if (!p)
                return;
        auto *h = const_cast<block_header *>(static_cast<const block_header *>(p) - 1);
        BUG_ON(h->magic != block_magic);
        BUG_ON(h->kind != kind);
        h->magic = 0;
        live--;
        int c = kind == 2 ? -1 : kernel_recycle::class_of(size_classes, h->size);
        if (c < 0 || !class_lists[c].push(h, class_keep(c)))
                free(h);
}

} // namespace

void *__kmalloc(size_t size, gfp_t flags)
{
        return allocate(size, flags & __GFP_ZERO, 1, !(flags & GFP_ATOMIC));
}

void kfree(const void *ptr)
{
        release(ptr, 1);
}

void *vmalloc(unsigned long size)
{
        return allocate(size, false, 2, true);
}

void *vzalloc(unsigned long size)
{
        return allocate(size, true, 2, true);
}

void vfree(const void *ptr)
{
        release(ptr, 2);
}

struct kmem_cache {
        size_t size;
        void (*ctor)(void *);
        long objects;
};

struct kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long,
                                     void (*ctor)(void *))
{
        auto *c = static_cast<kmem_cache *>(allocate(sizeof(kmem_cache), true, 1, true));
        if (!c)
                return nullptr;
        c->size = size;
        c->ctor = ctor;
        return c;
}

void kmem_cache_destroy(struct kmem_cache *cache)
{
        if (!cache)
                return;
        BUG_ON(cache->objects != 0);
        release(cache, 1);
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
        void *p = allocate(cache->size, flags & __GFP_ZERO, 3, !(flags & GFP_ATOMIC));
        if (p) {
                cache->objects++;
                if (cache->ctor)
                        cache->ctor(p);
        }
        return p;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj)
{
        if (!obj)
                return;
        cache->objects--;
        release(obj, 3);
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
void kernel_alloc_fail_random(unsigned permille, u64 seed)
{
        fail_permille = permille;
        fail_state = seed;
}
u64 kernel_alloc_failures(void)
{
        return failures;
}
