/*
 * The delay lines as the run loop sees them: the earliest head over all
 * lines, and the first line stage that has it, kept as packets enter the
 * lines at their tails and leave at the earliest head.
 */
#include <gtest/gtest.h>

#include "sim/world/link.h"
#include "sim/world/meter.h"

namespace
{

using sim::NIL;
using sim::wan_link;

/* The earliest head over every line stage, and the first stage with it, found by looking at all. */
std::pair<u64, size_t> earliest_line(const wan_link &l)
{
        std::pair<u64, size_t> best{~0ull, wan_link::Q_LINES};
        for (size_t s = wan_link::Q_LINES; s < l.stages.size(); s++)
                if (l.stages[s].head_t < best.first)
                        best = {l.stages[s].head_t, s};
        return best;
}

TEST(link_test, the_lines_earliest_head_is_the_first_among_equals_after_every_step)
{
        struct step_mix {
                const char *what;
                u32 lines;     /* one-way delays, two stages each */
                u32 spread;    /* a new packet's time: the stage's last plus up to this */
                u32 push_in_8; /* of every 8 steps, how many push */
        };
        const step_mix mixes[] = {
            {"many ties, lines fill up", 3, 2, 6},
            {"many ties, lines run empty", 4, 1, 3},
            {"few ties, one line", 1, 1000, 5},
            {"few ties, many lines", 8, 50, 4},
        };
        for (const step_mix &mix : mixes) {
                SCOPED_TRACE(mix.what);
                sim::scenario sc;
                sc.link.down_bps = sc.link.up_bps = 1000000;
                sim::meter m;
                wan_link l(sc, m);
                for (u32 k = 0; k < mix.lines; k++)
                        l.line_for(1000 * (k + 1));
                std::vector<u64> last(l.stages.size(), 0);
                u64 now = 0, rnd = 12345;
                u32 pushed = 0, popped = 0;
                for (int n = 0; n < 4000; n++) {
                        rnd = rnd * 6364136223846793005ull + 1442695040888963407ull;
                        u32 r = (u32)(rnd >> 33);
                        if (r % 8 < mix.push_in_8 || l.lines_head_t == ~0ull) {
                                size_t s = wan_link::Q_LINES + (r >> 3) % (2 * mix.lines);
                                u32 i = l.pkts.slot();
                                last[s] = std::max(last[s], now) + (r >> 8) % (mix.spread + 1);
                                l.pkts[i].t_event = last[s];
                                l.line_push(s, i);
                                pushed++;
                        } else {
                                size_t s = l.lines_first;
                                ASSERT_NE(l.stages[s].head, NIL);
                                now = l.stages[s].head_t;
                                l.pkts.release(l.pkts.pop(l.stages[s]));
                                l.lines_rescan();
                                popped++;
                        }
                        auto want = earliest_line(l);
                        ASSERT_EQ(l.lines_head_t, want.first) << "step " << n;
                        if (want.first != ~0ull) {
                                ASSERT_EQ(l.lines_first, want.second) << "step " << n;
                        }
                }
                EXPECT_GT(pushed, 500u);
                EXPECT_GT(popped, 500u);
        }
}

} // namespace
