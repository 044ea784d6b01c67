/*
 * Captures of every shape through zetsim replay, and figures that add up.
 *
 * The small captures in captures/ (made by captures/make.py) each show one
 * fault: an idle gap of decades, a record that claims gigabytes, a file cut
 * inside a packet, stamps that go back, PPPoE frames. The public pcapng test
 * suite (as Debian's golang-github-google-gopacket-dev ships it) gives
 * several sections, interfaces of different link types and snap lengths,
 * simple and obsolete packet blocks, options and blocks of unknown types.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/captures/pcap_io.h"
#include "sim/reports/report.h"
#include "sim/world/run.h"
#include "sim/world/scenario.h"
#include "sim/world/sim.h"

namespace
{

std::string source_dir()
{
        std::string here = __FILE__;
        return here.substr(0, here.rfind("/tests/"));
}

std::string fixture(const std::string &name)
{
        return source_dir() + "/tests/sim/captures/" + name;
}

const std::string suite = "/usr/share/gocode/src/github.com/google/gopacket/pcapgo/tests/";

/* A scratch folder, removed with what is in it. */
struct scratch {
        std::string dir;
        std::vector<std::string> files;
        scratch()
        {
                char t[] = "/tmp/zetsim-replay-XXXXXX";
                dir = mkdtemp(t);
        }
        ~scratch()
        {
                for (const std::string &f : files)
                        unlink(f.c_str());
                rmdir(dir.c_str());
        }
        std::string file(const std::string &name)
        {
                files.push_back(dir + "/" + name);
                return files.back();
        }
};

bool has_note(const sim::run_stats &st, const std::string &part)
{
        for (const std::string &n : st.notes)
                if (n.find(part) != std::string::npos)
                        return true;
        return false;
}

std::string notes_of(const sim::run_stats &st)
{
        std::string s;
        for (const std::string &n : st.notes)
                s += "\n  " + n;
        return s;
}

/* Every row: offered = achieved + dropped + still queued at the end, in packets. */
void expect_rows_balance(const sim::run_stats &st, const std::string &what)
{
        auto check = [&](const sim::dir_stats &d, const std::string &row) {
                u64 out = d.achieved_pkts + d.queued_pkts;
                for (u64 n : d.drops)
                        out += n;
                EXPECT_EQ(d.offered_pkts, out) << what << ": " << row;
                EXPECT_LE(d.achieved_bytes + d.queued_bytes, d.offered_bytes)
                    << what << ": " << row;
        };
        for (const sim::host_stats &h : st.hosts)
                for (int d = 0; d < 2; d++)
                        check(h.dir[d], h.name + (d ? " down" : " up"));
        for (unsigned p = 0; p < 8; p++)
                for (int d = 0; d < 2; d++)
                        check(st.classes[p].dir[d],
                              std::string(sim::class_name(p)) + (d ? " down" : " up"));
}

sim::replay_options replay_of(const std::string &capture, scratch &s, const char *lan,
                              const std::string &policy)
{
        sim::replay_options ro;
        ro.capture = capture;
        unsigned a, b, c, d, bits;
        sscanf(lan, "%u.%u.%u.%u/%u", &a, &b, &c, &d, &bits);
        ro.lan_mask = bits ? ~0u << (32 - bits) : 0;
        ro.lan_net = (a << 24 | b << 16 | c << 8 | d) & ro.lan_mask;
        std::string file = s.file("policy.json");
        EXPECT_EQ(sim::write_text_file(file, policy), "");
        ro.configs = {file};
        return ro;
}

/* One host behind a tight cap: 1000 bytes a second each way. */
const char *const tight_policy = R"({"Rules": [{"Name": "lan", "WANID": 1,
        "IpIncluded": ["10.1.1.2"], "DownloadLimit": {"Shared": "1K", "PerIp": "1K"},
        "UploadLimit": {"Shared": "1K", "PerIp": "1K"}}]})";

const char *const loose_policy = R"({"Rules": [{"Name": "lan", "WANID": 1,
        "IpIncluded": ["10.1.1.2", "192.168.0.10"], "DownloadLimit": {"Shared": "100K", "PerIp": "100K"}}]})";

TEST(replay_test, every_row_balances_over_the_household_demo_and_a_replay)
{
        sim::scenario sc;
        ASSERT_EQ(sim::scenario_parse(sim::demo_scenario_text, "<built-in household>", sc), "");
        sc.duration_us = 10000000;
        sim::class_history classes;
        sim::run_options opt;
        opt.history_out = &classes;
        sim::run_stats with = sim::run_scenario(sc, opt);
        sim::run_options off;
        off.engine = false;
        off.classes_from = &classes;
        sim::run_stats without = sim::run_scenario(sc, off);
        expect_rows_balance(with, "demo with the engine");
        expect_rows_balance(without, "demo without it");
        u64 queued = 0;
        for (const sim::host_stats &h : with.hosts)
                queued += h.dir[0].queued_pkts + h.dir[1].queued_pkts;
        EXPECT_GT(queued, 0u) << "a busy line ends with packets on the way";
        /* The baseline counts the connections the engine called interactive as such. */
        EXPECT_GT(without.classes[2].dir[1].achieved_bytes,
                  with.classes[2].dir[1].achieved_bytes / 10);

        scratch s;
        sim::replay_options ro = replay_of(fixture("pppoe.pcap"), s, "10.1.1.0/24", tight_policy);
        sim::run_stats st;
        ASSERT_EQ(sim::replay_capture(ro, st), "");
        expect_rows_balance(st, "replay");
        u64 dropped = 0;
        for (u64 n : st.hosts[0].dir[1].drops)
                dropped += n;
        EXPECT_GT(dropped, 0u) << "a 1K cap trims most of the burst";
}

/* The small captures of our own: what each did wrong, and that it no longer does. */
TEST(replay_test, captures_that_misled_say_what_they_are)
{
        scratch s;
        struct {
                const char *file;
                u64 through;      /* packets handed to the router */
                const char *note; /* a note the summary must carry */
        } cases[] = {
            /* Stamped at 0, then 54 years and two days later: replayed in virtual minutes. */
            {"gap.pcap", 4, "2 gaps between packets longer than the router's longest idle timeout"},
            /* 0xffffffff bytes on the wire and an IP length of 10; then one of 65,535. */
            {"crafted.pcap", 1, "1 packet has a broken IPv4 header (the first is packet 1)"},
            /* Cut inside the fifth packet: it is replayed, and the cut is said. */
            {"truncated.pcap", 5, "byte 4144: the file ends inside packet 5: 614 of its 1014"},
            {"backwards.pcap", 6,
             "2 packets are stamped before the packet ahead of them (the first is packet 3"},
            /* PPPoE session frames carry IPv4 that is shaped like any other. */
            {"pppoe.pcap", 60, ""},
        };
        for (const auto &c : cases) {
                sim::replay_options ro = replay_of(fixture(c.file), s, "10.1.1.0/24", loose_policy);
                ro.write = s.file(std::string("out-") + c.file);
                sim::run_stats st;
                ASSERT_EQ(sim::replay_capture(ro, st), "") << c.file;
                EXPECT_EQ(st.packets, c.through) << c.file;
                if (*c.note) {
                        EXPECT_TRUE(has_note(st, c.note)) << c.file << notes_of(st);
                }
                expect_rows_balance(st, c.file);
                /* The shaped capture is in time order and keeps the capture's own clock. */
                sim::capture_reader r;
                ASSERT_EQ(r.open(ro.write), "") << c.file;
                sim::capture_packet p;
                s64 last = 0;
                u64 n = 0;
                while (r.next(p)) {
                        EXPECT_GE(p.ns, last) << c.file;
                        last = p.ns;
                        n++;
                }
                EXPECT_EQ(r.fault(), "") << c.file;
                EXPECT_GT(n, 0u) << c.file;
        }
}

TEST(replay_test, an_idle_gap_costs_nothing_and_output_keeps_real_time)
{
        scratch s;
        sim::replay_options ro = replay_of(fixture("gap.pcap"), s, "10.1.1.0/24", loose_policy);
        ro.write = s.file("gap-out.pcap");
        sim::run_stats st;
        ASSERT_EQ(sim::replay_capture(ro, st), "");
        /* Two gaps of 901 s replayed, not 54 years: the run's span is about 30 minutes. */
        EXPECT_LT(st.duration_us, 2000000000u);
        EXPECT_GT(st.duration_us, 1800000000u);
        sim::capture_reader r;
        ASSERT_EQ(r.open(ro.write), "");
        sim::capture_packet p;
        std::vector<s64> sec;
        while (r.next(p))
                sec.push_back(p.ns / 1000000000);
        ASSERT_EQ(sec.size(), 4u);
        EXPECT_EQ(sec[0], 0);
        EXPECT_EQ(sec[1], 1700000000);
        EXPECT_EQ(sec[3], 1700000000 + 2 * 86400);
}

TEST(replay_test, a_crafted_length_is_bounded_by_the_ip_header)
{
        scratch s;
        sim::replay_options ro = replay_of(fixture("crafted.pcap"), s, "10.1.1.0/24", loose_policy);
        sim::run_stats st;
        ASSERT_EQ(sim::replay_capture(ro, st), "");
        ASSERT_EQ(st.hosts.size(), 1u);
        EXPECT_EQ(st.hosts[0].dir[1].offered_pkts, 1u);
        EXPECT_EQ(st.hosts[0].dir[1].offered_bytes, 65535u) << "the IP header's own length";

        /* A record that claims more captured bytes than a capture holds stops the reader. */
        std::string big = s.file("big.pcap");
        {
                FILE *f = fopen(big.c_str(), "wb");
                const u32 head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
                const u32 rec[4] = {1, 0, 0xfffffff0u, 0xfffffff0u};
                fwrite(head, sizeof(head), 1, f);
                fwrite(rec, sizeof(rec), 1, f);
                fclose(f);
        }
        sim::capture_reader r;
        ASSERT_EQ(r.open(big), "");
        sim::capture_packet p;
        EXPECT_FALSE(r.next(p));
        EXPECT_NE(r.fault().find("byte 24: record 1 claims 4294967280 captured bytes"),
                  std::string::npos)
            << r.fault();
}

/* Achieved rates are over the time the packets took to leave, not the capture's span. */
TEST(replay_test, a_short_burst_under_a_tight_cap_shows_the_cap)
{
        scratch s;
        std::string in = s.file("burst.pcap");
        {
                sim::capture_writer w;
                ASSERT_EQ(w.open(in, sim::LINK_RAW), "");
                for (u32 i = 0; i < 20; i++) {
                        std::vector<u8> ip(200, 0);
                        ip[0] = 0x45;
                        ip[3] = 200;
                        ip[9] = 17;
                        const u8 src[4] = {198, 51, 100, 7}, dst[4] = {10, 1, 1, 2};
                        memcpy(&ip[12], src, 4);
                        memcpy(&ip[16], dst, 4);
                        w.write(1700000000, i * 500, ip.data(), (u32)ip.size());
                }
                ASSERT_EQ(w.close(), "");
        }
        sim::replay_options ro = replay_of(in, s, "10.1.1.0/24", tight_policy);
        sim::run_stats st;
        ASSERT_EQ(sim::replay_capture(ro, st), "");
        ASSERT_EQ(st.hosts.size(), 1u);
        const sim::dir_stats &d = st.hosts[0].dir[1];
        ASSERT_GT(d.achieved_pkts, 2u);
        double achieved_bps = (double)d.achieved_bytes * 8e6 / (double)st.achieved_us;
        /* 8 kbit/s, with the first packet's leave in debt and a second of credit at most. */
        EXPECT_LT(achieved_bps, 8000 * 1.5);
        EXPECT_GT(achieved_bps, 8000 * 0.5);
        expect_rows_balance(st, "burst");

        /* Its plot draws what was offered beside what it got, and the cap. */
        std::string svg = s.file("burst.svg");
        std::vector<std::string> written;
        ASSERT_EQ(sim::report_plot_runs(svg, {{"replay", &st}}, &written), "");
        for (const std::string &f : written)
                s.files.push_back(f);
        std::ifstream in_svg(s.dir + "/burst-throughput.svg");
        std::string text((std::istreambuf_iterator<char>(in_svg)),
                         std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("dashed: offered"), std::string::npos);
        EXPECT_NE(text.find("cap 0.008 Mbit/s"), std::string::npos);
}

/*
 * A dual-stack host in an Ethernet capture: one IPv4 upload from its MAC,
 * then a burst of IPv6 downloads to it. With the LAN's IPv6 prefix the
 * IPv6 packets are shaped under the host's one cap and counted on its one
 * row; without it they pass untouched, as "not IPv4".
 */
TEST(replay_test, ipv6_packets_are_shaped_on_the_row_of_their_host)
{
        scratch s;
        std::string in = s.file("dual.pcap");
        const u8 host_mac[6] = {0x02, 0, 0, 0, 0, 0x02}, wan_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
        auto frame = [&](const u8 *dst, const u8 *src, u16 type, const std::vector<u8> &ip) {
                std::vector<u8> f(14 + ip.size());
                memcpy(f.data(), dst, 6);
                memcpy(f.data() + 6, src, 6);
                f[12] = (u8)(type >> 8);
                f[13] = (u8)type;
                std::copy(ip.begin(), ip.end(), f.begin() + 14);
                return f;
        };
        {
                sim::capture_writer w;
                ASSERT_EQ(w.open(in, sim::LINK_ETHERNET), "");
                std::vector<u8> up(60, 0);
                up[0] = 0x45, up[3] = 60, up[8] = 64, up[9] = 17;
                const u8 src[4] = {10, 1, 1, 2}, dst[4] = {198, 51, 100, 7};
                memcpy(&up[12], src, 4);
                memcpy(&up[16], dst, 4);
                std::vector<u8> f = frame(wan_mac, host_mac, 0x0800, up);
                w.write(1700000000, 0, f.data(), (u32)f.size());
                const u8 far[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
                const u8 near[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
                /* The host's first IPv6 packet: the router learns its address from it. */
                std::vector<u8> up6(48, 0);
                up6[0] = 0x60, up6[5] = 8, up6[6] = 17, up6[7] = 64;
                memcpy(&up6[8], near, 16);
                memcpy(&up6[24], far, 16);
                up6[40] = 0xc3, up6[41] = 0x50, up6[42] = 0x1f, up6[43] = 0x90, up6[45] = 8;
                f = frame(wan_mac, host_mac, 0x86dd, up6);
                w.write(1700000000, 500, f.data(), (u32)f.size());
                /* An IPv6-only host: a row of its address. */
                const u8 phone_mac[6] = {0x02, 0, 0, 0, 0, 0x03};
                up6[23] = 3;
                f = frame(wan_mac, phone_mac, 0x86dd, up6);
                w.write(1700000000, 600, f.data(), (u32)f.size());
                for (u32 i = 0; i < 20; i++) {
                        std::vector<u8> ip6(200, 0);
                        ip6[0] = 0x60;
                        ip6[5] = 160; /* payload length */
                        ip6[6] = 17;
                        ip6[7] = 64;
                        const u8 from[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0xff, 0, 0,
                                             0,    0,    0,    0,    0, 0,    0, 7};
                        const u8 to[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0,
                                           0,    0,    0,    0,    0, 0, 0, 2};
                        memcpy(&ip6[8], from, 16);
                        memcpy(&ip6[24], to, 16);
                        ip6[40] = 0x1f, ip6[41] = 0x90, ip6[42] = 0xc3, ip6[43] = 0x50;
                        ip6[45] = 160;
                        f = frame(host_mac, wan_mac, 0x86dd, ip6);
                        w.write(1700000000, 1000 + i * 500, f.data(), (u32)f.size());
                }
                ASSERT_EQ(w.close(), "");
        }
        /* tight_policy, with the LAN's IPv6 prefix named too. */
        sim::replay_options ro = replay_of(in, s, "10.1.1.0/24", R"({"Rules": [{"Name": "lan",
            "WANID": 1, "IpIncluded": ["10.1.1.2"], "Ip6Included": ["2001:db8:1::/64"],
            "DownloadLimit": {"Shared": "1K", "PerIp": "1K"},
            "UploadLimit": {"Shared": "1K", "PerIp": "1K"}}]})");
        sim::run_stats plain;
        ASSERT_EQ(sim::replay_capture(ro, plain), "");
        EXPECT_TRUE(has_note(plain, "22 packets are not IPv4")) << notes_of(plain);

        ASSERT_TRUE(sim::replay_parse_lan6("2001:db8:1::/48", ro));
        sim::run_stats st;
        ASSERT_EQ(sim::replay_capture(ro, st), "");
        ASSERT_EQ(st.hosts.size(), 2u) << "the host's two families, one row; the phone's";
        EXPECT_EQ(st.hosts[1].name, "2001:db8:1::3");
        EXPECT_EQ(st.hosts[1].cap_bps[1], 8000) << "its cap, found by its address";
        const sim::dir_stats &d = st.hosts[0].dir[1];
        EXPECT_EQ(d.offered_pkts, 20u);
        EXPECT_EQ(st.hosts[0].dir[0].offered_pkts, 2u) << "its uploads of both families";
        ASSERT_GT(d.achieved_pkts, 2u);
        EXPECT_LT(d.achieved_pkts, 20u) << "held to the host's cap";
        double achieved_bps = (double)d.achieved_bytes * 8e6 / (double)st.achieved_us;
        EXPECT_LT(achieved_bps, 8000 * 1.5);
        EXPECT_GT(achieved_bps, 8000 * 0.5);
        expect_rows_balance(st, "dual");
        EXPECT_EQ(st.hosts[0].cap_bps[1], 8000);
        EXPECT_FALSE(sim::replay_parse_lan6("2001:db8:1::", ro));
        EXPECT_FALSE(sim::replay_parse_lan6("2001:db8:1::/129", ro));
}

/*
 * A raw IPv4 UDP download to 10.1.1.2, or a fragment of one (`off` in
 * 8-byte units); a first fragment's UDP length is that of a datagram of
 * two such fragments.
 */
std::vector<u8> fragment(u16 id, u16 off, bool more, u32 payload)
{
        std::vector<u8> ip(20 + payload, 0);
        ip[0] = 0x45;
        ip[2] = (u8)(ip.size() >> 8);
        ip[3] = (u8)ip.size();
        ip[4] = (u8)(id >> 8);
        ip[5] = (u8)id;
        u16 fo = (u16)(off | (more ? 0x2000 : 0));
        ip[6] = (u8)(fo >> 8);
        ip[7] = (u8)fo;
        ip[8] = 64;
        ip[9] = 17;
        const u8 src[4] = {198, 51, 100, 7}, dst[4] = {10, 1, 1, 2};
        memcpy(&ip[12], src, 4);
        memcpy(&ip[16], dst, 4);
        if (!off) {
                u16 udp_len = (u16)(more ? 2 * payload : payload);
                ip[20] = 0x1f, ip[21] = 0x90, ip[22] = 0xc3, ip[23] = 0x50;
                ip[24] = (u8)(udp_len >> 8), ip[25] = (u8)udp_len;
        }
        return ip;
}

/*
 * Fragments keep every row balanced: those the base module drops while it
 * gathers (an overlap, a timeout) have a cause of their own, those it
 * still gathers at the end are queued, and the fragments behind a datagram
 * the engine drops are the engine's drops, like the datagram's head.
 */
TEST(replay_test, fragments_are_delivered_dropped_or_queued_and_say_by_whom)
{
        scratch s;
        std::string in = s.file("frags.pcap");
        {
                sim::capture_writer w;
                ASSERT_EQ(w.open(in, sim::LINK_RAW), "");
                s64 t = 0;
                auto put = [&](const std::vector<u8> &ip) {
                        w.write(1700000000, t, ip.data(), (u32)ip.size());
                        t += 1000;
                };
                /* 30 whole datagrams of two fragments each. */
                for (u16 id = 1; id <= 30; id++) {
                        put(fragment(id, 0, true, 800));
                        put(fragment(id, 100, false, 800));
                }
                /* One whose second fragment overlaps the first: both are dropped. */
                put(fragment(100, 0, true, 800));
                put(fragment(100, 50, false, 800));
                /* One that never completes: dropped 3 s on, when the next packet comes. */
                put(fragment(101, 0, true, 800));
                t += 5000000;
                put(fragment(102, 0, false, 400));
                /* Two first fragments at the end, still being gathered. */
                put(fragment(103, 0, true, 800));
                put(fragment(104, 0, true, 800));
                ASSERT_EQ(w.close(), "");
        }
        for (const char *policy : {loose_policy, tight_policy}) {
                sim::replay_options ro = replay_of(in, s, "10.1.1.0/24", policy);
                sim::run_stats st;
                ASSERT_EQ(sim::replay_capture(ro, st), "");
                ASSERT_EQ(st.hosts.size(), 1u);
                const sim::dir_stats &d = st.hosts[0].dir[1];
                EXPECT_EQ(d.offered_pkts, 66u);
                EXPECT_EQ(d.drops[sim::DROP_FRAG], 3u) << policy;
                EXPECT_EQ(d.queued_pkts, 2u) << policy;
                EXPECT_TRUE(has_note(st, "2 fragments of incomplete datagrams")) << notes_of(st);
                /* The engine takes or drops a datagram whole. */
                u64 engine = d.achieved_pkts;
                for (int c = 0; c < sim::DROP_CAUSES; c++)
                        engine += c == sim::DROP_FRAG ? 0 : d.drops[c];
                EXPECT_EQ(engine, 61u) << policy;
                EXPECT_EQ((d.achieved_pkts - 1) % 2, 0u) << policy;
                expect_rows_balance(st, policy);
                std::ostringstream table;
                sim::print_summary(table, st, nullptr);
                EXPECT_NE(table.str().find("  frag "), std::string::npos) << table.str();
        }
}

/*
 * Stamps at the end of the clock: an interface whose time offset (near
 * 2^63 seconds) puts every packet past what nanoseconds since 1970 hold.
 * They read as one instant, which the summary says, and the shaped
 * capture keeps them there, in order, however long the engine held them.
 */
TEST(replay_test, stamps_beyond_the_clock_are_said_and_stay_at_its_end)
{
        scratch s;
        std::string in = s.file("offset.pcapng"), out = s.file("offset-out.pcapng");
        {
                std::vector<u8> b;
                auto u32_ = [&](u32 v) { b.insert(b.end(), (u8 *)&v, (u8 *)&v + 4); };
                u32_(0x0a0d0d0a), u32_(28), u32_(0x1a2b3c4d), u32_(1), u32_(~0u), u32_(~0u);
                u32_(28);
                /* Raw IPv4 (101), with if_tsoffset. */
                u32_(1), u32_(36), u32_(101), u32_(65535);
                u32_(14 | 8 << 16);
                s64 offset = INT64_MAX - 1000;
                b.insert(b.end(), (u8 *)&offset, (u8 *)&offset + 8);
                u32_(0), u32_(36);
                for (u32 i = 0; i < 40; i++) {
                        std::vector<u8> ip = fragment((u16)i, 0, false, 480);
                        u64 us = 1700000000ull * 1000000 + i * 1000;
                        u32_(6), u32_(32 + 500), u32_(0), u32_((u32)(us >> 32)), u32_((u32)us);
                        u32_(500), u32_(500);
                        b.insert(b.end(), ip.begin(), ip.end());
                        u32_(32 + 500);
                }
                ASSERT_EQ(sim::write_text_file(in, std::string(b.begin(), b.end())), "");
        }
        sim::replay_options ro = replay_of(in, s, "10.1.1.0/24", tight_policy);
        ro.write = out;
        sim::run_stats st;
        ASSERT_EQ(sim::replay_capture(ro, st), "");
        EXPECT_TRUE(has_note(st, "40 packets are stamped outside what the clock holds"))
            << notes_of(st);
        ASSERT_GT(st.hosts[0].dir[1].achieved_pkts, 2u);
        sim::capture_reader r;
        ASSERT_EQ(r.open(out), "");
        sim::capture_packet p;
        u64 n = 0;
        while (r.next(p)) {
                EXPECT_EQ(p.ns, INT64_MAX / 1000 * 1000) << "packet " << n;
                n++;
        }
        EXPECT_EQ(n, st.hosts[0].dir[1].achieved_pkts);
}

/*
 * A capture of more LAN sources than the router keeps users: a row for
 * each it keeps, one for all the others, and a table of the busiest rows,
 * the rest and the total, whatever the number of sources.
 */
TEST(replay_test, sources_beyond_the_user_limit_share_a_row_and_the_table_stays_short)
{
        u32 users, conns, per_user;
        sim::record_limits(&users, &conns, &per_user);
        ASSERT_EQ(sim::set_record_limits(150, conns, per_user), 0);
        scratch s;
        std::string in = s.file("sources.pcap");
        {
                sim::capture_writer w;
                ASSERT_EQ(w.open(in, sim::LINK_RAW), "");
                for (u32 i = 0; i < 400; i++) {
                        std::vector<u8> ip = fragment((u16)i, 0, false, 100 + i % 7);
                        std::swap_ranges(&ip[12], &ip[16], &ip[16]);
                        ip[14] = (u8)(i >> 8), ip[15] = (u8)i;
                        w.write(1700000000, i * 100, ip.data(), (u32)ip.size());
                }
                ASSERT_EQ(w.close(), "");
        }
        sim::replay_options ro = replay_of(in, s, "10.1.0.0/16", loose_policy);
        sim::run_stats st;
        std::string err = sim::replay_capture(ro, st);
        sim::set_record_limits(users, conns, per_user);
        ASSERT_EQ(err, "");
        ASSERT_EQ(st.hosts.size(), 151u);
        EXPECT_EQ(st.hosts[150].name, "250 untracked");
        EXPECT_EQ(st.hosts[150].dir[0].offered_pkts, 250u);
        EXPECT_TRUE(has_note(st, "250 LAN hosts beyond the first 150")) << notes_of(st);
        expect_rows_balance(st, "sources");
        std::ostringstream out;
        sim::print_summary(out, st, nullptr);
        std::string t = out.str();
        EXPECT_NE(t.find("(the 100 busiest of 151 rows"), std::string::npos) << t;
        EXPECT_NE(t.find("\n51 more "), std::string::npos) << t;
        EXPECT_NE(t.find("\ntotal "), std::string::npos) << t;
        EXPECT_NE(t.find("\n250 untracked "), std::string::npos) << "the busiest row is shown";
        EXPECT_LT(std::count(t.begin(), t.end(), '\n'), 240);
}

/* The shaped output must never overwrite the capture, under any name. */
TEST(replay_test, writing_onto_the_capture_is_refused_by_identity)
{
        scratch s;
        std::string copy = s.file("copy.pcap"), link = s.file("link.pcap"),
                    hard = s.file("hard.pcap");
        {
                std::ifstream src(fixture("pppoe.pcap"), std::ios::binary);
                std::ofstream dst(copy, std::ios::binary);
                dst << src.rdbuf();
        }
        ASSERT_EQ(symlink(copy.c_str(), link.c_str()), 0);
        ASSERT_EQ(::link(copy.c_str(), hard.c_str()), 0);
        struct stat before;
        ASSERT_EQ(stat(copy.c_str(), &before), 0);
        for (const std::string &out : {copy, link, hard}) {
                sim::replay_options ro = replay_of(copy, s, "10.1.1.0/24", loose_policy);
                ro.write = out;
                sim::run_stats st;
                EXPECT_NE(sim::replay_capture(ro, st).find("an input of the run"),
                          std::string::npos)
                    << out;
        }
        struct stat after;
        ASSERT_EQ(stat(copy.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(sim::check_output_file(s.dir + "/none/x.json", {}),
                  s.dir + "/none/x.json: no folder " + s.dir + "/none");
        EXPECT_EQ(sim::check_output_file(s.dir, {}), s.dir + ": is a folder");
        EXPECT_EQ(sim::check_plot_file("plot.jpg"),
                  "the plot's file must end in .png or .svg: plot.jpg");
}

/*
 * The public pcapng test suite: every file either replays every one of its
 * packets by its own interface's link type, or is refused with its reason.
 */
TEST(replay_test, the_public_pcapng_suite_reads_or_is_refused_with_a_reason)
{
        struct {
                const char *file;
                u64 packets;       /* read */
                const char *fault; /* "" or where reading stopped */
        } cases[] = {
            {"test001.pcapng", 4, ""},
            {"test002.pcapng", 0, ""},
            {"test003.pcapng", 0, ""},
            {"test004.pcapng", 4, ""},
            {"test005.pcapng", 4, ""},
            {"test006.pcapng", 5, ""},
            {"test007.pcapng", 1, ""},
            {"test008.pcapng", 4, ""},
            {"test009.pcapng", 2, ""},
            {"test010.pcapng", 4, ""},
            {"test011.pcapng", 4, ""},
            {"test012.pcapng", 4, ""},
            {"test013.pcapng", 0, ""},
            {"test014.pcapng", 0, ""},
            {"test015.pcapng", 0, ""},
            {"test016.pcapng", 4, ""},
            {"test017.pcapng", 0, ""},
            {"test018.pcapng", 4, ""},
            {"test100.pcapng", 5, ""},
            {"test101.pcapng", 4, ""},
            {"test102.pcapng", 5, ""},
            {"test200.pcapng", 0, ""},
            {"test201.pcapng", 4, ""},
            {"test202.pcapng", 8, ""},
            {"test901.pcapng", 1, "byte 480: section 2 is pcapng version 2.0"},
            {"test902.pcapng", 1, ""},
        };
        struct stat st;
        if (stat(suite.c_str(), &st) != 0)
                GTEST_SKIP() << "the suite is not installed (scripts/setup installs it)";
        for (const char *order : {"le/", "be/"})
                for (const auto &c : cases) {
                        std::string file = suite + order + c.file;
                        sim::capture_reader r;
                        ASSERT_EQ(r.open(file), "") << file;
                        sim::capture_packet p;
                        u64 n = 0;
                        while (r.next(p)) {
                                n++;
                                EXPECT_LT(p.iface, r.interfaces().size());
                                EXPECT_FALSE(p.cut) << file;
                        }
                        EXPECT_EQ(n, c.packets) << file;
                        EXPECT_EQ(r.fault().substr(0, strlen(c.fault)), c.fault) << file;
                }

        /* Ethernet and BSD loopback interfaces in one file: each packet keeps its link type. */
        scratch s;
        sim::replay_options ro =
            replay_of(suite + "le/test202.pcapng", s, "192.168.0.10/32", loose_policy);
        ro.write = s.file("out.pcapng");
        sim::run_stats rs;
        ASSERT_EQ(sim::replay_capture(ro, rs), "");
        EXPECT_EQ(rs.packets, 3u);
        EXPECT_TRUE(has_note(rs, "in simple packet blocks")) << notes_of(rs);
        sim::capture_reader in, out;
        ASSERT_EQ(in.open(suite + "le/test202.pcapng"), "");
        ASSERT_EQ(out.open(ro.write), "");
        EXPECT_EQ(out.format(), sim::capture_format::pcapng);
        std::multiset<std::pair<u32, std::string>> a, b; /* (link type, bytes) */
        sim::capture_packet p;
        while (in.next(p))
                a.insert({in.interfaces()[p.iface].linktype,
                          std::string((const char *)p.data, p.caplen)});
        while (out.next(p))
                b.insert({out.interfaces()[p.iface].linktype,
                          std::string((const char *)p.data, p.caplen)});
        EXPECT_EQ(a, b) << "every packet out, on an interface of its own link type";

        /* A file with no packets, or none that crosses, is refused, never replayed empty. */
        for (const char *f : {"le/test002.pcapng", "le/test007.pcapng"}) {
                sim::replay_options none = replay_of(suite + f, s, "192.168.0.10/32", loose_policy);
                sim::run_stats ns;
                EXPECT_NE(sim::replay_capture(none, ns).find("nothing to shape"), std::string::npos)
                    << f;
        }
}

} // namespace
