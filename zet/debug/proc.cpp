/*
 * The debug pages: the table handed to the base module's proc helper and
 * the page handlers. Every handler starts from a zeroed 12,288-byte buffer
 * and appends with a bounded formatter, so a page too long for the buffer
 * is cut, never overrun.
 */
#include <cstdarg>
#include <cstring>

#include "kernel/bh.h"
#include "zet/debug/proc.h"

static char *zet_proc_buff;
static void *zet_proc_handle;

static struct km_proc_entry zet_proc_entries[] = {
    {"version", 8192, 3, {0, 0, 0, 0}, zet_proc_version_show},
    {"user_tbq", 8192, 3, {0, 0, 0, 0}, zet_proc_user_tbq_show},
    {"status", 8192, 3, {0, 0, 0, 0}, zet_proc_status_show},
    {"single_rule", 8192, 3, {0, 0, 0, 0}, zet_proc_single_rule_show},
    {"wanid", 8192, 3, {0, 0, 0, 0}, zet_proc_wanid_show},
    {"group_rule", 8192, 3, {0, 0, 0, 0}, zet_proc_group_rule_show},
};

void zet_debug_init_proc(void)
{
        zet_proc_buff = km_proc_get_formatted_info_buff();
        if (!zet_proc_buff) {
                printk("%s %d malloc buffer failed!!!\n", "zet_debug_init_proc", 281);
                return;
        }
        zet_proc_handle =
            km_proc_register_entries("/zet", zet_proc_entries, ARRAY_SIZE(zet_proc_entries));
        printk("%s %d zet_debug init success!!!\n", "zet_debug_init_proc", 285);
        if (!zet_proc_handle)
                printk("structure zet dir failed!\n");
}

void zet_debug_cleanup_proc(void)
{
        zet_proc_buff = nullptr;
        km_proc_unregister_entries(zet_proc_entries, zet_proc_handle, ARRAY_SIZE(zet_proc_entries));
        zet_proc_handle = nullptr;
        printk("%s %d zet_debug exit!!!\n", "zet_debug_cleanup_proc", 296);
}

/* A page being written: the buffer and how much of it is used. */
struct zet_page {
        char *buf;
        u32 len;
};

static struct zet_page zet_page_begin(void)
{
        memset(zet_proc_buff, 0, ZET_PROC_BUFF_SIZE);
        return {zet_proc_buff, 0};
}

__attribute__((format(printf, 2, 3))) static void zet_page_add(struct zet_page *p, const char *fmt,
                                                               ...)
{
        va_list a;
        va_start(a, fmt);
        p->len += (u32)vscnprintf(p->buf + p->len, ZET_PROC_BUFF_SIZE - p->len, fmt, a);
        va_end(a);
}

u32 zet_proc_version_show(void)
{
        struct zet_page p = zet_page_begin();
        zet_page_add(&p, "zet version: %s.%s, build date: %s\n", "v2.0.6", "6872",
                     "Wed Oct 27 15:32:14 CST 2021");
        return p.len;
}

u32 zet_proc_status_show(void)
{
        struct zet_page p = zet_page_begin();
        zet_page_add(&p, "STATUS_RUNNING:0; STATUS_STOPPED:1; STATUS_STOPPING:2; "
                         "STATUS_WAITING_STOP:3; \n");
        zet_page_add(&p, "now_status_is:%d\n", (int)tbq.status);
        return p.len;
}

u32 zet_proc_wanid_show(void)
{
        struct zet_page p = zet_page_begin();
        zet_page_add(&p, "wan_id:0x%08x\n", wanid_bit);
        return p.len;
}

/* The pages of users, single rules and group rules come with the debug pages' own work. */
u32 zet_proc_user_tbq_show(void)
{
        struct zet_page p = zet_page_begin();
        return p.len;
}

u32 zet_proc_single_rule_show(void)
{
        struct zet_page p = zet_page_begin();
        return p.len;
}

u32 zet_proc_group_rule_show(void)
{
        struct zet_page p = zet_page_begin();
        return p.len;
}
