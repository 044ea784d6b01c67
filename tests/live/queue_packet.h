/*
 * A packet entering the live host as the queue hands it over: read into
 * the queue's record, then handled in a batch of one.
 */
#pragma once

#include <vector>

#include "kernel/bh.h"
#include "live/packets.h"
#include "packets.h"

namespace live_test
{

inline void enter(u32 id, const pkt::desc &d, int in, int out)
{
        struct sk_buff *skb = pkt::build(d);
        live::nfq_packet p = {};
        p.id = id;
        p.indev = (u32)in;
        p.outdev = (u32)out;
        std::vector<unsigned char> bytes(skb->data, skb->data + skb->len);
        kfree_skb(skb);
        p.payload = bytes.data();
        p.len = (u32)bytes.size();
        local_bh_disable();
        live::packet_in(p);
        live::packets_end();
        local_bh_enable();
}

} // namespace live_test
