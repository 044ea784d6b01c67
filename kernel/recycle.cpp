#include "kernel/recycle.h"

#include <sys/mman.h>

#include <cstdlib>

namespace kernel_recycle
{

namespace
{
constexpr size_t line = 64;
constexpr size_t chunk_bytes = 2u << 20;
} // namespace

void slab_init(struct slab &s, size_t size)
{
        s = {};
        s.block = (size + line - 1) / line * line;
}

/* A block cut from the newest chunk, or from a new one: the path a slab's start takes. */
__attribute__((noinline)) static void *slab_carve(struct slab &s)
{
        if (!s.next || (size_t)(s.end - s.next) < s.block) {
                size_t bytes = (line + s.block + chunk_bytes - 1) / chunk_bytes * chunk_bytes;
                auto *c = static_cast<unsigned char *>(aligned_alloc(chunk_bytes, bytes));
                if (!c)
                        return nullptr;
                madvise(c, bytes, MADV_HUGEPAGE); /* a hint: without it the chunk still works */
                *reinterpret_cast<void **>(c) = s.chunks;
                s.chunks = c;
                /* The colour, where a block still fits after it (recycle.h). */
                size_t colour = line + s.colour + s.block <= bytes ? s.colour : 0;
                s.colour = colour + line < s.block ? colour + line : 0;
                s.next = c + line + colour;
                s.end = c + bytes;
        }
        void *b = s.next;
        s.next += s.block;
        return b;
}

void *slab_get(struct slab &s)
{
        /* Blocks start on a line either way: a cache's records may be aligned to one. */
        if (!KERNEL_RECYCLE)
                return aligned_alloc(line, s.block);
        if (void *b = s.free) {
                auto *link = static_cast<void **>(b);
                s.free = link[0];
                /*
                 * The next allocation reads the next block's links, and a
                 * block freed long ago is out of the cache. The next block
                 * was asked for by the allocation before this one; ask now
                 * for the one after it, which this block names too.
                 */
                if (link[1])
                        __builtin_prefetch(link[1], 1);
                return b;
        }
        return slab_carve(s);
}

void slab_put(struct slab &s, void *block)
{
        if (!KERNEL_RECYCLE) {
                free(block);
                return;
        }
        /*
         * A free block names the next one and the one after that. The next
         * is the block freed just before, most likely still in cache.
         */
        auto *link = static_cast<void **>(block);
        link[0] = s.free;
        link[1] = s.free ? *static_cast<void **>(s.free) : nullptr;
        s.free = block;
}

void slab_release(struct slab &s)
{
        while (void *c = s.chunks) {
                s.chunks = *static_cast<void **>(c);
                free(c);
        }
        size_t block = s.block;
        s = {};
        s.block = block;
}

} // namespace kernel_recycle
