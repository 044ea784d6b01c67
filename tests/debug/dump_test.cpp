/*
 * The traffic-control dumps. The backlog dump only reads counters, so its
 * users and connections are records filled here and linked into the
 * engine's lists for the length of a test.
 */
#include <cstring>
#include <memory>
#include <tuple>

#include "fixture.h"
#include "kernel/bh.h"
#include "zet/debug/dump.h"

using namespace zet_test;

namespace
{

class dump_test : public zet_fixture
{
      protected:
        /* Test-owned records: the dump reads only the fields set here. */
        std::vector<std::unique_ptr<struct tbq_online_ip_track>> tracks;
        std::vector<std::unique_ptr<struct tbq_flow_ext>> flows;

        void TearDown() override
        {
                for (auto &t : tracks)
                        list_del(&t->link);
                for (auto &f : flows)
                        list_del(&f->link);
                memset(tbq_prio_count, 0, sizeof(tbq_prio_count));
                zet_fixture::TearDown();
        }

        /* A user with download backlog weight and octets in the rules given. */
        struct tbq_online_ip_track *
        user(std::initializer_list<std::tuple<int, u32, u32>> down_rules = {})
        {
                tracks.push_back(std::make_unique<struct tbq_online_ip_track>());
                struct tbq_online_ip_track *t = tracks.back().get();
                for (auto [n, weight, octets] : down_rules) {
                        t->sched[1].users[n].tc.backlog_weight = weight;
                        t->sched[1].users[n].base.octets = octets;
                }
                list_add_tail(&t->link, &tbq.users);
                return t;
        }

        /* A connection with (weight, deficit, octets) for upload and download. */
        void flow(std::tuple<u32, s32, u32> up, std::tuple<u32, s32, u32> down)
        {
                flows.push_back(std::make_unique<struct tbq_flow_ext>());
                struct tbq_flow_ext *f = flows.back().get();
                std::tie(f->backlog[0].base.weight, f->backlog[0].base.deficit,
                         f->backlog[0].base.octets) = up;
                std::tie(f->backlog[1].base.weight, f->backlog[1].base.deficit,
                         f->backlog[1].base.octets) = down;
                list_add_tail(&f->link, &tbq.flows);
        }

        /* The dump into a buffer of `size`, with the bytes after it watched. */
        static std::string dump(int size)
        {
                std::vector<char> buf((size_t)size + 64, '#');
                local_bh_disable();
                int n = tbq_dump_tc_info(buf.data(), size);
                local_bh_enable();
                EXPECT_LT(n, size > 0 ? size : 1);
                for (size_t i = (size_t)size; i < buf.size(); i++)
                        EXPECT_EQ(buf[i], '#') << "written past the buffer at " << i;
                if (size > 0) {
                        EXPECT_EQ(buf[(size_t)n], '\0');
                }
                return std::string(buf.data(), (size_t)n);
        }
};

const char user_header[] = "num              weight           octets          \n";
const char flow_header[] = "weight   deficit  octets   | weight(down) deficit(down) octets(down)\n";

TEST_F(dump_test, class_counts_make_one_log_line)
{
        const struct {
                u32 counts[TBQ_PRIO_NUM];
                const char *line;
        } cases[] = {
            {{0, 0, 0, 0, 0, 0, 0, 0}, "~~~~~~~~0  0  0  0  0  0  0  ~~~~~~~\n"},
            /* Class 7 is not shown. */
            {{5, 0, 2, 0, 1, 0, 3, 9}, "~~~~~~~~5  0  2  0  1  0  3  ~~~~~~~\n"},
            /* The widest counts still fit the line. */
            {{1u << 31, 1u << 31, 1u << 31, 1u << 31, 1u << 31, 1u << 31, 1u << 31, 0},
             "~~~~~~~~-2147483648  -2147483648  -2147483648  -2147483648  -2147483648  "
             "-2147483648  -2147483648  ~~~~~~~\n"},
        };
        for (const auto &c : cases) {
                memcpy(tbq_prio_count, c.counts, sizeof(c.counts));
                kernel_log_clear();
                tbq_dump_prio_count();
                ASSERT_EQ(kernel_log_records().size(), 1u);
                EXPECT_EQ(kernel_log_records()[0].text, c.line);
                EXPECT_EQ(kernel_log_records()[0].level, LOGLEVEL_DEFAULT);
        }
}

TEST_F(dump_test, empty_engine_gives_the_connection_header_alone)
{
        EXPECT_EQ(dump(4096), flow_header);
}

/*
 * Users show their download entries with backlog weight; connections show
 * both directions, and only when download bytes wait.
 */
TEST_F(dump_test, users_then_connections_with_download_bytes)
{
        struct tbq_online_ip_track *first = user({{0, 300, 1500}, {2, 2048, 60}});
        first->sched[0].users[1].tc.backlog_weight = 800; /* upload: not shown */
        user();
        flow({300, -200, 0}, {300, 4096, 1500});
        flow({1500, 100, 900}, {1500, 0, 0}); /* upload backlog only: not listed */
        flow({0, 0, 0}, {64, 12, 7});

        EXPECT_EQ(dump(4096), std::string(user_header) +
                                  "0                300              1500            \n"
                                  "2                2048             60              \n" +
                                  user_header + flow_header +
                                  "300      -200     0        | 300      4096     1500    \n"
                                  "0        0        0        | 64       12       7       \n");
}

/*
 * The header is 69 bytes and a connection line 56: with 200 bytes the
 * second line leaves fewer than 64, and the dump stops there.
 */
TEST_F(dump_test, connection_lines_stop_short_of_the_end)
{
        for (int i = 0; i < 5; i++)
                flow({0, 0, 0}, {300, i, 100});
        EXPECT_EQ(dump(200), std::string(flow_header) +
                                 "0        0        0        | 300      0        100     \n"
                                 "0        0        0        | 300      1        100     \n");
}

/*
 * The user lines are held to the same reserve: with 150 bytes the dump
 * ends after the first rule line (51 + 51 + 64 > 150) and never writes
 * past the buffer, nor does a buffer smaller than one line.
 */
TEST_F(dump_test, user_lines_are_bounded_by_the_buffer)
{
        user({{0, 300, 1500}, {1, 300, 1500}, {2, 300, 1500}});
        user({{0, 300, 1500}});
        flow({0, 0, 0}, {300, 0, 100});
        EXPECT_EQ(dump(150), std::string(user_header) +
                                 "0                300              1500            \n");
        EXPECT_EQ(dump(20), "num              we");
        EXPECT_EQ(dump(0), "");
}

} // namespace
