/*
 * The pages under /proc/zet, read the way cat reads them, for a small
 * engine: four group rules with included and excluded ranges, users taken
 * in under them (one covered by no rule, one moved to rule 0 by its single
 * rule), and single rules that share a hash chain.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config_builder.h"
#include "fixture.h"
#include "kernel/bh.h"
#include "kernel/netfilter.h"
#include "kmbase/kmbase.h"
#include "packets.h"
#include "zet/control/single_rule.h"
#include "zet/debug/proc.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

class proc_test : public zet_fixture
{
      protected:
        std::vector<struct km_user *> users;

        void TearDown() override
        {
                /* The base module's free event takes each user off the engine's list. */
                for (struct km_user *u : users)
                        km_user_free(u);
                zet_fixture::TearDown();
        }

        /* Adopted as the control path adopts a configuration: with the engine stopped. */
        static void apply(const config_builder &b)
        {
                struct tbq_config cfg = b.build();
                u32 status = tbq.status;
                tbq.status = STATUS_STOPPED;
                tbq_global_set_config(&cfg);
                tbq.status = status;
        }

        /* A user taken in as admission takes it in, by a first connection. */
        struct tbq_online_ip_track *take_in(u32 ip, u8 mac_last)
        {
                const u8 mac[6] = {0x02, 0, 0, 0, 0, mac_last};
                struct km_user *u = km_user_alloc(htonl(ip), mac);
                users.push_back(u);
                struct nf_conn *ct = km_conn_alloc(u, IPPROTO_TCP, u->ip, htons(40000),
                                                   htonl(pkt::ip(203, 0, 113, 5)), htons(80));
                local_bh_disable();
                struct tbq_online_ip_track *t = tbq_online_ip_track_alloc(ct);
                local_bh_enable();
                nf_conntrack_put(&ct->ct_general);
                return t;
        }

        static void add_single(const std::vector<struct tbq_single_rule> &rules)
        {
                std::vector<struct tbq_single_rule> copy = rules;
                struct tbq_single_config list = {copy.data(), (u32)copy.size()};
                ASSERT_EQ(update_user_tbq_info(&list), 1);
        }

        static struct tbq_single_rule single(std::initializer_list<u8> mac, u32 up, u32 down)
        {
                struct tbq_single_rule r = {};
                std::copy(mac.begin(), mac.end(), r.mac);
                r.UploadLimit = up;
                r.DownloadLimit = down;
                return r;
        }

        static config_builder four_rules()
        {
                config_builder b;
                b.rule("office")
                    .upload(50000, 10000)
                    .download(200000, 40000)
                    .include(pkt::ip(192, 168, 1, 0), pkt::ip(192, 168, 1, 255), 3);
                b.rule("guests")
                    .upload(30000, 3000)
                    .download(60000, 6000)
                    .include(pkt::ip(10, 0, 0, 1), pkt::ip(10, 0, 0, 100), 2)
                    .include(pkt::ip(172, 16, 0, 0), pkt::ip(172, 16, 255, 255), 5)
                    .exclude(pkt::ip(10, 0, 0, 50), pkt::ip(10, 0, 0, 60));
                b.rule("lab")
                    .upload(80000, 12345)
                    .download(90000, 23456)
                    .include(pkt::ip(192, 168, 1, 1), pkt::ip(192, 168, 1, 100), 7);
                /* Only an excluded list: listed in the second section, covers nobody. */
                b.rule("quiet").exclude(pkt::ip(192, 168, 1, 200), pkt::ip(192, 168, 1, 210));
                return b;
        }
};

TEST_F(proc_test, fixed_pages)
{
        wanid_bit = 0x5;
        const struct {
                const char *page;
                const char *text;
        } cases[] = {
            {"version", "zet version: v2.0.6.6872, build date: Wed Oct 27 15:32:14 CST 2021\n"},
            {"status", "STATUS_RUNNING:0; STATUS_STOPPED:1; STATUS_STOPPING:2; "
                       "STATUS_WAITING_STOP:3; \nnow_status_is:0\n"},
            {"wanid", "wan_id:0x00000005\n"},
        };
        for (const auto &c : cases)
                EXPECT_EQ(read_file(std::string("/proc/zet/") + c.page), c.text) << c.page;
        wanid_bit = 0;
}

TEST_F(proc_test, empty_engine_shows_headers_only)
{
        EXPECT_EQ(read_file("/proc/zet/user_tbq"),
                  "user_ip            user_mac            rule_mask        rule_id            "
                  "up_rate             down_rate        up_tokens        donw_tokens     \n");
        EXPECT_EQ(read_file("/proc/zet/single_rule"),
                  "zet_single_rule:\n"
                  "hash_nr    ip         mac                uplimit          downlimit       \n");
        EXPECT_EQ(read_file("/proc/zet/group_rule"),
                  "zet_ipcludegroup_rule:\n"
                  "rule_name      ip_min         ip_max         weight       u_global     "
                  "d_global     u_user       d_user      \n"
                  "\n"
                  "zet_ipexcludegroup_rule:\n"
                  "rule_name      ip_min         ip_max         weight       u_global     "
                  "d_global     u_user       d_user      \n"
                  "\n");
}

/*
 * 192.168.1.7 falls under rules 0 and 2 (mask 5), 192.168.2.5 under none,
 * 10.0.0.9 under rule 1, and 172.16.3.4, also under rule 1 by address, is
 * moved to rule 0 by its single rule. Rates are per-user rates / 10.
 */
TEST_F(proc_test, user_page_lists_every_rule_of_every_user)
{
        apply(four_rules());
        add_single({single({0x02, 0, 0, 0, 0, 4}, 2000, 10000)});
        struct tbq_online_ip_track *a = take_in(pkt::ip(192, 168, 1, 7), 1);
        take_in(pkt::ip(192, 168, 2, 5), 3);
        take_in(pkt::ip(10, 0, 0, 9), 2);
        take_in(pkt::ip(172, 16, 3, 4), 4);
        a->sched[0].users[0].tc.tokens = -1500;
        a->sched[1].users[2].tc.tokens = 700;

        /* The first rule line continues the user's line; a user without rules runs into the next.
         */
        EXPECT_EQ(read_file("/proc/zet/user_tbq"),
                  "user_ip            user_mac            rule_mask        rule_id            "
                  "up_rate             down_rate        up_tokens        donw_tokens     \n"
                  "192.168.1.7        02:00:00:00:00:01    5               0                  "
                  "1000                4000             -1500            0               \n"
                  "2                  1234                2345             0                "
                  "700             \n"
                  "192.168.2.5        02:00:00:00:00:03    0               "
                  "10.0.0.9           02:00:00:00:00:02    2               1                  "
                  "300                 600              0                0               \n"
                  "172.16.3.4         02:00:00:00:00:04    1               0                  "
                  "2000                10000            0                0               \n");
}

TEST_F(proc_test, group_page_lists_included_then_excluded_ranges)
{
        apply(four_rules());
        /* A rule's first range continues its name's line; later ranges start a line. */
        EXPECT_EQ(read_file("/proc/zet/group_rule"),
                  "zet_ipcludegroup_rule:\n"
                  "rule_name      ip_min         ip_max         weight       u_global     "
                  "d_global     u_user       d_user      \n"
                  "office        192.168.1.0    192.168.1.255  3            5000         "
                  "20000        1000         4000        \n"
                  "guests        10.0.0.1       10.0.0.100     2            3000         "
                  "6000         300          600         \n"
                  "172.16.0.0     172.16.255.255 5            3000         6000         "
                  "300          600         \n"
                  "lab           192.168.1.1    192.168.1.100  7            8000         "
                  "9000         1234         2345        \n"
                  "\n"
                  "zet_ipexcludegroup_rule:\n"
                  "rule_name      ip_min         ip_max         weight       u_global     "
                  "d_global     u_user       d_user      \n"
                  "guests        10.0.0.50      10.0.0.60      1            3000         "
                  "6000         300          600         \n"
                  "quiet         192.168.1.200  192.168.1.210  1            2000000      "
                  "2000000      2000000      2000000     \n"
                  "\n");
}

/* The two MACs that share their last four bytes share a chain. */
TEST_F(proc_test, single_page_lists_chains_in_bucket_order)
{
        const struct {
                struct tbq_single_rule rule;
                const char *rest; /* the line after its bucket number */
        } added[] = {
            {single({0x02, 0, 0, 0, 0, 4}, 2000, 10000),
             "0.0.0.0    02:00:00:00:00:04  2000             10000           \n"},
            {single({0xaa, 0xbb, 0x10, 0x20, 0x30, 0x40}, 500, 1500),
             "0.0.0.0    aa:bb:10:20:30:40  500              1500            \n"},
            {single({0xcc, 0xdd, 0x10, 0x20, 0x30, 0x40}, 3000000, 3000000),
             "0.0.0.0    cc:dd:10:20:30:40  2000000          2000000         \n"},
        };
        std::vector<struct tbq_single_rule> rules;
        for (const auto &a : added)
                rules.push_back(a.rule);
        add_single(rules);
        ASSERT_EQ(user_tbq_bucket_of(added[1].rule.mac), user_tbq_bucket_of(added[2].rule.mac));

        /* By bucket number; within a chain the node added last comes first. */
        std::vector<std::pair<u32, int>> order;
        for (int i = 0; i < 3; i++)
                order.push_back({user_tbq_bucket_of(added[i].rule.mac), -i});
        std::sort(order.begin(), order.end());
        std::string expected = "zet_single_rule:\n"
                               "hash_nr    ip         mac                uplimit          "
                               "downlimit       \n";
        for (const auto &[bucket, i] : order) {
                char b[16];
                snprintf(b, sizeof(b), "%-10u ", bucket);
                expected += std::string(b) + added[-i].rest;
        }
        EXPECT_EQ(read_file("/proc/zet/single_rule"), expected);
}

/*
 * 224 single rules in one chain make a page longer than the buffer: it is
 * cut at 12,288 bytes, the handler says so, and the byte after the buffer
 * is never written.
 */
TEST_F(proc_test, long_page_is_cut_at_the_buffer_end)
{
        std::string full = "zet_single_rule:\n"
                           "hash_nr    ip         mac                uplimit          downlimit    "
                           "   \n";
        const u8 any[6] = {0, 0, 0x10, 0x20, 0x30, 0x40};
        u32 bucket = user_tbq_bucket_of(any);
        std::vector<std::string> lines;
        for (int chunk = 0; chunk < 7; chunk++) {
                std::vector<struct tbq_single_rule> rules;
                for (int i = 0; i < 32; i++) {
                        int k = chunk * 32 + i;
                        rules.push_back(single({(u8)k, 0x01, 0x10, 0x20, 0x30, 0x40}, (u32)(k + 1),
                                               2 * (u32)(k + 1)));
                        char l[128];
                        snprintf(l, sizeof(l), "%-10u %-10s %02x:01:10:20:30:40  %-16d %-16d\n",
                                 bucket, "0.0.0.0", k, k + 1, 2 * (k + 1));
                        lines.push_back(l);
                }
                add_single(rules);
        }
        /* One chain, newest node first. */
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                full += *it;
        ASSERT_GT(full.size(), (size_t)ZET_PROC_BUFF_SIZE);

        char *buff = km_proc_get_formatted_info_buff();
        buff[ZET_PROC_BUFF_SIZE] = 'X';
        EXPECT_EQ(zet_proc_single_rule_show(), (u32)ZET_PROC_BUFF_SIZE);
        EXPECT_EQ(buff[ZET_PROC_BUFF_SIZE], 'X');
        buff[ZET_PROC_BUFF_SIZE] = 0;

        std::string page = read_file("/proc/zet/single_rule");
        EXPECT_EQ(page.size(), (size_t)ZET_PROC_BUFF_SIZE);
        EXPECT_EQ(page, full.substr(0, ZET_PROC_BUFF_SIZE));

        /* A shorter page read next shows nothing of the long one. */
        user_tbq_list_flush();
        EXPECT_EQ(read_file("/proc/zet/single_rule"),
                  "zet_single_rule:\n"
                  "hash_nr    ip         mac                uplimit          downlimit       \n");
}

} // namespace
