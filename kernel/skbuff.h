/*
 * Packets and network devices.
 *
 * An sk_buff carries an IPv4 packet in `data` (the network header is at
 * `data` + network_header). The platform adds two fields the base module and
 * the engine use: `km_dir`, the direction word (bit value 2 upload, bit
 * value 1 download), and `tbq_cb`, four words for the engine's control block
 * (on the router: two pointers and two 32-bit words, as the block is).
 */
#pragma once

#include <cstddef>

#include "kernel/list.h"
#include "kernel/types.h"

struct sk_buff;
struct net_device;
struct nf_conntrack;

struct net_device_ops {
        int (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
};

struct net_device {
        char name[16];
        const struct net_device_ops *netdev_ops;
        int ifindex;
        u32 km_flags; /* base module: role of the interface (LAN, WAN n) */
        void *host_priv;
        /*
         * References: one for the registration, one for every holder that
         * keeps the pointer beyond the call it got it in (a packet waiting
         * in the engine). The last dev_put runs the destructor, if any.
         */
        int refcnt;
        void (*destructor)(struct net_device *dev);
};

/* Takes the registration reference; the device can carry packets. */
void register_netdev(struct net_device *dev);
/*
 * The device goes away: it loses its operations (so nothing is sent
 * through it any more), the notifier chain hears NETDEV_UNREGISTER (holders
 * let go of their packets for it), and the registration reference is put.
 */
void unregister_netdev(struct net_device *dev);
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);

#define NETDEV_UNREGISTER 0x0006

/* Called with the event and the net_device; the result is not used here. */
struct notifier_block {
        int (*notifier_call)(struct notifier_block *nb, unsigned long event, void *ptr);
        struct notifier_block *next;
        int priority;
};
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);

#define SKB_DIR_DOWNLOAD 1u
#define SKB_DIR_UPLOAD 2u

/*
 * Laid out by the lines a packet's way through the engine touches (a
 * packet record starts a line). The first holds the engine's control
 * block, both devices, the connection, the lengths and the counters: all
 * that the engine's release reads of a packet that waited, by then long
 * out of the cache, and all but the fragments and the host's words of what
 * the transmit reads. The second holds what the hook reads besides: the
 * control buffer, whose last byte it marks, the data, the direction and
 * the header offsets. So the hook reads two lines of the record, the
 * release one and the transmit two. What the hosts read comes after.
 */
struct sk_buff {
        alignas(void *) unsigned char tbq_cb[2 * sizeof(void *) + 2 * sizeof(u32)];
        struct net_device *dev;
        struct nf_conntrack *nfct;
        struct net_device *km_in_dev; /* base module: the interface it arrived on */
        unsigned int len;
        u32 km_frag_len; /* base module: the bytes of the fragments chained below */
        /*
         * Base module: where the packet is counted when its road ends, its
         * user's counters for its direction and class (struct km_count[3]);
         * set by whoever decides on it, null for none.
         */
        void *km_counts;
        char cb[48];
        unsigned char *data;
        u32 km_dir;
        u16 network_header; /* offset from data; 0xffff when unset */
        u16 transport_header;
        /*
         * Base module: a datagram gathered from its fragments is its first
         * fragment with the others chained here in offset order, their
         * bytes in the head's km_frag_len. They are sent or freed with it.
         */
        struct sk_buff *km_frag_list;
        u64 host_id; /* host bookkeeping: which packet this is */
        void *host_priv;
        struct list_head list; /* host queues */
        unsigned char *head;
        u8 km_src_mac[6]; /* the frame's source MAC, filled by the host that received it */
};
/*
 * The fields a packet's road reads and writes lie in its first three lines,
 * grouped by who reads them: a fourth line would be a miss per packet
 * wherever packets are many.
 */
static_assert(sizeof(void *) != 8 || sizeof(struct sk_buff) <= 192,
              "a packet record is three lines");
static_assert(sizeof(void *) != 8 || (offsetof(struct sk_buff, cb) == 64 &&
                                      offsetof(struct sk_buff, km_frag_list) == 128),
              "the hook's and the release's fields each fill their line");

/* What the packet puts on the wire: its own bytes and those of the fragments chained to it. */
static inline unsigned int skb_wire_len(const struct sk_buff *skb)
{
        return skb->len + skb->km_frag_len;
}

/* A packet of `size` bytes of data, zero-filled, network header at the start. */
struct sk_buff *alloc_skb(unsigned int size, gfp_t flags);
/*
 * The memory the packet holds, its record and its whole data block (as
 * the kernel's truesize): a small packet still takes a block of its size
 * class, which is what a bound on held packets must count.
 */
unsigned int skb_truesize(const struct sk_buff *skb);
/*
 * The host that built the packet wrote only its first n bytes; the rest
 * is still the zeros alloc_skb gave, and nobody writes them before the
 * packet is freed. Its block is then cleaned that far for its next packet.
 */
void skb_data_written(struct sk_buff *skb, unsigned int n);
/* Both take the fragments chained to the packet with it, in their order. */
void kfree_skb(struct sk_buff *skb);
int dev_queue_xmit(struct sk_buff *skb);

static inline bool skb_network_header_was_set(const struct sk_buff *skb)
{
        return skb->network_header != 0xffff;
}
static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
        return skb->data + skb->network_header;
}

struct iphdr {
        u8 ihl : 4, version : 4;
        u8 tos;
        __be16 tot_len;
        __be16 id;
        __be16 frag_off;
        u8 ttl;
        u8 protocol;
        u16 check;
        __be32 saddr;
        __be32 daddr;
};
static_assert(sizeof(struct iphdr) == 20);

struct tcphdr {
        __be16 source;
        __be16 dest;
        __be32 seq;
        __be32 ack_seq;
        u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1,
            cwr : 1;
        __be16 window;
        u16 check;
        __be16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);

struct udphdr {
        __be16 source;
        __be16 dest;
        __be16 len;
        u16 check;
};

#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_GRE 47

/* IPv6: the fixed header, then a chain of extension headers to the transport header. */
struct in6_addr {
        u8 s6_addr[16];
};

struct ipv6hdr {
        u8 priority : 4, version : 4;
        u8 flow_lbl[3];
        __be16 payload_len;
        u8 nexthdr;
        u8 hop_limit;
        struct in6_addr saddr;
        struct in6_addr daddr;
};
static_assert(sizeof(struct ipv6hdr) == 40);

/* The Fragment header: frag_off holds the offset in 8-byte units above 3 flag bits. */
struct frag_hdr {
        u8 nexthdr;
        u8 reserved;
        __be16 frag_off;
        __be32 identification;
};
static_assert(sizeof(struct frag_hdr) == 8);
#define IP6_MF 0x0001
#define IP6_OFFSET 0xFFF8

#define IPPROTO_HOPOPTS 0
#define IPPROTO_ROUTING 43
#define IPPROTO_FRAGMENT 44
#define IPPROTO_AH 51
#define IPPROTO_ICMPV6 58
#define IPPROTO_NONE 59
#define IPPROTO_DSTOPTS 60

static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
        return (struct ipv6hdr *)skb_network_header(skb);
}

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
        return (struct iphdr *)skb_network_header(skb);
}

long kernel_skb_live(void);
