/*
 * Traffic-control dumps: the per-class connection counts to the kernel log,
 * and the download backlogs of users and connections into a text buffer.
 */
#pragma once

#include "zet/tbq.h"

/* One log line: the connection counts of classes 0 to 6. */
void tbq_dump_prio_count(void);
/*
 * The download backlog weights of every user's entries, then both backlogs
 * of every connection with download bytes waiting; at most size bytes with
 * the terminating zero, cut at a whole line. Returns the characters written.
 * Walks the engine's lists: call it with bottom halves disabled.
 */
int tbq_dump_tc_info(char *buf, int size);
