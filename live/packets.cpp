/*
 * Interfaces and the packet entry of the live host.
 *
 * An sk_buff here is a copy of the queued packet: the batch's buffers are
 * read again by the next batch, and the engine may hold a packet for many
 * jiffies. The copy is the one cost per packet we add to the base
 * module's own. A packet the kernel cut at its copy range keeps its own
 * length: the sk_buff is as long as the packet, with the bytes past the
 * copy zero, so every charge, count and length test sees the packet the
 * wire carries, and only the bytes written are paid for.
 */
#include "live/packets.h"

#include <cstring>
#include <net/if.h>

#include "kernel/skbuff.h"
#include "kmbase/kmbase.h"
#include "live/host.h"

namespace live
{

namespace
{

/* A device's transmit is never called: the host sends by verdict. */
int no_xmit(struct sk_buff *, struct net_device *)
{
        return 0;
}
const net_device_ops live_netdev_ops = {no_xmit};

/* Indexed by interface index; an interface first seen in a packet is WAN 1. */
std::vector<net_device *> devices;
std::vector<std::pair<std::string, u32>> wan_roles;

net_device *device_make(int ifindex, const char *name, bool lan, u32 wan_ids)
{
        if ((size_t)ifindex >= devices.size())
                devices.resize((size_t)ifindex + 1, nullptr);
        net_device *dev = devices[(size_t)ifindex];
        if (!dev) {
                dev = new net_device{};
                dev->netdev_ops = &live_netdev_ops;
                dev->ifindex = ifindex;
                /* Goes with its last reference: a packet held for it may outlive the table. */
                dev->destructor = [](net_device *d) { delete d; };
                register_netdev(dev);
                devices[(size_t)ifindex] = dev;
        }
        snprintf(dev->name, sizeof(dev->name), "%s", name);
        dev->km_flags = lan ? KM_IF_LAN : (wan_ids & KM_IF_WAN_MASK);
        return dev;
}

net_device *device_of(u32 ifindex)
{
        if (ifindex < devices.size() && devices[ifindex])
                return devices[ifindex];
        char name[IF_NAMESIZE] = "?";
        if_indextoname(ifindex, name);
        u32 ids = 1;
        for (const auto &w : wan_roles)
                if (w.first == name)
                        ids = w.second;
        return device_make((int)ifindex, name, false, ids);
}

} // namespace

void devices_declare(int ifindex, const char *name, bool lan, u32 wan_ids)
{
        device_make(ifindex, name, lan, wan_ids);
}

bool devices_setup(const std::vector<std::string> &lan,
                   const std::vector<std::pair<std::string, u32>> &wan, std::string &why)
{
        for (const auto &name : lan)
                if (!if_nametoindex(name.c_str())) {
                        why = "unknown interface " + name;
                        return false;
                }
        for (const auto &w : wan)
                if (!if_nametoindex(w.first.c_str())) {
                        why = "unknown interface " + w.first;
                        return false;
                }
        wan_roles = wan;
        struct if_nameindex *all = if_nameindex();
        for (struct if_nameindex *i = all; i && i->if_index; i++) {
                bool is_lan = false;
                for (const auto &name : lan)
                        is_lan |= name == i->if_name;
                u32 ids = 1;
                for (const auto &w : wan)
                        if (w.first == i->if_name)
                                ids = w.second;
                device_make((int)i->if_index, i->if_name, is_lan, ids);
        }
        if (all)
                if_freenameindex(all);
        return true;
}

void devices_cleanup()
{
        for (net_device *&dev : devices) {
                if (!dev)
                        continue;
                unregister_netdev(dev);
                dev = nullptr;
        }
        devices.clear();
        wan_roles.clear();
}

void packet_pass(const nfq_packet &pkt)
{
        host_verdict(packet_key(pkt), true);
}

/*
 * The packets of a read enter the base module together, through its burst
 * entry: one section for all of them, and the records of the packets
 * behind asked for while one is handled.
 */
namespace
{

struct km_fwd burst[KM_BURST];
u32 burst_len;

void packets_flush()
{
        kmbase_forward_burst(burst, burst_len);
        burst_len = 0;
}

} // namespace

void packet_in(const nfq_packet &pkt)
{
        /* Not forwarded (made here, or for us): not ours to shape. */
        if (!pkt.indev || !pkt.outdev || !pkt.payload) {
                packet_pass(pkt);
                return;
        }
        u32 len = pkt.wire_len > pkt.len ? pkt.wire_len : pkt.len;
        struct sk_buff *skb = alloc_skb(len, GFP_ATOMIC);
        if (!skb) {
                packet_pass(pkt);
                return;
        }
        memcpy(skb->data, pkt.payload, pkt.len);
        skb_data_written(skb, pkt.len);
        skb->host_id = packet_key(pkt);
        skb->host_priv = host_verdict_mark();
        net_device *in = device_of(pkt.indev), *out = device_of(pkt.outdev);
        if ((in->km_flags & KM_IF_LAN) && pkt.hwaddr && pkt.hwaddr_len >= 6)
                memcpy(skb->km_src_mac, pkt.hwaddr, 6);
        burst[burst_len++] = {skb, in, out, 0};
        if (burst_len == KM_BURST)
                packets_flush();
}

void packets_end()
{
        if (burst_len)
                packets_flush();
}

} // namespace live
