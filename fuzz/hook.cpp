/*
 * Fuzz target: the base module's packet entry and the engine's hook behind
 * it, on any bytes as IPv4 or IPv6 packets crossing a shaping router. The input is
 * a series of packets, each two control bytes and its length (two bytes),
 * then the bytes as they arrive, IP header first:
 *   0  bit 0 direction (LAN to WAN or back); bits 1-2 the WAN it crosses
 *      (the one of id 1, which is shaped, of id 2, or of both); bits 3-7
 *      jiffies to let pass after it
 *   1  bits 0-5 the last byte of the sender's MAC; bit 6: pin the source
 *      (LAN to WAN) or destination (back) to the shaped host's address, so
 *      that packets reach its connections; bit 7: the engine stops and
 *      starts again before this packet
 * The packet lies in a buffer of exactly its length. After every packet and
 * jiffy the engine is sound and every packet handed to the hook is
 * accounted for exactly once; unload leaves no record and no packet.
 */
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        fuzz::router r("hook");
        r.shape();
        size_t at = 0;
        for (int n = 0; at + 4 <= size && n < 256; n++) {
                u8 ctl = data[at], ctl2 = data[at + 1];
                size_t len =
                    std::min<size_t>((size_t)(data[at + 2] << 8 | data[at + 3]), size - at - 4);
                const u8 *bytes = data + at + 4;
                at += 4 + len;
                if (ctl2 & 0x80) {
                        r.write("/sys/module/zet/tbq", "0");
                        r.write("/sys/module/zet/tbq", "1");
                }
                struct sk_buff *skb = alloc_skb((unsigned)len, GFP_ATOMIC);
                if (!skb)
                        continue;
                memcpy(skb->data, bytes, len);
                bool up = !(ctl & 1);
                if ((ctl2 & 0x40) && len >= 20) {
                        u32 host = htonl(0xc0a8010au);
                        memcpy(skb->data + (up ? 12 : 16), &host, 4);
                }
                u8 mac[6] = {0x02, 0, 0, 0, 0, (u8)(ctl2 & 0x3f)};
                memcpy(skb->km_src_mac, mac, 6);
                struct net_device *lan = sim::world_lan();
                struct net_device *wan = sim::world_wan(1u + ((ctl >> 1) & 3) % 3);
                if (up)
                        kmbase_forward(skb, lan, wan);
                else
                        kmbase_forward(skb, wan, lan);
                r.check("after a packet");
                r.advance(ctl >> 3);
        }
        return 0;
}
