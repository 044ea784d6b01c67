/*
 * The module frame: load and unload, the engine record's set-up and
 * tear-down, and the registry of the base module's free events.
 */
#pragma once

#include "kernel/sysfs.h"
#include "zet/tbq.h"

int zet_tbq_init(void);
void zet_tbq_fini(void);
extern struct module zet_module; /* THIS_MODULE */
#define THIS_MODULE (&zet_module)

void tbq_global_init(void);
void tbq_global_cleanup(void);

int zet_track_tbq_init(void);
void zet_track_event_register(struct zet_track_event *ev);
void zet_track_event_unregister(struct zet_track_event *ev);
void __zet_user_tbq_free(void *area);
void __zet_track_tbq_free(void *p);
