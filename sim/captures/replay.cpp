/*
 * Replay: a capture as the arrival process.
 *
 * Each IPv4 packet of the capture reaches the router at its own time, in
 * the direction the LAN prefix gives it (from the LAN to elsewhere is
 * upload, from elsewhere to the LAN download; anything else does not cross
 * the router and goes on untouched). Each packet is read by the link type
 * of its own interface; IPv4 is found behind Ethernet (with VLAN tags and
 * PPPoE sessions, as a router's WAN often is), PPP, raw IP, the loopbacks,
 * Linux cooked headers and 802.11 data frames. A packet captured short of
 * its length is handed to the router at its full IP length, the missing
 * bytes zero, so the engine charges what the wire carried; the length is
 * the IP header's own, so it never exceeds 65,535 whatever a record claims.
 *
 * The shaped capture holds every packet that left the router, stamped
 * with its departure time, in the order they left, as the frame it was
 * captured in and on its own interface: a pcapng input gives a pcapng
 * output with the same link types, a pcap input a pcap output.
 *
 * Time. The capture is read as the clock reaches it, one packet ahead,
 * and only the packets the engine holds are kept in memory. While the
 * engine holds nothing, the clock jumps to the next packet: idle time costs
 * nothing. A gap longer than the router's longest idle timeout (a TCP
 * connection's, then its user's) is replayed as just that long, since the
 * router forgets everything by then either way; stamps written out keep the
 * capture's own time. A packet stamped before the one ahead of it is
 * replayed at that one's time, and one with no stamp (a simple packet
 * block) at the time of the packet before it. All of this is said in the
 * summary, with counts and places, and so is every packet that was not
 * shaped and why.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "kernel/netfilter.h"
#include "kernel/printk.h"
#include "kernel/skbuff.h"
#include "kernel/time.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "sim/captures/pcap_io.h"
#include "sim/reports/report.h"
#include "sim/world/run.h"
#include "sim/world/sim.h"
#include "sim/world/world.h"
#include "zet/control/config_doc.h"
#include "zet/engine/engine.h"
#include "zet/tbq.h"

namespace sim
{

namespace
{

constexpr u64 JIFFY_US = 1000000 / HZ;
constexpr u64 DRAIN_LIMIT_US = 30000000; /* after the capture ends, at most this to let go */
/* After this much quiet the router has let go of every connection and then of its user. */
constexpr u64 LONG_GAP_NS = (u64)(KM_TIMEOUT_TCP + KM_TIMEOUT_USER + HZ) * (1000000000 / HZ);

u16 be16(const u8 *p)
{
        return (u16)(p[0] << 8 | p[1]);
}

bool link_known(u32 lt)
{
        switch (lt) {
        case LINK_NULL:
        case LINK_ETHERNET:
        case LINK_PPP:
        case LINK_RAW_12:
        case LINK_RAW_14:
        case LINK_PPP_HDLC:
        case LINK_PPP_ETHER:
        case LINK_RAW:
        case LINK_IEEE802_11:
        case LINK_LOOP:
        case LINK_LINUX_SLL:
        case LINK_RADIOTAP:
        case LINK_IPV4:
        case LINK_LINUX_SLL2:
                return true;
        default:
                return false;
        }
}

/* IPv4 behind a PPP protocol field at `off` (two bytes, or one when compressed). */
int ppp_ipv4(const u8 *f, u32 caplen, u32 off)
{
        if (off + 1 > caplen)
                return -1;
        if (f[off] & 1) /* a compressed field is odd */
                return f[off] == 0x21 || f[off] == 0x57 ? (int)off + 1 : -1;
        if (off + 2 > caplen)
                return -1;
        return be16(f + off) == 0x0021 || be16(f + off) == 0x0057 ? (int)off + 2 : -1;
}

/* A PPPoE session header at `off` (version and type 1, code 0), then PPP. */
int pppoe_ipv4(const u8 *f, u32 caplen, u32 off)
{
        if (off + 6 > caplen || f[off] != 0x11 || f[off + 1] != 0)
                return -1;
        return ppp_ipv4(f, caplen, off + 6);
}

/* IPv4 behind an EtherType at `off`. */
int ethertype_ipv4(const u8 *f, u32 caplen, u32 off)
{
        while (off + 2 <= caplen) {
                u16 type = be16(f + off);
                if (type == 0x8100 || type == 0x88a8 || type == 0x9100) { /* VLAN tags */
                        off += 4;
                        continue;
                }
                if (type == 0x0800 || type == 0x86dd) /* IPv4, IPv6 */
                        return (int)off + 2;
                if (type == 0x8864) /* PPPoE session */
                        return pppoe_ipv4(f, caplen, off + 2);
                return -1;
        }
        return -1;
}

/* An 802.11 data frame with an LLC/SNAP header for IPv4. */
int wlan_ipv4(const u8 *f, u32 caplen, u32 off)
{
        if (off + 24 > caplen)
                return -1;
        u32 fc = (u32)f[off] | (u32)f[off + 1] << 8;
        u32 type = fc >> 2 & 3, subtype = fc >> 4 & 15;
        if (type != 2 || subtype & 4 || fc & 0x4000) /* data, not null, not protected */
                return -1;
        u32 hdr = 24;
        if ((fc & 0x0300) == 0x0300) /* to and from the distribution system */
                hdr += 6;
        if (subtype & 8) /* QoS, and then maybe HT control */
                hdr += fc & 0x8000 ? 6 : 2;
        static const u8 snap[6] = {0xaa, 0xaa, 0x03, 0, 0, 0};
        off += hdr;
        if (off + 8 > caplen || memcmp(f + off, snap, 6) != 0 ||
            (be16(f + off + 6) != 0x0800 && be16(f + off + 6) != 0x86dd))
                return -1;
        return (int)off + 8;
}

/*
 * Offset of the IP header (IPv4 or IPv6) in a frame of the link type, or
 * -1 if it holds none.
 */
int ipv4_offset(u32 lt, const u8 *f, u32 caplen)
{
        switch (lt) {
        case LINK_ETHERNET:
                return ethertype_ipv4(f, caplen, 12);
        case LINK_RAW_12:
        case LINK_RAW_14:
        case LINK_RAW:
                return caplen >= 1 && (f[0] >> 4 == 4 || f[0] >> 4 == 6) ? 0 : -1;
        case LINK_IPV4:
                return caplen >= 1 && f[0] >> 4 == 4 ? 0 : -1;
        case LINK_NULL:
        case LINK_LOOP: {
                if (caplen < 4)
                        return -1;
                /* AF_INET is 2 everywhere; BSD loopback keeps the capturing host's order. */
                u32 le = (u32)f[0] | (u32)f[1] << 8 | (u32)f[2] << 16 | (u32)f[3] << 24;
                u32 be = (u32)f[3] | (u32)f[2] << 8 | (u32)f[1] << 16 | (u32)f[0] << 24;
                /* AF_INET6: 10 on Linux, 24, 28 or 30 on the BSDs. */
                for (u32 af : {2u, 10u, 24u, 28u, 30u})
                        if (le == af || be == af)
                                return 4;
                return -1;
        }
        case LINK_LINUX_SLL:
                return ethertype_ipv4(f, caplen, 14);
        case LINK_LINUX_SLL2:
                /* The protocol comes first in a header of 20 bytes. */
                if (caplen < 20)
                        return -1;
                if (be16(f) == 0x0800 || be16(f) == 0x86dd)
                        return 20;
                return be16(f) == 0x8864 ? pppoe_ipv4(f, caplen, 20) : -1;
        case LINK_PPP:
        case LINK_PPP_HDLC:
                /* Address and control bytes, when the framing keeps them. */
                return ppp_ipv4(f, caplen, caplen >= 2 && f[0] == 0xff && f[1] == 0x03 ? 2 : 0);
        case LINK_PPP_ETHER:
                return pppoe_ipv4(f, caplen, 0);
        case LINK_IEEE802_11:
                return wlan_ipv4(f, caplen, 0);
        case LINK_RADIOTAP:
                return caplen >= 4 ? wlan_ipv4(f, caplen, (u32)f[2] | (u32)f[3] << 8) : -1;
        default:
                return -1;
        }
}

/* What a packet of the capture is to the router. */
enum frame_kind { F_UP, F_DOWN, F_WITHIN, F_NOT_IPV4, F_BAD_IPV4, F_LINK, F_KINDS };

struct frame_view {
        frame_kind kind = F_LINK;
        u32 off = 0;    /* of the IPv4 header */
        u32 ip_len = 0; /* the IP header's total length */
};

/* The first `bits` bits of a and of prefix are the same. */
bool in_prefix6(const u8 *a, const u8 *prefix, u32 bits)
{
        u32 bytes = bits / 8, rest = bits % 8;
        if (memcmp(a, prefix, bytes))
                return false;
        return !rest || ((a[bytes] ^ prefix[bytes]) & (u8)(0xff << (8 - rest))) == 0;
}

/* An IPv6 packet at f + off: its direction by the LAN's prefix. */
frame_view view_frame6(const replay_options &opt, const u8 *f, u32 caplen, u32 off)
{
        frame_view v;
        v.off = off;
        v.kind = F_BAD_IPV4;
        if (off + 40 > caplen)
                return v;
        const u8 *ip = f + off;
        v.ip_len = 40 + be16(ip + 4);
        bool from_lan = in_prefix6(ip + 8, opt.lan6, opt.lan6_bits);
        bool to_lan = in_prefix6(ip + 24, opt.lan6, opt.lan6_bits);
        v.kind = from_lan && !to_lan ? F_UP : to_lan && !from_lan ? F_DOWN : F_WITHIN;
        return v;
}

frame_view view_frame(const replay_options &opt, u32 lt, const u8 *f, u32 caplen)
{
        frame_view v;
        if (!link_known(lt))
                return v;
        int off = ipv4_offset(lt, f, caplen);
        if (off >= 0 && (u32)off < caplen && f[off] >> 4 == 6 && opt.has_lan6)
                return view_frame6(opt, f, caplen, (u32)off);
        if (off < 0 || (u32)off >= caplen || f[off] >> 4 != 4) {
                v.kind = F_NOT_IPV4;
                return v;
        }
        const u8 *ip = f + off;
        u32 ihl = (ip[0] & 15) * 4u;
        v.off = (u32)off;
        v.kind = F_BAD_IPV4;
        if ((u32)off + 20 > caplen || ihl < 20)
                return v;
        v.ip_len = be16(ip + 2);
        if (v.ip_len < ihl)
                return v;
        u32 src = (u32)ip[12] << 24 | (u32)ip[13] << 16 | (u32)ip[14] << 8 | ip[15];
        u32 dst = (u32)ip[16] << 24 | (u32)ip[17] << 16 | (u32)ip[18] << 8 | ip[19];
        bool from_lan = (src & opt.lan_mask) == opt.lan_net;
        bool to_lan = (dst & opt.lan_mask) == opt.lan_net;
        v.kind = from_lan && !to_lan ? F_UP : to_lan && !from_lan ? F_DOWN : F_WITHIN;
        return v;
}

std::string count_text(u64 n, const char *one, const char *many)
{
        return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string seconds_text(u64 ns)
{
        char b[48];
        snprintf(b, sizeof(b), "%.3f s", (double)ns / 1e9);
        return b;
}

/*
 * The replayed clock of a capture: each packet's time after the one before
 * it, with steps back taken as none and long idle gaps shortened; what was
 * cut away is kept, so stamps written out are the capture's own.
 */
struct capture_clock {
        bool started = false;
        s64 t0 = 0, last = 0; /* capture time, ns: of the first packet and of the latest */
        u64 v = 0;            /* replayed time of the latest packet, ns from the first */
        u64 cut = 0;          /* ns of long gaps not replayed, up to the latest packet */
        u64 backwards = 0, first_back = 0, most_back = 0;
        u64 untimed = 0, first_untimed = 0;
        u64 long_gaps = 0, longest = 0, longest_at = 0;
        u64 saturated = 0, first_saturated = 0;

        void take(const capture_packet &p)
        {
                s64 t = p.timed ? p.ns : last;
                if (!p.timed && !untimed++)
                        first_untimed = p.number;
                if (p.timed && (t == INT64_MAX || t == INT64_MIN) && !saturated++)
                        first_saturated = p.number;
                if (!started) {
                        started = true;
                        t0 = last = t;
                        return;
                }
                if (t < last) {
                        if (!backwards++)
                                first_back = p.number;
                        most_back = std::max(most_back, (u64)last - (u64)t);
                        t = last;
                }
                u64 gap = (u64)t - (u64)last;
                if (gap > LONG_GAP_NS) {
                        long_gaps++;
                        if (gap > longest) {
                                longest = gap;
                                longest_at = p.number;
                        }
                        cut += gap - LONG_GAP_NS;
                        gap = LONG_GAP_NS;
                }
                v += gap;
                last = t;
        }

        /*
         * The capture time of the instant `replayed` ns after the first
         * packet, with `skipped` ns of long gaps: saturated, as the reader
         * saturates the stamps, so a capture at the end of the clock stays
         * there. Unsigned sums: t0 may be the clock's first instant and the
         * gaps nearly all of its range.
         */
        s64 at(u64 replayed, u64 skipped) const
        {
                u64 after;
                if (__builtin_add_overflow(replayed, skipped, &after) ||
                    after > (u64)INT64_MAX - (u64)t0)
                        return INT64_MAX;
                return (s64)((u64)t0 + after);
        }

        void notes(std::vector<std::string> &out) const
        {
                if (saturated)
                        out.push_back(count_text(saturated, "packet is", "packets are") +
                                      " stamped outside what the clock holds (about 1678 to "
                                      "2262: an interface's time offset or resolution puts "
                                      "them there; the first is packet " +
                                      std::to_string(first_saturated) +
                                      "): each read at the clock's first or last instant, so "
                                      "they come at one instant");
                if (backwards)
                        out.push_back(count_text(backwards, "packet is", "packets are") +
                                      " stamped before the packet ahead of them (the first is "
                                      "packet " +
                                      std::to_string(first_back) + ", the furthest back " +
                                      seconds_text(most_back) +
                                      "): each replayed at the time of the one before it");
                if (untimed)
                        out.push_back(count_text(untimed, "packet comes", "packets come") +
                                      " in simple packet blocks, which carry no time (the first "
                                      "is packet " +
                                      std::to_string(first_untimed) +
                                      "): each replayed at the time of the packet before it");
                if (long_gaps)
                        out.push_back(
                            count_text(long_gaps, "gap", "gaps") +
                            " between packets longer than the router's longest idle timeout (" +
                            seconds_text(LONG_GAP_NS) +
                            ": a TCP connection's, then its user's); "
                            "the longest, " +
                            seconds_text(longest) + " before packet " + std::to_string(longest_at) +
                            ", and every other replayed as " + seconds_text(LONG_GAP_NS) +
                            ", after which the router has let go of everything as it would "
                            "have; the shaped capture keeps the real times");
        }
};

/* What a first pass over the capture finds. */
struct capture_survey {
        u64 packets = 0;
        u64 kinds[F_KINDS] = {};
        u64 first_bad = 0;
        std::map<u32, u64> unknown_links; /* link type -> packets */
        capture_clock clock;
        std::string fault;
        bool cut = false;

        void notes(std::vector<std::string> &out, const std::string &lan) const
        {
                if (!fault.empty() && cut)
                        out.push_back("the capture is cut short: " + fault +
                                      "; that packet is replayed at its full length, as one "
                                      "captured short");
                else if (!fault.empty())
                        out.push_back("the capture stops being readable at " + fault +
                                      ": only the " + count_text(packets, "packet", "packets") +
                                      " before it " + (packets == 1 ? "is" : "are") + " read");
                clock.notes(out);
                for (const auto &[lt, n] : unknown_links)
                        out.push_back(count_text(n, "packet is", "packets are") + " on " +
                                      capture_link_name(lt) +
                                      " interfaces, a link type zetsim does not read: passed on "
                                      "untouched");
                if (kinds[F_NOT_IPV4])
                        out.push_back(count_text(kinds[F_NOT_IPV4], "packet is", "packets are") +
                                      " not IPv4: passed on untouched");
                if (kinds[F_BAD_IPV4])
                        out.push_back(count_text(kinds[F_BAD_IPV4], "packet has", "packets have") +
                                      " a broken IPv4 header (the first is packet " +
                                      std::to_string(first_bad) + "): passed on untouched");
                if (kinds[F_WITHIN])
                        out.push_back(count_text(kinds[F_WITHIN], "packet does", "packets do") +
                                      " not cross between the LAN " + lan +
                                      " and elsewhere: passed on untouched");
        }

        /* Why nothing would be shaped, or "". */
        std::string nothing_to_shape(const std::string &file, const std::string &lan) const
        {
                if (kinds[F_UP] || kinds[F_DOWN])
                        return "";
                std::string why = file + ": nothing to shape: ";
                if (!packets)
                        why += "the capture holds no packets";
                else
                        why += (packets == 1 ? std::string("its one packet does not cross")
                                             : "none of its " + std::to_string(packets) +
                                                   " packets crosses") +
                               " between the LAN " + lan + " and elsewhere";
                std::vector<std::string> parts;
                notes(parts, lan);
                for (const std::string &p : parts)
                        why += "\n  " + p;
                return why;
        }
};

struct held_frame {
        std::vector<u8> bytes;
        u32 len = 0;    /* the frame's length on the wire */
        u32 ip_len = 0; /* what the router was handed */
        u32 iface = 0;
        u32 host = 0;
        u8 dir = 0;
        bool live = false;
        bool counted = false; /* as held by the engine when the replay ended */
        u64 t_arrival_us = 0;
        u32 next_free = 0;
};

} // namespace

bool replay_parse_lan6(const std::string &text, replay_options &ro)
{
        size_t slash = text.find('/');
        if (slash == std::string::npos || slash + 1 >= text.size())
                return false;
        char *end = nullptr;
        unsigned long bits = strtoul(text.c_str() + slash + 1, &end, 10);
        if (*end || bits > 128 || tbq_str_to_ip6(text.substr(0, slash).c_str(), ro.lan6))
                return false;
        ro.lan6_bits = (u32)bits;
        ro.has_lan6 = true;
        return true;
}

namespace
{

std::string lan_text(const replay_options &o)
{
        u32 bits = (u32)__builtin_popcount(o.lan_mask);
        char b[96];
        int n = snprintf(b, sizeof(b), "%u.%u.%u.%u/%u", o.lan_net >> 24, o.lan_net >> 16 & 255,
                         o.lan_net >> 8 & 255, o.lan_net & 255, bits);
        if (o.has_lan6)
                scnprintf(b + n, sizeof(b) - (size_t)n, " and %pI6c/%u", o.lan6, o.lan6_bits);
        return b;
}

struct replayer {
        const replay_options &opt;
        run_stats &st;
        capture_reader in;
        capture_writer out;
        bool writing = false;
        std::vector<u32> out_iface; /* input interface -> output interface, ~0u until used */
        capture_clock clock;
        u64 cut_now = 0; /* ns of capture time not replayed, up to the latest arrival */
        u64 now_us = 0;  /* replayed time */
        u64 jiffy_count = 0;
        u64 last_left_us = 0, last_in_us = 0;
        bool any_left = false;
        /* The next packet of the capture, read ahead, and its replayed time. */
        capture_packet next_pkt;
        u64 next_us = 0;
        u64 next_cut = 0;
        bool at_end = false;
        std::vector<held_frame> frames;
        u32 free_frame = ~0u;
        std::map<u32, u32> host_of_ip;
        std::vector<u8> ipbuf;
        bool trim_in_forward = false;
        u32 bins = 0;

        replayer(const replay_options &o, run_stats &s) : opt(o), st(s) {}

        void read_ahead()
        {
                if (!in.next(next_pkt)) {
                        at_end = true;
                        return;
                }
                clock.take(next_pkt);
                next_us = clock.v / 1000;
                next_cut = clock.cut;
        }

        /*
         * A row per LAN host for as many hosts as the router keeps users
         * (the base module's limit): beyond them it shapes nobody, and
         * a row each (their series and delays, some 26 KB a host) would
         * make a capture of many sources cost gigabytes. The others share
         * one row, and only their number is kept besides.
         */
        u32 others_row = ~0u;
        std::unordered_set<u32> others;

        bool rows_full() const
        {
                return st.hosts.size() >= km_max_users + (others_row != ~0u);
        }
        u32 others_row_made()
        {
                if (others_row == ~0u) {
                        st.hosts.push_back(new_host_stats("other hosts", 0, bins));
                        others_row = (u32)st.hosts.size() - 1;
                }
                return others_row;
        }

        u32 host_index(u32 ip_be)
        {
                auto it = host_of_ip.find(ip_be);
                if (it != host_of_ip.end())
                        return it->second;
                if (rows_full()) {
                        others.insert(ip_be);
                        return others_row_made();
                }
                u32 ip = ntohl(ip_be);
                char name[20];
                snprintf(name, sizeof(name), "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255,
                         ip & 255);
                st.hosts.push_back(new_host_stats(name, ip_be, bins));
                return host_of_ip[ip_be] = (u32)st.hosts.size() - 1;
        }

        /*
         * An IPv6 packet's row: its host's, found by the LAN side's MAC
         * where the frame has one and an IPv4 packet of the host came by
         * it first (the router joins the families the same way), else a
         * row of the address.
         */
        std::map<std::vector<u8>, u32> row_of_mac;
        std::map<std::vector<u8>, u32> row_of_ip6;
        u32 host_index6(const u8 *addr, const u8 *lan_mac)
        {
                if (lan_mac) {
                        auto it = row_of_mac.find(std::vector<u8>(lan_mac, lan_mac + 6));
                        if (it != row_of_mac.end())
                                return it->second;
                }
                std::vector<u8> key(addr, addr + 16);
                auto it = row_of_ip6.find(key);
                if (it != row_of_ip6.end())
                        return it->second;
                if (rows_full())
                        return others_row_made();
                char name[48];
                scnprintf(name, sizeof(name), "%pI6c", addr);
                st.hosts.push_back(new_host_stats(name, 0, bins));
                st.hosts.back().has_ip6 = true;
                memcpy(st.hosts.back().ip6, addr, 16);
                return row_of_ip6[key] = (u32)st.hosts.size() - 1;
        }

        u32 bin_of(u64 us) const
        {
                u64 b = us / st.bin_us;
                return b < bins ? (u32)b : bins - 1;
        }

        void dump(u32 iface, const u8 *bytes, u32 caplen, u32 len, u64 at_us)
        {
                if (!writing)
                        return;
                if (iface >= out_iface.size())
                        out_iface.resize(iface + 1, ~0u);
                if (out_iface[iface] == ~0u) {
                        const capture_interface &i = in.interfaces()[iface];
                        out_iface[iface] = out.add_interface(i.linktype, i.snaplen);
                }
                out.write(out_iface[iface], clock.at(at_us * 1000, cut_now), bytes, caplen, len);
        }

        u32 frame_slot()
        {
                u32 i = free_frame;
                if (i != ~0u) {
                        free_frame = frames[i].next_free;
                        return i;
                }
                frames.emplace_back();
                return (u32)frames.size() - 1;
        }

        void release(u32 i)
        {
                frames[i].live = false;
                frames[i].next_free = free_frame;
                free_frame = i;
        }

        static u8 class_of(struct sk_buff *skb)
        {
                auto *ct = reinterpret_cast<struct nf_conn *>(skb->nfct);
                struct km_ct_ext *ext = ct ? km_ct_ext_of(ct) : nullptr;
                return ext ? (u8)(tbq_flow_class_of(tbq_flow_ext_of(ext))->prio & 7) : 0;
        }

        /* A class's traffic is counted under the class the packet had when its fate was known. */
        dir_stats &class_row(u8 prio, int dir, u32 len)
        {
                dir_stats &cd = st.classes[prio & 7].dir[dir];
                cd.offered_bytes += len;
                cd.offered_pkts++;
                return cd;
        }

        static void hook_sent(void *ctx, world_conn *, world_dir dir, u64 tag, struct sk_buff *skb,
                              bool)
        {
                auto *r = static_cast<replayer *>(ctx);
                held_frame &f = r->frames[(u32)tag];
                dir_stats &hd = r->st.hosts[f.host].dir[dir];
                dir_stats &cd = r->class_row(class_of(skb), dir, skb->len);
                u64 hold = r->now_us - f.t_arrival_us;
                for (dir_stats *d : {&hd, &cd}) {
                        d->achieved_bytes += skb->len;
                        d->achieved_pkts++;
                        d->delay.add(hold);
                }
                r->st.hosts[f.host].series[dir][r->bin_of(r->now_us)] += skb->len;
                r->dump(f.iface, f.bytes.data(), (u32)f.bytes.size(), f.len, r->now_us);
                r->last_left_us = r->now_us;
                r->any_left = true;
                r->chain.open = false;
                r->release((u32)tag);
        }

        /*
         * The datagram whose head the engine dropped last: the fragments
         * chained behind the head are freed right after it, and are the
         * engine's drops too.
         */
        struct {
                bool open = false;
                u32 saddr = 0;
                u16 id = 0;
                u8 proto = 0;
                drop_cause cause = DROP_TRIM;
        } chain;

        /*
         * Who let a packet go. The engine marks every packet its hook is
         * handed, a gathered datagram's head among them; an unmarked
         * fragment that is not behind such a head was dropped by the base
         * module while it gathered the datagram.
         */
        drop_cause drop_cause_of(struct sk_buff *skb, bool held, bool in_forward)
        {
                const struct iphdr *iph = ip_hdr(skb);
                bool frag = iph && (ntohs(iph->frag_off) & (IP_MF | IP_OFFSET));
                bool behind = frag && chain.open && iph->saddr == chain.saddr &&
                              iph->id == chain.id && iph->protocol == chain.proto;
                if (behind)
                        return chain.cause;
                chain.open = false;
                bool seen = skb->cb[sizeof(skb->cb) - 1] == TBQ_CB_MARK;
                if (frag && !seen)
                        return DROP_FRAG;
                drop_cause cause = engine_drop_cause(held, in_forward, trim_in_forward);
                if (frag)
                        chain = {true, iph->saddr, iph->id, iph->protocol, cause};
                return cause;
        }

        static void hook_dropped(void *ctx, world_conn *, world_dir dir, u64 tag,
                                 struct sk_buff *skb, bool held, bool in_forward)
        {
                auto *r = static_cast<replayer *>(ctx);
                held_frame &f = r->frames[(u32)tag];
                drop_cause cause = r->drop_cause_of(skb, held, in_forward);
                r->st.hosts[f.host].dir[dir].drops[cause]++;
                r->class_row(class_of(skb), dir, skb->len).drops[cause]++;
                r->release((u32)tag);
        }

        static void count_held(void *ctx, world_dir dir, u64 tag, u8 prio)
        {
                auto *r = static_cast<replayer *>(ctx);
                held_frame &f = r->frames[(u32)tag];
                f.counted = true;
                u32 len = f.ip_len;
                for (dir_stats *d :
                     {&r->st.hosts[f.host].dir[dir], &r->class_row(prio, dir, len)}) {
                        d->queued_pkts++;
                        d->queued_bytes += len;
                }
        }

        /*
         * What the engine does not hold at the end and is still the
         * router's: fragments of datagrams the base module is gathering.
         * They are queued at the end, under no class.
         */
        void count_gathering()
        {
                u64 n = 0;
                for (held_frame &f : frames) {
                        if (!f.live || f.counted)
                                continue;
                        for (dir_stats *d :
                             {&st.hosts[f.host].dir[f.dir], &class_row(0, f.dir, f.ip_len)}) {
                                d->queued_pkts++;
                                d->queued_bytes += f.ip_len;
                        }
                        n++;
                }
                if (n)
                        st.notes.push_back(count_text(n, "fragment", "fragments") +
                                           " of incomplete datagrams still gathered by the "
                                           "router when the replay ended: counted as queued");
        }

        /*
         * A policy written for another network shapes nothing and says
         * nothing: the replay says it, when no host of the capture came
         * under a rule.
         */
        void note_uncovered()
        {
                bool covered = false;
                u32 hosts = 0;
                for (const host_stats &h : st.hosts) {
                        covered |= h.rule_mask != 0;
                        hosts += h.ip != 0;
                }
                if (covered || !hosts || st.stopped)
                        return;
                st.notes.push_back("the policy covers none of the capture's " +
                                   count_text(hosts, "LAN host", "LAN hosts") +
                                   " (no group rule's IpIncluded nor a single rule names them): "
                                   "nothing was shaped");
        }

        /* One packet of the capture reaches the router now. */
        void arrive(const capture_packet &p)
        {
                const u8 *frame = p.data;
                chain.open = false;
                cut_now = next_cut;
                last_in_us = now_us;
                u32 lt = in.interfaces()[p.iface].linktype;
                frame_view v = view_frame(opt, lt, frame, p.caplen);
                if (v.kind != F_UP && v.kind != F_DOWN) {
                        dump(p.iface, frame, p.caplen, p.len, now_us);
                        return;
                }
                world_dir dir = v.kind == F_UP ? WORLD_UP : WORLD_DOWN;
                const u8 *ip = frame + v.off;
                u32 tot = v.ip_len;
                u32 have = std::min(tot, p.caplen - v.off);
                ipbuf.assign(tot, 0);
                memcpy(ipbuf.data(), ip, have);

                /* The LAN side's MAC: the source of an upload, the destination of a download. */
                const u8 *lan_mac =
                    lt == LINK_ETHERNET ? frame + (dir == WORLD_UP ? 6 : 0) : nullptr;
                u32 host;
                u8 mac[6] = {0x02, 0x00, ip[12], ip[13], ip[14], ip[15]};
                if (ip[0] >> 4 == 6) {
                        host = host_index6(ip + (dir == WORLD_UP ? 8 : 24), lan_mac);
                        const u8 *a = ip + (dir == WORLD_UP ? 8 : 24);
                        memcpy(mac + 2, a + 12, 4);
                } else {
                        host = host_index(dir == WORLD_UP
                                              ? htonl(be16(ip + 12) << 16 | be16(ip + 14))
                                              : htonl(be16(ip + 16) << 16 | be16(ip + 18)));
                        if (lan_mac && host != others_row)
                                row_of_mac.emplace(std::vector<u8>(lan_mac, lan_mac + 6), host);
                }
                if (lt == LINK_ETHERNET)
                        memcpy(mac, frame + 6, 6);
                u32 slot = frame_slot();
                held_frame &f = frames[slot];
                f.bytes.assign(frame, frame + p.caplen);
                f.len = p.len;
                f.iface = p.iface;
                f.host = host;
                f.dir = (u8)dir;
                f.live = true;
                f.counted = false;
                f.t_arrival_us = now_us;
                dir_stats &hd = st.hosts[host].dir[dir];
                hd.offered_bytes += tot;
                hd.offered_pkts++;
                st.hosts[host].offered_series[dir][bin_of(now_us)] += tot;
                st.packets++;
                trim_in_forward = false;
                f.ip_len = tot;
                int r = world_send_raw(dir, ipbuf.data(), tot, mac, slot);
                if (r == -2) {
                        /* No packet could be made: the router never saw it. */
                        hd.drops[DROP_FULL]++;
                        class_row(0, dir, tot).drops[DROP_FULL]++;
                        release(slot);
                }
        }

        static void jiffy_hook(void *ctx)
        {
                auto *r = static_cast<replayer *>(ctx);
                r->jiffy_count++;
                u64 end = r->jiffy_count * JIFFY_US;
                while (!r->at_end && r->next_us < end) {
                        if (r->next_us > r->now_us)
                                r->now_us = r->next_us;
                        r->arrive(r->next_pkt);
                        r->read_ahead();
                }
                r->now_us = end;
        }

        /* While the engine holds nothing, the clock jumps to the jiffy of the next packet. */
        void skip_idle()
        {
                if (at_end || tbq.backlog_packets)
                        return;
                u64 due = next_us / JIFFY_US + 1; /* the jiffy whose hook takes it in */
                while (due > jiffy_count + 1) {
                        u64 n = std::min<u64>(due - jiffy_count - 1, 1u << 30);
                        idle((u32)n);
                        jiffy_count += n;
                }
                now_us = jiffy_count * JIFFY_US;
        }

        /* The first pass: what the capture holds, before anything runs. */
        std::string survey(capture_survey &s)
        {
                capture_reader scan;
                std::string err = scan.open(opt.capture);
                if (!err.empty())
                        return err;
                capture_packet p;
                while (scan.next(p)) {
                        s.packets++;
                        s.clock.take(p);
                        u32 lt = scan.interfaces()[p.iface].linktype;
                        frame_view v = view_frame(opt, lt, p.data, p.caplen);
                        s.kinds[v.kind]++;
                        if (v.kind == F_LINK)
                                s.unknown_links[lt]++;
                        if (v.kind == F_BAD_IPV4 && !s.first_bad)
                                s.first_bad = p.number;
                        s.cut = p.cut;
                }
                s.fault = scan.fault();
                return "";
        }

        std::string run()
        {
                auto wall0 = std::chrono::steady_clock::now();
                std::string lan = lan_text(opt);
                capture_survey sv;
                std::string err = survey(sv);
                if (!err.empty())
                        return err;
                if (!sv.fault.empty() && !sv.packets)
                        return opt.capture + ": " + sv.fault;
                /*
                 * A file that ends inside a packet was only cut short, as a
                 * capture stopped while it wrote; one that stops being
                 * readable before its end is damaged, and what is after the
                 * damage is lost: refused unless told to go on.
                 */
                bool damaged = !sv.fault.empty() && !sv.cut;
                if (damaged && !opt.keep_going)
                        return opt.capture + ": " + sv.fault +
                               "; nothing was replayed (--keep-going replays the " +
                               count_text(sv.packets, "packet", "packets") + " before it)";
                st.damaged = damaged;
                err = sv.nothing_to_shape(opt.capture, lan);
                if (!err.empty())
                        return err;
                if (!opt.write.empty()) {
                        err = check_output_file(opt.write, {opt.capture});
                        if (!err.empty())
                                return err;
                }
                err = in.open(opt.capture);
                if (!err.empty())
                        return err;

                u64 span_us = sv.clock.v / 1000;
                st.title = "replay of " + opt.capture;
                st.engine = true;
                st.bin_us = std::max<u64>(100000, (span_us / 600 + 9999) / 10000 * 10000);
                bins = (u32)((span_us + DRAIN_LIMIT_US) / st.bin_us + 1);
                sv.notes(st.notes, lan);

                boot();
                int ierr = insmod();
                if (ierr)
                        st.notes.push_back(std::string("insmod failed: ") + kernel_strerror(ierr));
                kernel_log_clear();
                for (const std::string &file : opt.configs) {
                        control_result res;
                        res.what = "write /dev/tbq (" + file + ")";
                        std::string text;
                        if (!read_whole_file(file, text))
                                res.error = "cannot read " + file;
                        else
                                control_write("/dev/tbq", text, res);
                        st.control.push_back(res);
                }
                if (!opt.keep_going && control_refused(st.control)) {
                        st.stopped = true;
                        kmbase_flush();
                        shutdown();
                        return "";
                }
                if (!opt.write.empty()) {
                        err = out.open(opt.write, in.format());
                        if (!err.empty()) {
                                kmbase_flush();
                                shutdown();
                                return err;
                        }
                        writing = true;
                }

                world_packet_hooks hooks{this, hook_sent, hook_dropped};
                world_set_packet_hooks(&hooks);
                read_ahead();
                set_jiffy_hook(jiffy_hook, this);
                progress_bar bar;
                bar.on = opt.progress;
                u64 drain_until = 0;
                for (;;) {
                        skip_idle();
                        step();
                        if (bar.on && (jiffies & 31) == 0)
                                bar.update(std::min(now_us, span_us), span_us);
                        if (!at_end)
                                continue;
                        if (!drain_until)
                                drain_until = now_us + DRAIN_LIMIT_US;
                        if (tbq.backlog_packets == 0 || now_us >= drain_until)
                                break;
                }
                bar.finish();
                if (tbq.backlog_packets)
                        st.notes.push_back(count_text(tbq.backlog_packets, "packet", "packets") +
                                           " still held 30 s after the capture ended: counted "
                                           "as queued, and not in the shaped capture");
                for_each_held_packet(count_held, this);
                count_gathering();
                if (!others.empty()) {
                        st.hosts[others_row].name = std::to_string(others.size()) + " untracked";
                        st.notes.push_back(
                            count_text(others.size(), "LAN host", "LAN hosts") +
                            " beyond the first " + std::to_string(km_max_users) +
                            " (the router's user limit: it shapes no more) are counted together "
                            "on the row \"" +
                            st.hosts[others_row].name + "\"");
                }
                set_jiffy_hook(nullptr, nullptr);
                world_set_packet_hooks(nullptr);
                read_engine_caps(st.hosts);
                read_engine_rules(st);
                note_uncovered();
                /* Offered over the time the packets came in, achieved until the last one left. */
                st.offered_us = std::max<u64>(last_in_us, JIFFY_US);
                st.achieved_us = std::max<u64>(any_left ? last_left_us : 0, st.offered_us);
                st.duration_us = st.achieved_us;
                kmbase_flush();
                shutdown();
                err = out.close();
                if (!err.empty())
                        return "writing the shaped capture: " + err;
                st.wall_s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
                return "";
        }
};

} // namespace

std::string replay_capture(const replay_options &opt, run_stats &out)
{
        out = run_stats{};
        auto r = std::make_unique<replayer>(opt, out);
        return r->run();
}

} // namespace sim
