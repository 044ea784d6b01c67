/*
 * Figures of a run. Everything here is computed once, after the run, from
 * the counters, histograms and application records the run kept.
 */
#include "sim/reports/figures.h"

#include <algorithm>
#include <cstdio>

#include "sim/world/json.h"
#include "sim/world/scenario.h"
#include "sim/world/world.h"

namespace sim
{

// Shares of 3 and 1 give a sum of 4 and squares of 10, so 16 / (2 * 10) = 0.8. The -1 for an empty
// list lies outside the index's range, and host_fairness passes it on so that callers can leave
// the figure or the point out.
double jain_index(const std::vector<double> &x)
{
        double sum = 0, sq = 0;
        for (double v : x) {
                sum += v;
                sq += v * v;
        }
        if (x.empty())
                return -1;
        // Without this test, shares that are all zero would divide 0 by 0.
        if (sq == 0)
                return 1; /* nobody got anything: equally */
        return sum * sum / ((double)x.size() * sq);
}

// play_end is the moment the video received so far runs out. With a start at 0 s, chunks of 2 s
// done at 1, 2 and 6 s and a stop at 10 s: startup is 1 s, playback is covered to 3 and then 5 s,
// the third chunk comes 1 s late and covers up to 8 s, and the last 2 s stall too, 3 s in all.
// startup_us may be null.
u64 video_stall_us(const app_stats &a, u64 *startup_us)
{
        u64 end = a.stop_us, stall = 0, play_end = 0;
        bool playing = false;
        // The times must be in ascending order: the loop ends at the first chunk that finished
        // after the stop.
        for (u64 t : a.chunk_done_us) {
                if (t > end)
                        break;
                if (!playing) {
                        playing = true;
                        // Times are unsigned, so std::min turns a chunk time before the start into
                        // a wait of 0 instead of a huge number.
                        if (startup_us)
                                *startup_us = t - std::min(t, a.start_us);
                        play_end = t;
                } else if (t > play_end) {
                        stall += t - play_end;
                        play_end = t;
                }
                // A chunk that arrives early adds to what is already buffered; after a stall,
                // play_end was first moved up to the arrival, so the chunk plays from there.
                play_end += a.chunk_us;
        }
        // With no chunk before the stop, the whole time counts as startup and none of it as stall.
        if (!playing) {
                if (startup_us)
                        *startup_us = end - std::min(end, a.start_us);
                return 0;
        }
        if (play_end < end)
                stall += end - play_end;
        return stall;
}

// "Web (HTTP)" becomes "web_http". Other characters at the start or the end leave no '_', bytes
// outside ASCII count as other characters, and a name with nothing to keep becomes "_", so a key
// is not left with an empty part.
std::string figure_slug(const std::string &s)
{
        std::string out;
        for (char c : s) {
                bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                if (c >= 'A' && c <= 'Z') {
                        c = (char)(c - 'A' + 'a');
                        keep = true;
                }
                if (keep)
                        out += c;
                else if (!out.empty() && out.back() != '_')
                        out += '_';
        }
        while (!out.empty() && out.back() == '_')
                out.pop_back();
        return out.empty() ? "_" : out;
}

namespace
{

const char *const dir_names[2] = {"up", "down"}; /* WORLD_UP, WORLD_DOWN */

double rate_bps(u64 bytes, u64 duration_us)
{
        // Bytes times 8 are bits and the 1e6 turns microseconds into seconds: 1,250,000 bytes in
        // 1,000,000 us are 10,000,000 bit/s. A run of no length has rate 0.
        return duration_us ? (double)bytes * 8e6 / (double)duration_us : 0;
}

/* The share of samples above `us`, counting a bucket by its middle. */
double share_above(const delay_histogram &h, u64 us)
{
        if (!h.n)
                return 0;
        // A bucket counts whole or not at all, and one whose value equals the limit is not above
        // it.
        u64 above = 0;
        for (unsigned i = 0; i < delay_histogram::buckets; i++)
                if (delay_histogram::value(i) > (double)us)
                        above += h.count[i];
        return (double)above / (double)h.n;
}

/* The q-quantile of a list, by the nearest rank. */
double list_quantile(std::vector<u64> v, double q)
{
        // The list is a copy, so sorting leaves the caller's order alone. It must not be empty, or
        // v.size() - 1 wraps around.
        std::sort(v.begin(), v.end());
        // The small subtraction makes an exact product pick the lower rank: 10 values at 0.9 give
        // 8.99..., index 8, the ninth smallest; 5 values at 0.5 give index 2, the middle one.
        size_t k = (size_t)std::max(0.0, (double)v.size() * q - 1e-9);
        return (double)v[std::min(k, v.size() - 1)];
}

/* Jain's index of the achieved rates of the hosts with traffic in direction d under `mask`. */
double host_fairness(const run_stats &r, int d, u32 mask, bool all)
{
        // A host that was offered packets but got none stays in with a share of 0 and pulls the
        // index down; a host without offered packets is left out.
        std::vector<double> x;
        for (const host_stats &h : r.hosts)
                if (h.dir[d].offered_pkts && (all || (h.rule_mask & mask)))
                        x.push_back((double)h.dir[d].achieved_bytes);
        return jain_index(x);
}

} // namespace

std::vector<figure> run_figures(const run_stats &r)
{
        std::vector<figure> f;
        auto add = [&](const std::string &name, double v, const char *unit) {
                f.push_back(figure{name, v, unit});
        };
        // Download comes before upload here and in the loops that add figures below, which keeps
        // their order fixed.
        for (int d : {1, 0}) {
                u64 bytes = 0, drops = 0;
                for (const host_stats &h : r.hosts) {
                        bytes += h.dir[d].achieved_bytes;
                        for (u64 n : h.dir[d].drops)
                                drops += n;
                }
                add(std::string("achieved_") + dir_names[d], rate_bps(bytes, r.duration_us),
                    "bit/s");
                add(std::string("drops_") + dir_names[d], (double)drops, "packets");
        }
        for (int d : {1, 0}) {
                double j = host_fairness(r, d, 0, true);
                if (j >= 0)
                        add(std::string("jain_hosts_") + dir_names[d], j, "index");
        }
        // Rule n is bit n of a host's rule_mask. The mask has 32 bits, and shifting 1u by 32 or
        // more is undefined, so later rules get no figure.
        for (size_t n = 0; n < r.rule_names.size() && n < 32; n++)
                for (int d : {1, 0}) {
                        double j = host_fairness(r, d, 1u << n, false);
                        if (j >= 0)
                                add("jain_rule_" + figure_slug(r.rule_names[n]) + "_" +
                                        dir_names[d],
                                    j, "index");
                }

        /* Games and calls: their packets' delay, over every game (call) of the run. */
        delay_histogram game[2], call[2];
        u64 jitter[2] = {}, pairs[2] = {};
        bool any_game = false, any_call = false;
        for (const app_stats &a : r.apps) {
                bool is_call = a.kind == (u8)app_kind::call;
                // Only applications with one delay histogram per direction count here; one of
                // these that is not a call is counted as a game.
                if (a.delay.size() != 2)
                        continue;
                (is_call ? any_call : any_game) = true;
                for (int d = 0; d < 2; d++) {
                        (is_call ? call : game)[d].merge(a.delay[d]);
                        if (is_call && a.delay[d].n) {
                                jitter[d] += a.jitter_us[d];
                                // n packets have n - 1 changes of delay between them. Summing
                                // changes and jitter over the calls weights the mean by packets,
                                // not by calls.
                                pairs[d] += a.delay[d].n - 1;
                        }
                }
        }
        if (any_game)
                for (int d : {1, 0}) {
                        if (!game[d].n)
                                continue;
                        add(std::string("game_delay_p99_") + dir_names[d] + "_ms",
                            game[d].quantile(0.99) / 1000, "ms");
                        add(std::string("game_over_50ms_") + dir_names[d],
                            share_above(game[d], 50000), "fraction");
                }
        /* Calls: the delay, and the jitter (the mean change of delay from packet to packet). */
        if (any_call)
                for (int d : {1, 0}) {
                        if (!call[d].n)
                                continue;
                        add(std::string("call_delay_p99_") + dir_names[d] + "_ms",
                            call[d].quantile(0.99) / 1000, "ms");
                        add(std::string("call_jitter_") + dir_names[d] + "_ms",
                            pairs[d] ? (double)jitter[d] / (double)pairs[d] / 1000 : 0, "ms");
                }

        /* Web pages: from the first connection's opening to the last transfer's end. */
        std::vector<u64> loads;
        u64 started = 0;
        bool any_web = false;
        for (const app_stats &a : r.apps)
                if (a.kind == (u8)app_kind::web) {
                        any_web = true;
                        started += a.pages_started;
                        loads.insert(loads.end(), a.page_load_us.begin(), a.page_load_us.end());
                }
        if (any_web) {
                add("web_pages", (double)loads.size(), "pages");
                // The subtraction is unsigned and relies on each finished page having been counted
                // as started.
                add("web_pages_unfinished", (double)(started - loads.size()), "pages");
                if (!loads.empty()) {
                        add("web_page_load_p50_s", list_quantile(loads, 0.5) / 1e6, "s");
                        add("web_page_load_p90_s", list_quantile(loads, 0.9) / 1e6, "s");
                }
        }

        /* Video: stalls after the first chunk, and the wait for that chunk. */
        u64 stall = 0, startup = 0, span = 0, videos = 0;
        for (const app_stats &a : r.apps)
                if (a.kind == (u8)app_kind::video) {
                        // video_stall_us sets s whether or not the video ever began to play.
                        u64 s = 0;
                        stall += video_stall_us(a, &s);
                        startup += s;
                        span += a.stop_us - std::min(a.stop_us, a.start_us);
                        videos++;
                }
        if (videos) {
                add("video_stall_s", (double)stall / 1e6, "s");
                // The stall time is a total over the videos and is shared over their summed
                // running time, startup included; the startup figure below is a mean per video.
                add("video_stall_share", span ? (double)stall / (double)span : 0, "fraction");
                add("video_startup_s", (double)startup / 1e6 / (double)videos, "s");
        }

        /* Each class's delay, per direction. */
        for (unsigned p = 0; p < 8; p++)
                for (int d : {1, 0}) {
                        const delay_histogram &h = r.classes[p].dir[d].delay;
                        if (!h.n)
                                continue;
                        std::string key =
                            "delay_" + figure_slug(class_name(p)) + "_" + dir_names[d];
                        add(key + "_p50_ms", h.quantile(0.5) / 1000, "ms");
                        add(key + "_p99_ms", h.quantile(0.99) / 1000, "ms");
                }
        return f;
}

std::string figures_json(const run_stats &r)
{
        std::string s = "{";
        bool first = true;
        for (const figure &f : run_figures(r)) {
                char value[32];
                // Six significant digits: 12345678 is written as 1.23457e+07, which is still a
                // valid JSON number.
                snprintf(value, sizeof(value), "%.6g", f.value);
                s += std::string(first ? "" : ", ") + json_quote(f.name) +
                     ": {\"value\": " + value + ", \"unit\": " + json_quote(f.unit) + "}";
                first = false;
        }
        return s + "}";
}

} // namespace sim
