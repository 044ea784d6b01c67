/*
 * The registry of handlers for the base module's free events. When the
 * base module frees a per-user or per-connection record, every registered
 * handler runs, in registration order, so the engine can let go of what it
 * keeps there first. Each list operation and walk is one bottom-half
 * section; the handlers nest their own sections inside it.
 */
#include "kernel/bh.h"
#include "zet/frame/frame.h"

static LIST_HEAD(zet_track_events);

int zet_track_tbq_init(void)
{
        INIT_LIST_HEAD(&zet_track_events);
        return 0;
}

void zet_track_event_register(struct zet_track_event *ev)
{
        local_bh_disable();
        list_add_tail(&ev->list, &zet_track_events);
        local_bh_enable();
}

void zet_track_event_unregister(struct zet_track_event *ev)
{
        local_bh_disable();
        list_del_init(&ev->list);
        local_bh_enable();
}

void __zet_user_tbq_free(void *area)
{
        struct zet_track_event *ev;
        local_bh_disable();
        list_for_each_entry(ev, &zet_track_events, list)
        {
                if (ev->on_user_free)
                        ev->on_user_free(static_cast<struct tbq_online_ip_track *>(area));
        }
        local_bh_enable();
}

void __zet_track_tbq_free(void *p)
{
        auto *flow =
            reinterpret_cast<struct tbq_flow_ext *>(static_cast<char *>(p) + KM_CT_TBQ_OFFSET);
        struct zet_track_event *ev;
        local_bh_disable();
        list_for_each_entry(ev, &zet_track_events, list)
        {
                if (ev->on_flow_free)
                        ev->on_flow_free(flow);
        }
        local_bh_enable();
}
