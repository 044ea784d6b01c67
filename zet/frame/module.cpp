/*
 * Module load and unload. The order matters: the port table and the engine
 * record exist before any slot that reaches them is filled, the free hooks
 * and handlers before the control plane, and the packet hook is filled only
 * once everything it touches is ready. Unload runs the order backwards,
 * draining the engine before anything it uses is freed.
 */
#include "kernel/bh.h"
#include "kernel/bug.h"
#include "zet/classify/classify.h"
#include "zet/control/control.h"
#include "zet/control/single_rule.h"
#include "zet/debug/proc.h"
#include "zet/engine/engine.h"
#include "zet/frame/frame.h"

struct module zet_module = {
    "zet", {"zet"}, zet_params, zet_num_params, zet_tbq_init, zet_tbq_fini, false,
};

static struct zet_track_event zet_tbq_track_event = {
    {nullptr, nullptr},
    tbq_on_user_free,
    tbq_on_flow_free,
};

static void zet_tbq_unwind(void)
{
        km_nf_port_add = nullptr;
        km_nf_port_del = nullptr;
        km_zet_user_tbq_free = nullptr;
        km_zet_track_tbq_free = nullptr;
        km_zet_user_mac_change = nullptr;
        zet_track_event_unregister(&zet_tbq_track_event);
        /* The packet slot was never filled: nothing can be queued. */
        tbq.status = STATUS_STOPPED;
        tbq_global_cleanup();
        fini_user_tbq();
        nf_port_fini();
}

int zet_tbq_init(void)
{
        zet_track_tbq_init();
        nf_port_init();
        km_nf_port_add = __nf_port_add;
        km_nf_port_del = __nf_port_del;
        tbq_global_init();
        init_user_tbq();
        km_zet_user_tbq_free = __zet_user_tbq_free;
        km_zet_track_tbq_free = __zet_track_tbq_free;
        km_zet_user_mac_change = tbq_on_user_mac_change;
        zet_track_event_register(&zet_tbq_track_event);

        int err = tbq_device_register();
        if (err) {
                TBQ_INFO("tbq_device_init failed: %d\n", err);
                zet_tbq_unwind();
                return err;
        }
        err = tbq_sysfs_register();
        if (err) {
                tbq_device_unregister();
                zet_tbq_unwind();
                return err;
        }
        km_zet_tbq_enqueue = tbq_nf_hook;
        km_zet_tbq_prefetch = tbq_nf_hook_prefetch;
        zet_debug_init_proc();
        tbq_init_p2p_port();
        km_tbq_p2p_limit = __tbq_p2p_limit;
        tbq_netdev_init();
        return 0;
}

/*
 * Unload may not free the engine while a packet is queued or a control
 * waits on the wheel. When the stop request did not drain it (it timed out
 * or was interrupted, or the engine was not running but still held
 * packets), nothing new is queued from here on and unload waits no longer:
 * the packets still waiting are dropped by releasing every user, which
 * also takes the users' controls off the wheel, and the buckets' controls
 * are taken off with their debts forgiven. A bucket's debt is only time:
 * one 65,535-byte packet on a 1K rule would hold unload for 65 seconds,
 * past any timeout the writer set, and a pending signal would make a wait
 * for it return at once, for ever. Unload thus takes at most the stop
 * request's disable_timeout.
 */
static void zet_tbq_drain_for_unload(void)
{
        /* The counts are the timer's too: looked at with bottom halves disabled. */
        local_bh_disable();
        bool drained =
            tbq.status == STATUS_STOPPED && tbq.backlog_packets == 0 && tbq.wheel.pending == 0;
        local_bh_enable();
        if (drained)
                return;
        if (tbq.status == STATUS_RUNNING || tbq.status == STATUS_STOPPED)
                tbq_set_status(STATUS_STOPPING);
        tbq_set_status(STATUS_WAITING_STOP);

        u32 dropped = tbq.backlog_packets;
        tbq_release_all_users();
        if (dropped)
                TBQ_INFO("unload dropped %u queued packets\n", dropped);

        local_bh_disable();
        tbq_bucket_sched_unblock(&tbq.sched[0]);
        tbq_bucket_sched_unblock(&tbq.sched[1]);
        BUG_ON(tbq.wheel.pending != 0 || tbq.backlog_packets != 0);
        local_bh_enable();
        tbq_set_status(STATUS_STOPPED);
}

void zet_tbq_fini(void)
{
        tbq_sysfs_unregister();
        zet_tbq_drain_for_unload();
        tbq_device_unregister();
        /* The packet path reads the slots with bottom halves disabled; so they are cleared. */
        local_bh_disable();
        km_zet_tbq_enqueue = nullptr;
        km_zet_tbq_prefetch = nullptr;
        km_tbq_p2p_limit = nullptr;
        km_nf_port_add = nullptr;
        km_nf_port_del = nullptr;
        km_zet_user_tbq_free = nullptr;
        km_zet_track_tbq_free = nullptr;
        km_zet_user_mac_change = nullptr;
        local_bh_enable();
        zet_track_event_unregister(&zet_tbq_track_event);
        tbq_netdev_fini();
        tbq_global_cleanup();
        zet_debug_cleanup_proc();
        fini_user_tbq();
        nf_port_fini();
}
