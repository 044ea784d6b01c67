/*
 * The simulator's clock, event queue and host hooks.
 */
#include "sim/world/sim.h"

#include <vector>

#include "kernel/host.h"
#include "kernel/skbuff.h"
#include "kernel/sysfs.h"
#include "kernel/time.h"
#include "kmbase/kmbase.h"
#include "sim/world/world.h"
#include "zet/frame/frame.h"

namespace sim
{

namespace
{

/* Keyed by absolute jiffy as a 64-bit count, so ordering survives the 32-bit wrap. */
std::multimap<u64, std::function<void()>> events; /* equal times keep their order */
u64 now64;
void (*jiffy_hook)(void *);
void *jiffy_hook_ctx;

void host_wait_jiffy()
{
        step();
}

/*
 * A transmitted packet goes to its device, which hands it to the far
 * side; the world sees each packet freed.
 */
const kernel_host sim_host = {host_wait_jiffy, world_xmit, world_skb_free, nullptr};

u64 to64(u32 at)
{
        /* The nearest 64-bit time whose low word is `at`, not before now. */
        u32 low = (u32)now64;
        return now64 + (u32)(at - low);
}

} // namespace

void boot()
{
        kernel_set_host(&sim_host);
        now64 = jiffies;
        kmbase_init();
}

int set_record_limits(u32 max_users, u32 max_conns, u32 max_conns_per_user)
{
        return kmbase_set_limits(max_users, max_conns, max_conns_per_user);
}

void record_limits(u32 *max_users, u32 *max_conns, u32 *max_conns_per_user)
{
        *max_users = km_max_users;
        *max_conns = km_max_conns;
        if (max_conns_per_user)
                *max_conns_per_user = km_max_conns_per_user;
}

const char *const record_limits_help = "--max-users takes 1 to 65536 and --max-conns 1 to 1048576";
const char *const conns_per_user_help = "--max-conns-per-user takes 0 to 1048576";
static_assert(KM_MAX_USERS_CEILING == 65536u && KM_MAX_CONNS_CEILING == 1048576u,
              "the help text names the ceilings");

void shutdown()
{
        if (zet_module.live)
                kernel_module_unload(&zet_module);
        kmbase_exit();
        events.clear();
        jiffy_hook = nullptr;
        world_reset();
        kernel_set_host(nullptr);
}

/* The events due by now, in time order; events they add for now run too. */
static void run_due_events()
{
        for (;;) {
                auto it = events.begin();
                if (it == events.end() || it->first > now64)
                        break;
                auto fn = std::move(it->second);
                events.erase(it);
                fn();
        }
}

void step()
{
        now64++;
        kernel_clock_skip(1);
        /* The jiffy's events run before its timers. */
        run_due_events();
        if (jiffy_hook)
                jiffy_hook(jiffy_hook_ctx);
        kernel_clock_run_timers();
}

void idle(u32 n)
{
        now64 += n;
        kernel_clock_skip(n);
        run_due_events();
        kernel_clock_run_timers();
}

void set_jiffy_hook(void (*fn)(void *ctx), void *ctx)
{
        jiffy_hook = fn;
        jiffy_hook_ctx = ctx;
}

void advance(u32 n)
{
        for (u32 i = 0; i < n; i++)
                step();
}

void schedule(u32 at, std::function<void()> fn)
{
        events.emplace(to64(at), std::move(fn));
}

bool zet_loaded()
{
        return zet_module.live;
}

int insmod()
{
        if (zet_module.live)
                return -EEXIST;
        int err = kernel_module_load(&zet_module);
        if (!err)
                kmbase_engine_loaded();
        return err;
}

int rmmod()
{
        if (!zet_module.live)
                return -ENOENT;
        kernel_module_unload(&zet_module);
        kmbase_engine_unloaded();
        return 0;
}

} // namespace sim
