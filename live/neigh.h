/*
 * The LAN's IPv4 neighbours, as the router's neighbour table knows them:
 * zetd reads them outside the processor and hands them to the base module,
 * so that a dual-stack host that has sent only IPv6 so far is shaped as
 * the user of its IPv4 address.
 */
#pragma once

#include <string>
#include <vector>

#include "kmbase/kmbase.h"

namespace live
{

/*
 * The complete entries of /proc/net/arp's text on the interfaces named,
 * at most `limit` of them: each a unicast MAC and its IPv4 address.
 * Incomplete entries (no MAC yet, or the table's failed look-ups) and
 * lines that do not parse are left out.
 */
std::vector<km_neigh> neigh_parse(const std::string &text, const std::vector<std::string> &lan,
                                  size_t limit = KM_NEIGH_MAX);
/* /proc/net/arp read and parsed; empty when it cannot be read. */
std::vector<km_neigh> neigh_read(const std::vector<std::string> &lan);

/*
 * Reads the neighbours and hands them to the base module when due:
 * every neigh_period_s seconds, and at once when a user for an IPv6-only
 * host has appeared since the last read. Called by the main thread.
 */
constexpr unsigned neigh_period_s = 5;
struct neigh_watch {
        long last_s = -1000; /* monotonic seconds of the last read */
        u32 v6only_seen = 0; /* km_v6only_made() at that read */
};
void neigh_poll(neigh_watch &w, const std::vector<std::string> &lan);

} // namespace live
