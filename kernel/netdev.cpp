/*
 * Network device lifetime: references and the unregister notifier chain.
 *
 * A device is freed (its destructor runs) only when the last reference
 * goes, so a packet that waits somewhere may keep a device pointer as long
 * as it holds a reference. Unregistering takes the device's operations
 * away first: whoever still holds a packet for it finds it gone and frees
 * the packet instead of sending it.
 */
#include "kernel/bug.h"
#include "kernel/skbuff.h"

/* Highest priority first; equal priorities in registration order. */
static struct notifier_block *netdev_chain;

void register_netdev(struct net_device *dev)
{
        BUG_ON(dev->refcnt < 0);
        dev->refcnt++;
}

void unregister_netdev(struct net_device *dev)
{
        BUG_ON(dev->refcnt <= 0);
        dev->netdev_ops = nullptr;
        for (struct notifier_block *nb = netdev_chain; nb;) {
                /* A callee may unregister itself: read the link first. */
                struct notifier_block *next = nb->next;
                nb->notifier_call(nb, NETDEV_UNREGISTER, dev);
                nb = next;
        }
        dev_put(dev);
}

/* A device that was never registered (a test's) is counted all the same. */
void dev_hold(struct net_device *dev)
{
        BUG_ON(dev->refcnt < 0);
        dev->refcnt++;
}

void dev_put(struct net_device *dev)
{
        BUG_ON(dev->refcnt <= 0);
        if (--dev->refcnt == 0 && dev->destructor)
                dev->destructor(dev);
}

int register_netdevice_notifier(struct notifier_block *nb)
{
        struct notifier_block **pos = &netdev_chain;
        while (*pos && (*pos)->priority >= nb->priority)
                pos = &(*pos)->next;
        nb->next = *pos;
        *pos = nb;
        return 0;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
        for (struct notifier_block **pos = &netdev_chain; *pos; pos = &(*pos)->next) {
                if (*pos == nb) {
                        *pos = nb->next;
                        nb->next = nullptr;
                        return 0;
                }
        }
        return -ENOENT;
}
