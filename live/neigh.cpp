/*
 * The neighbour table's reader. /proc/net/arp holds one line per entry
 * after a header:
 *
 *   IP address       HW type     Flags       HW address            Mask     Device
 *   192.0.2.10       0x1         0x2         02:00:00:00:00:0a     *        lan0
 *
 * Flags carries ATF_COM (0x2) once the entry has a MAC.
 */
#include "live/neigh.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "kernel/bh.h"
#include "kernel/misc.h"

namespace live
{

namespace
{

constexpr unsigned long atf_com = 0x2;

bool parse_mac(const std::string &s, u8 mac[6])
{
        return s.size() == 17 && mac_pton(s.c_str(), mac);
}

/* A dotted quad, in network order (its bytes in the order written). */
bool parse_ip4(const std::string &s, u32 *ip)
{
        unsigned v[4];
        char tail;
        if (sscanf(s.c_str(), "%3u.%3u.%3u.%3u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
                return false;
        u8 b[4];
        for (int i = 0; i < 4; i++) {
                if (v[i] > 255)
                        return false;
                b[i] = (u8)v[i];
        }
        memcpy(ip, b, 4);
        return true;
}

} // namespace

std::vector<km_neigh> neigh_parse(const std::string &text, const std::vector<std::string> &lan,
                                  size_t limit)
{
        std::vector<km_neigh> out;
        std::istringstream in(text);
        std::string line;
        std::getline(in, line); /* the header */
        while (out.size() < limit && std::getline(in, line)) {
                std::istringstream f(line);
                std::string ip, hw_type, flags, hw, mask, dev;
                if (!(f >> ip >> hw_type >> flags >> hw >> mask >> dev))
                        continue;
                if (std::find(lan.begin(), lan.end(), dev) == lan.end())
                        continue;
                char *end = nullptr;
                unsigned long fl = strtoul(flags.c_str(), &end, 16);
                if (end == flags.c_str() || *end || !(fl & atf_com))
                        continue;
                km_neigh n = {};
                if (!parse_ip4(ip, &n.ip) || !n.ip || !parse_mac(hw, n.mac))
                        continue;
                static const u8 none[6] = {};
                if (!memcmp(n.mac, none, 6) || (n.mac[0] & 1))
                        continue;
                out.push_back(n);
        }
        return out;
}

std::vector<km_neigh> neigh_read(const std::vector<std::string> &lan)
{
        std::ifstream f("/proc/net/arp");
        if (!f)
                return {};
        std::ostringstream text;
        text << f.rdbuf();
        return neigh_parse(text.str(), lan);
}

void neigh_poll(neigh_watch &w, const std::vector<std::string> &lan)
{
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        local_bh_disable();
        u32 made = km_v6only_made();
        local_bh_enable();
        if (now.tv_sec - w.last_s < (long)neigh_period_s && made == w.v6only_seen)
                return;
        w.last_s = now.tv_sec;
        w.v6only_seen = made;
        /* The file is read with the processor free; the base module takes it only to learn. */
        std::vector<km_neigh> pairs = neigh_read(lan);
        if (!pairs.empty())
                kmbase_neigh_learn(pairs.data(), (u32)pairs.size());
}

} // namespace live
