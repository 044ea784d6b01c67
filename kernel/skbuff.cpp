/*
 * Packet buffers, transmission and connection references. Packets are the
 * host's: they are not counted with the engine's allocations but on their
 * own, so a test can tell a leaked packet from a leaked record.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "kernel/bug.h"
#include "kernel/host.h"
#include "kernel/netfilter.h"
#include "kernel/recycle.h"
#include "kernel/skbuff.h"

static long skb_live;

/*
 * Packet memory comes from slabs: a simulated link moves millions of
 * packets a second, and two zeroed heap blocks per packet would cost more
 * than the engine itself. A packet and its data are one block of a size
 * class.
 *
 * A block remembers how far its data may hold bytes other than zero
 * (`dirty`; beyond it the data is zero), so a reused block is zeroed again
 * only over what its last packet wrote. A host that builds a packet from
 * headers and a short payload says how much it wrote (skb_data_written):
 * a full-size packet then costs the lines of its headers, not its 1,500
 * bytes, which would otherwise stream through the cache on every packet.
 */
namespace
{

struct skb_block {
        struct sk_buff skb;
        unsigned int capacity;
        unsigned int dirty; /* data[dirty, capacity) is zero */
        alignas(16) unsigned char data[];
};

constexpr unsigned int skb_classes[] = {256, 2048, 65536};
kernel_recycle::slab skb_slabs[ARRAY_SIZE(skb_classes)];

/*
 * Clears a packet record with 16-byte stores. A memset of its size is
 * compiled to a string instruction, whose start-up costs more than the
 * stores themselves at this size.
 */
void zero_record(struct sk_buff *skb)
{
        typedef unsigned long long words __attribute__((vector_size(16)));
        const words zero = {0, 0};
        auto *p = reinterpret_cast<unsigned char *>(skb);
        size_t at = 0;
#pragma GCC unroll 16
        for (; at + sizeof(zero) <= sizeof(*skb); at += sizeof(zero))
                memcpy(p + at, &zero, sizeof(zero));
        memset(p + at, 0, sizeof(*skb) - at);
}

struct skb_block *skb_block_get(unsigned int size)
{
        int c = kernel_recycle::class_of(skb_classes, size);
        unsigned int cap = c >= 0 ? skb_classes[c] : (size ? size : 1);
        void *p;
        /*
         * Only a block off the slab's free list was a packet's before, with
         * its dirty mark kept. A new block holds whatever the heap left
         * there: one that will be recycled is zeroed whole, once; one that
         * will not (too large for a class, or any block under the
         * sanitizers) as far as this packet needs.
         */
        bool known = false;
        if (c >= 0) {
                if (!skb_slabs[c].block)
                        kernel_recycle::slab_init(skb_slabs[c], sizeof(skb_block) + cap);
                known = skb_slabs[c].free != nullptr;
                p = kernel_recycle::slab_get(skb_slabs[c]);
                /*
                 * The next packet clears its block's packet record and
                 * header bytes, four lines of which the slab asked only for
                 * the first; a block freed long ago is out of the cache.
                 */
                if (auto *n = static_cast<const char *>(skb_slabs[c].free))
                        for (size_t at = 64; at < offsetof(skb_block, data) + 64; at += 64)
                                __builtin_prefetch(n + at, 1);
        } else {
                p = malloc(sizeof(skb_block) + cap);
        }
        if (!p)
                return nullptr;
        auto *b = static_cast<skb_block *>(p);
        unsigned int zero = known ? b->dirty : KERNEL_RECYCLE && c >= 0 ? cap : size;
        zero_record(&b->skb);
        /* A recycled block's headers are one line: cleared in place, without a call. */
        if (c >= 0 && zero <= 64)
                memset(b->data, 0, 64);
        else
                memset(b->data, 0, zero);
        b->capacity = cap;
        /* Until its writer says less, the whole packet may be written. */
        b->dirty = size;
        return b;
}

void skb_block_put(struct skb_block *b)
{
        int c = kernel_recycle::class_of(skb_classes, b->capacity);
        if (c >= 0 && b->capacity == skb_classes[c])
                kernel_recycle::slab_put(skb_slabs[c], b);
        else
                free(b);
}

} // namespace

struct sk_buff *alloc_skb(unsigned int size, gfp_t)
{
        kernel_cpu_get();
        struct skb_block *b = skb_block_get(size);
        if (b)
                skb_live++;
        kernel_cpu_put();
        if (!b)
                return nullptr;
        struct sk_buff *skb = &b->skb;
        INIT_LIST_HEAD(&skb->list);
        skb->head = b->data;
        skb->data = skb->head;
        skb->len = size;
        skb->network_header = 0;
        skb->transport_header = 0xffff;
        skb->km_frag_list = nullptr;
        skb->km_frag_len = 0;
        return skb;
}

unsigned int skb_truesize(const struct sk_buff *skb)
{
        const struct skb_block *b = container_of(skb, const struct skb_block, skb);
        return (unsigned int)sizeof(struct skb_block) + b->capacity;
}

void skb_data_written(struct sk_buff *skb, unsigned int n)
{
        BUG_ON(n > skb->len);
        container_of(skb, struct skb_block, skb)->dirty = n;
}

/* Detaches the fragments chained to a packet; the first of them, or null. */
static struct sk_buff *skb_take_frags(struct sk_buff *skb)
{
        struct sk_buff *frags = skb->km_frag_list;
        skb->km_frag_list = nullptr;
        skb->km_frag_len = 0;
        return frags;
}

static struct sk_buff *skb_next_frag(struct sk_buff *frag)
{
        struct sk_buff *next = frag->km_frag_list;
        frag->km_frag_list = nullptr;
        return next;
}

static void skb_free_one(struct sk_buff *skb);

void kfree_skb(struct sk_buff *skb)
{
        if (!skb)
                return;
        struct sk_buff *frags = skb_take_frags(skb);
        skb_free_one(skb);
        while (frags) {
                struct sk_buff *next = skb_next_frag(frags);
                skb_free_one(frags);
                frags = next;
        }
}

static void skb_free_one(struct sk_buff *skb)
{
        /* The connection's reference and the packet's block are the processor's. */
        kernel_cpu_get();
        const struct kernel_host *host = kernel_get_host();
        if (host->skb_free)
                host->skb_free(skb);
        nf_conntrack_put(skb->nfct);
        skb_block_put(container_of(skb, struct skb_block, skb));
        skb_live--;
        kernel_cpu_put();
}

int dev_queue_xmit(struct sk_buff *skb)
{
        struct sk_buff *frags = skb_take_frags(skb);
        struct net_device *dev = skb->dev;
        kernel_cpu_get();
        kernel_get_host()->xmit(skb);
        while (frags) {
                struct sk_buff *next = skb_next_frag(frags);
                frags->dev = dev;
                kernel_get_host()->xmit(frags);
                frags = next;
        }
        kernel_cpu_put();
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
