/*
 * A scenario: the WAN link, the LAN hosts with their applications over
 * time, the control actions over time and the duration of a run.
 *
 * Scenarios are JSON files written by people, so every quantity carries
 * its unit ("20Mbit", "5MB/s", "30ms", "1500KB") and every mistake is
 * refused before anything runs, naming the file, the place in the document
 * (hosts[2].apps[0].rate) and what was expected there.
 */
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace sim
{

/* Times are microseconds of simulated time; rates bits per second; sizes bytes. */
enum class app_kind { game, chat, web, video, bulk, p2p, call };
enum class app_dir { down, up, both };

struct app_spec {
        app_kind kind = app_kind::game;
        u64 start_us = 0;
        u64 stop_us = ~0ull; /* the end of the run unless given */
        u64 rtt_us = 0;      /* 0: the link's base RTT */
        app_dir dir = app_dir::down;
        /*
         * game, chat: one packet each way every interval, of `size` IP bytes;
         * call: the same, the interval that of `size` at `bitrate`
         */
        u64 interval_us = 0;
        u32 size = 0;
        /* web: pages of `page` bytes over `connections`, a think time of mean `think` between */
        u64 page = 0;
        u32 connections = 0;
        u64 think_us = 0;
        std::string server; /* TLS server name (web, video) */
        /* video: a chunk of bitrate x chunk seconds every chunk; call: each way */
        u64 bitrate = 0;
        u64 chunk_us = 0;
        bool http = false; /* video over plain HTTP instead of HTTPS */
        /* bulk: `streams` transfers of `total` bytes in all (0: for as long as the app runs) */
        u32 streams = 0;
        u64 total = 0;
        /* p2p: `peers` connections per data direction from local UDP port `port` */
        u32 peers = 0;
        u16 port = 0;
        bool v6 = false; /* over IPv6: the host's IPv6 addresses, remote ones in 2001:db8::/32 */
};

struct host_spec {
        std::string name;
        u32 ip = 0;                          /* network byte order; 0: an IPv6-only host */
        std::vector<std::array<u8, 16>> ip6; /* its IPv6 addresses, none for IPv4 only */
        u8 mac[6] = {};
        std::vector<app_spec> apps;
};

/* Something written to a console path at a time: a policy, a switch, a parameter. */
struct control_spec {
        u64 at_us = 0;
        std::string path;
        std::string text;  /* written in one write */
        std::string where; /* control[3], for messages */
};

/* A named policy document, for zetsim compare: written in place of the scenario's own. */
struct policy_spec {
        std::string name;
        std::string text;
        std::string where; /* policies[1], or the file it came from */
};

struct link_spec {
        u64 down_bps = 0, up_bps = 0;
        u64 isp_buffer = 0;    /* bytes, ISP side of the download */
        u64 uplink_buffer = 0; /* bytes, the modem's upload buffer */
        u64 rtt_us = 0;        /* base round trip to the internet */
};

struct scenario {
        std::string name;
        std::string file; /* where it came from, for messages */
        u64 duration_us = 0;
        u64 seed = 1;
        link_spec link;
        std::vector<host_spec> hosts;
        std::vector<control_spec> control;
        std::vector<policy_spec> policies; /* the policies compare weighs, when none are named */
};

/*
 * Reads a scenario from text; `file` names it in messages and is the
 * folder that "file" members of control actions are relative to. Returns
 * "" or the message that refuses it: "FILE:LINE:COL: PLACE: expected ...".
 */
std::string scenario_parse(const std::string &text, const std::string &file, scenario &out);
std::string scenario_load(const std::string &file, scenario &out);

/* A whole file's bytes; false (errno says why) when it cannot be opened. */
bool read_whole_file(const std::string &file, std::string &out);

/* Unit readers, shared with the command line; false when the text does not read. */
bool parse_rate(const std::string &s, u64 &bps);
bool parse_size(const std::string &s, u64 &bytes);
bool parse_time(const std::string &s, u64 &us);

const char *app_kind_name(app_kind k);

/* The built-in household: its scenario text and its policy document. */
extern const char *const demo_scenario_text;
extern const char *const demo_policy_text;

} // namespace sim
