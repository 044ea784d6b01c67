/*
 * Packets from the queue into the base module: the router's interfaces as
 * net_devices, and a queued packet made into an sk_buff that enters the
 * base module from the side its input interface is on.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kernel/types.h"
#include "live/nfq.h"

namespace live
{

/*
 * The interface roles: LAN interfaces by name; every other interface is
 * WAN with the WAN id 1 unless `wan` names its id. False with `why` for a
 * name the box does not have.
 */
bool devices_setup(const std::vector<std::string> &lan,
                   const std::vector<std::pair<std::string, u32>> &wan, std::string &why);
/* Role of an interface (tests): its index and whether it is LAN, with its WAN ids. */
void devices_declare(int ifindex, const char *name, bool lan, u32 wan_ids);
void devices_cleanup();

/*
 * One packet of the queue enters the base module; its verdict is given
 * when the engine passes, sends or frees it. Packets of one read enter
 * together: packets_end after the read's last. The processor is held.
 */
void packet_in(const nfq_packet &pkt);
void packets_end();
/*
 * What names a packet to the verdict sink: packet ids are the queue's own,
 * so with several queues the number goes with the id.
 */
static inline u64 packet_key(const nfq_packet &pkt)
{
        return (u64)pkt.queue << 32 | pkt.id;
}
/* A packet that never enters (the passthrough loop, a packet we cannot carry): accepted. */
void packet_pass(const nfq_packet &pkt);

} // namespace live
