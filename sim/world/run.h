/*
 * Running a scenario: the real engine in the simulated router, fed by
 * traffic models through a WAN link model.
 *
 * Download traffic leaves its remote sender, crosses the internet (half
 * the base RTT), waits in the ISP's buffer in front of the line's download
 * capacity, reaches the router, and is delivered to its LAN host. Upload
 * traffic goes from the host to the router, then waits in the modem's
 * buffer in front of the upload capacity, and crosses the internet. The
 * senders of bulk, web, video and P2P transfers are closed loops: they send
 * while their congestion window allows, grow it by one packet per round
 * trip (after a slow start), halve it when the receiver reports a gap,
 * and start over after a retransmission timeout, so a drop in the engine
 * or at a buffer slows them, and a queue lengthens their round trip.
 */
#pragma once

#include <map>
#include <string>

#include "sim/world/control.h"
#include "sim/world/scenario.h"
#include "sim/world/stats.h"
#include "sim/world/traffic.h"
#include "sim/world/world.h"

namespace sim
{

struct run_options {
        bool engine = true;    /* false: the router without the engine (the baseline) */
        bool progress = false; /* a progress bar on standard error */
        /*
         * Run the traffic even when the engine refuses a control action.
         * Without it, the actions are first tried in order on the router
         * alone, and a refusal stops the run there (run_stats::stopped).
         */
        bool keep_going = false;
        /*
         * Classes of connections in a run without the engine, where nothing
         * classifies them: those the engine gave the same connections (by
         * host, application and connection number) at the same times in
         * the run with it.
         */
        const class_history *classes_from = nullptr;
        std::map<u64, u8> *classes_out = nullptr; /* filled with the final classes */
        class_history *history_out = nullptr;     /* filled with every change of class */
};

/* Boots the simulator, runs the scenario, shuts the simulator down. */
run_stats run_scenario(const scenario &s, const run_options &opt);

/*
 * Why the engine let go of a packet it was given: freed after waiting
 * (trimmed), or at once because a trim refused it too, the engine was full,
 * or the drop policy said so. trim_in_forward carries, across the frees of
 * one packet's handling, that a trim happened; the caller clears it first.
 */
drop_cause engine_drop_cause(bool held, bool in_forward, bool &trim_in_forward);

/*
 * Each packet of a traffic model's that the engine holds now, by the tag
 * it was sent with, and the class the engine has for its connection: what
 * is still queued when a run ends.
 */
void for_each_held_packet(void (*fn)(void *ctx, world_dir dir, u64 tag, u8 prio), void *ctx);

/* Each host's tightest engine rate per direction, read while the engine is loaded. */
void read_engine_caps(std::vector<host_stats> &hosts);
/* The names of the group rules in force and the rules each host is under. */
void read_engine_rules(run_stats &st);

/* zetsim replay: a capture as the arrival process. */
struct replay_options {
        std::string capture;
        u32 lan_net = 0, lan_mask = 0; /* host byte order */
        /* The LAN's IPv6 prefix; without one, IPv6 packets pass on untouched. */
        bool has_lan6 = false;
        u8 lan6[16] = {};
        u32 lan6_bits = 0;
        std::vector<std::string> configs; /* policy files written to /dev/tbq first */
        std::string write;                /* the shaped capture, "" for none */
        bool keep_going = false;          /* replay even when the engine refuses a policy */
        bool progress = false;
};

/* The LAN's IPv6 prefix ADDR/LEN into the options; false for a text that is none. */
bool replay_parse_lan6(const std::string &text, replay_options &ro);

/* "" or why the replay could not run; *out holds what it measured. */
std::string replay_capture(const replay_options &opt, run_stats &out);

/* A progress bar on standard error: "[#####     ] 45%  27.0 of 60.0 s". */
struct progress_bar {
        bool on = false;
        int last = -1;
        void update(u64 done_us, u64 total_us);
        void finish();
};

} // namespace sim
