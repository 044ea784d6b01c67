/*
 * Flow analysis: the per-connection state machine that gives every shaped
 * connection its class (prio), an index into tbq_weight_table.
 */
#include "zet/classify/classify.h"

const u32 tbq_weight_table[TBQ_PRIO_NUM] = {300, 2048, 1500, 1024, 800, 64, 1, 0};
