/*
 * Size classes with free lists, as the kernel's slab keeps them: a freed
 * block waits on the list of its class and is handed out again, most
 * recently freed first, so the next allocation of that size costs a few
 * instructions and usually finds its memory still in the cache. Each list
 * keeps a bounded number of blocks; beyond it blocks go back to the heap.
 *
 * Under AddressSanitizer nothing is recycled: every block is a fresh heap
 * allocation, so a use after free is still caught.
 */
#pragma once

#include <cstddef>
#include <cstdlib>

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

/* One free list; the block's first word links it while it waits. */
struct free_list {
        void *head = nullptr;
        unsigned int count = 0;

        void *pop()
        {
                void *b = head;
                if (b) {
                        head = *static_cast<void **>(b);
                        count--;
                }
                return b;
        }
        /* False when the list is full: the caller frees the block. */
        bool push(void *b, unsigned int keep)
        {
                if (!KERNEL_RECYCLE || count >= keep)
                        return false;
                *static_cast<void **>(b) = head;
                head = b;
                count++;
                return true;
        }
        void clear()
        {
                while (void *b = pop())
                        free(b);
        }
};

/* The smallest class that holds size, or -1 (too large, or recycling off). */
template <size_t N>
int class_of(const unsigned int (&classes)[N], size_t size)
{
        if (!KERNEL_RECYCLE)
                return -1;
        for (size_t i = 0; i < N; i++)
                if (size <= classes[i])
                        return (int)i;
        return -1;
}

} // namespace kernel_recycle
