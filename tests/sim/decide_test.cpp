/*
 * What zetsim offers to choose a policy: the figures (Jain's index, video
 * stalls, page loads, the game's delay), a policy put in place of a
 * scenario's own, settings changed by path, a sweep whose numbers do not
 * depend on how many processes ran it, and throughput plots that keep to
 * the top hosts and the mean of the rest.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "sim/decisions/policy.h"
#include "sim/decisions/sweep.h"
#include "sim/reports/figures.h"
#include "sim/reports/report.h"
#include "sim/world/json.h"
#include "sim/world/run.h"
#include "sim/world/scenario.h"

namespace
{

TEST(decide_test, jain_index_is_one_when_equal_and_one_over_n_when_one_takes_all)
{
        // Jain's index is the squared sum over n times the sum of squares: {1, 3} gives 16 / (2 *
        // 10) = 0.8, and {8, 0, 0, 0} gives 64 / (4 * 64) = 0.25. The last two rows would divide
        // zero by zero, so they have fixed answers: all zeros count as equal shares, and an empty
        // list gives -1, which no real index can be.
        struct {
                std::vector<double> x;
                double jain;
        } cases[] = {
            {{5, 5, 5, 5}, 1.0}, {{8, 0, 0, 0}, 0.25}, {{1, 3}, 0.8}, {{0, 0}, 1.0}, {{}, -1},
        };
        for (const auto &c : cases)
                EXPECT_DOUBLE_EQ(sim::jain_index(c.x), c.jain) << c.x.size();
}

TEST(decide_test, a_video_stalls_when_its_next_chunk_comes_after_the_last_has_played)
{
        // The table is in seconds and app_stats in microseconds; S converts between them.
        const u64 S = 1000000;
        struct {
                std::vector<u64> chunks; /* arrival times, s */
                u64 stop;                /* s */
                double stall, startup;   /* s */
        } cases[] = {
            {{2, 6, 10, 14}, 18, 0, 2}, /* each chunk in as the last ends */
            {{2, 6, 13, 17}, 21, 3, 2}, /* the third 3 s late */
            {{2, 3, 4}, 14, 0, 2},      /* ahead: 12 s of video by 14 s */
            {{2, 6}, 20, 10, 2},        /* nothing after 10 s: stalls to the end */
            {{}, 20, 0, 20},            /* never started: starting, not stalling */
            {{2, 30}, 20, 14, 2},       /* a chunk after the stop does not count */
        };
        for (const auto &c : cases) {
                sim::app_stats a;
                a.kind = (u8)sim::app_kind::video;
                // Every expected stall rests on a chunk holding 4 s of video. In {2, 6, 13, 17}
                // play starts at 2, the second chunk runs out at 10 and the third comes at 13: a 3
                // s stall, after which the fourth arrives just in time and plays to the stop at
                // 21.
                a.chunk_us = 4 * S;
                a.stop_us = c.stop * S;
                for (u64 t : c.chunks)
                        a.chunk_done_us.push_back(t * S);
                u64 startup = 0;
                // This call also fills startup, so it has to come before the check of startup
                // below. Waiting for the first chunk goes there and not into the stall, which is
                // why a video that never starts has 20 s of startup and no stall.
                EXPECT_DOUBLE_EQ((double)sim::video_stall_us(a, &startup) / S, c.stall)
                    << c.chunks.size() << " chunks, stop " << c.stop;
                EXPECT_DOUBLE_EQ((double)startup / S, c.startup);
        }
}

TEST(decide_test, a_setting_changes_one_value_and_keeps_the_rest_as_written)
{
        // The comment inside the document is there on purpose: a setter that parsed the text and
        // wrote it out again would lose it, and the first case looks for it.
        const std::string doc = R"({"LatencyShift": 3, /* kept */ "Rules": [
            {"Name": "a", "DownloadLimit": {"Shared": "2000K", "PerIp": "2000K"}}]})";
        // want is a piece of the edited text, and an empty error means the edit must succeed. The
        // cases fix how values are written: 0, 100 and an object go in as they stand, while 500K
        // comes out quoted. A missing last member is added at the front of its object, but a
        // missing member in the middle of a path is an error.
        struct {
                const char *path, *value, *want, *error;
        } cases[] = {
            {"LatencyShift", "0", R"({"LatencyShift": 0, /* kept */)", ""},
            {"Rules[0].DownloadLimit.PerIp", "500K", R"("PerIp": "500K"}}]})", ""},
            {"Rules[0].UploadLimit", R"({"Shared": "1M"})",
             R"({"UploadLimit": {"Shared": "1M"}, "Name": "a")", ""},
            {"MaxBacklogPackets", "100", R"({"MaxBacklogPackets": 100, "LatencyShift": 3)", ""},
            {"Rules[1].Name", "b", "", "Rules[1].Name: Rules has no item 1"},
            {"Rules[0].Nope.PerIp", "1", "", "Rules[0].Nope.PerIp: Rules[0] has no member Nope"},
            {"Rules[x]", "1", "", "Rules[x]: expected a path"},
        };
        for (const auto &c : cases) {
                std::string text = doc;
                std::string err = sim::json_set(text, c.path, c.value);
                if (*c.error) {
                        EXPECT_NE(err.find(c.error), std::string::npos) << err;
                        // A refused setting must leave the text untouched, not half edited.
                        EXPECT_EQ(text, doc);
                        continue;
                }
                EXPECT_EQ(err, "") << c.path;
                EXPECT_NE(text.find(c.want), std::string::npos) << c.path << ": " << text;
                // Finding the wanted piece does not show that the rest is still well formed, for
                // instance that a new first member got its comma, so the whole text is parsed
                // again.
                sim::json_value v;
                EXPECT_TRUE(sim::json_parse(text, v, nullptr)) << text;
        }
}

/* A game, a bulk download, a video and web pages (drawn from the seed) under one rule. */
const char *const household_mix = R"({"duration": "4s", "seed": 7,
  "wan": {"down": "10Mbit", "up": "2Mbit", "rtt": "20ms"},
  "hosts": [
    {"name": "game", "ip": "192.168.1.10", "apps": [{"type": "game"}]},
    {"name": "nas", "ip": "192.168.1.40", "apps": [{"type": "bulk", "streams": 2}]},
    {"name": "tv", "ip": "192.168.1.50", "apps": [{"type": "video", "bitrate": "2Mbit", "chunk": "1s"}]},
    {"name": "pc", "ip": "192.168.1.60", "apps": [{"type": "web", "page": "200KB", "think": "300ms"}]}],
  "control": [
    {"at": "0s", "path": "/dev/tbq", "write": {"LatencyShift": 3, "Rules": [
       {"Name": "home", "WANID": 1, "IpIncluded": ["192.168.1.2-192.168.1.254"],
        "DownloadLimit": {"Shared": "1000K", "PerIp": "1000K"},
        "UploadLimit": {"Shared": "200K", "PerIp": "200K"}}]}},
    {"at": "0s", "path": "/dev/tbq", "write": {"Operation": "AddSingleRule",
       "Rules": [{"Mac": "02:00:00:00:00:01", "DownloadLimit": "100K", "UploadLimit": "100K"}]}}]
})";

TEST(decide_test, a_policy_takes_the_place_of_the_group_rules_and_leaves_single_rules)
{
        sim::scenario sc;
        ASSERT_EQ(sim::scenario_parse(household_mix, "t.json", sc), "");
        sim::policy_spec p{"tight", R"({"Rules": [{"Name": "t", "WANID": 1}]})", "tight.json"};
        sim::scenario out;
        ASSERT_EQ(sim::scenario_with_policy(sc, p, out), "");
        // The policy replaces the group-rule write in its place, so there are still two writes and
        // the order is kept: group rules first, then the single rule.
        ASSERT_EQ(out.control.size(), 2u);
        EXPECT_EQ(out.control[0].text, p.text);
        EXPECT_EQ(out.control[1].text, sc.control[1].text);

        // The scenario's own AddSingleRule write serves as a policy here. It has a Rules list too,
        // so having that member is not enough to pass as a group-rule document.
        sim::policy_spec single{"s", sc.control[1].text, "s.json"};
        EXPECT_NE(sim::scenario_with_policy(sc, single, out).find("not a group-rule document"),
                  std::string::npos);
        // Cut off inside its list, this text does not parse; the error must carry the policy's own
        // file name and line, not those of the scenario.
        sim::policy_spec broken{"b", "{\"Rules\": [", "b.json"};
        EXPECT_NE(sim::scenario_with_policy(sc, broken, out).find("b.json:1:"), std::string::npos);
}

TEST(decide_test, settings_reach_the_policy_or_the_scenario_by_the_case_of_their_path)
{
        // LatencyShift starts with a capital and goes into the policy's text; hosts and wan.down
        // start in lower case and change the scenario itself. For hosts the value is how many to
        // have, from 1 to the four the scenario lists.
        sim::scenario sc;
        ASSERT_EQ(sim::scenario_with_settings(
                      household_mix, "t.json",
                      {{"LatencyShift", "0"}, {"hosts", "2"}, {"wan.down", "20Mbit"}}, sc),
                  "");
        EXPECT_EQ(sc.hosts.size(), 2u);
        EXPECT_EQ(sc.link.down_bps, 20000000u);
        EXPECT_NE(sc.control[0].text.find("\"LatencyShift\": 0"), std::string::npos);
        // The setting goes to the group-rule write alone; the AddSingleRule write must not gain
        // the member.
        EXPECT_EQ(sc.control[1].text.find("LatencyShift"), std::string::npos);
        EXPECT_NE(sim::scenario_with_settings(household_mix, "t.json", {{"hosts", "5"}}, sc)
                      .find("from 1 to 4"),
                  std::string::npos);
        EXPECT_NE(sim::scenario_with_settings(household_mix, "t.json", {{"wan.down", "fast"}}, sc)
                      .find("wan.down: expected a rate"),
                  std::string::npos);
}

/* The figures of one short run, and that the report carries them with their units. */
TEST(decide_test, a_run_reports_its_figures_with_units)
{
        sim::scenario sc;
        ASSERT_EQ(sim::scenario_parse(household_mix, "t.json", sc), "");
        sim::run_stats st = sim::run_scenario(sc, sim::run_options{});
        std::map<std::string, sim::figure> f;
        for (const sim::figure &x : sim::run_figures(st))
                f[x.name] = x;
        // Presence is checked before any lookup with f[...], because indexing a map adds an empty
        // entry for a missing name and count would then find it.
        for (const char *name :
             {"achieved_down", "jain_hosts_down", "jain_rule_home_down", "game_delay_p99_down_ms",
              "game_over_50ms_down", "video_stall_s", "delay_p2p_and_bulk_down_p99_ms"})
                EXPECT_TRUE(f.count(name)) << name;
        /* The rule holds the three hosts to 8 Mbit/s in all. */
        EXPECT_LT(f["achieved_down"].value, 8.2e6);
        EXPECT_EQ(f["achieved_down"].unit, "bit/s");
        EXPECT_EQ(f["game_over_50ms_down"].unit, "fraction");
        sim::json_value v;
        ASSERT_TRUE(sim::json_parse(sim::report_json(st, nullptr), v, nullptr));
        const sim::json_value *j = v.get("run")->get("figures")->get("jain_hosts_down");
        ASSERT_TRUE(j);
        EXPECT_EQ(j->get("unit")->text, "index");
        // The tolerance leaves room for a number that has been written as text and read back.
        EXPECT_NEAR(j->get("value")->number, f["jain_hosts_down"].value, 1e-5);
}

// Returns the whole file byte for byte, or an empty string if it cannot be opened.
std::string read_all(const std::string &file)
{
        std::ifstream in(file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
}

/* The same grid run on one process and on three gives the same CSV, whatever finished first. */
TEST(decide_test, a_sweep_gives_the_same_numbers_however_many_processes_run_it)
{
        // mkdtemp writes the folder's name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/zetsim-decide-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string scenario = std::string(dir) + "/s.json";
        {
                // The unnamed stream closes at the end of this statement, so the scenario is fully
                // on disk before a sweep reads it.
                std::ofstream(scenario) << household_mix;
        }
        std::string csv[2];
        for (int k = 0; k < 2; k++) {
                sim::sweep_options o;
                o.scenario = scenario;
                sim::sweep_axis a;
                ASSERT_EQ(sim::sweep_axis_parse("LatencyShift=0,3,5", a), "");
                o.axes.push_back(a);
                o.jobs = k ? 3 : 1;
                o.csv = std::string(dir) + "/grid" + std::to_string(k) + ".csv";
                std::ostringstream out, err;
                EXPECT_EQ(sim::sweep_run(o, out, err), 0) << err.str();
                EXPECT_NE(out.str().find("LatencyShift"), std::string::npos) << out.str();
                csv[k] = read_all(o.csv);
                // rmdir at the end removes only an empty folder, so each CSV goes once it has been
                // read.
                unlink(o.csv.c_str());
        }
        EXPECT_EQ(csv[0], csv[1]);
        // Two unreadable files would both be empty and compare equal, so rows are looked for as
        // well. A row starts with the point's number and its setting: values 0, 3, 5 are points 0,
        // 1, 2, hence "2,5,". The newline ties the match to the start of a row.
        EXPECT_NE(csv[0].find("\n0,0,"), std::string::npos) << csv[0];
        EXPECT_NE(csv[0].find("\n2,5,"), std::string::npos) << csv[0];
        /* The points differ: the setting reached the engine. */
        std::istringstream lines(csv[0]);
        std::string head, p0, p2;
        std::getline(lines, head);
        std::getline(lines, p0);
        std::getline(lines, p2);
        // The second read into p2 overwrites point 1's row, leaving point 2's.
        std::getline(lines, p2);
        // The first four characters, "0,0," and "2,5,", differ in any case; only the figures after
        // them show that the setting had an effect.
        EXPECT_NE(p0.substr(4), p2.substr(4));
        unlink(scenario.c_str());
        rmdir(dir);
}

/* A point whose policy the engine refuses measured nothing: its row says so and the sweep fails. */
TEST(decide_test, a_sweep_point_the_engine_refuses_is_named_and_fails_the_sweep)
{
        char dir[] = "/tmp/zetsim-decide-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string scenario = std::string(dir) + "/s.json";
        {
                std::ofstream(scenario) << household_mix;
        }
        sim::sweep_options o;
        o.scenario = scenario;
        sim::sweep_axis a;
        // The engine takes a LatencyShift of 2 and refuses 11, so one sweep holds a good point and
        // a bad one.
        ASSERT_EQ(sim::sweep_axis_parse("LatencyShift=2,11", a), "");
        o.axes.push_back(a);
        o.jobs = 2;
        std::ostringstream out, err;
        // One refused point is enough to fail the sweep, even though the other was measured.
        EXPECT_EQ(sim::sweep_run(o, out, err), 1);
        std::string table = out.str();
        size_t row = table.find("\n11 ");
        ASSERT_NE(row, std::string::npos) << table;
        // The search starts at the row for 11, so a message further up the table does not count.
        // Just one write is refused because the setting is only in the group rules, not in the
        // single-rule write.
        EXPECT_NE(table.find("the engine refused 1 control writes", row), std::string::npos)
            << table;
        size_t ok = table.find("\n2 ");
        ASSERT_NE(ok, std::string::npos);
        // Cuts out the row for 2 alone, without the newlines on either side, so that the refusal
        // of 11 elsewhere in the table cannot be taken for its own.
        std::string ok_row = table.substr(ok + 1, table.find('\n', ok + 1) - ok - 1);
        EXPECT_EQ(ok_row.find("refused"), std::string::npos) << ok_row;
        unlink(scenario.c_str());
        rmdir(dir);
}

TEST(decide_test, sweep_values_split_at_commas_outside_brackets)
{
        sim::sweep_axis a;
        EXPECT_EQ(
            sim::sweep_axis_parse(R"(Rules[0].UploadLimit={"Shared":"1M","PerIp":"1M"},{})", a),
            "");
        // The comma between Shared and PerIp lies inside braces and stays in the first value; only
        // the one before {} splits.
        ASSERT_EQ(a.values.size(), 2u);
        EXPECT_EQ(a.values[0], R"({"Shared":"1M","PerIp":"1M"})");
        EXPECT_NE(sim::sweep_axis_parse("LatencyShift", a).find("expected PATH=V1,V2"),
                  std::string::npos);
        EXPECT_NE(sim::sweep_axis_parse("LatencyShift=1,,2", a).find("an empty value"),
                  std::string::npos);
}

/* With 20 hosts a throughput panel draws the 8 that got the most and the mean of the 12 others. */
TEST(decide_test, throughput_plots_keep_to_the_top_hosts_and_the_mean_of_the_rest)
{
        sim::run_stats r;
        for (int h = 0; h < 20; h++) {
                sim::host_stats s = sim::new_host_stats("h" + std::to_string(h), 0, 1);
                // Traffic is offered in direction 1 (down) alone, so the plot of direction 0 at
                // the end has no host to draw.
                s.dir[1].offered_pkts = 1;
                // 7 and 20 share no factor, so the 20 hosts get 20 different amounts, 0 to 19
                // thousand bytes, in an order unlike that of their numbers. With no ties the
                // ranking is definite: h17 has 19, then h14 has 14 * 7 % 20 = 18.
                s.dir[1].achieved_bytes = (u64)(h * 7 % 20) * 1000;
                r.hosts.push_back(s);
        }
        std::vector<std::string> t = sim::plot_host_titles(r, 1);
        // Eight hosts and one mean make nine titles; the test stops here on any other count
        // because t[8] is read below.
        ASSERT_EQ(t.size(), 9u);
        EXPECT_EQ(t[0], "h17"); /* 17 * 7 % 20 = 19 */
        EXPECT_EQ(t[1], "h14");
        EXPECT_EQ(t[8], "mean of the other 12 hosts");
        /* Nine hosts are drawn one by one rather than eight and "the mean of one". */
        r.hosts.resize(9);
        EXPECT_EQ(sim::plot_host_titles(r, 1).size(), 9u);
        EXPECT_TRUE(sim::plot_host_titles(r, 0).empty());
}

} // namespace
