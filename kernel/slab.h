/*
 * Memory. Every allocation is counted while it lives, so tests can assert
 * that nothing is left after unload, and allocations can be made to fail:
 * the next N, or each with a seeded probability.
 *
 * A sleeping allocation (GFP_KERNEL, vzalloc) inside a bottom-half section
 * is an internal error: the packet path may only allocate atomically.
 */
#pragma once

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
/* Each allocation fails with probability permille/1000, from a seeded generator; 0 turns it off. */
void kernel_alloc_fail_random(unsigned permille, u64 seed);
u64 kernel_alloc_failures(void);
