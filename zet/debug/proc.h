/*
 * The debug pages under /proc/zet.
 */
#pragma once

#include "zet/tbq.h"

#define ZET_PROC_BUFF_SIZE 12288

void zet_debug_init_proc(void);
void zet_debug_cleanup_proc(void);
/* Each page handler returns the bytes it wrote, at most ZET_PROC_BUFF_SIZE, into the buffer
   zet_debug_init_proc must have fetched first. */
u32 zet_proc_version_show(void);
u32 zet_proc_user_tbq_show(void);
u32 zet_proc_status_show(void);
u32 zet_proc_single_rule_show(void);
u32 zet_proc_wanid_show(void);
u32 zet_proc_group_rule_show(void);
