/*
 * Memory. Every allocation is counted while it lives, so tests can assert
 * that nothing is left after unload, and allocations can be made to fail:
 * the next N, exactly the k-th from now, or each with a seeded probability.
 *
 * A sleeping allocation (GFP_KERNEL, vzalloc) inside a bottom-half section
 * is an internal error: the packet path may only allocate atomically.
 */
#pragma once

#include <new>
#include <utility>

#include "kernel/types.h"

void *__kmalloc(size_t size, gfp_t flags);
static inline void *kmalloc(size_t size, gfp_t flags)
{
        return __kmalloc(size, flags);
}
static inline void *kzalloc(size_t size, gfp_t flags)
{
        return __kmalloc(size, flags | __GFP_ZERO);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
        if (size && n > (size_t)-1 / size)
                return nullptr;
        return __kmalloc(n * size, flags | __GFP_ZERO);
}
void kfree(const void *ptr);

/*
 * The platform's own records (classes, devices, sysfs files) come from
 * kmalloc like the kernel's do, so that memory running out during a load
 * reaches them too. Null when the allocation fails.
 */
template <typename T, typename... A>
T *kernel_new(A &&...args)
{
        void *p = kmalloc(sizeof(T), GFP_KERNEL);
        return p ? new (p) T{std::forward<A>(args)...} : nullptr;
}
template <typename T>
void kernel_delete(T *obj)
{
        if (!obj)
                return;
        obj->~T();
        kfree(obj);
}

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *ptr);

struct kmem_cache;
#define SLAB_HWCACHE_ALIGN 0x2000ul /* every object starts on a cache line */
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *cache);
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);

/* Accounting and fault injection (hosts and tests). */
long kernel_alloc_live(void);        /* allocations not yet freed */
u64 kernel_alloc_total(void);        /* successful allocations since start */
u64 kernel_alloc_atomic_total(void); /* of those, made inside a bottom-half section */
void kernel_alloc_fail_next(unsigned n);
/*
 * Exactly the k-th allocation attempt from now fails (1 is the next), and
 * only that one; 0 turns it off. Attempts count every allocation asked
 * for, failed ones included, so a test can walk k over every allocation a
 * step makes (kernel_alloc_attempts before and after it).
 */
void kernel_alloc_fail_nth(u64 k);
u64 kernel_alloc_attempts(void);
/* Each allocation fails with probability permille/1000, from a seeded generator; 0 turns it off. */
void kernel_alloc_fail_random(unsigned permille, u64 seed);
u64 kernel_alloc_failures(void);
