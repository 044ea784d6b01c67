/*
 * The control plane as user space reaches it: the control device's file
 * operations, the sysfs switch, the module parameters and the single-rule
 * commands.
 */
#include "fixture.h"
#include "kernel/bh.h"
#include "kernel/fs.h"
#include "zet/control/control.h"
#include "zet/control/single_rule.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

// Drives text through the control device and the sysfs files and checks what it does to the
// engine's global state: tbq, wanid_bit and the single-rule table. A test either holds a handle
// from open_device, to look between open, write and close, or hands a whole document to
// write_file. On the device a document takes effect at the close, so its result is checked after
// that and its failure does not reach the writer; a sysfs write reports failure itself. Where
// exact log lines are compared, the kernel log is cleared just before the step under test.
class control_test : public zet_fixture
{
      protected:
        // Opens the device for writing. A failed open is only a non-fatal expectation, so the test
        // would go on with a null handle. The open sleeps while another handle is held, so the
        // caller must close each handle before opening the next.
        vfs_handle *open_device()
        {
                vfs_handle *h = nullptr;
                EXPECT_EQ(vfs_open("/dev/tbq", 1, &h), 0);
                return h;
        }

        long write_file(const std::string &path, const std::string &text)
        {
                return vfs_write_file(path, text);
        }
};

TEST_F(control_test, document_in_many_small_writes_is_carried_out_once_at_close)
{
        const std::string doc = R"({"Operation":"SetValidWans","WANID":6})";
        vfs_handle *h = open_device();
        for (char c : doc)
                ASSERT_EQ(vfs_write(h, &c, 1), 1);
        EXPECT_EQ(wanid_bit, 0u) << "nothing happens before the close";
        EXPECT_EQ(vfs_close(h), 0);
        EXPECT_EQ(wanid_bit, 6u);
}

TEST_F(control_test, write_bound_holds_for_any_count)
{
        vfs_handle *h = open_device();
        std::string doc = R"({"Operation":"SetValidWans","WANID":3})";
        // Trailing spaces fill the buffer to exactly its limit, which is still accepted, and leave
        // the JSON valid. The next single byte is therefore the first one over.
        doc.resize(TBQ_WRITE_BUF_MAX, ' ');
        ASSERT_EQ(vfs_write(h, doc.data(), doc.size()), (long)doc.size());
        kernel_log_clear();
        EXPECT_EQ(vfs_write(h, " ", 1), -EINVAL);
        EXPECT_EQ(log_lines(), (std::vector<std::string>{
                                   "*TBQ* config overflow, cur_size: 262144, block_size: 1, "
                                   "max_size: 262144"}));
        /* A count that would wrap the length on a 32-bit target fails the same way. */
        EXPECT_EQ(vfs_write(h, " ", (size_t)0xffffffffu), -EINVAL);
        // If the bound were tested on the sum, 262144 + (size_t)-1 would wrap to 262143 and pass.
        // The refusal shows that the count cannot slip through that way.
        EXPECT_EQ(vfs_write(h, " ", (size_t)-1), -EINVAL);
        EXPECT_EQ(vfs_close(h), 0);
        EXPECT_EQ(wanid_bit, 3u) << "the text received before is carried out";
}

TEST_F(control_test, failed_user_copy_keeps_what_came_before)
{
        vfs_handle *h = open_device();
        // The split falls after the comma, so the two good pieces form valid JSON only if they end
        // up next to each other. Any byte kept from the failed write between them would break the
        // parse and leave wanid_bit unchanged.
        ASSERT_EQ(vfs_write(h, "{\"Operation\":\"SetValidWans\",", 28), 28);
        kernel_uaccess_fail_next(1);
        EXPECT_EQ(vfs_write(h, "garbage", 7), -EINVAL);
        ASSERT_EQ(vfs_write(h, "\"WANID\":9}", 10), 10);
        EXPECT_EQ(vfs_close(h), 0);
        EXPECT_EQ(wanid_bit, 9u);
}

TEST_F(control_test, empty_document_logs_the_parser_line_and_changes_nothing)
{
        vfs_handle *h = open_device();
        kernel_log_clear();
        EXPECT_EQ(vfs_close(h), 0);
        // This must be an assertion that ends the test, because the next line indexes the first
        // log line.
        ASSERT_EQ(kernel_log_records().size(), 1u);
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the parser's message is left open.
        EXPECT_EQ(log_lines()[0].rfind("KJSON PARSE ERROR (", 0), 0u) << log_lines()[0];
        EXPECT_EQ(tbq.status, (u32)STATUS_RUNNING);
}

TEST_F(control_test, device_reads_nothing_and_open_fails_without_memory)
{
        vfs_handle *h = open_device();
        std::string out;
        EXPECT_EQ(vfs_read(h, out), -EBADF) << "opened for writing";
        vfs_close(h);
        ASSERT_EQ(vfs_open("/dev/tbq", 0, &h), 0);
        EXPECT_EQ(vfs_read(h, out), 0);
        EXPECT_EQ(out, "");
        vfs_close(h);
        // Makes the next allocation fail, which is the one the open needs. Had the failed open
        // kept the mutex, the open_device below would never return.
        kernel_alloc_fail_next(1);
        EXPECT_EQ(vfs_open("/dev/tbq", 1, &h), -EINVAL);
        /* The mutex was not taken: the next open works. */
        h = open_device();
        vfs_close(h);
}

TEST_F(control_test, second_open_waits_for_the_first_close)
{
        vfs_handle *first = open_device();
        u32 start = jiffies;
        // The close has to be scheduled before the second open, since that open blocks this thread
        // of control. Sleeping advances jiffies until the callback releases the device at start +
        // 5.
        sim::schedule(start + 5, [first] { vfs_close(first); });
        vfs_handle *second = open_device();
        EXPECT_EQ(jiffies - start, 5u) << "the second open slept until the first close";
        vfs_close(second);
}

TEST_F(control_test, switch_documents_through_device_and_attribute)
{
        EXPECT_EQ(read_file("/sys/module/zet/tbq"), "tbq status: running\n");
        // The result counts the newline too: both bytes of the text are consumed, although only
        // the 0 matters.
        EXPECT_EQ(write_file("/sys/module/zet/tbq", "0\n"), 2);
        EXPECT_EQ(read_file("/sys/module/zet/tbq"), "tbq status: stopped\n");
        EXPECT_EQ(write_file("/sys/module/zet/tbq", "false"), 5);
        EXPECT_EQ(tbq.status, (u32)STATUS_STOPPED) << "already stopped: nothing";
        EXPECT_EQ(write_file("/dev/tbq", "true"), 4);
        EXPECT_EQ(read_file("/sys/module/zet/tbq"), "tbq status: running\n");
        EXPECT_EQ(write_file("/dev/tbq", "1"), 1);
        EXPECT_EQ(tbq.status, (u32)STATUS_RUNNING);
}

TEST_F(control_test, rejected_group_configuration_fails_the_attribute_write_only)
{
        const std::string bad = R"({"MaxBacklogPackets": 1000001})";
        // One above the upper limit of 1000000. The same text goes to both paths to show the
        // difference: the attribute hands back -1, while the device write has already returned its
        // full length when the close rejects the document.
        EXPECT_EQ(write_file("/sys/module/zet/tbq", bad), -1);
        EXPECT_EQ(write_file("/dev/tbq", bad), (long)bad.size()) << "a close always succeeds";
        EXPECT_EQ(tbq.max_backlog_packets, 10000u);
}

TEST_F(control_test, settings_alone_change_at_once_without_a_swap)
{
        // The count of grace periods serves as the witness: stopping the engine would wait for
        // one, so an unchanged count means the settings were stored while it ran.
        u64 grace = kernel_grace_periods();
        EXPECT_GT(write_file("/dev/tbq", R"({"MaxBacklogPackets": 7, "LatencyShift": 3})"), 0);
        EXPECT_EQ(tbq.max_backlog_packets, 7u);
        EXPECT_EQ(tbq.latency_shift, 3u);
        EXPECT_EQ(tbq.status, (u32)STATUS_RUNNING);
        EXPECT_EQ(kernel_grace_periods(), grace) << "no stop request was made";
}

TEST_F(control_test, group_rules_are_swapped_on_a_running_and_a_stopped_engine)
{
        const std::string doc =
            R"({"Rules":[{"Name":"home","UploadLimit":{"Shared":"1M","PerIp":"100K"},
                                   "DownloadLimit":{"Shared":"2M","PerIp":"200K"}}]})";
        EXPECT_GT(write_file("/dev/tbq", doc), 0);
        ASSERT_EQ(tbq.rule_count, 1u);
        EXPECT_STREQ(tbq.sched[0].buckets[0].name, "home");
        // Rates are held at 10 units per K, with 1M equal to 1000K: the shared upload limit of 1M
        // gives 10000, and the per-IP download limit of 200K gives 2000. Index 0 of sched is
        // upload and index 1 is download.
        EXPECT_EQ(tbq.sched[0].buckets[0].tc.rate, 10000);
        EXPECT_EQ(tbq.sched[1].buckets[0].per_ip_rate, 2000u);
        EXPECT_EQ(tbq.status, (u32)STATUS_RUNNING) << "stopped, swapped, running again";

        write_file("/sys/module/zet/tbq", "0");
        EXPECT_GT(write_file("/dev/tbq", R"({"Rules":[]})"), 0);
        EXPECT_EQ(tbq.rule_count, 0u);
        EXPECT_EQ(tbq.status, (u32)STATUS_STOPPED) << "a stopped engine stays stopped";
}

TEST_F(control_test, valid_wans_command)
{
        EXPECT_GT(write_file("/dev/tbq", R"({"Operation":"SetValidWans","WANID":5})"), 0);
        EXPECT_EQ(wanid_bit, 5u);
        EXPECT_EQ(read_file("/proc/zet/wanid"), "wan_id:0x00000005\n");
        kernel_log_clear();
        // A zero WANID and a missing one are refused alike, hence the two log lines, and the
        // earlier value 5 stays. The writes still return a positive count because the refusal
        // happens at the close.
        EXPECT_GT(write_file("/dev/tbq", R"({"Operation":"SetValidWans","WANID":0})"), 0);
        EXPECT_GT(write_file("/dev/tbq", R"({"Operation":"SetValidWans"})"), 0);
        EXPECT_EQ(log_count("*TBQ* wanid parse failed\n"), 2u);
        EXPECT_EQ(wanid_bit, 5u);
}

// One write to a parameter file and what must follow: the returned byte count or negative errno,
// the single log line if there is one, and the text read back afterwards.
struct param_case {
        const char *path;
        const char *text;
        long result;
        const char *log; /* null: none */
        const char *after;
};

TEST_F(control_test, module_parameters)
{
        const std::string dir = "/sys/module/zet/parameters/";
        // The rows run in order and build on each other: a rejected row expects the value left by
        // the last accepted row for that parameter. Moving or removing an accepted row changes
        // what later rows must expect. The value 4294967296 is 2^32, the first that no longer fits
        // 32 bits.
        const param_case cases[] = {
            {"tbq_latency_shift", "10", 2, nullptr, "10\n"},
            {"tbq_latency_shift", "11", -EINVAL,
             "*TBQ* bad latency_shift: 11, out of range: [0, 10]\n", "10\n"},
            {"tbq_latency_shift", "5x", -EINVAL, "*TBQ* bad uint parameter: [5x]\n", "10\n"},
            {"tbq_latency_shift", "5\n", 2, nullptr, "5\n"},
            {"tbq_latency_shift", " 6 \n", 4, nullptr, "6\n"},
            {"tbq_latency_shift", "-1", -EINVAL, "*TBQ* bad uint parameter: [-1]\n", "6\n"},
            {"tbq_latency_shift", "4294967296", -EINVAL, "*TBQ* bad uint parameter: [4294967296]\n",
             "6\n"},
            {"tbq_max_backlog_packets", "1000000", 7, nullptr, "1000000\n"},
            {"tbq_max_backlog_packets", "1000001", -EINVAL,
             "*TBQ* bad max_backlog_packets: 1000001, out of range: [0, 1000000]\n", "1000000\n"},
            {"tbq_disable_timeout", "60", 2, nullptr, "60\n"},
            {"tbq_disable_timeout", "61\n", -EINVAL,
             "*TBQ* bad disable_timeout: 61, out of range: [0, 60]\n", "60\n"},
            {"version", "1.0", -EACCES, nullptr, "0.9.1\n"},
            {"backlog_packets", "5", -EACCES, nullptr, "0\n"},
        };
        for (const auto &c : cases) {
                kernel_log_clear();
                EXPECT_EQ(write_file(dir + c.path, c.text), c.result) << c.path << " " << c.text;
                if (c.log)
                        EXPECT_EQ(log_lines(), (std::vector<std::string>{c.log})) << c.text;
                else
                        EXPECT_TRUE(kernel_log_records().empty()) << c.text;
                EXPECT_EQ(read_file(dir + c.path), c.after) << c.path << " " << c.text;
        }
}

TEST_F(control_test, unload_refuses_to_restart_the_engine)
{
        /* After the unload's first step no command may change the status. */
        tbq_reload_close();
        char on[] = "1";
        // The status is set directly, because a stop command would be refused once
        // tbq_reload_close has run.
        tbq.status = STATUS_STOPPED;
        tbq_reload(on, 1);
        EXPECT_EQ(tbq.status, (u32)STATUS_STOPPED);
        char swap[] = R"({"Rules":[{"Name":"x"}]})";
        EXPECT_EQ(tbq_reload(swap, sizeof(swap)), -1);
        EXPECT_EQ(tbq.rule_count, 0u);
        // Commands are admitted again and the status is put back by hand, undoing the two changes
        // made to global state above.
        tbq_reload_open();
        tbq.status = STATUS_RUNNING;
}

TEST_F(control_test, single_rule_table)
{
        const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        EXPECT_EQ(find_hnode_by_mac(mac), nullptr) << "empty after load";
        kernel_log_clear();
        write_file("/dev/tbq", R"({"Operation":"AddSingleRule","Rules":[
                {"Mac":"00:11:22:33:44:55","UploadLimit":"2M","DownloadLimit":"10M"}]})");
        // The pointer is kept so that the update below can be shown to change this very node
        // rather than replace it or add a second.
        user_tbq_hnode *node = find_hnode_by_mac(mac);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->uplimit, 20000);
        EXPECT_EQ(node->downlimit, 100000);
        EXPECT_TRUE(log_has("### list add rule count= 1\n"));

        write_file("/dev/tbq", R"({"Operation":"UpdSingleRule","Rules":[
                {"Mac":"00:11:22:33:44:55","UploadLimit":"3000000K","DownloadLimit":"0"}]})");
        EXPECT_EQ(find_hnode_by_mac(mac), node) << "one node per MAC";
        // At 10 units per K the text would give 30000000, so the stored 20000000 shows that large
        // limits are capped.
        EXPECT_EQ(node->uplimit, 20000000);
        EXPECT_EQ(node->downlimit, TBQ_RATE_MAX) << "a limit of 0 means no limit";

        kernel_log_clear();
        // The missing MAC comes first on purpose: the list is worked through in order and ends at
        // the first failure, so the existing rule after it survives.
        write_file("/dev/tbq", R"({"Operation":"DelSingleRule","Rules":[
                {"Mac":"00:11:22:33:44:66"},{"Mac":"00:11:22:33:44:55"}]})");
        EXPECT_TRUE(log_has("*TBQ* node not exist\n"));
        EXPECT_NE(find_hnode_by_mac(mac), nullptr) << "deletion stopped at the missing MAC";

        // Adds a second node under another MAC, so that the flush has two to remove.
        write_file("/dev/tbq", R"({"Operation":"AddSingleRule","Rules":[
                {"Mac":"aa:bb:22:33:44:55","UploadLimit":"1M","DownloadLimit":"1M"}]})");
        kernel_log_clear();
        // The command carries no Rules, which produces the "not object" line, yet the flush is
        // still carried out.
        write_file("/dev/tbq", R"({"Operation":"FlushSingleRule"})");
        EXPECT_TRUE(log_has("*TBQ* config is not object\n"));
        size_t dels = 0;
        // Each removed node logs a line starting with "del ", so counting these prefixes counts
        // the nodes freed.
        for (const auto &l : log_lines())
                dels += l.rfind("del ", 0) == 0;
        EXPECT_EQ(dels, 2u);
        EXPECT_EQ(find_hnode_by_mac(mac), nullptr);
}

TEST_F(control_test, macs_differing_in_their_first_bytes_share_a_bucket)
{
        const u8 a[6] = {0x01, 0x02, 0x22, 0x33, 0x44, 0x55};
        const u8 b[6] = {0x0a, 0x0b, 0x22, 0x33, 0x44, 0x55};
        EXPECT_EQ(user_tbq_bucket_of(a), user_tbq_bucket_of(b));
        // Limits here are numbers in K, already past the text parsing, and are stored times 10:
        // 1000 becomes 10000.
        tbq_single_rule rules[2] = {{0, {}, 1000, 1000}, {0, {}, 2000, 2000}};
        memcpy(rules[0].mac, a, 6);
        memcpy(rules[1].mac, b, 6);
        tbq_single_config list = {rules, 2};
        // The result is 1 for a list of two rules, so it signals success and is not a count.
        EXPECT_EQ(update_user_tbq_info(&list), 1);
        // With both nodes in one bucket, the lookup has to compare the whole MAC. Matching on the
        // bucket or the last four bytes alone would give the same node, and so the same limit, for
        // both.
        EXPECT_EQ(find_hnode_by_mac(a)->uplimit, 10000);
        EXPECT_EQ(find_hnode_by_mac(b)->uplimit, 20000);
}

} // namespace
