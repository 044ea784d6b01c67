/*
 * The engine record and the two small globals beside it, and the record's
 * set-up at load and tear-down at unload.
 */
#include <cstring>

#include "kernel/bh.h"
#include "zet/engine/engine.h"
#include "zet/frame/frame.h"

struct tbq tbq;
u32 tbq_prio_count[TBQ_PRIO_NUM];
u32 wanid_bit;

void tbq_global_init(void)
{
        memset(&tbq, 0, sizeof(tbq));
        /* Nothing is shaped until the control plane names the WAN ids: no earlier load's ids. */
        wanid_bit = 0;
        tbq.max_backlog_packets = 10000;
        tbq.latency_shift = 7;
        tbq.disable_timeout = 2;
        INIT_LIST_HEAD(&tbq.users);
        INIT_LIST_HEAD(&tbq.flows);
        tbq.status = STATUS_RUNNING;
        synchronize_sched();
        init_completion(&tbq.stop_done);
        tbq_timer_init(&tbq.wheel);
}

void tbq_global_cleanup(void)
{
        tbq_timer_cleanup(&tbq.wheel);
        tbq_global_set_config(nullptr);
}
