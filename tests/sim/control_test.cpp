/*
 * Control actions as zetsim judges them: a document the engine turns down
 * (or carries out only in part) is marked rejected with the engine's own
 * lines, a run stops before its traffic on one unless told to go on, and a
 * rate that reads as zero is said to mean no limit.
 */
#include <gtest/gtest.h>

#include "sim/world/control.h"
#include "sim/world/run.h"
#include "sim/world/scenario.h"
#include "sim/world/sim.h"

namespace
{

/* One write on a freshly loaded engine. */
sim::control_result write_once(const std::string &path, const std::string &text)
{
        // Each call boots, loads and shuts down its own engine, so rules left by one document
        // cannot sway the verdict on the next. The result is filled in before the shutdown and
        // returned by value.
        sim::boot();
        EXPECT_EQ(sim::insmod(), 0);
        sim::control_result res;
        sim::control_write(path, text, res);
        sim::shutdown();
        return res;
}

// True when at least one log line contains the given part, so callers need not spell out a whole
// line. An empty part matches whatever line comes first but still gives false on an empty log.
bool logged(const sim::control_result &r, const std::string &part)
{
        for (const std::string &l : r.log)
                if (l.find(part) != std::string::npos)
                        return true;
        return false;
}

TEST(control_test, refused_documents_are_marked_with_the_engines_lines)
{
        // A logged complaint does not by itself make a rejection: the reversed IP range and
        // FlushSingleRule rows both expect an engine line and still count as accepted.
        struct {
                const char *doc;
                const char *why;  /* "" for accepted */
                const char *line; /* one of the engine's lines it must show */
        } cases[] = {
            {"not json", "the engine refused it", "KJSON PARSE ERROR"},
            {R"({"Rules":[{"Name":"a","WANID":1,"DownloadLimit":{"Shared":"4Mbit","PerIp":"1M"}}]})",
             "the engine refused it", "*TBQ* bad rate limit: [4Mbit]"},
            {R"({"Rules":[{"Name":"a","WANID":1,"UploadLimit":{"Shared":"1M","PerIp":"500k"}}]})",
             "the engine refused it", "*TBQ* bad rate limit: [500k]"},
            {R"({"Rules":[{"Name":"a","WANID":1,"IpIncluded":["192.168.1.0/24"]}]})",
             "the engine refused it", "*TBQ* bad ip: [192.168.1.0/24]"},
            {R"({"Rules":[{"Name":"a","IpIncluded":["192.168.1.2"]}]})",
             "includes the simulated WAN", "*TBQ* wanid parse failed"},
            {R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:01","UploadLimit":"4Mbit"}]})",
             "the engine refused it", "invalid rate:4Mbit-"},
            {R"({"Operation":"DelSingleRule","Rules":[{"Mac":"02:00:00:00:00:09"}]})",
             "the engine refused it", "*TBQ* node not exist"},
            /* Accepted, notices and all. */
            {R"({"Rules":[{"Name":"a","WANID":1,"IpIncluded":["192.168.1.9-192.168.1.2"]}]})", "",
             "IpMin > IpMax"},
            {R"({"Operation":"FlushSingleRule"})", "", "config is not object"},
            {R"({"MaxBacklogPackets": 500})", "", ""},
            {"1", "", ""},
        };
        for (const auto &c : cases) {
                sim::control_result r = write_once("/dev/tbq", c.doc);
                // A refusal by the engine is not an error of the write: error stays empty even for
                // the rejected rows, and the verdict is carried by rejected and why.
                EXPECT_EQ(r.error, "") << c.doc;
                EXPECT_EQ(r.rejected, *c.why != 0) << c.doc;
                // For accepted rows this holds whatever the text is, since find("") returns 0; the
                // check above is what tells them apart.
                EXPECT_NE(r.why.find(c.why), std::string::npos) << c.doc << ": " << r.why;
                if (*c.line) {
                        EXPECT_TRUE(logged(r, c.line)) << c.doc;
                }
        }
}

TEST(control_test, a_zero_rate_is_said_to_mean_no_limit)
{
        // Two of the four rates are zero, so two notes are due, upload before download; "100K" and
        // "2M" add none.
        sim::control_result g = write_once(
            "/dev/tbq",
            R"({"Rules":[{"Name":"home","WANID":1,"UploadLimit":{"Shared":"0K","PerIp":"100K"},
                "DownloadLimit":{"Shared":"2M","PerIp":" 0 M "}}]})");
        EXPECT_FALSE(g.rejected);
        // Must be an ASSERT, because the lines below index into notes.
        ASSERT_EQ(g.notes.size(), 2u);
        EXPECT_EQ(g.notes[0], "rule \"home\": UploadLimit.Shared \"0K\" means no limit");
        // The rate is quoted as it was written, inner and outer spaces included, though it is
        // still read as zero.
        EXPECT_EQ(g.notes[1], "rule \"home\": DownloadLimit.PerIp \" 0 M \" means no limit");
        // A single rule gives each direction one plain rate instead of a Shared and PerIp pair,
        // and its note names the rule by its Mac.
        sim::control_result s = write_once(
            "/dev/tbq",
            R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:01","DownloadLimit":"0K","UploadLimit":"10K"}]})");
        ASSERT_EQ(s.notes.size(), 1u);
        EXPECT_EQ(s.notes[0],
                  "single rule \"02:00:00:00:00:01\": DownloadLimit \"0K\" means no limit");
        // The test is on the value, not on a 0 digit: "10K" and "100K" give no note.
        EXPECT_TRUE(write_once("/dev/tbq", R"({"Rules":[{"Name":"a","WANID":1,
                "UploadLimit":{"Shared":"10K","PerIp":"100K"}}]})")
                        .notes.empty());
}

/* A scenario whose policy the engine refuses stops before its traffic, unless told to go on. */
TEST(control_test, a_refused_policy_stops_the_run_unless_it_is_to_keep_going)
{
        sim::scenario sc;
        // "10Mbit" is a valid rate for the scenario's own wan settings, while "4Mbit" inside the
        // written policy is refused by the engine, so parsing succeeds and the refusal comes only
        // when the control action runs.
        ASSERT_EQ(sim::scenario_parse(R"({"duration": "2s",
                "wan": {"down": "10Mbit", "up": "10Mbit"},
                "hosts": [{"name": "pc", "ip": "192.168.1.10", "apps": [{"type": "bulk"}]}],
                "control": [
                  {"at": "0s", "path": "/dev/tbq", "write": {"Rules": [{"Name": "a", "WANID": 1,
                    "DownloadLimit": {"Shared": "4Mbit", "PerIp": "1M"}}]}},
                  {"at": "1s", "path": "/dev/tbq", "write": "1"}]})",
                                      "t.json", sc),
                  "");
        sim::run_stats stopped = sim::run_scenario(sc, sim::run_options{});
        EXPECT_TRUE(stopped.stopped);
        EXPECT_EQ(stopped.packets, 0u);
        // The second action is due at 1s, after the refused one, yet it still has a result. The
        // ASSERT guards the indexing below.
        ASSERT_EQ(stopped.control.size(), 2u) << "every action is tried";
        EXPECT_TRUE(stopped.control[0].rejected);
        EXPECT_TRUE(logged(stopped.control[0], "*TBQ* bad rate limit: [4Mbit]"));
        EXPECT_FALSE(stopped.control[1].rejected);

        // The same parsed scenario is run again with only keep_going changed, so the differing
        // outcome comes from that option.
        sim::run_options go;
        go.keep_going = true;
        sim::run_stats ran = sim::run_scenario(sc, go);
        EXPECT_FALSE(ran.stopped);
        EXPECT_GT(ran.packets, 0u);
        ASSERT_EQ(ran.control.size(), 2u);
        // Going on does not soften the verdict: the action stays marked, and one rejected result
        // out of two is enough for control_refused.
        EXPECT_TRUE(ran.control[0].rejected);
        EXPECT_TRUE(sim::control_refused(ran.control));
}

} // namespace
