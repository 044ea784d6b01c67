/*
 * Packet admission: the hook the base module calls for every packet of a
 * tracked connection.
 */
#include "zet/engine/engine.h"

/* The mark the hook leaves in the last byte of every packet's cb it returns. */
#define TBQ_CB_MARK 16

int tbq_nf_hook(struct sk_buff *skb)
{
        skb->cb[sizeof(skb->cb) - 1] = TBQ_CB_MARK;
        return 1;
}
