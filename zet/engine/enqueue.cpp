/*
 * Queueing a packet that must wait, and handing released packets back to
 * the network stack.
 *
 * Admission decided with bottom halves enabled again afterwards, so the
 * timer may have run in between: tbq_enqueue tests the status and the
 * connection's backlog once more. A packet joins a backlog that already
 * waits only after the backlog has been trimmed to its limit; one that
 * must be trimmed refuses the newcomer too. Packets leave the engine (sent
 * or freed) only after the section that took them out.
 */
#include "kernel/bh.h"
#include "kernel/netfilter.h"
#include "kernel/slab.h"
#include "zet/engine/engine.h"

/*
 * The queueing step, inside the caller's section: 0 when the packet waits,
 * -ECANCELED when it turned out free to go (it has been charged), -EINVAL
 * when its backlog had to be trimmed (the trimmed packets are on the
 * batch's drop list, already uncounted), 1 for a missing record. A packet
 * that waits takes a hold on its device unless it holds one already.
 */
int tbq_enqueue_locked(struct tbq_packet *pkt, struct tbq_batch *batch, bool hold_dev)
{
        int edge;

        struct nf_conn *ct = reinterpret_cast<struct nf_conn *>(pkt->skb->nfct);
        if (!ct || !km_ct_ext_of(ct)) {
                TBQ_INFO("ct_ext is null\n");
                return 1;
        }
        struct tbq_packet_ctrl *pc = tbq_skb_ctrl(pkt->skb);
        struct tbq_flow_ext *flow = tbq_flow_ext_of(km_ct_ext_of(ct));
        /*
         * A swap of the rules released the connection between the decision
         * and this section: it passes, as it would have passed a stop.
         */
        if (!flow->link.next)
                return -ECANCELED;
        struct tbq_flow_backlog *fb = &flow->backlog[tbq_packet_ctrl_dir(pc)];

        if (tbq_flow_backlog_empty(fb)) {
                struct tbq_user *r = tbq_packet_ctrl_consume(pc, flow);
                if (!r)
                        return -ECANCELED; /* free to go after all: it has been charged */
                tbq_flow_backlog_attach(fb, r);
                edge = 1;
        } else {
                u32 before = batch->n_drop;
                tbq_flow_backlog_drop(fb, batch);
                if (batch->n_drop != before) {
                        tbq.backlog_packets -= batch->n_drop - before;
                        return -EINVAL;
                }
                edge = 0;
        }
        tbq_flow_backlog_enqueue(fb, pkt, pc->len);
        tbq_packet_ctrl_backlog_update(pc, (s32)pc->len, flow, edge);
        tbq.backlog_packets++;
        /* A waiting packet keeps its device; tbq_reinject lets go when the packet leaves. */
        if (hold_dev && pkt->skb->dev)
                dev_hold(pkt->skb->dev);
        return 0;
}

int tbq_enqueue(struct tbq_packet *pkt)
{
        struct tbq_batch batch;

        if (tbq.status != STATUS_RUNNING)
                return -ECANCELED;
        tbq_batch_init(&batch);
        local_bh_disable();
        int r = tbq_enqueue_locked(pkt, &batch, true);
        local_bh_enable();
        tbq_batch_flush(&batch);
        return r;
}

void tbq_reinject(struct tbq_packet *pkt, int verdict)
{
        struct sk_buff *skb = pkt->skb;
        struct net_device *dev = skb->dev; /* held while the packet waited */

        switch (verdict) {
        case 1:
                /* A device that went away meanwhile cannot send it. */
                if (skb->dev && skb->dev->netdev_ops) {
                        km_count_released(skb, KM_OUT_DELAYED);
                        dev_queue_xmit(skb);
                } else {
                        tbq_trace_drop(skb, TBQ_DROP_REINJECT);
                        km_count_released(skb, KM_OUT_DROPPED);
                        kfree_skb(skb);
                }
                break;
        case 0:
                km_count_released(skb, KM_OUT_DROPPED);
                kfree_skb(skb);
                break;
        default:
                TBQ_INFO("%s %d: the verdict is no support and verdict = %d\n", "tbq_reinject", 186,
                         verdict);
                tbq_trace_drop(skb, TBQ_DROP_REINJECT);
                km_count_released(skb, KM_OUT_DROPPED);
                kfree_skb(skb);
                break;
        }
        kfree(pkt);
        if (dev)
                dev_put(dev);
}
