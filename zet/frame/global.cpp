/*
 * The engine record and the two small globals beside it.
 */
#include "zet/tbq.h"

struct tbq tbq;
u32 tbq_prio_count[TBQ_PRIO_NUM];
u32 wanid_bit;
