/*
 * The base module's hook slots, exported functions and its own life. The
 * records and their tables live in conntrack.cpp, the packet entry in
 * packet.cpp.
 */
#include <cstring>
#include <string>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/misc.h"
#include "kernel/slab.h"
#include "kernel/sysfs.h"
#include "kernel/vfs.h"
#include "kmbase/conntrack.h"
#include "kmbase/kmbase.h"

void (*km_nf_port_add)(u16 port);
void (*km_nf_port_del)(u16 port);
int (*km_zet_tbq_enqueue)(struct sk_buff *skb);
void (*km_zet_track_tbq_free)(void *p);
void (*km_zet_user_tbq_free)(void *area);
int (*km_tbq_p2p_limit)(struct sk_buff *skb);
void (*km_zet_tbq_prefetch)(void *p, u32 dir, u32 step);
void (*km_zet_user_mac_change)(void *area, const u8 *mac);

static char *proc_buff;

/* The base module's own page: the IPv6 addresses and the users they belong to. */
static struct km_proc_entry km_proc_entries[] = {
    {"ipv6", 8192, 3, {0, 0, 0, 0}, km_proc_ipv6_show},
};
static void *km_proc_handle;

/* Given at load, read-only after it. */
static const struct kernel_param kmbase_params[] = {
    {"max_users", &param_ops_uint, 0444, {.arg = &km_max_users}},
    {"max_conns", &param_ops_uint, 0444, {.arg = &km_max_conns}},
    {"max_conns_per_user", &param_ops_uint, 0444, {.arg = &km_max_conns_per_user}},
};

static struct module kmbase_module = {
    "kmbase", {"kmbase"}, kmbase_params, ARRAY_SIZE(kmbase_params), nullptr, nullptr, false,
};

int kmbase_init(void)
{
        if (!proc_buff)
                proc_buff = static_cast<char *>(kzalloc(KM_PROC_BUFF_SIZE + 1, GFP_KERNEL));
        if (!proc_buff)
                return -ENOMEM;
        int err = km_tables_init();
        if (err)
                return err;
        km_user_stats_register();
        if (!km_proc_handle)
                km_proc_handle = km_proc_register_entries("/kmbase", km_proc_entries,
                                                          ARRAY_SIZE(km_proc_entries));
        if (!kmbase_module.live)
                return kernel_module_load(&kmbase_module);
        return 0;
}

/* Every record still held goes, each through the engine's free slots while they are filled. */
void kmbase_exit(void)
{
        if (kmbase_module.live)
                kernel_module_unload(&kmbase_module);
        km_user_stats_unregister();
        km_tables_exit();
        km_proc_unregister_entries(km_proc_entries, km_proc_handle, ARRAY_SIZE(km_proc_entries));
        km_proc_handle = nullptr;
        kfree(proc_buff);
        proc_buff = nullptr;
}

/* The WAN ids of a packet: those of the interface it came in on and of the one it leaves by. */
u32 km_wan_get_wanid(struct sk_buff *skb)
{
        u32 ids = 0;
        if (skb->dev && !(skb->dev->km_flags & KM_IF_LAN))
                ids |= skb->dev->km_flags & KM_IF_WAN_MASK;
        if (skb->km_in_dev && !(skb->km_in_dev->km_flags & KM_IF_LAN))
                ids |= skb->km_in_dev->km_flags & KM_IF_WAN_MASK;
        return ids;
}

char *km_proc_get_formatted_info_buff(void)
{
        if (kernel_should_fail("km_proc_get_formatted_info_buff"))
                return nullptr;
        return proc_buff;
}

/* A page is a file /proc<dir>/<name>; reading it runs the page's handler. */
static int proc_page_read(void *priv, std::string &out)
{
        auto *e = static_cast<km_proc_entry *>(priv);
        u32 n = e->show();
        if (n > KM_PROC_BUFF_SIZE)
                n = KM_PROC_BUFF_SIZE;
        out.assign(proc_buff, n);
        return 0;
}

static const vfs_node_ops proc_page_ops = {proc_page_read, nullptr};

struct km_proc_dir {
        std::string path;
};

void *km_proc_register_entries(const char *dir, void *entries, u32 count)
{
        if (kernel_should_fail("proc_mkdir") || !proc_buff)
                return nullptr;
        auto *d = new km_proc_dir{std::string("/proc") + dir};
        auto *e = static_cast<km_proc_entry *>(entries);
        for (u32 i = 0; i < count; i++)
                vfs_register(d->path + "/" + e[i].name, &proc_page_ops, &e[i], 0444);
        return d;
}

void km_proc_unregister_entries(void *entries, void *handle, u32 count)
{
        auto *d = static_cast<km_proc_dir *>(handle);
        if (!d)
                return;
        auto *e = static_cast<km_proc_entry *>(entries);
        for (u32 i = 0; i < count; i++)
                vfs_unregister(d->path + "/" + e[i].name);
        delete d;
}
