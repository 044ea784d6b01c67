/*
 * Test fixture: the simulated kernel with the base module up and the zet
 * module loaded, and helpers for time and the log. Every test ends with the
 * module unloaded and checks that nothing it allocated is left.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/misc.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/skbuff.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "sim/world/sim.h"

namespace zet_test
{

/* Every log record's text, in order. */
inline std::vector<std::string> log_lines()
{
        std::vector<std::string> out;
        for (const auto &r : kernel_log_records())
                out.push_back(r.text);
        return out;
}

inline bool log_has(const std::string &text)
{
        for (const auto &r : kernel_log_records())
                if (r.text == text)
                        return true;
        return false;
}

inline size_t log_count(const std::string &text)
{
        size_t n = 0;
        for (const auto &r : kernel_log_records())
                n += r.text == text;
        return n;
}

inline std::string read_file(const std::string &path)
{
        std::string text;
        EXPECT_EQ(vfs_read_file(path, text), 0) << path;
        return text;
}

/* The simulator booted, nothing loaded; allocations are checked at the end. */
class kernel_fixture : public ::testing::Test
{
      protected:
        long alloc_base = 0;
        long skb_base = 0;

        void SetUp() override
        {
                kernel_fail_reset();
                kernel_alloc_fail_next(0);
                kernel_signal_clear();
                sim::boot();
                kernel_log_clear();
                alloc_base = kernel_alloc_live();
                skb_base = kernel_skb_live();
        }

        void TearDown() override
        {
                /* The base module lets go of its records first, as when traffic stops. */
                kmbase_flush();
                if (sim::zet_loaded())
                        sim::rmmod();
                /* Records whose last packet the unload freed go now, not at the base module's next
                 * timer. */
                kmbase_reap();
                EXPECT_EQ(kernel_alloc_live(), alloc_base) << "allocations left after unload";
                EXPECT_EQ(kernel_skb_live(), skb_base) << "packets left after unload";
                sim::shutdown();
        }
};

/* The same with the zet module loaded. */
class zet_fixture : public kernel_fixture
{
      protected:
        void SetUp() override
        {
                kernel_fixture::SetUp();
                ASSERT_EQ(sim::insmod(), 0);
        }

        /* A document written to the control device as echo writes it; it must be taken. */
        void policy(const std::string &doc)
        {
                ASSERT_GT(vfs_write_file("/dev/tbq", doc), 0) << kernel_log_text();
        }
};

} // namespace zet_test
