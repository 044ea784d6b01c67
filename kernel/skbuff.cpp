/*
 * Packet buffers, transmission and connection references. Packets are the
 * host's: they are not counted with the engine's allocations but on their
 * own, so a test can tell a leaked packet from a leaked record.
 */
#include <cstdlib>
#include <cstring>

#include "kernel/bug.h"
#include "kernel/host.h"
#include "kernel/netfilter.h"
#include "kernel/skbuff.h"

static long skb_live;

/*
 * Packet memory is recycled: a simulated link moves millions of packets a
 * second, and two zeroed heap blocks per packet would cost more than the
 * engine itself. A packet and its data are one block; freed blocks wait on
 * a free list of their size class and are zeroed again when reused. Under
 * AddressSanitizer every packet is a fresh allocation, so a use after free
 * is still caught.
 */
#if defined(__SANITIZE_ADDRESS__)
#define SKB_RECYCLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKB_RECYCLE 0
#endif
#endif
#ifndef SKB_RECYCLE
#define SKB_RECYCLE 1
#endif

namespace
{

struct skb_block {
        struct sk_buff skb;
        struct skb_block *next_free;
        unsigned int capacity;
        alignas(16) unsigned char data[];
};

constexpr unsigned int skb_classes[] = {256, 2048, 65536};
constexpr unsigned int skb_class_keep = 8192; /* blocks kept per class */

struct skb_free_list {
        struct skb_block *head;
        unsigned int count;
};
skb_free_list free_lists[ARRAY_SIZE(skb_classes)];

int skb_class_of(unsigned int size)
{
        for (unsigned i = 0; i < ARRAY_SIZE(skb_classes); i++)
                if (size <= skb_classes[i])
                        return (int)i;
        return -1;
}

struct skb_block *skb_block_get(unsigned int size)
{
        int c = SKB_RECYCLE ? skb_class_of(size) : -1;
        struct skb_block *b;
        if (c >= 0 && free_lists[c].head) {
                b = free_lists[c].head;
                free_lists[c].head = b->next_free;
                free_lists[c].count--;
        } else {
                unsigned int cap = c >= 0 ? skb_classes[c] : (size ? size : 1);
                b = static_cast<skb_block *>(malloc(sizeof(skb_block) + cap));
                if (!b)
                        return nullptr;
                b->capacity = cap;
        }
        memset(&b->skb, 0, sizeof(b->skb));
        memset(b->data, 0, size);
        return b;
}

void skb_block_put(struct skb_block *b)
{
        int c = SKB_RECYCLE ? skb_class_of(b->capacity) : -1;
        if (c >= 0 && b->capacity == skb_classes[c] && free_lists[c].count < skb_class_keep) {
                b->next_free = free_lists[c].head;
                free_lists[c].head = b;
                free_lists[c].count++;
                return;
        }
        free(b);
}

} // namespace

struct sk_buff *alloc_skb(unsigned int size, gfp_t)
{
        struct skb_block *b = skb_block_get(size);
        if (!b)
                return nullptr;
        struct sk_buff *skb = &b->skb;
        INIT_LIST_HEAD(&skb->list);
        skb->head = b->data;
        skb->data = skb->head;
        skb->len = size;
        skb->network_header = 0;
        skb->transport_header = 0xffff;
        skb_live++;
        return skb;
}

void kfree_skb(struct sk_buff *skb)
{
        if (!skb)
                return;
        const struct kernel_host *host = kernel_get_host();
        if (host->skb_free)
                host->skb_free(skb);
        nf_conntrack_put(skb->nfct);
        skb_block_put(container_of(skb, struct skb_block, skb));
        skb_live--;
}

int dev_queue_xmit(struct sk_buff *skb)
{
        kernel_get_host()->xmit(skb);
        return 0;
}

long kernel_skb_live(void)
{
        return skb_live;
}

void nf_conntrack_put(struct nf_conntrack *nfct)
{
        if (!nfct)
                return;
        BUG_ON(nfct->use <= 0);
        if (--nfct->use == 0 && nfct->destroy)
                nfct->destroy(nfct);
}
