/*
 * The debug pages: the table handed to the base module's proc helper and
 * the page handlers. Every handler starts from a zeroed 12,288-byte buffer
 * and appends with a bounded formatter, so a page too long for the buffer
 * is cut, never overrun.
 *
 * All pages share the base module's one buffer. A read is the handler and
 * the base module's copy of the text, and no handler sleeps, so on a host
 * that runs one process at a time two reads never overlap. A host that
 * reads pages from processes side by side needs the base module's read to
 * hold one lock across handler and copy: a lock taken here would be let go
 * before the copy.
 */
#include <cstdarg>
#include <cstring>

#include "kernel/bh.h"
#include "zet/control/single_rule.h"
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

/*
 * A page being written: the buffer and how much of it is used. The page may
 * fill all 12,288 bytes; the buffer was zeroed first, so a shorter text is
 * terminated by what follows it and a full one by the base module's spare
 * byte, and no write ever goes past the 12,288th byte.
 */
struct zet_page {
        char *buf;
        u32 len;
};

static struct zet_page zet_page_begin(void)
{
        memset(zet_proc_buff, 0, ZET_PROC_BUFF_SIZE);
        return {zet_proc_buff, 0};
}

/* Once full, a page's walk can stop: nothing more would be shown. */
static bool zet_page_full(const struct zet_page *p)
{
        return p->len == ZET_PROC_BUFF_SIZE;
}

/* Longer than any line of the pages: the widest, a rule name's range line, is under 160. */
#define ZET_PAGE_LINE 256

__attribute__((format(printf, 2, 3))) static void zet_page_add(struct zet_page *p, const char *fmt,
                                                               ...)
{
        u32 room = ZET_PROC_BUFF_SIZE - p->len;
        char line[ZET_PAGE_LINE];
        va_list a;

        if (!room)
                return;
        va_start(a, fmt);
        int n = kvsnprintf(line, sizeof(line), fmt, a);
        va_end(a);
        if (n < 0)
                return;
        if ((u32)n >= sizeof(line)) {
                /* Only a name longer than any document allows: cut one byte short, for the zero. */
                va_start(a, fmt);
                p->len += (u32)vscnprintf(p->buf + p->len, room, fmt, a);
                va_end(a);
                return;
        }
        u32 take = (u32)n < room ? (u32)n : room;
        memcpy(p->buf + p->len, line, take);
        p->len += take;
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

/*
 * One line per user, continued by its first rule line: a user with no rule
 * leaves its line open for the next one. The walk holds bottom halves off
 * throughout, as every walk of the users list does.
 */
u32 zet_proc_user_tbq_show(void)
{
        struct zet_page p = zet_page_begin();
        struct tbq_online_ip_track *track;
        u32 n;

        zet_page_add(&p, "%-18s %-19s %-16s %-18s %-19s %-16s %-16s %-16s\n", "user_ip", "user_mac",
                     "rule_mask", "rule_id", "up_rate", "down_rate", "up_tokens", "donw_tokens");
        local_bh_disable();
        list_for_each_entry(track, &tbq.users, link)
        {
                if (zet_page_full(&p))
                        break;
                zet_page_add(&p, "%-18pI4 %-19pM  %-16d", track->ip, track->mac,
                             (int)track->rule_mask);
                tbq_for_each_bit(n, track->rule_mask)
                {
                        const struct tbq_token_ctrl *up = &track->sched[0].users[n].tc;
                        const struct tbq_token_ctrl *down = &track->sched[1].users[n].tc;
                        /* Bytes per jiffy / 10: kilobytes per second at HZ 100. */
                        zet_page_add(&p, "%-18d %-19d %-16d %-16d %-16d\n", (int)n, up->rate / 10,
                                     down->rate / 10, up->tokens, down->tokens);
                }
        }
        local_bh_enable();
        return p.len;
}

/* The table is walked one bucket per locked section, so commands and packets run in between. */
u32 zet_proc_single_rule_show(void)
{
        struct zet_page p = zet_page_begin();
        struct user_tbq_hnode *node;

        zet_page_add(&p, "zet_single_rule:\n");
        zet_page_add(&p, "%-10s %-10s %-18s %-16s %-16s\n", "hash_nr", "ip", "mac", "uplimit",
                     "downlimit");
        for (int b = 0; b < USER_TBQ_HASH_SIZE && !zet_page_full(&p); b++) {
                spin_lock_bh(&zet_user_rule_lock);
                hlist_for_each_entry(node, &user_tbq_hash_table.heads[b], hnode)
                {
                        zet_page_add(&p, "%-10d %-10pI4 %-18pM %-16d %-16d\n", b, &node->ip,
                                     node->mac, node->uplimit / 10, node->downlimit / 10);
                }
                spin_unlock_bh(&zet_user_rule_lock);
        }
        return p.len;
}

static void zet_page_add_group_header(struct zet_page *p)
{
        zet_page_add(p, "%-14s %-14s %-14s %-12s %-12s %-12s %-12s %-12s\n", "rule_name", "ip_min",
                     "ip_max", "weight", "u_global", "d_global", "u_user", "d_user");
}

/*
 * A rule's name, then its ranges, the first on the name's line. Bounds are
 * host order, so %pI4h prints them most significant byte first.
 */
static void zet_page_add_ranges(struct zet_page *p, const struct tbq_rule *rule,
                                const struct tbq_ip_rule *ranges, u32 count)
{
        zet_page_add(p, "%-14s", rule->Name);
        for (u32 i = 0; i < count; i++)
                zet_page_add(p, "%-14pI4h %-14pI4h %-12d %-12d %-12d %-12d %-12d\n",
                             &ranges[i].ip_min, &ranges[i].ip_max, (int)ranges[i].weight,
                             rule->UploadLimit.Shared / 10, rule->DownloadLimit.Shared / 10,
                             rule->UploadLimit.PerIp / 10, rule->DownloadLimit.PerIp / 10);
}

/*
 * The rule array is engine state, so it is read inside one bottom-half
 * section, like the users list. A swap replaces the array in process
 * context with no sleep between freeing the old one and publishing the new
 * one, so here, where a page read cannot run inside a swap, the page sees
 * one array whole. A host that runs processes side by side needs the swap
 * to unpublish the old array and let a grace period pass before freeing
 * it; this section is the reader's half of that.
 */
u32 zet_proc_group_rule_show(void)
{
        struct zet_page p = zet_page_begin();

        local_bh_disable();
        const struct tbq_rule *rules = tbq.rules;
        u32 count = tbq.rule_count;
        zet_page_add(&p, "zet_ipcludegroup_rule:\n");
        zet_page_add_group_header(&p);
        for (u32 i = 0; i < count; i++)
                if (rules[i].n_IpIncluded)
                        zet_page_add_ranges(&p, &rules[i], rules[i].IpIncluded,
                                            rules[i].n_IpIncluded);
        zet_page_add(&p, "\n");

        zet_page_add(&p, "zet_ipexcludegroup_rule:\n");
        zet_page_add_group_header(&p);
        for (u32 i = 0; i < count; i++)
                if (rules[i].n_IpExcluded)
                        zet_page_add_ranges(&p, &rules[i], rules[i].IpExcluded,
                                            rules[i].n_IpExcluded);
        zet_page_add(&p, "\n");
        local_bh_enable();
        return p.len;
}
