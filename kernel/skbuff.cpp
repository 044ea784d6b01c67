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

struct sk_buff *alloc_skb(unsigned int size, gfp_t)
{
        auto *skb = static_cast<sk_buff *>(calloc(1, sizeof(sk_buff)));
        if (!skb)
                return nullptr;
        skb->head = static_cast<unsigned char *>(calloc(1, size ? size : 1));
        if (!skb->head) {
                free(skb);
                return nullptr;
        }
        INIT_LIST_HEAD(&skb->list);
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
        free(skb->head);
        free(skb);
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
