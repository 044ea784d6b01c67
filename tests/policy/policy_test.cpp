/*
 * Policies as the tools judge them: the warnings on what the engine takes
 * silently, where a text stops being JSON, the verdict of a write made
 * while other threads log, and a document tried on an engine of its own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kernel/host.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/vfs.h"
#include "policy/document.h"
#include "policy/lint.h"
#include "policy/meaning.h"
#include "policy/sandbox.h"
#include "policy/verdict.h"
#include "sim/world/sim.h"
#include "zet/frame/frame.h"

namespace
{

// Each line gets its own newline, so a search for a text plus "\n" matches only where a line ends
// there.
std::string joined(const std::vector<std::string> &v)
{
        std::string s;
        for (const std::string &l : v)
                s += l + "\n";
        return s;
}

// Each case names one warning that must be among those given; others may come with it. That is why
// the "AddSingleRules" document appears twice: it must give both the warning on the unknown
// command and the one on the empty rule list.
TEST(policy_lint, warns_of_what_the_engine_takes_but_the_author_did_not_mean)
{
        struct {
                const char *doc;
                const char *warning; /* "" for none at all */
        } cases[] = {
            {R"({"Rules":[{"Name":"home","WANID":1,"DownlodLimit":{"Shared":"2M","PerIp":"500K"}}]})",
             R"(rule "home": "DownlodLimit" is not a member the engine reads: ignored (did you mean "DownloadLimit"?))"},
            {R"({"LatencySift": 2})",
             R"("LatencySift" is not a member the engine reads: ignored (did you mean "LatencyShift"?))"},
            {R"({"Rules":[{"Name":"home","WANID":1,"UploadLimit":{"Shared":"2M","PerIP":"500K"}}]})",
             R"(rule "home": "UploadLimit.PerIP" is not a member the engine reads: ignored (did you mean "PerIp"?))"},
            {R"({"Rules":[{"Name":"home","WANID":1,"Colour":"red"}]})",
             R"(rule "home": "Colour" is not a member the engine reads: ignored)"},
            {R"({"Rules":[{"Name":"a","WANID":1,"DownloadLimit":{"Shared":"4Mbit","PerIp":"1M"}}]})",
             R"(rule "a": DownloadLimit.Shared "4Mbit" is refused: rates are bytes per second, a whole number and K, M or G: "500K")"},
            {R"({"Rules":[{"Name":"a","WANID":1,"DownloadLimit":{"Shared":"2M"}}]})",
             R"(rule "a": DownloadLimit.PerIp is missing: a limit needs both Shared and PerIp)"},
            {R"({"Rules":[{"Name":"a","WANID":1,"DownloadLimit":{"Shared":"3G","PerIp":"1M"}}]})",
             R"(rule "a": DownloadLimit.Shared "3G" is above the largest rate, 2G, and means no limit)"},
            {R"({"Rules":[{"Name":"a","WANID":"1"}]})",
             R"(rule "a": WANID "1" is a text: the engine reads only a number, so this rule sets no WAN id)"},
            {R"({"Rules":[{"Name":"a","WANID":1,"IpIncluded":["192.168.1.0/24"]}]})",
             R"(rule "a": IpIncluded "192.168.1.0/24" is refused: ranges are written "192.168.1.0-192.168.1.255")"},
            {R"({"Rules":[7]})",
             "rule #0: not an object: read as a rule with no members, which limits nothing"},
            {R"({"Rules":[{"Name":"a","Name":"b","WANID":1}]})",
             R"(rule "a": "Name" is given twice: the engine reads the first)"},
            {R"({"Operation":"AddSingleRules","Rules":[]})",
             R"(Operation "AddSingleRules" is not a command: the document is read as group rules (did you mean "AddSingleRule"?))"},
            {R"({"Operation":"AddSingleRules","Rules":[]})",
             R"("Rules": [] removes every group rule in force)"},
            {R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:01","DownloadLimit":"4Mbit"}]})",
             R"(single rule "02:00:00:00:00:01": DownloadLimit "4Mbit" does not read as a rate and means no limit; rates are bytes per second, a whole number and K, M or G: "500K")"},
            {R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:01","UploadLimit":500}]})",
             R"(single rule "02:00:00:00:00:01": UploadLimit is not a text: the engine reads no limit)"},
            {R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02-00-00-00-00-01","UploadLimit":"5K"}]})",
             R"(single rule "02-00-00-00-00-01": Mac "02-00-00-00-00-01" reads as 02:00:00:00:00:00)"},
            {R"({"Operation":"UpdSingleRule","Rules":[{"Mac":"02:00:00:00:00:01"}]})",
             R"(single rule "02:00:00:00:00:01": neither DownloadLimit nor UploadLimit: the rule limits nothing)"},
            {R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:01","DownlaodLimit":"5K"}]})",
             R"(single rule "02:00:00:00:00:01": "DownlaodLimit" is not a member the engine reads: ignored (did you mean "DownloadLimit"?))"},
            /* What the engine reads as meant: nothing to say. */
            {R"({"LatencyShift": 2, "Rules":[{"Name":"home","WANID":1,"IpIncluded":["192.168.1.2-192.168.1.254:2"],
                 "AppIncluded":[6,17],"UserIncluded":["nas:3"],"IpExcluded":["192.168.1.9"],
                 "DownloadLimit":{"Shared":"2000K","PerIp":"500K"},"UploadLimit":{"Shared":"2G","PerIp":"2000M"}}]})",
             ""},
            {R"({"Operation":"DelSingleRule","Rules":[{"Mac":"02:00:00:00:00:01"}]})", ""},
            {R"({"Operation":"FlushSingleRule"})", ""},
            {R"({"Operation":"SetValidWans","WANID":3})", ""},
            {"true", ""},
            {"not json", ""},
        };
        for (const auto &c : cases) {
                std::vector<std::string> w = policy::lint(c.doc);
                // A case with no warning text is the stricter kind: lint must stay silent on a
                // document the engine reads as meant, or on a text that isn't an object at all.
                if (!*c.warning) {
                        EXPECT_TRUE(w.empty()) << c.doc << "\n" << joined(w);
                        continue;
                }
                // The newline ties the match to the end of the warning. For "Colour" the line must
                // stop at "ignored", so a "did you mean" guess added after it would fail the case.
                EXPECT_NE(joined(w).find(std::string(c.warning) + "\n"), std::string::npos)
                    << c.doc << "\n"
                    << joined(w);
        }
}

// Bits are divided by eight and the result is written as a whole number with K, M or G, in steps
// of 1000. "4Mbit" is 4,000,000 / 8 = 500,000 bytes, so "500K"; "2.5MB/s" is already in bytes and
// becomes "2500K", since a fraction can't be written. A bare "M" counts as bytes, while "Mb" and
// "mbps" count as bits.
TEST(policy_lint, rates_people_write_in_the_engines_units)
{
        struct {
                const char *text, *bytes;
        } cases[] = {
            {"4Mbit", "500K"},  {"20Mbit", "2500K"},  {"8 Mbit/s", "1M"}, {"1Gbit", "125M"},
            {"512kbit", "64K"}, {"2.5MB/s", "2500K"}, {"500k", "500K"},   {"4mbps", "500K"},
            {"1.5M", "1500K"},  {"512", ""},          {"fast", ""},       {"4Mb", "500K"},
        };
        for (const auto &c : cases)
                EXPECT_EQ(policy::rate_in_bytes(c.text), c.bytes) << c.text;
        // Letter case alone doesn't keep a name from being suggested, but a name unlike all the
        // candidates gets no suggestion rather than a poor one.
        EXPECT_EQ(policy::nearest_name("perip", {"Shared", "PerIp"}), "PerIp");
        EXPECT_EQ(policy::nearest_name("Speed", {"Shared", "PerIp"}), "");
}

/* The reader's line prints the rest of the text; the place is found in the text as written. */
TEST(policy_document, the_place_where_a_text_stops_being_json)
{
        // A place is "line:column", both counted from 1. In the first case the second line has two
        // blanks, then "b" in quotes, a colon and a blank, which puts the stray x in column 8.
        struct {
                std::string text, place;
        } cases[] = {
            {"{ \"a\": 1,\n  \"b\": x }", "2:8"},
            /* escapes before the fault are unescaped in place, behind it */
            {"{ \"n\\u00e9\\n\": \"\\t\",\n\n   \"b\": 1 2 }", "3:11"},
            {"", "1:1"},
            {"{ \"a\": [1, 2}", "1:13"},
            /* a remainder longer than a log line: found by its first 1,000 bytes */
            {"{\n \"a\": ]" + std::string(3000, ' ') + "}", "2:7"},
        };
        for (const auto &c : cases) {
                policy::document doc(c.text);
                // The text must fail to parse for the case to mean anything, and the next check
                // needs an error line from which a place can be found.
                ASSERT_EQ(doc.root(), nullptr) << c.text;
                ASSERT_FALSE(doc.error().empty());
                // The record is made by hand from the parser's message, ended with a newline as
                // the lines given to printk in these tests are.
                kernel_log_record r{6, doc.error() + "\n"};
                EXPECT_EQ(policy::json_error_place(c.text, r.text), c.place) << c.text;
        }
        // A log line that isn't the parser's yields no place, so other refusals aren't given a
        // false position in the text.
        EXPECT_EQ(policy::json_error_place("{}", "*TBQ* bad ip: [x]"), "");
}

// Every test built on this fixture also checks that check_document cleans up after itself, whether
// the document was accepted or refused.
class policy_sandbox : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                kernel_set_host(nullptr);
                kernel_log_clear();
                // The count is taken last, so whatever the two calls above allocate or free is not
                // mistaken for a leak in TearDown.
                allocs = kernel_alloc_live();
        }
        // This runs after the test body's locals are gone. The engine's complaints must come back
        // in the report's lines, which is why the log is expected to be empty even after a refused
        // document.
        void TearDown() override
        {
                EXPECT_FALSE(zet_module.live) << "the sandbox leaves no engine loaded";
                EXPECT_EQ(kernel_alloc_live(), allocs) << "the sandbox frees what it took";
                EXPECT_EQ(kernel_log_text(), "") << "the sandbox logs nothing";
        }
        long allocs = 0;
};

TEST_F(policy_sandbox, ipv6_prefixes_are_a_member_the_engine_reads_and_are_described)
{
        policy::check_report r = policy::check_document(
            R"({"Rules": [{"Name": "home", "WANID": 1, "IpIncluded": ["192.168.1.2-192.168.1.254"],
                "Ip6Included": ["2001:db8:0:1::/64", "2001:db8:0:2::/64:3"]}]})",
            1, "the WAN");
        EXPECT_FALSE(r.v.refused) << r.v.why;
        // Only warnings that mention this member fail the test; the loop makes no claim about
        // warnings on anything else.
        for (const std::string &w : r.warnings)
                EXPECT_EQ(w.find("Ip6Included"), std::string::npos) << w;
        // The ":3" after the second prefix must come out as "weight 3", while the first prefix,
        // written without one, is shown without a weight.
        EXPECT_NE(r.meaning.find("  users: 192.168.1.2-192.168.1.254; IPv6-only hosts in "
                                 "2001:db8:0:1::/64, 2001:db8:0:2::/64 weight 3\n"),
                  std::string::npos)
            << r.meaning;
}

// One accepted group document, a table of refused ones and one single-rule document go through
// check_document in turn, so this also shows that a refusal leaves nothing behind that would
// disturb the next call.
TEST_F(policy_sandbox, a_document_is_judged_and_described_by_a_real_engine)
{
        policy::check_report ok = policy::check_document(
            R"({"LatencyShift": 2, "Rules": [{"Name": "home", "WANID": 1,
                "IpIncluded": ["192.168.1.2-192.168.1.254"],
                "DownloadLimit": {"Shared": "2000K", "PerIp": "500K"}}]})",
            1, "the WAN");
        EXPECT_FALSE(ok.v.refused) << ok.v.why;
        EXPECT_NE(ok.meaning.find("rule 0 \"home\"\n  users: 192.168.1.2-192.168.1.254\n"),
                  std::string::npos)
            << ok.meaning;
        // The description normalises the rate as well as translating it: "2000K" is shown as 2M,
        // and 2,000,000 bytes times 8 is 16 Mbit/s. Likewise 500K is 4 Mbit/s.
        EXPECT_NE(ok.meaning.find("download: shared 2M (16 Mbit/s), per user 500K (4 Mbit/s)"),
                  std::string::npos)
            << ok.meaning;
        // The document has no UploadLimit at all, and the description must say so in words rather
        // than leave the line out.
        EXPECT_NE(ok.meaning.find("upload:   shared no limit, per user no limit"),
                  std::string::npos);
        EXPECT_NE(ok.meaning.find("LatencyShift 2 (a connection queues 40 ms of its rate)"),
                  std::string::npos);

        // The reason and the log line are both matched as parts of the real text, so wording
        // around them may change without breaking the test.
        struct {
                const char *doc, *why, *line;
        } refused[] = {
            {R"({"Rules":[{"Name":"a","WANID":1,"UploadLimit":{"Shared":"1M","PerIp":"500k"}}]})",
             "the engine refused it", "*TBQ* bad rate limit: [500k]"},
            {R"({"Rules":[{"Name":"a","IpIncluded":["192.168.1.2"]}]})",
             "no valid WAN id of the engine's includes the WAN: nothing would be shaped",
             "*TBQ* wanid parse failed"},
            {R"({"Rules":[{"Name":"a","WANID":2}]})",
             "no valid WAN id of the engine's includes the WAN", ""},
            {"{\n  \"Rules\": [ oops ] }", "the engine refused it", "KJSON PARSE ERROR"},
        };
        for (const auto &c : refused) {
                // The second argument is the WAN id the rules must cover. A document that is well
                // formed but names only WANID 2 is therefore refused when judged for WAN 1.
                policy::check_report r = policy::check_document(c.doc, 1, "the WAN");
                EXPECT_TRUE(r.v.refused) << c.doc;
                EXPECT_NE(r.v.why.find(c.why), std::string::npos) << r.v.why;
                EXPECT_NE(joined(r.v.lines).find(c.line), std::string::npos) << joined(r.v.lines);
                // A refused document must not be described, or a reader could take the description
                // for rules in force.
                EXPECT_EQ(r.meaning, "");
        }
        // The position counts in the document as written: on its second line, two blanks, "Rules"
        // in quotes, the colon, a blank, the bracket and another blank take 13 columns, so the
        // fault is at 14.
        EXPECT_EQ(policy::check_document("{\n  \"Rules\": [ oops ] }", 1, "").v.place, "2:14");

        // A single rule carries no WANID and must not be refused for that, unlike a group rule.
        // The whole description is compared here, including the upload direction that the document
        // leaves out; 125K is 125,000 times 8, or 1 Mbit/s.
        policy::check_report single = policy::check_document(
            R"({"Operation":"AddSingleRule","Rules":[{"Mac":"02:00:00:00:00:0a","DownloadLimit":"125K"}]})",
            1, "the WAN");
        EXPECT_FALSE(single.v.refused);
        EXPECT_EQ(single.meaning, "single rule for 02:00:00:00:00:0a: download 125K (1 Mbit/s), "
                                  "upload no limit (none given)\n");
}

/*
 * The engine's lines are rate-limited (10 per 5 s a site): a refused
 * document whose lines were swallowed is still refused, for its rules did
 * not replace the ones in force.
 */
TEST(policy_verdict, a_refusal_whose_lines_the_rate_limit_swallowed_is_still_one)
{
        sim::boot();
        // The module must be loaded before the writes below, so a failed load ends the test here.
        ASSERT_EQ(sim::insmod(), 0);
        const std::string bad =
            R"({"Rules":[{"Name":"a","WANID":1,"UploadLimit":{"Shared":"1M","PerIp":"500k"}}]})";
        size_t silent = 0;
        // With at most 10 lines per 5 seconds from a site, 15 quick refusals run past the limit,
        // and the later writes are the ones that may have no lines.
        for (int i = 0; i < 15; i++) {
                // Each write gets a new watch, made before the write, so the verdict can't rest on
                // lines left by an earlier round.
                policy::write_watch watch(true);
                vfs_write_file("/dev/tbq", bad);
                policy::verdict v = watch.judge(bad, 1, "the WAN");
                EXPECT_TRUE(v.refused) << "write " << i;
                // The comparison adds 1 for each write that was refused without any line to show
                // for it.
                silent += v.lines.empty();
        }
        // Without this check the loop could pass with every refusal still carrying its lines, and
        // the case the test is about would never have been tried.
        EXPECT_GT(silent, 0u) << "the rate limit swallowed some writes' lines";
        sim::shutdown();
}

/* Lines other threads log meanwhile (packets, the timer) are not the write's. */
TEST(policy_verdict, only_the_writing_threads_lines_count)
{
        kernel_set_host(nullptr);
        kernel_log_clear();
        // The watch is made on the test's own thread, before either line is logged, so that thread
        // is the writing one and both lines fall within its span.
        policy::write_watch watch;
        std::thread other([] { printk(KERN_INFO "*TBQ* a line of the packet path\n"); });
        // Joining first puts the other thread's line in the log before this thread's line and
        // before judge runs, so the outcome doesn't depend on scheduling.
        other.join();
        // No document is written here; this line stands for what the engine logs when a write
        // changes nothing, and judge must not take it for a refusal.
        printk(KERN_INFO "*TBQ* group rules unchanged: 0 rules\n");
        policy::verdict v = watch.judge("{}", 1, "the WAN");
        EXPECT_FALSE(v.refused) << v.why;
        // An exact comparison proves both halves: this thread's line is there once, and the other
        // thread's line is absent.
        EXPECT_EQ(joined(v.lines), "*TBQ* group rules unchanged: 0 rules\n");
        EXPECT_NE(kernel_log_text().find("a line of the packet path"), std::string::npos)
            << "a watch that is not quiet keeps every line in the log";
        // The log is shared by the whole process, so the lines kept above are removed before
        // another test reads it.
        kernel_log_clear();
}

} // namespace
