/*
 * Devices that go away. A waiting packet holds a reference on its output
 * device, so the device's record stays valid while the packet waits; when
 * the device is unregistered, its waiting packets are taken out of their
 * backlogs with the usual accounting and freed, which lets the last
 * references go. The walk visits every queued packet once: an unregister
 * is rare, and no per-device index is kept on the packet path for it.
 */
#include "kernel/bh.h"
#include "zet/engine/engine.h"

static int tbq_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
        if (event != NETDEV_UNREGISTER)
                return 0;
        auto *dev = static_cast<struct net_device *>(ptr);
        struct tbq_batch batch;
        tbq_batch_init(&batch);

        local_bh_disable();
        struct tbq_flow_ext *f;
        list_for_each_entry(f, &tbq.flows, link)
        {
                for (auto &fb : f->backlog) {
                        struct tbq_packet *pkt, *n;
                        list_for_each_entry_safe(pkt, n, &fb.queue, link)
                        {
                                if (pkt->skb->dev != dev)
                                        continue;
                                tbq_trace_drop(pkt->skb, TBQ_DROP_REINJECT);
                                tbq_flow_backlog_take(&fb, pkt, &batch, false);
                        }
                }
        }
        tbq.backlog_packets -= batch.n_drop;
        local_bh_enable();

        tbq_batch_flush(&batch);
        return 0;
}

static struct notifier_block tbq_netdev_notifier = {tbq_netdev_event, nullptr, 0};

void tbq_netdev_init(void)
{
        register_netdevice_notifier(&tbq_netdev_notifier);
}

void tbq_netdev_fini(void)
{
        unregister_netdevice_notifier(&tbq_netdev_notifier);
}
