/*
 * Traffic-control dumps to the kernel log.
 */
#pragma once

#include "zet/tbq.h"

void tbq_dump_prio_count(void);
void tbq_dump_tc_info(void);
