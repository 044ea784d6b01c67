/*
 * zetsim's scenarios end to end: what a scenario file may say and how a
 * mistake is shown, that the traffic models are recognised by the engine's
 * classifier, that a per-user cap holds for greedy closed-loop senders,
 * that the demo policy keeps a game's delay low while P2P fills the line
 * (and that without the engine it does not), and that a replayed capture
 * comes out whole and in time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "sim/captures/pcap_io.h"
#include "sim/reports/figures.h"
#include "sim/reports/report.h"
#include "sim/world/json.h"
#include "sim/world/run.h"
#include "sim/world/scenario.h"
#include "sim/world/world.h"

namespace
{

// Cuts the path this source was compiled under at its last "/tests/", so
// /a/tests/b/tests/sim/scenario_test.cpp gives /a/tests/b and a checkout below some other tests
// folder still works. Without a "/tests/" in the path, rfind gives npos and the whole path comes
// back.
std::string source_dir()
{
        std::string here = __FILE__;
        return here.substr(0, here.rfind("/tests/"));
}

// Binary mode keeps every byte as it is on disk, which the comparison with the built-in texts
// needs. A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::string &file)
{
        std::ifstream in(file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
}

// The text comes from the string, and "t.json" is just the name that error messages carry. The
// check is EXPECT because ASSERT cannot be used in a function that returns a value, so after a
// failed parse the test goes on with whatever sc holds.
sim::scenario parse_ok(const std::string &text)
{
        sim::scenario sc;
        std::string err = sim::scenario_parse(text, "t.json", sc);
        EXPECT_EQ(err, "");
        return sc;
}

/* A scenario around the given hosts and control actions. */
std::string doc(const std::string &duration, const std::string &wan, const std::string &hosts,
                const std::string &control = "[]")
{
        return "{\"duration\": \"" + duration + "\", \"wan\": " + wan + ", \"hosts\": " + hosts +
               ", \"control\": " + control + "}";
}

// Wide enough that the line is not what limits the cap test: 100 Mbit/s against a cap of 1 MB/s,
// which is 8 Mbit/s.
const char *const fast_wan = R"({"down": "100Mbit", "up": "100Mbit", "rtt": "20ms"})";

/* The achieved rate of a host and direction, read back from the JSON report. */
double report_rate(const std::string &report, const char *run, size_t host, const char *dir)
{
        // The document must outlive the lookups, since r and d point into it. A missing run, host,
        // direction or rate gives -1, which no expected rate comes near, so the caller's check
        // fails instead of the test crashing.
        sim::json_value v;
        sim::json_error e;
        EXPECT_TRUE(sim::json_parse(report, v, &e)) << e.message;
        const sim::json_value *r = v.get(run);
        if (!r || !r->get("hosts") || r->get("hosts")->items.size() <= host)
                return -1;
        const sim::json_value *d = r->get("hosts")->items[host].get(dir);
        return d && d->get("achieved_bps") ? d->get("achieved_bps")->number : -1;
}

TEST(scenario_test, mistakes_are_refused_with_their_place_and_what_was_expected)
{
        const std::string host = R"([{"name": "a", "ip": "192.168.1.2"}])";
        struct {
                std::string text;
                std::string message;
        } cases[] = {
            {"{\"duration\": \"1s\",\n \"wan\": [}", "t.json:2:10: not JSON: unexpected character"},
            {doc("1s", fast_wan, host).substr(1),
             "t.json:1:11: not JSON: text after the end of the document"},
            {R"({"wan": {"down": "1Mbit", "up": "1Mbit"}, "hosts": []})",
             "t.json:1:1: duration: missing"},
            {doc("fast", fast_wan, host), "t.json:1:14: duration: expected a time like \"30ms\" or "
                                          "\"2s\", got \"fast\""},
            {doc("1s", R"({"down": "20Mbit", "up": 5})", host),
             "wan.up: expected a rate like \"20Mbit\" or \"5MB/s\", got a number"},
            {doc("1s", R"({"down": "20Mbit", "up": "5mbit"})", host), "wan.up: expected a rate"},
            {doc("1s", R"({"down": "20Mbit", "up": "5Mbit", "isp_buffer": "lots"})", host),
             "wan.isp_buffer: expected a buffer size like \"256KB\" or a depth like \"200ms\""},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2"}, {"name": "b", "ip": "192.168.1.300"}])"),
             "hosts[1].ip: expected an IPv4 address"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2"}, {"name": "a", "ip": "192.168.1.3"}])"),
             "hosts[1].name: expected a name no other host has"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2", "apps": [{"type": "game"}, {"type": "video", "bitrate": "fast"}]}])"),
             "hosts[0].apps[1].bitrate: expected a rate"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2", "apps": [{"type": "bulk", "rate": "1Mbit"}]}])"),
             "hosts[0].apps[0].rate: unknown member (known here: type, start, stop, rtt, "
             "direction, streams, size, family)"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2", "apps": [{"type": "torrent"}]}])"),
             "hosts[0].apps[0].type: expected one of"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2", "apps": [{"type": "game", "size": "20B"}]}])"),
             "hosts[0].apps[0].size: expected an IP packet size from 45B to 227B"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2", "apps": [{"type": "p2p", "start": "2s", "stop": "1s"}]}])"),
             "hosts[0].apps[0].stop: expected a time after start"},
            /* IPv6 addresses and the family of an application. */
            {doc("1s", fast_wan, R"([{"name": "a"}])"),
             "hosts[0].ip: missing: the host's IPv4 address (or \"ip6\")"},
            {doc("1s", fast_wan, R"([{"name": "a", "ip6": ["2001:db8:1::2", "2001:db8:1:::3"]}])"),
             "hosts[0].ip6[1]: expected a unicast IPv6 address"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "10.0.0.7", "mac": "02:aa:bb:cc:dd:eg"}])"),
             "hosts[0].mac: expected a MAC address like \"02:00:00:00:00:0a\""},
            {doc("1s", fast_wan, R"([{"name": "a", "ip6": "ff02::1"}])"),
             "hosts[0].ip6: expected a unicast IPv6 address"},
            {doc("1s", fast_wan, R"([{"name": "a", "ip6": []}])"),
             "hosts[0].ip6: expected an IPv6 address or a list of 1 to 16 of them"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip6": "2001:db8:1::2"}, {"name": "b", "ip": "192.168.1.3", "ip6": ["2001:db8:1::3", "2001:db8:1:0::2"]}])"),
             "hosts[1].ip6: expected addresses no other host has"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip6": "2001:db8:1::2", "apps": [{"type": "bulk", "family": "ipv4"}]}])"),
             "hosts[0].apps[0].family: expected \"ipv6\": the host has no IPv4 address"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2", "apps": [{"type": "bulk", "family": "ipv6"}]}])"),
             "hosts[0].apps[0].family: expected \"ipv4\": the host has no IPv6 address"},
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip": "192.168.1.2", "ip6": "2001:db8:1::2", "apps": [{"type": "bulk", "family": "inet6"}]}])"),
             "hosts[0].apps[0].family: expected \"ipv4\" or \"ipv6\""},
            /* An IPv6 header is 20 bytes longer: a game packet's least size with it. */
            {doc("1s", fast_wan,
                 R"([{"name": "a", "ip6": "2001:db8:1::2", "apps": [{"type": "game", "size": "50B"}]}])"),
             "hosts[0].apps[0].size: expected an IP packet size from 65B to 227B"},
            {doc("1s", fast_wan, host, R"([{"at": "1s", "path": "/dev/tbq"}])"),
             "control[0]: expected exactly one of \"write\""},
            {doc("1s", fast_wan, host,
                 R"([{"at": "1s", "path": "/dev/tbq", "file": "nowhere.json"}])"),
             "control[0].file: cannot read \"nowhere.json\""},
            {doc("1s", fast_wan, host, R"([{"at": "1s", "path": "dev/tbq", "write": "1"}])"),
             "control[0].path: expected a console path like \"/dev/tbq\""},
        };
        for (const auto &c : cases) {
                sim::scenario sc;
                std::string err = sim::scenario_parse(c.text, "t.json", sc);
                EXPECT_NE(err.find(c.message), std::string::npos)
                    << "got: " << err << "\nwanted: " << c.message;
        }
}

// Decimal and mixed units, and the two forms of "write": an object, handed on as its source text,
// and a string, handed on as its contents.
TEST(scenario_test, units_and_embedded_documents_read_as_written)
{
        sim::scenario sc = parse_ok(
            doc("1.5min",
                R"({"down": "2.5MB/s", "up": "512kbit", "isp_buffer": "100ms", "rtt": "40ms"})",
                R"([{"name": "a", "ip": "10.0.0.7", "mac": "02:aa:bb:cc:dd:ee",
                 "apps": [{"type": "web", "page": "1.5MB", "think": "750ms"}]}])",
                R"([{"at": "2s", "path": "/dev/tbq", "write": {"Rules": [ /* none */ ]}},
                {"at": "1s", "path": "/sys/module/zet/tbq", "write": "0"}])"));
        EXPECT_EQ(sc.duration_us, 90000000u);
        // Rates are held in bits a second: 2.5 MB/s is 2,500,000 bytes times 8. The prefixes are
        // decimal, so 512kbit below is 512,000 and a 1.5MB page is 1,500,000 bytes.
        EXPECT_EQ(sc.link.down_bps, 20000000u);
        EXPECT_EQ(sc.link.up_bps, 512000u);
        EXPECT_EQ(sc.link.isp_buffer, 250000u); /* 100 ms at 2.5 MB/s */
        EXPECT_EQ(sc.link.rtt_us, 40000u);
        ASSERT_EQ(sc.hosts.size(), 1u);
        EXPECT_EQ(sc.hosts[0].mac[5], 0xee);
        EXPECT_EQ(sc.hosts[0].apps[0].page, 1500000u);
        EXPECT_EQ(sc.hosts[0].apps[0].think_us, 750000u);
        // The actions stay in the order of the document, not of their times: the one at 2s is
        // written first and is still index 0.
        ASSERT_EQ(sc.control.size(), 2u);
        /* The engine gets the document byte for byte, comment and all. */
        EXPECT_EQ(sc.control[0].text, "{\"Rules\": [ /* none */ ]}");
        EXPECT_EQ(sc.control[1].text, "0");
}

TEST(scenario_test, the_examples_are_the_built_in_demo)
{
        // The comparison is byte for byte, so an edit to either example file, even of white space
        // or a comment, has to be made in the built-in text as well.
        EXPECT_EQ(read_all(source_dir() + "/examples/household.json"), sim::demo_scenario_text);
        EXPECT_EQ(read_all(source_dir() + "/examples/household-policy.json"),
                  sim::demo_policy_text);
        sim::scenario sc;
        EXPECT_EQ(sim::scenario_load(source_dir() + "/examples/household.json", sc), "");
        EXPECT_EQ(sc.control[0].text, sim::demo_policy_text);
        // This loads into the same object as the household did, so hosts kept from that load would
        // be counted here too.
        EXPECT_EQ(sim::scenario_load(source_dir() + "/examples/campus-100.json", sc), "");
        EXPECT_EQ(sc.hosts.size(), 100u);
}

/* Each application model is recognised by the classifier as its kind of traffic. */
TEST(scenario_test, applications_get_the_class_of_their_kind)
{
        struct {
                const char *app;
                unsigned prio;
        } cases[] = {
            {R"({"type": "game"})", 1},
            {R"({"type": "chat", "interval": "200ms"})", 2},
            /* Pages, not downloads: a longer HTTPS transfer is bulk by its packet sizes. */
            {R"({"type": "web", "page": "60KB", "connections": 1, "think": "30s"})", 2},
            {R"({"type": "video", "server": "edge.akamaihd.net"})", 4},
            {R"({"type": "video", "server": "v1.video.qq.com"})", 4},
            {R"({"type": "video", "transport": "http"})", 4},
            {R"({"type": "bulk"})", 6},
            {R"({"type": "p2p", "peers": 4, "direction": "down"})", 6},
            {R"({"type": "p2p", "peers": 4, "direction": "up", "port": 12345})", 6},
            /* A call over UDP matches nothing and is bulk by its rate, as the engine rules. */
            {R"({"type": "call"})", 6},
        };
        std::string hosts = "[";
        for (size_t i = 0; i < std::size(cases); i++)
                hosts += std::string(i ? "," : "") + "{\"name\": \"h" + std::to_string(i) +
                         "\", \"ip\": \"192.168.1." + std::to_string(10 + i) + "\", \"apps\": [" +
                         cases[i].app + "]}";
        hosts += "]";
        std::string policy =
            std::string(R"([{"at": "0s", "path": "/dev/tbq", "write": )") +
            R"({"Rules": [{"Name": "all", "WANID": 1, "IpIncluded": ["192.168.1.1-192.168.1.254"]}]}}])";
        sim::scenario sc = parse_ok(doc("6s", fast_wan, hosts, policy));
        std::map<u64, u8> classes;
        sim::run_options opt;
        opt.classes_out = &classes;
        sim::run_stats st = sim::run_scenario(sc, opt);
        for (const auto &c : st.control)
                EXPECT_EQ(c.error, "") << c.what;
        for (size_t i = 0; i < std::size(cases); i++) {
                /* Application i is the host's only one; its first connection. */
                auto it = classes.find((u64)i << 32);
                ASSERT_NE(it, classes.end()) << cases[i].app;
                EXPECT_EQ(it->second, cases[i].prio) << cases[i].app;
        }
}

/*
 * Each traffic model alone on a roomy line, without the engine, draws what
 * its settings say. Steady models send their size every interval; a video
 * fetches bitrate x chunk every chunk; a page is `page` bytes; greedy
 * senders fill the line. Expected rates are of whole IP packets: a full
 * TCP segment carries 1460 bytes in 1500. A page's rate is by the pages
 * asked for, whose number its think time and the line decide.
 */
TEST(scenario_test, every_traffic_model_draws_its_nominal_rate_alone)
{
        constexpr double tcp = 1500.0 / 1460;
        struct {
                const char *app;
                double down_bps, up_bps; /* < 0: not checked */
                double tol;              /* share of the expected rate */
                u64 page = 0;            /* web: bytes a page, for each page started */
        } cases[] = {
            {R"({"type": "game"})", 120 * 8 / 0.02, 120 * 8 / 0.02, 0.01},
            {R"({"type": "game", "interval": "50ms", "size": "200B"})", 32000, 32000, 0.01},
            {R"({"type": "chat", "interval": "200ms", "size": "200B"})", 8000, 8000, 0.01},
            {R"({"type": "call"})", 1.5e6, 1.5e6, 0.01},
            {R"({"type": "call", "bitrate": "4Mbit", "size": "1200B"})", 4e6, 4e6, 0.01},
            {R"({"type": "video", "bitrate": "2.5Mbit", "chunk": "4s"})", 2.5e6 * tcp, -1, 0.03},
            {R"({"type": "video", "bitrate": "8Mbit", "chunk": "2s", "transport": "http"})",
             8e6 * tcp, -1, 0.03},
            {R"({"type": "web", "page": "200KB", "connections": 4, "think": "200ms"})", 0, -1, 0.03,
             200000},
            {R"({"type": "bulk", "size": "30MB"})", 30e6 * 8 / 60 * tcp, -1, 0.03},
            {R"({"type": "bulk", "direction": "up", "streams": 2, "size": "15MB"})", -1,
             15e6 * 8 / 60 * tcp, 0.03},
            {R"({"type": "bulk"})", 50e6, -1, 0.05},
            {R"({"type": "p2p", "peers": 4, "direction": "down"})", 50e6, -1, 0.05},
            {R"({"type": "p2p", "peers": 4, "direction": "up"})", -1, 50e6, 0.05},
        };
        for (const auto &c : cases) {
                std::string hosts =
                    std::string(R"([{"name": "h", "ip": "192.168.1.10", "apps": [)") + c.app +
                    "]}]";
                sim::scenario sc = parse_ok(
                    doc("60s", R"({"down": "50Mbit", "up": "50Mbit", "rtt": "20ms"})", hosts));
                sim::run_options off;
                off.engine = false;
                sim::run_stats st = sim::run_scenario(sc, off);
                for (int d = 0; d < 2; d++) {
                        double want = d == sim::WORLD_DOWN ? c.down_bps : c.up_bps;
                        double got = (double)st.hosts[0].dir[d].achieved_bytes * 8 / 60;
                        if (c.page && d == sim::WORLD_DOWN)
                                want = (double)c.page * st.apps[0].pages_started * 8 / 60 * tcp;
                        if (want < 0)
                                continue;
                        EXPECT_NEAR(got, want, want * c.tol)
                            << c.app << (d == sim::WORLD_DOWN ? " down" : " up");
                }
        }
}

/*
 * An HTTPS video that opens as the run begins, beside the policy written at
 * 0 s, is video at every round trip: the rules are in place before its first
 * packet, even when its ClientHello follows within the jiffy that a swap of
 * rules takes.
 */
TEST(scenario_test, an_https_video_at_the_start_is_video_at_every_round_trip)
{
        for (const char *rtt : {"5ms", "10ms", "15ms", "19.9ms", "20ms", "30ms", "60ms"}) {
                std::string hosts =
                    R"([{"name": "tv", "ip": "192.168.1.20", "apps": [{"type": "video",
                        "bitrate": "2.5Mbit", "server": "edge.akamaihd.net"}]}])";
                std::string policy = R"([{"at": "0s", "path": "/dev/tbq", "write": {"Rules": [
                        {"Name": "all", "WANID": 1, "IpIncluded": ["192.168.1.1-192.168.1.254"]}]}}])";
                sim::scenario sc = parse_ok(
                    doc("5s",
                        std::string(R"({"down": "50Mbit", "up": "50Mbit", "rtt": ")") + rtt + "\"}",
                        hosts, policy));
                std::map<u64, u8> classes;
                sim::run_options opt;
                opt.classes_out = &classes;
                sim::run_scenario(sc, opt);
                ASSERT_EQ(classes.size(), 1u) << rtt;
                EXPECT_EQ(classes.begin()->second, 4) << rtt;
        }
}

/*
 * A call's figures: its packets' delay and jitter, which a quiet line
 * keeps near nothing and a line that P2P fills does not; they are a
 * call's alone, not a game's.
 */
TEST(scenario_test, a_call_reports_its_delay_and_jitter)
{
        struct {
                const char *hosts;
                double p99_min, p99_max, jitter_min, jitter_max; /* ms */
        } cases[] = {
            {R"([{"name": "pc", "ip": "192.168.1.10", "apps": [{"type": "call"}]}])", 0, 1, 0, 0.1},
            {R"([{"name": "pc", "ip": "192.168.1.10", "apps": [{"type": "call"}]},
                 {"name": "nas", "ip": "192.168.1.40", "apps": [{"type": "p2p", "peers": 12}]}])",
             100, 1000, 0.2, 100},
        };
        for (const auto &c : cases) {
                sim::scenario sc = parse_ok(doc("20s",
                                                R"({"down": "20Mbit", "up": "5Mbit", "rtt": "20ms",
                                                    "isp_buffer": "200ms", "uplink_buffer": "200ms"})",
                                                c.hosts));
                sim::run_options off;
                off.engine = false;
                std::map<std::string, double> f;
                for (const sim::figure &x : sim::run_figures(sim::run_scenario(sc, off)))
                        f[x.name] = x.value;
                EXPECT_FALSE(f.count("game_delay_p99_down_ms")) << c.hosts;
                for (const char *d : {"down", "up"}) {
                        std::string p99 = std::string("call_delay_p99_") + d + "_ms",
                                    jitter = std::string("call_jitter_") + d + "_ms";
                        ASSERT_TRUE(f.count(p99) && f.count(jitter)) << c.hosts;
                        EXPECT_GE(f[p99], c.p99_min) << p99 << " " << c.hosts;
                        EXPECT_LE(f[p99], c.p99_max) << p99 << " " << c.hosts;
                        EXPECT_GE(f[jitter], c.jitter_min) << jitter << " " << c.hosts;
                        EXPECT_LE(f[jitter], c.jitter_max) << jitter << " " << c.hosts;
                }
        }
}

/* A greedy user under a 1 MB/s per-user cap gets 1 MB/s, in each direction. */
TEST(scenario_test, a_per_user_cap_holds_within_two_percent_over_a_minute)
{
        // Both directions are loaded at once, so the acknowledgements of one share the line with
        // the data of the other. The shared limit is a hundred times the per-user one, which
        // leaves PerIp as the limit that binds.
        std::string hosts = R"([{"name": "u", "ip": "192.168.1.20", "apps": [
                {"type": "bulk", "streams": 2, "direction": "down"},
                {"type": "bulk", "streams": 2, "direction": "up"}]}])";
        std::string control =
            R"([{"at": "0s", "path": "/dev/tbq", "write": {"LatencyShift": 4, "Rules": [
                {"Name": "capped", "WANID": 1, "IpIncluded": ["192.168.1.1-192.168.1.254"],
                 "DownloadLimit": {"Shared": "100M", "PerIp": "1M"},
                 "UploadLimit": {"Shared": "100M", "PerIp": "1M"}}]}}])";
        // The minute is there to average out the start: two percent of 60 s at 1 MB/s is 1.2 MB,
        // or 1.2 s worth of the cap.
        sim::scenario sc = parse_ok(doc("60s", fast_wan, hosts, control));
        sim::run_stats st = sim::run_scenario(sc, sim::run_options{});
        // The rates are read back from the report rather than from st, so the report's own figures
        // are tested as well. There is no baseline run to compare with, hence the nullptr.
        std::string report = sim::report_json(st, nullptr);
        for (const char *dir : {"down", "up"}) {
                double bps = report_rate(report, "run", 0, dir);
                // Accepts 7.84 to 8.16 Mbit/s, so too little fails as well as too much.
                EXPECT_NEAR(bps, 8e6, 8e6 * 0.02) << dir;
        }
        // Index 0 is up and 1 is down. The policy's 1M is in bytes a second, the reported cap in
        // bits.
        EXPECT_EQ(st.hosts[0].cap_bps[0], 8000000);
        EXPECT_EQ(st.hosts[0].cap_bps[1], 8000000);
}

/*
 * A dual-stack host downloading over IPv4 and IPv6 at once is one user: both
 * families together get its one cap, not one cap each. An IPv6-only host is
 * named by the rule's IPv6 prefix and capped as well. Its connections use
 * each of its three addresses in turn, and still make one user.
 */
TEST(scenario_test, a_dual_stack_host_and_an_ipv6_only_host_are_each_held_to_one_cap)
{
        std::string hosts = R"([
                {"name": "dual", "ip": "192.168.1.20", "ip6": "2001:db8:1::20", "apps": [
                        {"type": "bulk", "streams": 2, "family": "ipv4"},
                        {"type": "bulk", "streams": 2, "family": "ipv6"}]},
                {"name": "v6only", "ip6": ["2001:db8:1::30", "2001:db8:1::31", "2001:db8:1::32"],
                 "apps": [{"type": "bulk", "streams": 3}]},
                {"name": "other", "ip6": "2001:db8:2::40", "apps": [{"type": "bulk", "streams": 2}]}])";
        std::string control =
            R"([{"at": "0s", "path": "/dev/tbq", "write": {"LatencyShift": 4, "Rules": [
                {"Name": "capped", "WANID": 1, "IpIncluded": ["192.168.1.1-192.168.1.254"],
                 "Ip6Included": ["2001:db8:1::/64"],
                 "DownloadLimit": {"Shared": "100M", "PerIp": "1M"}},
                {"Name": "rest", "WANID": 1, "IpIncluded": ["0.0.0.0"],
                 "Ip6Included": ["2001:db8:2::/64"],
                 "DownloadLimit": {"Shared": "100M", "PerIp": "500K"}}]}}])";
        sim::scenario sc = parse_ok(doc("30s", fast_wan, hosts, control));
        sim::run_stats st = sim::run_scenario(sc, sim::run_options{});
        for (const auto &c : st.control)
                EXPECT_EQ(c.error, "") << c.what;
        std::string report = sim::report_json(st, nullptr);
        EXPECT_NEAR(report_rate(report, "run", 0, "down"), 8e6, 8e6 * 0.02);
        EXPECT_NEAR(report_rate(report, "run", 1, "down"), 8e6, 8e6 * 0.02);
        EXPECT_NEAR(report_rate(report, "run", 2, "down"), 4e6, 4e6 * 0.02);
        EXPECT_EQ(st.hosts[0].cap_bps[1], 8000000);
        EXPECT_EQ(st.hosts[1].cap_bps[1], 8000000);
        EXPECT_EQ(st.hosts[2].cap_bps[1], 4000000);

        /* Without the engine the same hosts share the line between them. */
        sim::run_options free;
        free.engine = false;
        sim::run_stats base = sim::run_scenario(sc, free);
        std::string base_report = sim::report_json(base, nullptr);
        EXPECT_GT(report_rate(base_report, "run", 0, "down"), 2 * 8e6);
}

/*
 * The household's game console and its NAS on P2P, under the demo's
 * policy: the game's packets wait little in either direction while P2P
 * fills the line; without the engine the ISP's and the modem's buffers fill.
 */
TEST(scenario_test, the_demo_policy_keeps_the_game_fast_while_p2p_saturates)
{
        // The order matters below: hosts[0] is the console, whose delay is measured, and hosts[1]
        // the NAS that fills the line.
        std::string hosts = R"([
            {"name": "console", "ip": "192.168.1.10", "apps": [{"type": "game", "rtt": "30ms"}]},
            {"name": "nas", "ip": "192.168.1.40", "apps": [{"type": "p2p", "peers": 12, "rtt": "60ms"}]}])";
        std::string control =
            R"([{"at": "0s", "path": "/dev/tbq", "file": "household-policy.json"}])";
        // Each buffer holds 200 ms of traffic at its line's rate, so a baseline delay above 100 ms
        // means that it stood at least half full.
        std::string text = doc("20s",
                               R"({"down": "20Mbit", "up": "5Mbit", "isp_buffer": "200ms",
                                    "uplink_buffer": "200ms", "rtt": "20ms"})",
                               hosts, control);
        sim::scenario sc;
        // The text is passed in, so examples/t.json need not exist. Its path is given because the
        // policy's relative file name is looked up in the scenario's folder.
        ASSERT_EQ(sim::scenario_parse(text, source_dir() + "/examples/t.json", sc), "");
        sim::run_stats with = sim::run_scenario(sc, sim::run_options{});
        // Same scenario, with the engine switched off as the single difference, so the change in
        // delay can be put down to the engine.
        sim::run_options off;
        off.engine = false;
        sim::run_stats without = sim::run_scenario(sc, off);

        /* The NAS gets what its rule allows, and the line is busy. */
        EXPECT_GT((double)with.hosts[1].dir[1].achieved_bytes * 8 / 20, 6e6);
        for (int d = 0; d < 2; d++) {
                // Delays are kept in microseconds; dividing by 1000 gives the milliseconds of the
                // limits below.
                double p99 = with.hosts[0].dir[d].delay.quantile(0.99) / 1000;
                double base = without.hosts[0].dir[d].delay.quantile(0.99) / 1000;
                EXPECT_LT(p99, 20.0) << "direction " << d;
                EXPECT_GT(base, 100.0) << "direction " << d;
        }
}

/* A capture replayed through a cap: each packet leaves once, never before it came. */
TEST(scenario_test, a_replayed_capture_comes_out_whole_and_in_time)
{
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char dir[] = "/tmp/zetsim-replay-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string in = std::string(dir) + "/in.pcap", out = std::string(dir) + "/out.pcap",
                    policy = std::string(dir) + "/policy.json";
        ASSERT_EQ(sim::write_text_file(policy, R"({"Rules": [{"Name": "lan", "WANID": 1,
                "IpIncluded": ["10.1.1.2"], "DownloadLimit": {"Shared": "100K", "PerIp": "100K"}}]})"),
                  "");
        /* 400 Ethernet frames of a download, 1 ms apart: 1.2 MB/s offered against 100 KB/s. */
        std::vector<std::vector<u8>> frames;
        {
                // The enclosing block ends the writer's life before the replay opens the file it
                // wrote.
                sim::capture_writer w;
                ASSERT_EQ(w.open(in, sim::LINK_ETHERNET), "");
                for (u32 i = 0; i < 400; i++) {
                        // A 14-byte Ethernet header and a 1200-byte IPv4 packet. Bytes 12 and 13
                        // become 0x0800, the EtherType of IPv4; the second is zero already.
                        std::vector<u8> f(14 + 1200, 0);
                        f[12] = 0x08;
                        u8 *ip = &f[14];
                        // IP version 4 with a header of five 32-bit words, which is why UDP starts
                        // at ip + 20. The total length 1200 follows in network order as the bytes
                        // 4 and 176.
                        ip[0] = 0x45;
                        ip[2] = 1200 >> 8;
                        ip[3] = 1200 & 255;
                        // The identification field carries the frame's number, so that each frame
                        // can be told apart when it comes out: frame 300 is stored as 1 and 44.
                        ip[4] = (u8)(i >> 8);
                        ip[5] = (u8)i;
                        ip[8] = 64;
                        ip[9] = 17;
                        const u8 src[4] = {198, 51, 100, 7}, dst[4] = {10, 1, 1, 2};
                        memcpy(ip + 12, src, 4);
                        memcpy(ip + 16, dst, 4);
                        u8 *udp = ip + 20;
                        udp[0] = 0x1f, udp[1] = 0x90, udp[2] = 0xc3, udp[3] = 0x50;
                        // The UDP length counts its own 8-byte header: 1200 less the 20 bytes of
                        // IP header is 1180.
                        udp[4] = (1180 >> 8), udp[5] = 1180 & 255;
                        // The second argument is in microseconds, so frame i is stamped i
                        // milliseconds after the base time and the last one at 399,000.
                        w.write(1700000000, (s64)i * 1000, f.data(), (u32)f.size());
                        frames.push_back(f);
                }
        }
        sim::replay_options ro;
        ro.capture = in;
        ro.lan_net = 0x0a010100;
        ro.lan_mask = 0xffffff00;
        ro.configs = {policy};
        ro.write = out;
        sim::run_stats st;
        ASSERT_EQ(sim::replay_capture(ro, st), "");
        ASSERT_EQ(st.control.size(), 1u);
        EXPECT_EQ(st.control[0].error, "");
        ASSERT_EQ(st.hosts.size(), 1u);
        EXPECT_EQ(st.hosts[0].dir[1].offered_pkts, 400u);

        sim::capture_reader r;
        ASSERT_EQ(r.open(out), "");
        sim::capture_packet p;
        std::vector<bool> seen(frames.size());
        size_t n = 0;
        s64 last = 0;
        while (r.next(p)) {
                // Checked before the bytes at 18 and 19 are read and before memcmp runs over
                // caplen bytes of the original.
                ASSERT_EQ(p.caplen, frames[0].size());
                u32 i = (u32)p.data[14 + 4] << 8 | p.data[14 + 5];
                // Guards the two lookups by i that follow, should the number have been damaged on
                // the way.
                ASSERT_LT(i, frames.size());
                EXPECT_FALSE(seen[i]) << "frame " << i << " twice";
                seen[i] = true;
                EXPECT_EQ(memcmp(p.data, frames[i].data(), p.caplen), 0);
                // Back to microseconds after the base time, the scale on which frame i came in at
                // i * 1000.
                s64 t = p.ns / 1000 - (s64)1700000000 * 1000000;
                EXPECT_GE(t, (s64)i * 1000) << "frame " << i << " left before it came";
                EXPECT_GE(t, last);
                last = t;
                n++;
        }
        /* The cap lets about 100 KB/s through: most of the burst waits or is trimmed. */
        EXPECT_EQ(n, st.hosts[0].dir[1].achieved_pkts);
        EXPECT_LT(n, 400u);
        // In the capture's 0.4 s the cap alone passes about 40 KB, or 33 frames, so more than 50
        // shows that waiting frames were still sent rather than lost when the input ended.
        EXPECT_GT(n, 50u);
        // The last frame came in at 399,000 microseconds, so the queue went on draining after the
        // capture's end.
        EXPECT_GT(last, 400 * 1000);
        // The files go first, because rmdir removes only an empty folder.
        unlink(in.c_str());
        unlink(out.c_str());
        unlink(policy.c_str());
        rmdir(dir);
}

} // namespace
