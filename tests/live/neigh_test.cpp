/*
 * The neighbour table's reader: which entries of /proc/net/arp reach the
 * base module.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "live/neigh.h"

namespace
{

// Of the twelve entries three are kept: .10, .13 and .19. The others each break one rule:
// incomplete flags (.11), an interface not asked for (.12), a multicast MAC (.14), a MAC too
// short, not hexadecimal or with dashes (.15 to .17), an address out of range or zero, and no
// device (.18). The good entry comes last to show that a bad line does not end the reading.
TEST(Neigh, OnlyCompleteUnicastEntriesOfTheLanInterfacesAreKept)
{
        const std::string text =
            "IP address       HW type     Flags       HW address            Mask     Device\n"
            "192.0.2.10       0x1         0x2         02:00:00:00:00:0a     *        lan0\n"
            "192.0.2.11       0x1         0x0         00:00:00:00:00:00     *        lan0\n"
            "192.0.2.12       0x1         0x2         02:00:00:00:00:0c     *        wan0\n"
            "192.0.2.13       0x1         0x6         02:00:00:00:00:0d     *        lan1\n"
            "192.0.2.14       0x1         0x2         01:00:5e:00:00:01     *        lan0\n"
            "192.0.2.15       0x1         0x2         02:00:00:00:0f        *        lan0\n"
            "192.0.2.16       0x1         0x2         02:00:00:00:00:1g     *        lan0\n"
            "192.0.2.17       0x1         0x2         02-00-00-00-00-11     *        lan0\n"
            "192.0.2.256      0x1         0x2         02:00:00:00:00:10     *        lan0\n"
            "0.0.0.0          0x1         0x2         02:00:00:00:00:11     *        lan0\n"
            "192.0.2.18       0x1         0x2         02:00:00:00:00:12\n"
            "192.0.2.19       0x1         0x2         02:00:00:00:00:13     *        lan0\n";
        const std::vector<std::string> lan = {"lan0", "lan1"};
        std::vector<km_neigh> got = live::neigh_parse(text, lan);
        struct want_pair {
                u8 last_mac, last_ip;
        };
        // In table order; each address ends in the same number as its MAC, for example 0x13 and
        // 19.
        const want_pair want[] = {{0x0a, 10}, {0x0d, 13}, {0x13, 19}};
        // Stops the test on a wrong count, since the loop indexes want by the size of got.
        ASSERT_EQ(got.size(), std::size(want));
        for (size_t i = 0; i < got.size(); i++) {
                SCOPED_TRACE(i);
                const u8 mac[6] = {0x02, 0, 0, 0, 0, want[i].last_mac};
                const u8 ip[4] = {192, 0, 2, want[i].last_ip};
                EXPECT_EQ(memcmp(got[i].mac, mac, 6), 0);
                // Compared byte by byte in memory, so 192 must come first whatever the machine's
                // byte order.
                EXPECT_EQ(memcmp(&got[i].ip, ip, 4), 0) << "network order";
        }
        // Three entries qualify, and a bound of 2 must cut the list to two.
        EXPECT_EQ(live::neigh_parse(text, lan, 2).size(), 2u) << "the bound";
        EXPECT_TRUE(live::neigh_parse(text, {"eth9"}).empty());
}

} // namespace
