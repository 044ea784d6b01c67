/*
 * The configuration document: documents against the record they give, or
 * against the exact lines they log, in order. The engine's active settings
 * and wanid_bit are live words the readers write at once, so every case
 * starts from a known engine state and checks what is left in it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "zet/control/config_doc.h"
#include "zet/control/config_records.h"

namespace
{

std::string ip_text(u32 ip)
{
        char b[20];
        snprintf(b, sizeof(b), "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255, ip & 255);
        return b;
}

// Prints ranges in array order, joined by commas, so a comparison also fails when the builder
// reorders them. An empty list gives an empty string.
std::string ranges_text(const struct tbq_ip_rule *r, u32 n)
{
        std::string out;
        for (u32 i = 0; i < n; i++) {
                out += i ? "," : "";
                out += ip_text(r[i].ip_min);
                if (r[i].ip_max != r[i].ip_min)
                        out += "-" + ip_text(r[i].ip_max);
                out += "/" + std::to_string(r[i].weight);
        }
        return out;
}

/* One rule: name|in|users|apps|up|down|ex, empty lists left empty. */
std::string rule_text(const struct tbq_rule &r)
{
        // A null Name prints as "(none)" while an empty string prints as nothing. The table
        // expects nothing for a rule without a name, so a builder that left the pointer null would
        // fail there.
        std::string out = std::string(r.Name ? r.Name : "(none)") + "|";
        out += ranges_text(r.IpIncluded, r.n_IpIncluded) + "|";
        for (u32 i = 0; i < r.n_UserIncluded; i++) {
                const struct tbq_user_rule &u = r.UserIncluded[i];
                out += i ? "," : "";
                // The name is taken by its length, not up to a terminator, so a wrong name_len
                // shows up as a cut or padded name.
                out += std::string(u.name, u.name_len) + "/" + std::to_string(u.weight);
                // Bytes past the name must be zero up to the end of the array. Any other byte adds
                // a marker that no expected text contains, so stale memory behind a short name
                // fails the comparison.
                for (size_t k = u.name_len; k < sizeof(u.name); k++)
                        if (u.name[k])
                                out += "!name-tail";
        }
        out += "|";
        for (u32 i = 0; i < r.n_AppIncluded; i++)
                out += (i ? "," : "") + std::to_string(r.AppIncluded[i]);
        out +=
            "|" + std::to_string(r.UploadLimit.Shared) + "/" + std::to_string(r.UploadLimit.PerIp);
        out += "|" + std::to_string(r.DownloadLimit.Shared) + "/" +
               std::to_string(r.DownloadLimit.PerIp);
        out += "|" + ranges_text(r.IpExcluded, r.n_IpExcluded);
        /* an empty list has no array, a list has one */
        if (!r.IpIncluded != !r.n_IpIncluded || !r.IpExcluded != !r.n_IpExcluded ||
            !r.UserIncluded != !r.n_UserIncluded || !r.AppIncluded != !r.n_AppIncluded)
                out += "!list";
        return out;
}

// One row of the group table. A record has two readings: for result 0 it is the text group()
// returns, for a rejection it is the text of settings() afterwards. The log is compared as a
// whole, so an extra line fails as much as a missing one.
struct Doc {
        const char *text;
        int result;
        const char *record; /* group: settings and rules; single: the list */
        const char *log;
};

// Fixture that puts the engine into a known state, turns documents into comparable text through
// the builders, and counts live allocations. The builders write to the global settings, so the
// state is saved before each test and put back after it; a test that adds allocations of its own
// has to free them before comparing with live_at_start.
class ConfigDocTest : public ::testing::Test
{
      protected:
        struct tbq_config saved = {};
        u32 saved_wanid = 0;
        // Allocation count at the end of SetUp. Tests compare against it after releasing their
        // results, so a difference means a leak or a release too many.
        long live_at_start = 0;

        // Saving comes first, before any word is overwritten, and the allocation count is taken
        // last, so that it describes the state the test body starts from.
        void SetUp() override
        {
                memcpy(&saved, &tbq, sizeof(saved));
                saved_wanid = wanid_bit;
                // With no engine rules, a document without "Rules" prints as "rules=0" instead of
                // "engine". RulesInForce installs an array of its own to see the other case.
                tbq.rules = nullptr;
                tbq.rule_count = 0;
                // The values 100, 2 and 5 are the start of most expected texts. They are in range
                // and differ from each other, so two settings read into each other's place would
                // show.
                tbq.max_backlog_packets = 100;
                tbq.latency_shift = 2;
                tbq.disable_timeout = 5;
                wanid_bit = 0;
                kernel_log_clear();
                kernel_ratelimit_reset_all();
                // Cancels an allocation failure that an earlier test may have left armed, which
                // would otherwise hit the first allocation of this one.
                kernel_alloc_fail_next(0);
                live_at_start = kernel_alloc_live();
        }
        void TearDown() override
        {
                // Only the words are copied back; nothing is freed. An array that a test hung on
                // tbq.rules stays the test's own and must be released there.
                memcpy(&tbq, &saved, sizeof(saved));
                wanid_bit = saved_wanid;
        }

        // Reads the engine's live words, not a built record, in the same order as the text of
        // group(), so both can be held against the same kind of string.
        std::string settings() const
        {
                return std::to_string(tbq.max_backlog_packets) + "," +
                       std::to_string(tbq.latency_shift) + "," +
                       std::to_string(tbq.disable_timeout);
        }

        /* Group document -> "max,shift,timeout rules" ("engine" when shared), released after. */
        std::string group(const std::string &text, int *result)
        {
                // The parser takes a non-const char pointer, so it is given a private, terminated
                // copy instead of the literal from the table.
                std::vector<char> buf(text.begin(), text.end());
                buf.push_back('\0');
                struct kjson *root = kjson_parse_utf8(buf.data());
                struct tbq_config cfg;
                // Fills the record with junk so that a field the builder forgets is visible: an
                // unwritten setting would print as 1515870810 (0x5a5a5a5a), and an unwritten byte
                // in a rejected record fails the comparison with zero below.
                memset(&cfg, 0x5a, sizeof(cfg));
                *result = tbq_config_group_rule_init(root, &cfg);
                std::string out;
                if (*result == 0) {
                        out = std::to_string(cfg.max_backlog_packets) + "," +
                              std::to_string(cfg.latency_shift) + "," +
                              std::to_string(cfg.disable_timeout) + " ";
                        // Equal pointers mean the record borrows the engine's array, so it must
                        // not be cleaned up here: that would free rules still in force. The null
                        // test matters because tbq.rules is normally null in this fixture, and a
                        // record with no rules would otherwise count as shared.
                        if (cfg.rules && cfg.rules == tbq.rules) {
                                out += "engine";
                        } else {
                                out += "rules=" + std::to_string(cfg.rule_count);
                                for (u32 i = 0; i < cfg.rule_count; i++)
                                        out += " [" + rule_text(cfg.rules[i]) + "]";
                                // The record owns its rules in this branch, so it is released once
                                // its text has been built. Callers then see only the string and
                                // can compare the allocation count directly.
                                tbq_config_cleanup(&cfg);
                        }
                } else {
                        // A rejected record is not cleaned up here, so the builder must have
                        // released its parts and zeroed the whole structure. One leftover byte
                        // turns the empty result into the marker text and fails the caller's
                        // comparison.
                        static const struct tbq_config zero = {};
                        if (memcmp(&cfg, &zero, sizeof(cfg)))
                                out = "!rejected record not zeroed";
                }
                if (root)
                        kjson_free(root);
                return out;
        }

        // Returns the rule count followed by one bracket per rule. The builder reports no result
        // code, so the list and the log are all there is to judge it by.
        std::string single(const std::string &text)
        {
                std::vector<char> buf(text.begin(), text.end());
                buf.push_back('\0');
                struct kjson *root = kjson_parse_utf8(buf.data());
                struct tbq_single_config list;
                // The same junk fill as in group(): a count or pointer that the builder leaves
                // unwritten cannot pass for an empty list.
                memset(&list, 0x5a, sizeof(list));
                // A text that does not parse gives a null root; the builder is then handed the
                // JSON null node in its place.
                tbq_config_single_rule_init(root ? root : &kjson_null_node, &list);
                std::string out = std::to_string(list.rule_count);
                for (u32 i = 0; i < list.rule_count; i++) {
                        const struct tbq_single_rule &r = list.rules[i];
                        // The longest entry is 56 characters: 17 for the address, three numbers of
                        // up to 10 digits and 9 for brackets, blanks and "ip=". With the
                        // terminator that leaves room to spare in 80.
                        char b[80];
                        snprintf(b, sizeof(b), " [%02X:%02X:%02X:%02X:%02X:%02X %u %u ip=%u]",
                                 r.mac[0], r.mac[1], r.mac[2], r.mac[3], r.mac[4], r.mac[5],
                                 r.UploadLimit, r.DownloadLimit, r.ip);
                        out += b;
                }
                // Count and pointer must agree: a list of zero rules has no array, and a list with
                // rules has one.
                if (!list.rules != !list.rule_count)
                        out += "!list";
                // The caller owns the array. A single rule holds its address and rates by value,
                // so one kfree releases the list, and it accepts the null of an empty one.
                kfree(list.rules);
                if (root)
                        kjson_free(root);
                return out;
        }

        // Runs one table row from a fresh log and fresh settings, then checks the result, the
        // text, the log, the level of each line and the allocation count.
        void check_group(const Doc &d)
        {
                SCOPED_TRACE(d.text);
                kernel_log_clear();
                kernel_ratelimit_reset_all();
                // The settings are reset per row because a document writes them into the engine,
                // and an absent setting takes the value in force. Without this, the row with
                // 1000000,10,60 would change what the rows after it print.
                tbq.max_backlog_packets = 100;
                tbq.latency_shift = 2;
                tbq.disable_timeout = 5;
                int result = 99;
                std::string rec = group(d.text, &result);
                EXPECT_EQ(result, d.result);
                EXPECT_EQ(rec, d.result ? "" : d.record);
                // For a rejection the text from group() must be empty, and the record column is
                // checked against the engine instead. The row with 500 and a bad LatencyShift
                // expects "500,2,5": the first setting was already written, the other two were
                // not.
                if (d.result) {
                        EXPECT_EQ(settings(), d.record); /* what a rejection leaves in force */
                }
                EXPECT_EQ(kernel_log_text(), d.log);
                // Level 6 is the kernel's info level. Each line a group document logs must carry
                // it, the rejections included.
                for (const auto &r : kernel_log_records())
                        EXPECT_EQ(r.level, 6) << r.text;
                // Holds for accepted and rejected rows alike, since group() has released the
                // record and the parsed tree by now.
                EXPECT_EQ(kernel_alloc_live(), live_at_start);
        }
};

// What follows the name in the text of a rule that sets nothing else. The four bars close the name
// and the empty range, user and application lists, then come both limits at 20000000, and the last
// bar precedes the empty exclusions. Being a literal, it joins the strings beside it.
#define R_DEFAULT "||||20000000/20000000|20000000/20000000|"
// Logged for a rule whose WANID is absent or reads as zero. It is a notice, not a rejection, so
// rows with result 0 can expect it too.
#define WANID_LOG "*TBQ* wanid parse failed\n"

// The logs also fix the reading order. A bad name is reported without a wanid line, so Name is
// read before WANID, and the wanid line comes ahead of range errors. An oversized weight
// saturates: 99999999999 is reported as 4294967295, not as a wrapped number that might fall in
// range. A reversed range is not an error; its ends are swapped and the line shows them after the
// swap.
const Doc group_docs[] = {
    /* settings; for a rejection the record column is what stays in force */
    {"{}", 0, "100,2,5 rules=0", ""},
    {"{\"Rules\":null,\"LatencyShift\":null}", 0, "100,2,5 rules=0", ""},
    {"{\"MaxBacklogPackets\":1000000,\"LatencyShift\":10,\"DisableTimeout\":60}", 0,
     "1000000,10,60 rules=0", ""},
    {"{\"MaxBacklogPackets\":0,\"LatencyShift\":0,\"DisableTimeout\":0}", 0, "0,0,0 rules=0", ""},
    {"{\"MaxBacklogPackets\":1000001}", -1, "100,2,5",
     "*TBQ* config.MaxBacklogPackets == 1000001, out of range: [0, 1000000]\n"},
    {"{\"LatencyShift\":\"3\"}", -1, "100,2,5", "*TBQ* config.LatencyShift is not integer\n"},
    {"{\"DisableTimeout\":true}", -1, "100,2,5", "*TBQ* config.DisableTimeout is not integer\n"},
    {"{\"DisableTimeout\":-1}", -1, "100,2,5",
     "*TBQ* config.DisableTimeout == -1, out of range: [0, 60]\n"},
    /* settings written before the rejection stay in force */
    {"{\"MaxBacklogPackets\":500,\"LatencyShift\":11,\"DisableTimeout\":9}", -1, "500,2,5",
     "*TBQ* config.LatencyShift == 11, out of range: [0, 10]\n"},
    /* the rules are read first: a bad rule rejects before any setting is written */
    {"{\"MaxBacklogPackets\":7,\"Rules\":[{\"Name\":5}]}", -1, "100,2,5",
     "*TBQ* config.Rules[n].Name is not string\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"[1]", -1, "100,2,5", "*TBQ* config is not object\n"},
    {"\"x\"", -1, "100,2,5", "*TBQ* config is not object\n"},
    {"{\"Rules\":{}}", -1, "100,2,5", "*TBQ* config.Rules is not array\n"},
    {"{\"Rules\":[]}", 0, "100,2,5 rules=0", ""},

    /* names */
    {"{\"Rules\":[{\"Name\":\"abcdefghijklmnopqrstuvwxyz0123456789\",\"WANID\":1}]}", 0,
     "100,2,5 rules=1 [abcdefghijklmnopqrstuvwxyz0123456789" R_DEFAULT "]", ""},
    {"{\"Rules\":[{\"Name\":\"abcdefghijklmnopqrstuvwxyz0123456789!\"}]}", -1, "100,2,5",
     "*TBQ* config.Rules[n].Name.length == 37, out of range: [0, 36]\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{}]}", 0, "100,2,5 rules=1 [" R_DEFAULT "]", WANID_LOG},
    {"{\"Rules\":[7, \"x\", null]}", 0,
     "100,2,5 rules=3 [" R_DEFAULT "] [" R_DEFAULT "] [" R_DEFAULT "]",
     WANID_LOG WANID_LOG WANID_LOG},

    /* address ranges */
    {"{\"Rules\":[{\"Name\":\"r\",\"IpIncluded\":[\"192.168.1.200-192.168.1.100:3\","
     "\" 10.0.0.1 \",\"1.2.3.4 - 1.2.3.9 : 255\"],\"IpExcluded\":[\"10.0.0.5\"]}]}",
     0,
     "100,2,5 rules=1 [r|192.168.1.100-192.168.1.200/3,10.0.0.1/1,1.2.3.4-1.2.3.9/255"
     "|||20000000/20000000|20000000/20000000|10.0.0.5/1]",
     WANID_LOG "*TBQ* IpMin > IpMax, swapped to: 192.168.1.100 - 192.168.1.200\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"10.0.0.1:0\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* weight == 0, out of range: [1, 255]\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"10.0.0.1:256\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* weight == 256, out of range: [1, 255]\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"10.0.0.1:99999999999\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* weight == 4294967295, out of range: [1, 255]\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"1.2.3.256\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* bad ip: [1.2.3.256]\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"1.2.3.4 x\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* bad ip: [1.2.3.4 x]\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"1.2.3.4-1.2.3\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* bad ip: [1.2.3]\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"1.2.3.4:x:5\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* bad ip: [1.2.3.4:x]\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"-1.2.3.4\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* bad ip: []\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[\"+1.2.3.4\"]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* bad ip: [+1.2.3.4]\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":[5]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* config.Rules[n].IpInclude[n] is not string\n"
               "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpExcluded\":[\"1.1.1.1\",true]}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* config.Rules[n].IpExclude[n] is not string\n"
               "*TBQ* config.Rules[n].IpExcluded[1] init failed, total: 2\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"IpIncluded\":\"1.1.1.1\"}]}", -1, "100,2,5",
     WANID_LOG "*TBQ* config.Rules[n].IpIncluded is not array\n"
               "*TBQ* config.Rules[0] init failed, total: 1\n"},
    /* one line per level, innermost first */
    {"{\"Rules\":[{\"WANID\":2,\"IpIncluded\":[\"1.1.1.1\",\"2.2.2.2:x\"]},{\"WANID\":3}]}", -1,
     "100,2,5",
     "*TBQ* bad weight: [x]\n"
     "*TBQ* config.Rules[n].IpIncluded[1] init failed, total: 2\n"
     "*TBQ* config.Rules[0] init failed, total: 2\n"},
    {"{\"Rules\":[{\"WANID\":2},{\"WANID\":3,\"IpIncluded\":[\"\"]}]}", -1, "100,2,5",
     "*TBQ* bad ip: []\n"
     "*TBQ* config.Rules[n].IpIncluded[0] init failed, total: 1\n"
     "*TBQ* config.Rules[1] init failed, total: 2\n"},

    /* user descriptors */
    {"{\"Rules\":[{\"WANID\":1,\"UserIncluded\":[\"pc-01:7\",\"a:b:9\",\"solo\","
     "\"0123456789012345678901234567890\",\"\"]}]}",
     0,
     "100,2,5 rules=1 [||pc-01/7,a:b/9,solo/1,0123456789012345678901234567890/1,/1|"
     "|20000000/20000000|20000000/20000000|]",
     ""},
    {"{\"Rules\":[{\"WANID\":1,\"UserIncluded\":[\"01234567890123456789012345678901:2\"]}]}", -1,
     "100,2,5",
     "*TBQ* bad user_desc: [01234567890123456789012345678901], name_len(32) >= 32\n"
     "*TBQ* config.Rules[n].UserIncluded[0] init failed, total: 1\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"WANID\":1,\"UserIncluded\":[\"pc: 0\"]}]}", -1, "100,2,5",
     "*TBQ* weight == 0, out of range: [1, 255]\n"
     "*TBQ* config.Rules[n].UserIncluded[0] init failed, total: 1\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"WANID\":1,\"UserIncluded\":[{}]}]}", -1, "100,2,5",
     "*TBQ* config.Rules[n].UserInclude[n] is not string\n"
     "*TBQ* config.Rules[n].UserIncluded[0] init failed, total: 1\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},

    /* application codes */
    {"{\"Rules\":[{\"WANID\":1,\"AppIncluded\":[6, 17, 0, 256, null]}]}", 0,
     "100,2,5 rules=1 [|||6,17,0,256,0|20000000/20000000|20000000/20000000|]", ""},
    {"{\"Rules\":[{\"WANID\":1,\"AppIncluded\":[6, 257]}]}", -1, "100,2,5",
     "*TBQ* config.Rules[n].AppRules[n] == 257, out of range: [0, 256]\n"
     "*TBQ* config.Rules[n].AppIncluded[1] init failed, total: 2\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"WANID\":1,\"AppIncluded\":[-1]}]}", -1, "100,2,5",
     "*TBQ* config.Rules[n].AppRules[n] == -1, out of range: [0, 256]\n"
     "*TBQ* config.Rules[n].AppIncluded[0] init failed, total: 1\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"WANID\":1,\"AppIncluded\":[\"6\"]}]}", -1, "100,2,5",
     "*TBQ* config.Rules[n].AppRules[n] is not integer\n"
     "*TBQ* config.Rules[n].AppIncluded[0] init failed, total: 1\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},

    /* rates */
    {"{\"Rules\":[{\"WANID\":1,\"UploadLimit\":{\"Shared\":\"512K\",\"PerIp\":\" 10 M \"},"
     "\"DownloadLimit\":{\"Shared\":\"0K\",\"PerIp\":\"5000G\"}}]}",
     0, "100,2,5 rules=1 [||||5120/100000|20000000/20000000|]", ""},
    {"{\"Rules\":[{\"WANID\":1,\"UploadLimit\":{\"Shared\":\"1M\"}}]}", -1, "100,2,5",
     "*TBQ* bad rate limit: []\n"
     "*TBQ* config.Rules[n].UploadLimit parse failed\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"WANID\":1,\"DownloadLimit\":{\"Shared\":\"1M\",\"PerIp\":\"512\"}}]}", -1,
     "100,2,5",
     "*TBQ* bad rate limit: [512]\n"
     "*TBQ* config.Rules[n].DownloadLimit parse failed\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"WANID\":1,\"UploadLimit\":\"1M\"}]}", -1, "100,2,5",
     "*TBQ* token_rule is not object\n"
     "*TBQ* config.Rules[n].UploadLimit parse failed\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"WANID\":1,\"UploadLimit\":{\"Shared\":1,\"PerIp\":\"x\"}}]}", -1, "100,2,5",
     "*TBQ* RateLimit is not string\n"
     "*TBQ* config.Rules[n].UploadLimit parse failed\n"
     "*TBQ* config.Rules[0] init failed, total: 1\n"},
    {"{\"Rules\":[{\"WANID\":1,\"UploadLimit\":null,\"DownloadLimit\":{\"Shared\":\"1K\","
     "\"PerIp\":\"1G\"}}]}",
     0, "100,2,5 rules=1 [||||20000000/20000000|10/10000000|]", ""},
};

// The rows run in one test, so each must be independent of the one before; check_group sees to
// that. Its checks do not abort, so one failing row does not hide the rest.
TEST_F(ConfigDocTest, GroupDocumentsGiveTheirRecordOrTheirLines)
{
        for (const Doc &d : group_docs)
                check_group(d);
}

/* More than 32 rules is refused; 32 are taken. */
TEST_F(ConfigDocTest, RuleCountLimit)
{
        // Each rule is followed by a comma, the last one too. The parser accepts the trailing
        // comma without counting another element, which lets the same string serve for 32 rules
        // and, with "{}" appended, for 33.
        std::string rules32;
        for (int i = 0; i < 32; i++)
                rules32 += "{\"Name\":\"r" + std::to_string(i) + "\",\"WANID\":1},";
        int result;
        std::string rec = group("{\"Rules\":[" + rules32 + "]}", &result);
        EXPECT_EQ(result, 0);
        // rfind with position 0 can only match at the start, so this compares the prefix: the
        // count and the first rule's name, without spelling out all 32.
        EXPECT_EQ(rec.rfind("100,2,5 rules=32 [r0|", 0), 0u);
        EXPECT_EQ(kernel_log_text(), "");

        rec = group("{\"Rules\":[" + rules32 + "{}]}", &result);
        EXPECT_EQ(result, -1);
        // Exactly one line is expected. The added "{}" has no WANID and would log a wanid line if
        // it were read, so the length is refused before the elements are worked through.
        EXPECT_EQ(kernel_log_text(), "*TBQ* config.Rules.length == 33, out of range: [0, 32]\n");
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

// Tries each list at its maximum and at one above it. All the limits are inclusive.
TEST_F(ConfigDocTest, ListLimits)
{
        // The elements are the shortest valid ones, so that nothing but the length can cause a
        // rejection. Repeating the same value is fine: duplicates are neither merged nor refused.
        struct {
                const char *member;
                const char *element;
                int max;
        } lists[] = {
            {"IpIncluded", "\"1.1.1.1\"", 64},
            {"IpExcluded", "\"1.1.1.1\"", 64},
            {"UserIncluded", "\"u\"", 200},
            {"AppIncluded", "1", 64},
        };
        for (const auto &l : lists) {
                SCOPED_TRACE(l.member);
                // Ends in a comma, as in RuleCountLimit: closed at once it is a list of max
                // elements, with one more element it is max + 1.
                std::string elems;
                for (int i = 0; i < l.max; i++)
                        elems += std::string(l.element) + ",";
                int result;
                kernel_log_clear();
                group(std::string("{\"Rules\":[{\"WANID\":1,\"") + l.member + "\":[" + elems +
                          "]}]}",
                      &result);
                EXPECT_EQ(result, 0);
                group(std::string("{\"Rules\":[{\"WANID\":1,\"") + l.member + "\":[" + elems +
                          l.element + "]}]}",
                      &result);
                EXPECT_EQ(result, -1);
                // The log is cleared before the first of the two documents, so this also shows
                // that the list at its maximum logged nothing. For UserIncluded the expected
                // length is 201 and the range [0, 200].
                EXPECT_EQ(kernel_log_text(), std::string("*TBQ* config.Rules[n].") + l.member +
                                                 ".length == " + std::to_string(l.max + 1) +
                                                 ", out of range: [0, " + std::to_string(l.max) +
                                                 "]\n" +
                                                 "*TBQ* config.Rules[0] init failed, total: 1\n");
                EXPECT_EQ(kernel_alloc_live(), live_at_start);
        }
}

TEST_F(ConfigDocTest, WanidIsWrittenAtOnce)
{
        int result;
        // The first rule stores 3, then the second is rejected for code 300, above the limit of
        // 256. The rejection undoes the record but not the word already written.
        group("{\"Rules\":[{\"WANID\":3},{\"AppIncluded\":[300]}]}", &result);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(wanid_bit, 3u); /* written before the second rule was rejected */

        // Traced: 4 is stored, 0 leaves it alone, and true then overwrites it with 1. A zero WANID
        // does not reject its rule.
        group("{\"Rules\":[{\"WANID\":4},{\"WANID\":0},{\"WANID\":true}]}", &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(wanid_bit, 1u); /* the last non-zero one wins; true counts as 1 */
        EXPECT_NE(kernel_log_text().find(WANID_LOG), std::string::npos);

        kernel_log_clear();
        // A number in quotes is not converted and false reads as zero, so neither rule writes the
        // word. It keeps the 1 from the previous document, each rule logs its line, and the
        // document is still accepted.
        group("{\"Rules\":[{\"WANID\":\"5\"},{\"WANID\":false}]}", &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(wanid_bit, 1u);
        EXPECT_EQ(kernel_log_text(), WANID_LOG WANID_LOG);
}

/* A document without "Rules" shares the engine's array; an empty "Rules" replaces it. */
TEST_F(ConfigDocTest, RulesInForce)
{
        // Keeps the test's own handle on the array that tbq.rules will point to, so that it can be
        // released at the end whatever the builder did with the engine's copy of the pointer.
        struct tbq_config active = {};
        active.rules = static_cast<struct tbq_rule *>(kzalloc(sizeof(struct tbq_rule), GFP_KERNEL));
        // Gives the rule a second allocation to lose. If a rejection wrongly released the shared
        // rules, the allocation count would drop and the check further down would notice.
        active.rules[0].Name = static_cast<char *>(kzalloc(4, GFP_KERNEL));
        active.rule_count = 1;
        tbq.rules = active.rules;
        tbq.rule_count = 1;
        // Taken after the array and the name exist, so it differs from live_at_start by those two
        // allocations.
        const long live = kernel_alloc_live();

        int result;
        // The 4 is written to the engine as well as to the record, which is why the next document
        // prints it without mentioning LatencyShift.
        EXPECT_EQ(group("{\"LatencyShift\":4}", &result), "100,4,5 engine");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(group("{\"Rules\":[]}", &result), "100,4,5 rules=0");
        EXPECT_EQ(result, 0);
        /* rejected while sharing: the engine's rules must survive */
        EXPECT_EQ(group("{\"LatencyShift\":11}", &result), "");
        EXPECT_EQ(result, -1);
        // The count shows that nothing was freed or leaked, and the pointer check after it shows
        // that the engine still holds the same array.
        EXPECT_EQ(kernel_alloc_live(), live);
        EXPECT_EQ(tbq.rules, active.rules);

        // Frees the name and the array through the test's handle. tbq.rules is then just an old
        // address until TearDown restores the saved settings, so nothing added after this may
        // follow it.
        tbq_config_cleanup(&active);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

// The group converter gives bytes per jiffy: K counts 10, M 10000 and G 10000000, so "512K" is
// 5120. Results are capped at 20000000, and a rate of zero becomes the cap as well. Blanks may
// surround the number and the unit, but a sign, a fraction, a small letter or a missing unit is
// refused.
TEST_F(ConfigDocTest, GroupRates)
{
        // The rows around the cap come in pairs: 2000000K lands on it exactly and 2000001K is cut
        // to it. The 26-digit number must saturate instead of wrapping to some small rate.
        struct {
                const char *text;
                s32 rate; /* bytes per jiffy; -1: refused */
        } cases[] = {
            {"512K", 5120},
            {"1K", 10},
            {"99K", 990},
            {" 10 M ", 100000},
            {"1G", 10000000},
            {"2G", 20000000},
            {"3G", 20000000},
            {"0K", 20000000},
            {"0G", 20000000},
            {"5000G", 20000000},
            {"2000000K", 20000000},
            {"2000001K", 20000000},
            {"2000M", 20000000},
            {"99999999999999999999999999K", 20000000},
            {"\t7\nK\t", 70},
            {"512", -1},
            {"512k", -1},
            {"512 B", -1},
            {"1Mb", -1},
            {"1 M B", -1},
            {"M", -1},
            {"", -1},
            {"+1K", -1},
            {"-1K", -1},
            {"1.5M", -1},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                // The text goes between the quotes unescaped, so in the row with tab and newline
                // the parser sees the raw characters and must pass them on.
                std::string doc = std::string("\"") + c.text + "\"";
                std::vector<char> buf(doc.begin(), doc.end());
                buf.push_back('\0');
                kernel_log_clear();
                // The refused rows all log the same message, so the rate limit is reset before
                // each one to keep a late row's line from being held back.
                kernel_ratelimit_reset_all();
                struct kjson *node = kjson_parse(buf.data(), nullptr);
                ASSERT_TRUE(node);
                // A value that no row expects, so a converter that returned 0 without writing the
                // rate would be caught.
                s32 out = 77;
                int r = tbq_token_config_init(&out, node);
                if (c.rate < 0) {
                        EXPECT_EQ(r, -1);
                        // The refused text is quoted as it was given, inner blanks included: "512
                        // B" is logged as [512 B].
                        EXPECT_EQ(kernel_log_text(),
                                  std::string("*TBQ* bad rate limit: [") + c.text + "]\n");
                } else {
                        EXPECT_EQ(r, 0);
                        EXPECT_EQ(out, c.rate);
                        EXPECT_EQ(kernel_log_text(), "");
                }
                kjson_free(node);
                EXPECT_EQ(kernel_alloc_live(), live_at_start);
        }
}

// The converter for single rules counts in K: M is 1000 and G is 1000000, so " 2 M" gives 2000.
// Its cap is 2000000000, and zero stays zero here, where the group converter turns it into the
// cap.
TEST_F(ConfigDocTest, SingleRates)
{
        // Two different lines can report a refusal. A number followed by one unknown letter, such
        // as "512k" or "3 X", is a bad rate limit; a text without that shape, such as "512", "1Mb"
        // or nothing at all, is an invalid rate.
        struct {
                const char *text;
                u64 rate;
                const char *log;
        } cases[] = {
            {"512K", 512, ""},
            {"0K", 0, ""},
            {" 2 M", 2000, ""},
            {"1G", 1000000, ""},
            {"2000G", 2000000000, ""},
            {"2001G", 2000000000, ""},
            {"5000000M", 2000000000, ""},
            {"2000000000K", 2000000000, ""},
            /* K saturates too: cut to 32 bits this would be 1 */
            {"4294967297K", 2000000000, ""},
            {"99999999999999999999999K", 2000000000, ""},
            {"512", TBQ_RATE_INVALID, "invalid rate:512-\n"},
            {"1Mb", TBQ_RATE_INVALID, "invalid rate:1Mb-\n"},
            {"", TBQ_RATE_INVALID, "invalid rate:-\n"},
            {"512k", TBQ_RATE_INVALID, "*TBQ* bad rate limit: [512k]\n"},
            {"3 X", TBQ_RATE_INVALID, "*TBQ* bad rate limit: [3 X]\n"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                kernel_log_clear();
                EXPECT_EQ(tbq_config_parse_rate(c.text), c.rate);
                EXPECT_EQ(kernel_log_text(), c.log);
                // The lines starting with the asterisk tag must be at info level; the "invalid
                // rate" lines carry the default level.
                for (const auto &r : kernel_log_records())
                        EXPECT_EQ(r.level, r.text[0] == '*' ? 6 : LOGLEVEL_DEFAULT);
        }
}

TEST_F(ConfigDocTest, TextConverters)
{
        // Octets are decimal even with a leading zero, so 010 is 10 and not 8. Blanks may stand
        // before an octet or at the end, but not between an octet and its dot. 4294967297 would be
        // 1 if cut to 32 bits; it has to be refused for its real size.
        struct {
                const char *text;
                int result;
                u32 ip;
        } ips[] = {
            {"192.168.1.2", 0, 0xC0A80102},
            {" 1. 2.\t3. 4 \n", 0, 0x01020304},
            {"0.0.0.0", 0, 0},
            {"255.255.255.255", 0, 0xffffffff},
            {"010.1.1.1", 0, 0x0A010101},
            {"1.2.3", -1, 0},
            {"1.2.3.4.5", -1, 0},
            {"1.2.3.4x", -1, 0},
            {"1 .2.3.4", -1, 0},
            {"1.2.3.256", -1, 0},
            {"1.2.3.4294967297", -1, 0},
            {"", -1, 0},
            {"a.b.c.d", -1, 0},
            {"1..2.3", -1, 0},
        };
        for (const auto &c : ips) {
                SCOPED_TRACE(c.text);
                // Starts as junk because the output is compared for refused texts as well: the
                // converter must write 0 there, not leave the old value.
                u32 out = 0x5a5a5a5a;
                EXPECT_EQ(tbq_str_to_ip(c.text, &out), c.result);
                EXPECT_EQ(out, c.ip);
        }
        u32 w = 0;
        EXPECT_EQ(tbq_str_to_weight(" 255 ", &w), 0);
        EXPECT_EQ(w, 255u);
        EXPECT_EQ(tbq_str_to_weight("1", &w), 0);
        EXPECT_EQ(w, 1u);
        // Covers the address calls above as well: refusing an address logs nothing by itself, so
        // the "bad ip" line of the documents comes from further up. The weight converter, by
        // contrast, logs its own refusals.
        EXPECT_EQ(kernel_log_text(), "");
        EXPECT_EQ(tbq_str_to_weight("1 2", &w), -1);
        EXPECT_EQ(tbq_str_to_weight("", &w), -1);
        EXPECT_EQ(tbq_str_to_weight("+3", &w), -1);
        EXPECT_EQ(tbq_str_to_weight("0", &w), -1);
        // A text that is not a plain number is a bad weight, while "0" is a number and fails the
        // range check, which has its own wording.
        EXPECT_EQ(kernel_log_text(), "*TBQ* bad weight: [1 2]\n"
                                     "*TBQ* bad weight: []\n"
                                     "*TBQ* bad weight: [+3]\n"
                                     "*TBQ* weight == 0, out of range: [1, 255]\n");
}

// Calls the readers for single members directly, with a tight maximum each time, and ends with the
// out-of-memory paths. The log is checked only after the calls, so its five lines also show that
// the accepted reads were silent.
TEST_F(ConfigDocTest, MemberReaders)
{
        char doc[] = "{\"s\":\"abcd\",\"i\":7,\"b\":true,\"n\":null,\"a\":[]}";
        struct kjson *root = kjson_parse_utf8(doc);
        ASSERT_TRUE(root);
        char *text = nullptr;
        s32 v = 9;

        EXPECT_EQ(tbq_json_string_map(&text, kjson_get(root, "s"), "S", 4), 0); /* max is allowed */
        EXPECT_STREQ(text, "abcd");
        kfree(text);
        // A null member reads as an empty string and passes even with a maximum of 0. It is still
        // an allocation of its own, which the caller has to free.
        EXPECT_EQ(tbq_json_string_map(&text, kjson_get(root, "n"), "S", 0), 0);
        EXPECT_STREQ(text, "");
        kfree(text);
        // text still holds the address freed just above, so the null expected next shows that a
        // refusal clears the output. Without that, a caller cleaning up after an error would free
        // the same memory twice.
        EXPECT_EQ(tbq_json_string_map(&text, kjson_get(root, "s"), "S", 3), -1);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(tbq_json_string_map(&text, kjson_get(root, "i"), "S", 3), -1);
        EXPECT_EQ(tbq_json_integer_map(&v, kjson_get(root, "i"), "I", 7), 0);
        EXPECT_EQ(v, 7);
        // A missing member counts as 0 and not as an error. v was 7 before, so the zero must have
        // been written by this call.
        EXPECT_EQ(tbq_json_integer_map(&v, kjson_get(root, "missing"), "I", 7), 0);
        EXPECT_EQ(v, 0);
        EXPECT_EQ(tbq_json_integer_map(&v, kjson_get(root, "i"), "I", 6), -1);
        // The integer reader does not take a boolean, unlike WANID, where true counts as 1.
        EXPECT_EQ(tbq_json_integer_map(&v, kjson_get(root, "b"), "I", 6), -1);
        EXPECT_EQ(v, 0);
        // Fails the next allocation, which is the copy of the string. The length is within the
        // limit, so only the missing memory can cause the refusal.
        kernel_alloc_fail_next(1);
        EXPECT_EQ(tbq_json_string_map(&text, kjson_get(root, "s"), "S", 4), -1);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(kernel_log_text(), "*TBQ* S.length == 4, out of range: [0, 3]\n"
                                     "*TBQ* S is not string\n"
                                     "*TBQ* I == 7, out of range: [0, 6]\n"
                                     "*TBQ* I is not integer\n"
                                     "*TBQ* S.length == 4, out of memory\n");
        kernel_log_clear();
        kernel_alloc_fail_next(1);
        struct tbq_single_config list;
        tbq_config_single_rule_init(root, &list); /* "Rules" is absent */
        // Disarms the failure in case the call above returned without allocating; it must not be
        // left to hit the parsing of the second document.
        kernel_alloc_fail_next(0);
        kjson_free(root);

        char doc2[] = "{\"Rules\":[{}]}";
        root = kjson_parse_utf8(doc2);
        // Armed only after the parse, so that it hits the array for the rules. The list must then
        // come back empty in both pointer and count.
        kernel_alloc_fail_next(1);
        tbq_config_single_rule_init(root, &list);
        EXPECT_EQ(list.rules, nullptr);
        EXPECT_EQ(list.rule_count, 0u);
        EXPECT_EQ(kernel_log_text(), "*TBQ* config is not object\n"
                                     "*TBQ* Rules.length == 1, out of memory\n");
        kjson_free(root);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

/* A failing element releases the ones before it, and only those. */
TEST_F(ConfigDocTest, ArrayReleasesEarlierElementsInReverse)
{
        // Static, so that the release callback can reach it without a capture; a lambda with no
        // captures converts to a plain function pointer. It outlives the test body, hence the
        // clear before use.
        static std::vector<int> released;
        released.clear();
        char doc[] = "[1,2,3,4]";
        struct kjson *root = kjson_parse_utf8(doc);
        // Stores the value before it fails on 3, so the third element has been written when it is
        // refused. That makes a wrong release of it show up as a 3 in the list.
        auto init = [](void *e, const struct kjson *n) {
                *static_cast<int *>(e) = n->value;
                return n->value == 3 ? -1 : 0;
        };
        auto release = [](void *e) { released.push_back(*static_cast<int *>(e)); };
        // The outputs start as a non-null pointer and a count of 9, so that the null and the zero
        // checked below must come from the mapper.
        void *array = &released;
        u32 count = 9;
        EXPECT_EQ(tbq_json_array_map(&array, &count, root, "L", 4, sizeof(int), init, release), -1);
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(count, 0u);
        // Elements 1 and 2 were built and go in reverse order. The failing 3 is missing, so an
        // init callback must free whatever it acquired before it returns an error; 4 was not
        // reached.
        EXPECT_EQ(released, (std::vector<int>{2, 1}));
        EXPECT_EQ(kernel_log_text(), "*TBQ* L[2] init failed, total: 4\n");
        kjson_free(root);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

// Single-rule documents against list and log. The logs show that the download limit is read before
// the upload limit and printed first in the closing line.
TEST_F(ConfigDocTest, SingleRuleDocuments)
{
        // A refused rate is stored as 4294967295, which the log prints as -1, while an overlong
        // rate text leaves 0. In "a:b:ccc:d" two hex digits fill the third byte, the third c is
        // not a colon, and the remaining bytes stay zero.
        struct {
                const char *text;
                const char *list;
                const char *log;
        } docs[] = {
            {"{\"Operation\":\"AddSingleRule\",\"Rules\":[{\"Mac\":\"AA:bb:0c:1:2:3\","
             "\"UploadLimit\":\"2M\"}]}",
             "1 [AA:BB:0C:01:02:03 2000 0 ip=0]", "## tbq init single rule 0,2000\n"},
            {"{\"Rules\":[{\"Mac\":\"aa:bb:cc\",\"DownloadLimit\":\"1G\"},{}]}",
             "2 [AA:BB:CC:00:00:00 0 1000000 ip=0] [00:00:00:00:00:00 0 0 ip=0]",
             "## tbq init single rule 1000000,0\n## tbq init single rule 0,0\n"},
            /* reading stops at the first character that does not fit */
            {"{\"Rules\":[{\"Mac\":\"a:b:ccc:d\"},{\"Mac\":\"1:2:3:4:5:6:7\"},{\"Mac\":\"x1\"},"
             "{\"Mac\":\"12-34\"},{\"Mac\":\"1:\"}]}",
             "5 [0A:0B:CC:00:00:00 0 0 ip=0] [01:02:03:04:05:06 0 0 ip=0] "
             "[00:00:00:00:00:00 0 0 ip=0] [12:00:00:00:00:00 0 0 ip=0] "
             "[01:00:00:00:00:00 0 0 ip=0]",
             "## tbq init single rule 0,0\n## tbq init single rule 0,0\n"
             "## tbq init single rule 0,0\n## tbq init single rule 0,0\n"
             "## tbq init single rule 0,0\n"},
            /* nothing fails a single rule; bad members are logged and left */
            {"{\"Rules\":[{\"Mac\":5,\"UploadLimit\":\"512\",\"DownloadLimit\":\"5k\"}]}",
             "1 [00:00:00:00:00:00 4294967295 4294967295 ip=0]",
             "*TBQ* Mac is not string\n*TBQ* bad rate limit: [5k]\ninvalid rate:512-\n"
             "## tbq init single rule -1,-1\n"},
            {"{\"Rules\":[{\"UploadLimit\":\"\",\"DownloadLimit\":\"4294967297K\"}]}",
             "1 [00:00:00:00:00:00 4294967295 2000000000 ip=0]",
             "invalid rate:-\n## tbq init single rule 2000000000,-1\n"},
            {"{\"Rules\":[{\"UploadLimit\":"
             "\"00000000000000000000000000000000000000000000000000000000000000001K\"}]}",
             "1 [00:00:00:00:00:00 0 0 ip=0]",
             "*TBQ* UploadLimit.length == 66, out of range: [0, 64]\n"
             "## tbq init single rule 0,0\n"},
            {"{\"Rules\":[5]}", "1 [00:00:00:00:00:00 0 0 ip=0]", "## tbq init single rule 0,0\n"},
            {"{\"Operation\":\"FlushSingleRule\"}", "0", "*TBQ* config is not object\n"},
            {"{\"Rules\":null}", "0", "*TBQ* config is not object\n"},
            {"[{\"Rules\":[]}]", "0", "*TBQ* config is not object\n"},
            {"{\"Rules\":[]}", "0", ""},
            {"{\"Rules\":{}}", "0", "*TBQ* Rules is not array\n"},
        };
        for (const auto &d : docs) {
                SCOPED_TRACE(d.text);
                kernel_log_clear();
                kernel_ratelimit_reset_all();
                EXPECT_EQ(single(d.text), d.list);
                EXPECT_EQ(kernel_log_text(), d.log);
                // The two kinds of line differ in level: those with the asterisk tag are info, the
                // others have the default level.
                for (const auto &r : kernel_log_records())
                        EXPECT_EQ(r.level, r.text[0] == '*' ? 6 : LOGLEVEL_DEFAULT) << r.text;
                EXPECT_EQ(kernel_alloc_live(), live_at_start);
        }

        // 33 empty rules, one above the limit. Unlike a bad member, a list that is too long
        // discards everything, and the missing "init single rule" lines show that no rule was
        // read.
        std::string many = "{\"Rules\":[";
        for (int i = 0; i < 33; i++)
                many += "{},";
        kernel_log_clear();
        EXPECT_EQ(single(many + "]}"), "0");
        EXPECT_EQ(kernel_log_text(), "*TBQ* Rules.length == 33, out of range: [0, 32]\n");
}

/* Whatever allocation fails, the builders leak nothing and leave nothing half-built. */
TEST_F(ConfigDocTest, AllocationFailuresLeakNothing)
{
        // Names, both range lists, users, applications and rates appear here, so that failures can
        // strike at many depths. The second rule is there so that a failure in it has to release a
        // complete first one.
        const std::string doc =
            "{\"Rules\":[{\"Name\":\"a\",\"WANID\":1,\"IpIncluded\":[\"1.1.1.1\",\"2.2.2.2:4\"],"
            "\"UserIncluded\":[\"u:2\"],\"AppIncluded\":[6],\"UploadLimit\":{\"Shared\":\"1M\","
            "\"PerIp\":\"1K\"},\"IpExcluded\":[\"1.1.1.3\"]},{\"Name\":\"b\",\"WANID\":1,"
            "\"DownloadLimit\":{\"Shared\":\"2M\",\"PerIp\":\"3K\"}}],\"LatencyShift\":3}";
        int result;
        // A run without failures comes first: if the document itself were refused, the loop below
        // would count rejections that have nothing to do with memory.
        const std::string full = group(doc, &result);
        ASSERT_EQ(result, 0);
        int failed = 0;
        // The seed selects which allocations fail, so a failing round can be repeated by its
        // number.
        for (u64 seed = 1; seed <= 300; seed++) {
                std::vector<char> buf(doc.begin(), doc.end());
                buf.push_back('\0');
                struct kjson *root = kjson_parse_utf8(buf.data());
                ASSERT_TRUE(root);
                struct tbq_config cfg;
                // Failures are switched on just around each builder and off again before anything
                // else runs, so the parse of the next round can be asserted to succeed.
                kernel_alloc_fail_random(80, seed);
                int r = tbq_config_group_rule_init(root, &cfg);
                kernel_alloc_fail_random(0, 0);
                // A rejected record is not cleaned up, since the builder has already released it;
                // an accepted one belongs to the caller. Mixing the two up would upset the count
                // at the end of the round.
                if (r)
                        failed++;
                else
                        tbq_config_cleanup(&cfg);

                struct tbq_single_config list;
                kernel_alloc_fail_random(300, seed);
                // Reads the same tree as a single-rule document. Its members do not all suit this
                // reader, but they cannot fail the list, so only memory can leave it empty.
                tbq_config_single_rule_init(root, &list);
                kernel_alloc_fail_random(0, 0);
                // Right for both outcomes: kfree takes the null of a failed list as well as the
                // array of a built one.
                kfree(list.rules);
                kjson_free(root);
                EXPECT_EQ(kernel_alloc_live(), live_at_start);
        }
        // Guards the test itself: if no allocation failure had reached the group builder, the leak
        // checks would have passed without trying anything.
        EXPECT_GT(failed, 0);
}

TEST_F(ConfigDocTest, ReleasesFreeEverythingAndZero)
{
        // Filled by position, so it depends on the order of the members: rules, rule count, then
        // the three settings. Cleanup must cope with a null array and still zero the settings.
        struct tbq_config empty = {nullptr, 0, 1, 2, 3};
        tbq_config_cleanup(&empty);
        EXPECT_EQ(empty.max_backlog_packets + empty.latency_shift + empty.disable_timeout, 0u);

        // Only the name is allocated and the lists stay null, so the release has to accept a
        // partly built rule. The limit of 5 checks that plain values are zeroed too, not just
        // pointers.
        struct tbq_rule rule = {};
        rule.Name = static_cast<char *>(kzalloc(1, GFP_KERNEL));
        rule.UploadLimit.Shared = 5;
        tbq_rule_cleanup(&rule);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
        EXPECT_EQ(rule.UploadLimit.Shared, 0);

        struct tbq_config cfg = {};
        cfg.rules = static_cast<struct tbq_rule *>(kcalloc(2, sizeof(struct tbq_rule), GFP_KERNEL));
        cfg.rule_count = 2;
        // The arrays are attached but the list counts stay 0 from kcalloc, so cleanup has to free
        // by pointer and not by count. Five allocations for each of two rules plus the array make
        // 11 to release.
        for (int i = 0; i < 2; i++) {
                struct tbq_rule &r = cfg.rules[i];
                r.Name = static_cast<char *>(kzalloc(1, GFP_KERNEL));
                r.IpIncluded = static_cast<struct tbq_ip_rule *>(kzalloc(12, GFP_KERNEL));
                r.IpExcluded = static_cast<struct tbq_ip_rule *>(kzalloc(12, GFP_KERNEL));
                r.UserIncluded = static_cast<struct tbq_user_rule *>(kzalloc(40, GFP_KERNEL));
                r.AppIncluded = static_cast<u16 *>(kzalloc(2, GFP_KERNEL));
        }
        tbq_config_cleanup(&cfg);
        EXPECT_EQ(cfg.rules, nullptr);
        EXPECT_EQ(cfg.rule_count, 0u);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

/* The IPv6 prefixes beside a rule's ranges: the prefix, its length, its weight. */
TEST_F(ConfigDocTest, Ip6Prefixes)
{
        struct prefix_case {
                const char *text;
                int result;
                const char *addr; /* the 16 bytes, as hex */
                u32 len, weight;
        };
        // The weight follows the length after a colon and is 1 when left out. Bits beyond the
        // length are kept, not masked: "1:2:3:4:5:6:7:8/64:255" still expects all eight groups.
        // Length 0 is valid. The address and length columns of refused rows are not compared.
        const prefix_case cases[] = {
            {"2001:db8:1::/48", 0, "20010db8000100000000000000000000", 48, 1},
            {"2001:db8:1::/48:7", 0, "20010db8000100000000000000000000", 48, 7},
            {"::/0", 0, "00000000000000000000000000000000", 0, 1},
            {"fe80::21a:2bff:fec3:d4ef/128", 0, "fe80000000000000021a2bfffec3d4ef", 128, 1},
            {"1:2:3:4:5:6:7:8/64:255", 0, "00010002000300040005000600070008", 64, 255},
            {"2001:db8::", -1, "", 0, 0},           /* no length: the colons would be a weight */
            {"2001:db8::/129", -1, "", 0, 0},       /* past 128 bits */
            {"2001:db8::/48:0", -1, "", 0, 0},      /* weight 1 to 255 */
            {"2001:db8::1::/64", -1, "", 0, 0},     /* two gaps */
            {"1:2:3:4:5:6:7/64", -1, "", 0, 0},     /* seven groups, no gap */
            {"1:2:3:4:5:6:7:8:9/64", -1, "", 0, 0}, /* nine */
            {"2001:db8g::/32", -1, "", 0, 0},
            {"12345::/16", -1, "", 0, 0},
            {"10.0.0.0/8", -1, "", 0, 0},
        };
        for (const prefix_case &c : cases) {
                SCOPED_TRACE(c.text);
                std::string doc = std::string("\"") + c.text + "\"";
                std::vector<char> buf(doc.begin(), doc.end());
                buf.push_back('\0');
                struct kjson *node = kjson_parse(buf.data(), nullptr);
                ASSERT_TRUE(node);
                struct tbq_ip6_rule r = {};
                EXPECT_EQ(tbq_ip6_rule_init(&r, node), c.result);
                if (c.result == 0) {
                        // 32 digits and a terminator. Each step writes two digits and a
                        // terminator, which the next step overwrites; the last one lands at index
                        // 32.
                        char hex[33];
                        for (int i = 0; i < 16; i++)
                                snprintf(hex + 2 * i, 3, "%02x", r.addr[i]);
                        EXPECT_STREQ(hex, c.addr);
                        EXPECT_EQ(r.len, c.len);
                        EXPECT_EQ(r.weight, c.weight);
                }
                kjson_free(node);
                EXPECT_EQ(kernel_alloc_live(), live_at_start);
        }
        /* In a rule: read beside the ranges; a rule without it reads as before. */
        int result;
        std::string rec =
            group(R"({"Rules":[{"Name":"v6","Ip6Included":["2001:db8::/32"]}]})", &result);
        EXPECT_EQ(result, 0);
        // The same prefix without its length is refused, and that rejects the rule and the
        // document with it.
        rec = group(R"({"Rules":[{"Name":"v6","Ip6Included":["2001:db8::"]}]})", &result);
        EXPECT_EQ(result, -1);
        // Searched for, not compared whole, because the log also holds lines from the refused
        // prefixes above and the wanid lines of these rules.
        EXPECT_NE(kernel_log_text().find("config.Rules[n].Ip6Included[0] init failed"),
                  std::string::npos);
        EXPECT_EQ(kernel_alloc_live(), live_at_start);
}

} // namespace
