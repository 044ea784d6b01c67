/*
 * The counters' page as the tools read it: the page the base module
 * writes parses back to its numbers, JSON and the metrics carry them, top
 * turns two readings into rates, and text that is not the page is refused
 * before any of it reaches a label or a string.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fixture.h"
#include "kernel/slab.h"
#include "live/stats.h"
#include "sim/world/world.h"
#include "zet/json/kjson.h"

namespace
{

using namespace zet_test;

const char *const head = "jiffies: 4294967200\nusers: 2 connections: 5\n"
                         "ip mac dir class passed_packets passed_bytes delayed_packets "
                         "delayed_bytes dropped_packets dropped_bytes\n";

// For text that must parse. A refusal marks the test failed and gives the reason, but the page is
// still returned, so callers check the number of rows before they index them.
live::stats_page parse(const std::string &text)
{
        live::stats_page p;
        std::string why;
        EXPECT_TRUE(live::stats_parse(text, p, why)) << why;
        return p;
}

// Only the test that needs a running engine uses the fixture; the format tests below work on plain
// text.
class stats_page_test : public zet_fixture
{
};

/* The base module's own page, from real traffic, read back and shown as JSON. */
TEST_F(stats_page_test, the_page_reads_back_and_json_carries_it)
{
        // The upload limit per address is tiny, 1K against 1M for downloads, so that some of the
        // uploads are held back and the delayed counters have something to show.
        ASSERT_GT(vfs_write_file("/dev/tbq", R"({"Rules":[{"Name":"r","WANID":1,)"
                                             R"("UploadLimit":{"Shared":"10M","PerIp":"1K"},)"
                                             R"("DownloadLimit":{"Shared":"10M","PerIp":"1M"}}]})"),
                  0);
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0xab};
        ASSERT_EQ(sim::world_add_host("h", htonl(0xc0a8010au), mac), "");
        ASSERT_EQ(sim::world_add_conn("c", "h", IPPROTO_UDP, 4000, htonl(0xcb007105u), 4000), "");
        sim::world_conn &c = *sim::world_find_conn("c");
        ASSERT_EQ(sim::world_send(c, sim::WORLD_DOWN, 500, 3), "");
        ASSERT_EQ(sim::world_send(c, sim::WORLD_UP, 600, 4), "");
        sim::advance(1000);
        const sim::world_dir_stats &up = c.stats[sim::WORLD_UP];
        // Without a delayed packet the comparisons of the delayed counters below would pass on
        // zeros alone.
        ASSERT_GT(up.later.packets, 0u);

        live::stats_page p = parse(read_file("/proc/kmbase/stats"));
        EXPECT_EQ(p.users, 1u);
        EXPECT_EQ(p.connections, 1u);
        // One host with one class, a row for each direction.
        ASSERT_EQ(p.rows.size(), 2u);
        // The order of the two rows is not relied on; dir 0 is the upload.
        const live::stats_row &u = p.rows[0].dir == 0 ? p.rows[0] : p.rows[1];
        EXPECT_EQ(u.ip, "192.168.1.10");
        EXPECT_EQ(u.mac, "02:00:00:00:00:ab");
        // The page's numbers are held against the simulator's own tally of the same traffic, not
        // against constants.
        EXPECT_EQ(u.c[live::STATS_PASSED].bytes, up.passed.bytes);
        EXPECT_EQ(u.c[live::STATS_DELAYED].packets, up.later.packets);
        EXPECT_EQ(u.c[live::STATS_DELAYED].bytes, up.later.bytes);

        std::string json = live::stats_json(p);
        struct kjson *root = kjson_parse_utf8(json.data());
        ASSERT_NE(root, nullptr) << json;
        const struct kjson *host = kjson_item(kjson_get(root, "hosts"), 0);
        EXPECT_STREQ(kjson_get(host, "ip")->text, "192.168.1.10");
        EXPECT_STREQ(kjson_get(host, "mac")->text, "02:00:00:00:00:ab");
        const struct kjson *cls = kjson_item(kjson_get(host, "classes"), 0);
        EXPECT_EQ(kjson_get(cls, "class")->value, u.cls);
        EXPECT_STREQ(kjson_get(cls, "name")->text, live::stats_class_label(u.cls));
        const struct kjson *d = kjson_get(kjson_get(kjson_get(cls, "up"), "delayed"), "bytes");
        // The type is checked as well as the value, so that a byte count must be written as a
        // whole number.
        EXPECT_EQ(d->type, (u32)KJSON_INTEGER);
        EXPECT_EQ((u64)d->value, up.later.bytes);
        EXPECT_EQ((u64)kjson_get(kjson_get(kjson_get(cls, "down"), "passed"), "packets")->value,
                  c.stats[sim::WORLD_DOWN].passed.packets);
        EXPECT_EQ(kjson_get(root, "connections")->value, 1);
        kjson_free(root);
}

/* name{label="value",...} count: plain names, values without quotes or backslashes. */
bool is_sample(const std::string &line)
{
        // The index i moves through the line once, and each step below leaves it on the first
        // character not yet checked. An empty metric name is refused.
        size_t i = 0;
        while (i < line.size() && (islower((unsigned char)line[i]) || line[i] == '_'))
                i++;
        if (i == 0)
                return false;
        if (i < line.size() && line[i] == '{') {
                // The increment steps over the opening brace on the first pass and over the comma
                // on later ones. In {host="a",dir="up"} the passes start at host and at dir, and
                // the second ends on the closing brace.
                do {
                        size_t k = ++i;
                        while (i < line.size() && islower((unsigned char)line[i]))
                                i++;
                        // An empty label name is refused, and so is one not followed at once by an
                        // equals sign and a quote. At the end of the line compare sees an empty
                        // rest and does not match.
                        if (i == k || line.compare(i, 2, "=\"") != 0)
                                return false;
                        // The value starts at i + 2, past the equals sign and the quote, and ends
                        // at the next quote. Backslashes are refused, so no quote inside a value
                        // can be an escaped one.
                        size_t end = line.find('"', i + 2);
                        if (end == std::string::npos ||
                            line.substr(i + 2, end - i - 2).find('\\') != std::string::npos)
                                return false;
                        i = end + 1;
                } while (i < line.size() && line[i] == ',');
                if (i >= line.size() || line[i++] != '}')
                        return false;
        }
        // One space and then at least one character, which the last check requires to be digits to
        // the end: "x 7" passes, "x " and "x 7.5" do not.
        if (i >= line.size() || line[i++] != ' ' || i == line.size())
                return false;
        return line.find_first_not_of("0123456789", i) == std::string::npos;
}

/* Every sample line as the exposition format has it, and the numbers of a known page. */
TEST(stats_formats, prometheus_exposition)
{
        // Class 4 is labelled "video" and class 6 "bulk" here; the top listing below calls class 6
        // "P2P/bulk".
        live::stats_page p = parse(
            std::string(head) + "192.168.1.10 02:00:00:00:00:0a down 4 10 15000 20 30000 1 1500\n"
                                "192.168.1.11 02:00:00:00:00:0b up 6 7 700 0 0 0 0\n");
        std::string text = live::stats_prometheus(p);
        EXPECT_NE(text.find("# TYPE zet_user_bytes_total counter\n"), std::string::npos);
        EXPECT_NE(text.find("zet_user_bytes_total{host=\"192.168.1.10\",mac=\"02:00:00:00:00:0a\","
                            "dir=\"down\",class=\"video\",outcome=\"delayed\"} 30000\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(
            text.find("zet_user_packets_total{host=\"192.168.1.11\",mac=\"02:00:00:00:00:0b\","
                      "dir=\"up\",class=\"bulk\",outcome=\"passed\"} 7\n"),
            std::string::npos)
            << text;
        // The newline in front makes sure the name starts a line; the 5 is the connection count in
        // the page's head.
        EXPECT_NE(text.find("\nzet_connections 5\n"), std::string::npos);
        std::istringstream in(text);
        std::string line;
        int samples = 0;
        while (std::getline(in, line)) {
                if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0)
                        continue;
                EXPECT_TRUE(is_sample(line)) << line;
                samples++;
        }
        // Packets and bytes for two rows with three outcomes each make 12, and the gauges bring it
        // to 14. Outcomes with a zero count are therefore written too.
        EXPECT_EQ(samples, 2 * 2 * 3 + 2) << "every outcome of every row, then the two gauges";
}

/*
 * Rates over 2 s (200 jiffies, across the wrap of jiffies): busiest host
 * first, its classes busiest first, a host that did nothing left out, and
 * a host whose counters went back counted from zero.
 */
TEST(stats_formats, top_rates_sorted_busiest_first)
{
        live::stats_page a =
            parse(std::string(head) + "10.0.0.1 02:00:00:00:00:01 down 6 100 100000 0 0 0 0\n"
                                      "10.0.0.2 02:00:00:00:00:02 down 4 0 0 1000 1500000 0 0\n"
                                      "10.0.0.3 02:00:00:00:00:03 up 2 5 500 0 0 0 0\n"
                                      "10.0.0.4 02:00:00:00:00:04 down 6 9000 9000000 0 0 0 0\n");
        std::string later = head;
        later.replace(later.find("4294967200"), 10, "104"); /* 200 jiffies on, past the wrap */
        live::stats_page b = parse(
            later + "10.0.0.1 02:00:00:00:00:01 down 6 200 350000 0 0 0 0\n"   /* 125 KB/s */
                    "10.0.0.1 02:00:00:00:00:01 up 2 10 5000 0 0 4 400\n"      /* 2.5 KB/s */
                    "10.0.0.2 02:00:00:00:00:02 down 4 0 0 1200 2000000 0 0\n" /* 250 KB/s held */
                    "10.0.0.3 02:00:00:00:00:03 up 2 5 500 0 0 0 0\n"          /* idle */
                    "10.0.0.4 02:00:00:00:00:04 down 6 10 20000 0 0 0 0\n");   /* came again */
        // 4294967200 + 200 passes 2^32 and leaves 104, so the difference has to be taken in 32
        // bits; 200 jiffies are 2 s at 100 a second.
        EXPECT_DOUBLE_EQ(live::stats_seconds(a, b), 2.0);
        std::string top = live::stats_top(a, b, live::stats_seconds(a, b));
        std::vector<std::string> lines;
        std::istringstream in(top);
        for (std::string l; std::getline(in, l);)
                lines.push_back(l);
        ASSERT_GE(lines.size(), 3u) << top;
        EXPECT_NE(lines[0].find("3 active over 2.0 s"), std::string::npos) << lines[0];
        // Splits at white space, so that the column widths can change without breaking the test.
        auto fields = [](const std::string &l) {
                std::vector<std::string> f;
                std::istringstream s(l);
                for (std::string w; s >> w;)
                        f.push_back(w);
                return f;
        };
        /* HOST MAC CLASS DOWN UP HELD% DROP/s; a class line has no host or MAC. */
        const std::vector<std::vector<std::string>> want = {
            {"10.0.0.2", "02:00:00:00:00:02", "all", "2000.0", "0.0", "100", "0.0"},
            {"video", "2000.0", "0.0", "100", "0.0"},
            {"10.0.0.1", "02:00:00:00:00:01", "all", "1000.0", "20.0", "0", "2.0"},
            {"P2P/bulk", "1000.0", "0.0", "0", "0.0"},
            {"interactive", "0.0", "20.0", "0", "2.0"},
            {"10.0.0.4", "02:00:00:00:00:04", "all", "80.0", "0.0", "0", "0.0"},
            {"P2P/bulk", "80.0", "0.0", "0", "0.0"},
        };
        // Three lines stand before the first host. An exact count also shows that the idle host
        // has no line.
        ASSERT_EQ(lines.size(), 3 + want.size()) << top;
        for (size_t i = 0; i < want.size(); i++)
                EXPECT_EQ(fields(lines[3 + i]), want[i]) << lines[3 + i];

        /* At most N hosts. */
        std::string two = live::stats_top(a, b, 2.0, 1);
        EXPECT_EQ(two.find("10.0.0.1"), std::string::npos) << two;
}

/* Text that is not the page never becomes rows. */
TEST(stats_formats, what_is_not_the_page_is_refused)
{
        const char *const good = "10.0.0.1 02:00:00:00:00:01 down 6 1 2 3 4 5 6";
        // Fields after the six counts are ignored, so a page with more columns still reads.
        live::stats_page p = parse(std::string(head) + good + " more fields later\n");
        ASSERT_EQ(p.rows.size(), 1u);
        // The counts run from 1 to 6 in column order, so dropped bytes, the last column, must be
        // 6; a shifted column would show.
        EXPECT_EQ(p.rows[0].c[live::STATS_DROPPED].bytes, 6u);
        // Each row is the good one with a single field spoiled, so the refusal can come from that
        // field alone.
        const char *const bad_rows[] = {
            "10.0.0.1\" 02:00:00:00:00:01 down 6 1 2 3 4 5 6",   /* a quote into a label */
            "10.0.0.256 02:00:00:00:00:01 down 6 1 2 3 4 5 6",   /* not an address */
            "10.0.0.1 02:00:00:00:00:0g down 6 1 2 3 4 5 6",     /* not a MAC */
            "10.0.0.1 02:00:00:00:00:01 sideways 6 1 2 3 4 5 6", /* no such direction */
            "10.0.0.1 02:00:00:00:00:01 down 8 1 2 3 4 5 6",     /* no such class */
            "10.0.0.1 02:00:00:00:00:01 down 6 1 2 3 4 5 -6",    /* not a count */
            "10.0.0.1 02:00:00:00:00:01 down 6 1 2 3 4 5",       /* a count missing */
        };
        for (const char *row : bad_rows) {
                live::stats_page q;
                std::string why;
                EXPECT_FALSE(live::stats_parse(std::string(head) + row + "\n", q, why)) << row;
                EXPECT_NE(why.find("line 4"), std::string::npos) << why;
        }
        // Nothing at all, the message of a failed read, and a page that ends before its line of
        // column names.
        const char *const bad_pages[] = {"", "cat: /proc/kmbase/stats: No such file or directory\n",
                                         "jiffies: 1\nusers: 1 connections: 1\n"};
        for (const char *text : bad_pages) {
                live::stats_page q;
                std::string why;
                EXPECT_FALSE(live::stats_parse(text, q, why)) << text;
        }
}

} // namespace
