/*
 * Memory that runs out during a load: whichever allocation of the load
 * fails, the load fails with that step's error and leaves nothing behind,
 * and the next load works.
 */
#include "fixture.h"
#include "kernel/fs.h"
#include "kmbase/kmbase.h"
#include "zet/frame/frame.h"

using namespace zet_test;

namespace
{

class load_memory_test : public kernel_fixture
{
      protected:
        static bool every_slot_null()
        {
                return !km_nf_port_add && !km_nf_port_del && !km_zet_tbq_enqueue &&
                       !km_zet_track_tbq_free && !km_zet_user_tbq_free && !km_tbq_p2p_limit;
        }
};

TEST_F(load_memory_test, each_allocation_of_a_load_may_fail_and_the_load_unwinds)
{
        /* How many allocations a load asks for. */
        u64 before = kernel_alloc_attempts();
        ASSERT_EQ(sim::insmod(), 0);
        u64 asked = kernel_alloc_attempts() - before;
        ASSERT_EQ(sim::rmmod(), 0);
        ASSERT_GE(asked, 3u) << "the class, the device and the switch's file are allocated";

        long live = kernel_alloc_live();
        for (u64 k = 1; k <= asked; k++) {
                SCOPED_TRACE(testing::Message() << "allocation " << k << " of " << asked);
                kernel_alloc_fail_nth(k);
                u64 failed = kernel_alloc_failures();
                int err = sim::insmod();
                EXPECT_EQ(kernel_alloc_failures(), failed + 1);
                kernel_alloc_fail_nth(0);
                EXPECT_LT(err, 0);
                EXPECT_FALSE(sim::zet_loaded());
                EXPECT_TRUE(every_slot_null());
                EXPECT_FALSE(vfs_exists("/dev/tbq"));
                EXPECT_FALSE(vfs_exists("/sys/module/zet/tbq"));
                EXPECT_EQ(kernel_chrdev_count(), 0u);
                EXPECT_EQ(kernel_timers_armed(), 0u);
                EXPECT_EQ(kernel_alloc_live(), live);

                ASSERT_EQ(sim::insmod(), 0) << "a load after the failed one";
                EXPECT_EQ(read_file("/sys/module/zet/tbq"), "tbq status: running\n");
                ASSERT_EQ(sim::rmmod(), 0);
        }
}

/* Only the k-th attempt fails: the ones before and after it succeed. */
TEST_F(load_memory_test, the_kth_allocation_fails_alone)
{
        kernel_alloc_fail_nth(3);
        void *a = kmalloc(8, GFP_KERNEL), *b = kmalloc(8, GFP_KERNEL);
        void *c = kmalloc(8, GFP_KERNEL), *d = kmalloc(8, GFP_KERNEL);
        EXPECT_TRUE(a && b && d);
        EXPECT_EQ(c, nullptr);
        kfree(a);
        kfree(b);
        kfree(d);
}

} // namespace
