/*
 * Module load and unload: the slots of the base module, the unwinding of a
 * failed load, and what unload leaves behind.
 */
#include "fixture.h"
#include "kernel/bh.h"
#include "kernel/fs.h"
#include "kmbase/kmbase.h"
#include "zet/classify/classify.h"
#include "zet/engine/engine.h"
#include "zet/frame/frame.h"

using namespace zet_test;

namespace
{

// Loads and unloads the module in the simulated kernel and compares what the rest of the kernel
// can see of it: the base module's function slots, device, sysfs and proc files, timers, log and
// live allocations. Failures are armed by name before a load, which must then either unwind
// completely or, for the proc pages, carry on without them. The registry tests at the end load no
// module: they set up the handler list themselves and call the two free functions directly, so
// each handler they register must be taken off again before the test returns.
bool every_slot_null()
{
        // The base module calls through these pointers, so one left set after an unload would lead
        // into code that is no longer there.
        return !km_nf_port_add && !km_nf_port_del && !km_zet_tbq_enqueue &&
               !km_zet_track_tbq_free && !km_zet_user_tbq_free && !km_tbq_p2p_limit &&
               !km_zet_tbq_prefetch && !km_zet_user_mac_change;
}

class frame_test : public kernel_fixture
{
};

TEST_F(frame_test, load_fills_every_slot_and_publishes_the_control_plane)
{
        ASSERT_EQ(sim::insmod(), 0);
        EXPECT_EQ(km_nf_port_add, __nf_port_add);
        EXPECT_EQ(km_zet_tbq_enqueue, tbq_nf_hook);
        EXPECT_EQ(km_zet_tbq_prefetch, tbq_nf_hook_prefetch);
        EXPECT_EQ(km_zet_track_tbq_free, __zet_track_tbq_free);
        EXPECT_EQ(km_zet_user_tbq_free, __zet_user_tbq_free);
        EXPECT_EQ(km_zet_user_mac_change, tbq_on_user_mac_change);
        EXPECT_EQ(km_tbq_p2p_limit, __tbq_p2p_limit);
        // This slot is checked only for being set, not for which function it holds.
        EXPECT_TRUE(km_nf_port_del);
        EXPECT_TRUE(vfs_exists("/dev/tbq"));
        EXPECT_TRUE(vfs_exists("/sys/module/zet/tbq"));
        EXPECT_TRUE(vfs_exists("/proc/zet/group_rule"));
        EXPECT_EQ(read_file("/sys/module/zet/tbq"), "tbq status: running\n");
        EXPECT_EQ(tbq.status, (u32)STATUS_RUNNING);
        EXPECT_EQ(tbq.max_backlog_packets, 10000u);
        EXPECT_EQ(tbq.latency_shift, 7u);
        // In seconds: a stop that cannot finish gives up after 2 * HZ jiffies.
        EXPECT_EQ(tbq.disable_timeout, 2u);
        EXPECT_EQ(tbq.rule_count, 0u);
        EXPECT_EQ(wanid_bit, 0u);
        EXPECT_EQ(kernel_timers_armed(), 1u) << "the per-jiffy timer runs from load";
        EXPECT_TRUE(log_has("zet_debug_init_proc 285 zet_debug init success!!!\n"));
}

TEST_F(frame_test, unload_clears_every_slot_and_leaves_nothing)
{
        ASSERT_EQ(sim::insmod(), 0);
        // Time moves on first, so that the unload has to stop a timer that has already been
        // running, not one freshly armed.
        sim::advance(10);
        ASSERT_EQ(sim::rmmod(), 0);
        EXPECT_TRUE(every_slot_null());
        EXPECT_FALSE(vfs_exists("/dev/tbq"));
        EXPECT_FALSE(vfs_exists("/sys/module/zet/tbq"));
        EXPECT_FALSE(vfs_exists("/sys/module/zet/parameters/version"));
        EXPECT_FALSE(vfs_exists("/proc/zet/version"));
        EXPECT_EQ(kernel_chrdev_count(), 0u);
        EXPECT_EQ(kernel_timers_armed(), 0u);
        EXPECT_TRUE(log_has("zet_debug_cleanup_proc 296 zet_debug exit!!!\n"));
        /* The fixture checks that no allocation is left. */
}

/* Each registration step that can fail unwinds the load completely. */
struct load_failure {
        // Name of the kernel call that is made to fail, as kernel_fail_call() takes it.
        const char *fail_point;
        int error;
        // Compared with the whole log, so an empty list means that the load must fail without a
        // word.
        std::vector<std::string> log;
};

class load_failure_test : public kernel_fixture, public ::testing::WithParamInterface<load_failure>
{
};

TEST_P(load_failure_test, unwinds_and_returns_the_error)
{
        const load_failure &c = GetParam();
        kernel_fail_call(c.fail_point);
        EXPECT_EQ(sim::insmod(), c.error);
        EXPECT_FALSE(sim::zet_loaded());
        EXPECT_EQ(log_lines(), c.log);
        EXPECT_TRUE(every_slot_null());
        EXPECT_EQ(kernel_chrdev_count(), 0u);
        EXPECT_FALSE(vfs_exists("/dev/tbq"));
        EXPECT_FALSE(vfs_exists("/sys/module/zet/tbq"));
        EXPECT_FALSE(vfs_exists("/sys/module/zet/parameters/version"));
        EXPECT_EQ(kernel_timers_armed(), 0u);
        // Checked before the second load, which allocates again; the fixture's own check comes
        // only after that load has been removed.
        EXPECT_EQ(kernel_alloc_live(), alloc_base);
        /* A later load works. */
        EXPECT_EQ(sim::insmod(), 0);
}

// -22 is -EINVAL, the error that the load then returns.
const char *const device_failed = "*TBQ* tbq_device_init failed: -22\n";

// The first four steps fail inside the device setup and all end in -EINVAL, whatever went wrong
// below: the region case logs -16 (-EBUSY) itself, yet the load returns -22. The sysfs file comes
// after the device, so its case also shows that a finished device is taken down again; it returns
// -ENOMEM and logs nothing.
INSTANTIATE_TEST_SUITE_P(steps, load_failure_test,
                         ::testing::Values(
                             load_failure{
                                 "alloc_chrdev_region",
                                 -EINVAL,
                                 {"[err: tbq_register_chrdev,1110] ====tbq register chr dev region "
                                  "failed. -16\n",
                                  device_failed}},
                             load_failure{"cdev_add", -EINVAL, {device_failed}},
                             load_failure{"class_create", -EINVAL, {device_failed}},
                             load_failure{"device_create", -EINVAL, {device_failed}},
                             load_failure{"sysfs_create_file", -ENOMEM, {}}));

TEST_F(frame_test, failed_proc_setup_does_not_fail_the_load)
{
        kernel_fail_call("proc_mkdir");
        ASSERT_EQ(sim::insmod(), 0);
        // The debug setup reports success before the directory is tried, so both lines appear, in
        // this order.
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{"zet_debug_init_proc 285 zet_debug init success!!!\n",
                                            "structure zet dir failed!\n"}));
        EXPECT_FALSE(vfs_exists("/proc/zet/version"));
        EXPECT_TRUE(vfs_exists("/dev/tbq"));
}

TEST_F(frame_test, missing_proc_buffer_creates_no_page)
{
        kernel_fail_call("km_proc_get_formatted_info_buff");
        ASSERT_EQ(sim::insmod(), 0);
        // Without the buffer the setup stops early: neither the success line nor a directory
        // failure follows.
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{"zet_debug_init_proc 281 malloc buffer failed!!!\n"}));
        EXPECT_FALSE(vfs_exists("/proc/zet/version"));
}

/* The registry behind the two free slots. */
std::vector<std::string> calls;
// The four handlers are plain function pointers and cannot capture anything, so they note their
// runs in the file-level list.
void first_user(tbq_online_ip_track *)
{
        calls.push_back("first user");
}
void first_flow(tbq_flow_ext *)
{
        calls.push_back("first flow");
}
void second_user(tbq_online_ip_track *)
{
        calls.push_back("second user");
}
void second_flow(tbq_flow_ext *)
{
        calls.push_back("second flow");
}

TEST_F(frame_test, track_registry_runs_handlers_in_registration_order)
{
        zet_track_tbq_init();
        // The events live on the stack while the registry refers to them, which is why both are
        // unregistered before the test ends.
        zet_track_event first{{nullptr, nullptr}, first_user, first_flow};
        zet_track_event second{{nullptr, nullptr}, second_user, second_flow};
        // Zeroed bytes serve as the record for both free functions, since these handlers ignore
        // their argument.
        alignas(void *) unsigned char record[256] = {};

        calls.clear();
        __zet_user_tbq_free(record);
        __zet_track_tbq_free(record);
        EXPECT_TRUE(calls.empty()) << "an empty registry calls nothing";

        zet_track_event_register(&first);
        zet_track_event_register(&second);
        __zet_user_tbq_free(record);
        __zet_track_tbq_free(record);
        // Each free call runs one kind of handler through the whole registry: both user handlers
        // first, then both flow handlers.
        EXPECT_EQ(calls, (std::vector<std::string>{"first user", "second user", "first flow",
                                                   "second flow"}));

        // Taking out the head of the list must leave the second event reachable.
        zet_track_event_unregister(&first);
        calls.clear();
        __zet_track_tbq_free(record);
        EXPECT_EQ(calls, (std::vector<std::string>{"second flow"}));
        zet_track_event_unregister(&second);
        // Every disabling of bottom halves during the calls above must have been paired with an
        // enabling.
        EXPECT_EQ(kernel_bh_depth(), 0);
}

/* The connection area handed to the handlers starts where the base module put it. */
tbq_flow_ext *seen_flow;
void note_flow(tbq_flow_ext *f)
{
        // The address is kept only to be compared; the area it points into ends with the test.
        seen_flow = f;
}

TEST_F(frame_test, connection_free_passes_the_engine_area)
{
        zet_track_tbq_init();
        // The user handler may stay null here because only the connection free is called.
        zet_track_event ev{{nullptr, nullptr}, nullptr, note_flow};
        zet_track_event_register(&ev);
        km_ct_ext ext{};
        __zet_track_tbq_free(&ext);
        EXPECT_EQ(seen_flow, tbq_flow_ext_of(&ext));
        zet_track_event_unregister(&ev);
}

} // namespace
