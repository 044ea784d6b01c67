/* Temporary weak stand-ins until the hierarchy lands. */
#include "kernel/skbuff.h"
#include "kernel/slab.h"
#include "zet/debug/dump.h"
#include "zet/engine/engine.h"

// At link time a strong definition replaces the weak one, as tbq_user_dequeue in user.cpp does.
#define WEAK __attribute__((weak))
WEAK void tbq_bucket_dequeue(struct tbq_bucket *, struct tbq_batch *) {}
WEAK void tbq_user_dequeue(struct tbq_user *, struct tbq_batch *) {}
WEAK u32 tbq_bucket_index(const struct tbq_bucket *b)
{
        // Pointer subtraction counts elements, so b must lie in its own sched's array: &buckets[3]
        // gives 3, and tbq_token_ctrl_activate then clears blocked bit 1u << 3.
        return (u32)(b - b->sched->buckets);
}
WEAK void tbq_reinject(struct tbq_packet *pkt, int verdict)
{
        if (verdict == 1)
                dev_queue_xmit(pkt->skb);
        else
                kfree_skb(pkt->skb);
        // Both branches have given up the buffer; the record goes too, so callers must not touch
        // pkt afterwards.
        kfree(pkt);
}
WEAK void tbq_on_user_free(struct tbq_online_ip_track *) {}
WEAK void tbq_on_flow_free(struct tbq_flow_ext *) {}
WEAK void tbq_global_set_config(const struct tbq_config *) {}
WEAK void tbq_user_track_free(struct tbq_online_ip_track *) {}
WEAK void tbq_update_user_token(const u8 *, s32, s32) {}
WEAK void tbq_dump_prio_count(void) {}
