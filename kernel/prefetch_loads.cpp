/* The load a prefetch hint becomes in a build for the cache simulation (prefetch_loads.h). */
#include "kernel/prefetch_loads.h"

extern "C" __attribute__((noinline)) void zet_prefetch_load(const void *p)
{
        (void)*static_cast<const volatile char *>(p);
}
