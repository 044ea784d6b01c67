/*
 * The sysfs switch /sys/module/zet/tbq, the stop request, and the module
 * parameters under /sys/module/zet/parameters.
 *
 * The stop request walks the status RUNNING -> STOPPING -> WAITING_STOP and
 * waits for the timer to report that no token control is pending; every
 * status write is followed by a grace period, so that afterwards no packet
 * path still acts on the old status.
 */
#include <cctype>
#include <cstring>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "zet/control/control.h"
#include "zet/frame/frame.h"

static struct mutex tbq_sysfs_mutex;

static const char *const tbq_status_names[] = {"running", "stopped", "stopping", "waiting stop"};

void tbq_set_status(u32 status)
{
        local_bh_disable();
        tbq.status = status;
        local_bh_enable();
        synchronize_sched();
}

int tbq_disable(void)
{
        BUG_ON(tbq.status != STATUS_RUNNING);
        tbq_set_status(STATUS_STOPPING);
        tbq_set_status(STATUS_WAITING_STOP);
        reinit_completion(&tbq.stop_done);
        long r = wait_for_completion_interruptible_timeout(&tbq.stop_done,
                                                           (unsigned long)tbq.disable_timeout * HZ);
        if (r > 0) {
                tbq_set_status(STATUS_STOPPED);
                return 0;
        }
        int err;
        if (r == 0) {
                TBQ_INFO("disable timeout\n");
                err = -ETIMEDOUT;
        } else if (r == -ERESTARTSYS) {
                TBQ_INFO("disable canceled on signal\n");
                err = -ERESTARTSYS;
        } else {
                TBQ_INFO("disable failed, unknown error: %d\n", (int)r);
                err = (int)r;
        }
        tbq_set_status(STATUS_RUNNING);
        return err;
}

long tbq_sysfs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
        u32 s = tbq.status;
        const char *name = s < ARRAY_SIZE(tbq_status_names) ? tbq_status_names[s] : "unknown";
        return ksprintf(buf, "tbq status: %s\n", name);
}

long tbq_sysfs_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
        mutex_lock(&tbq_sysfs_mutex);
        /* The page copy is ours to parse in place. */
        int r = tbq_reload(const_cast<char *>(buf), count);
        mutex_unlock(&tbq_sysfs_mutex);
        return r < 0 ? r : (long)count;
}

static struct kobj_attribute tbq_attr = {
    {"tbq", 0644},
    tbq_sysfs_show,
    tbq_sysfs_store,
};

int tbq_sysfs_register(void)
{
        mutex_init(&tbq_sysfs_mutex);
        tbq_reload_open();
        return sysfs_create_file(&THIS_MODULE->mkobj, &tbq_attr.attr);
}

/*
 * The first step of unload. Before the stop request, the switch goes away
 * and no command may change the status any more: a write of 1 after the
 * stop would otherwise restart the engine just before its state is freed.
 */
void tbq_sysfs_unregister(void)
{
        tbq_reload_close();
        sysfs_remove_file(&THIS_MODULE->mkobj, &tbq_attr.attr);
        if (tbq.status == STATUS_RUNNING)
                tbq_disable();
}

/* ---- Module parameters. ---- */

typedef int (*tbq_param_accessor)(u32 value, char *buf);

/* One accessor per tuning word: with a buffer it shows the value, without one it sets it. */
static int tbq_param_access(u32 *field, u32 largest, const char *what, u32 value, char *buf)
{
        if (buf)
                return ksprintf(buf, "%u", *field);
        if (value > largest) {
                TBQ_INFO("bad %s: %u, out of range: [%d, %d]\n", what, value, 0, (int)largest);
                return -EINVAL;
        }
        *field = value;
        return 0;
}

int tbq_param_set_max_backlog_packets(u32 value, char *buf)
{
        return tbq_param_access(&tbq.max_backlog_packets, 1000000, "max_backlog_packets", value,
                                buf);
}

int tbq_param_set_latency_shift(u32 value, char *buf)
{
        return tbq_param_access(&tbq.latency_shift, 10, "latency_shift", value, buf);
}

int tbq_param_set_disable_timeout(u32 value, char *buf)
{
        return tbq_param_access(&tbq.disable_timeout, 60, "disable_timeout", value, buf);
}

/* One unsigned decimal number, white space allowed around it. */
static bool tbq_parse_uint(const char *val, u32 *out)
{
        const char *p = val;
        while (isspace((unsigned char)*p))
                p++;
        if (!isdigit((unsigned char)*p))
                return false;
        u64 v = 0;
        while (isdigit((unsigned char)*p)) {
                v = v * 10 + (u64)(*p - '0');
                if (v > 0xffffffffull)
                        return false;
                p++;
        }
        while (isspace((unsigned char)*p))
                p++;
        if (*p)
                return false;
        *out = (u32)v;
        return true;
}

int tbq_param_set_uint(const char *val, const struct kernel_param *kp)
{
        auto accessor = reinterpret_cast<tbq_param_accessor>(kp->arg);
        u32 v;
        if (tbq_parse_uint(val, &v))
                return accessor(v, nullptr);
        const char *nl = strrchr(val, '\n');
        int len = nl ? (int)(nl - val) : (int)strlen(val);
        TBQ_INFO("bad uint parameter: [%.*s]\n", len, val);
        return -EINVAL;
}

int tbq_param_get_uint(char *buffer, const struct kernel_param *kp)
{
        auto accessor = reinterpret_cast<tbq_param_accessor>(kp->arg);
        return accessor(0, buffer);
}

static const struct kernel_param_ops tbq_param_ops_uint = {tbq_param_set_uint, tbq_param_get_uint};

static char tbq_version[6] = "0.9.1";
static const struct kparam_string tbq_version_string = {sizeof(tbq_version), tbq_version};

const struct kernel_param zet_params[] = {
    {"version", &param_ops_string, 0400, {.str = &tbq_version_string}},
    {"backlog_packets", &param_ops_uint, 0400, {.arg = &tbq.backlog_packets}},
    {"tbq_disable_timeout",
     &tbq_param_ops_uint,
     0600,
     {.arg = reinterpret_cast<void *>(tbq_param_set_disable_timeout)}},
    {"tbq_latency_shift",
     &tbq_param_ops_uint,
     0600,
     {.arg = reinterpret_cast<void *>(tbq_param_set_latency_shift)}},
    {"tbq_max_backlog_packets",
     &tbq_param_ops_uint,
     0600,
     {.arg = reinterpret_cast<void *>(tbq_param_set_max_backlog_packets)}},
};
const unsigned zet_num_params = ARRAY_SIZE(zet_params);
