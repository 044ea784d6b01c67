/*
 * Slabs, as the kernel keeps them: blocks of one size are cut from 2 MiB
 * chunks that ask for huge pages (the kernel's own memory is mapped with
 * large pages, so records spread over many megabytes do not cost a page
 * walk each), and a freed block waits on its slab's free list, most
 * recently freed first, for the next allocation of that size. Chunks go
 * back to the heap only when their slab is released.
 *
 * Chunks are coloured, as the kernel's slabs are. A 2 MiB chunk is as
 * long as the last-level cache's set index reaches (32 MiB, 16 ways,
 * 64-byte lines: 32,768 sets), so without it block n of every chunk
 * falls in the same sets: the hot line of 10,000 user records, 229 to a
 * chunk, would have 44 records for each of 16 ways and miss all the
 * time while most of the cache stays empty. Each new chunk starts its
 * blocks one line further on than the one before, cycling through one
 * block's length, at the cost of at most one block per chunk.
 *
 * Under AddressSanitizer nothing is recycled: every block is a fresh heap
 * allocation and goes back at once, so a use after free is still caught.
 */
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KERNEL_RECYCLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_RECYCLE 0
#endif
#endif
#ifndef KERNEL_RECYCLE
#define KERNEL_RECYCLE 1
#endif

namespace kernel_recycle
{

struct slab {
        size_t block;              /* bytes per block */
        void *free;                /* a free block's first two words link the next two */
        unsigned char *next, *end; /* what is left of the newest chunk */
        void *chunks;              /* a chunk's first word links the one before */
        size_t colour;             /* where the next chunk's first block starts, past its link */
};

/* Blocks of at least size bytes, rounded up to whole cache lines. */
void slab_init(struct slab &s, size_t size);
/* A block (its contents undefined), or null when memory runs out. */
void *slab_get(struct slab &s);
void slab_put(struct slab &s, void *block);
/* Gives every chunk back; no block of the slab may be in use. */
void slab_release(struct slab &s);

/* The smallest class that holds size, or -1. */
template <size_t N>
int class_of(const unsigned int (&classes)[N], size_t size)
{
        for (size_t i = 0; i < N; i++)
                if (size <= classes[i])
                        return (int)i;
        return -1;
}

} // namespace kernel_recycle
