/*
 * Traffic-control dumps for a developer.
 *
 * The class counts are read without a section: the packet path changes
 * them meanwhile, so one line may mix counts of different moments. The
 * backlog dump walks the users and connections lists and leaves the
 * section to its caller.
 */
#include <cstdarg>

#include "kernel/printk.h"
#include "zet/debug/dump.h"

/*
 * Built whole and logged in one call: pieces logged one by one could be
 * split by a line that the packet path logs in between.
 */
void tbq_dump_prio_count(void)
{
        char line[8 + 7 * 13 + 8 + 1]; /* a count takes up to 11 characters and two spaces */
        int len = scnprintf(line, sizeof(line), "~~~~~~~~");

        /* The count of class 7 is not shown. */
        for (int prio = 0; prio < 7; prio++)
                len += scnprintf(line + len, sizeof(line) - len, "%d  ", (int)tbq_prio_count[prio]);
        scnprintf(line + len, sizeof(line) - len, "~~~~~~~\n");
        printk("%s", line);
}

/*
 * Once fewer than this many bytes would be left after a line, the dump
 * stops: every line of it is shorter, so the text ends on a whole line.
 */
#define TBQ_DUMP_RESERVE 64

struct tbq_dump {
        char *buf;
        int size;
        int off;
};

__attribute__((format(printf, 2, 3))) static void tbq_dump_add(struct tbq_dump *d, const char *fmt,
                                                               ...)
{
        va_list a;
        va_start(a, fmt);
        d->off += vscnprintf(d->buf + d->off, (size_t)(d->size - d->off), fmt, a);
        va_end(a);
}

static bool tbq_dump_full(const struct tbq_dump *d)
{
        return d->off + TBQ_DUMP_RESERVE >= d->size;
}

int tbq_dump_tc_info(char *buf, int size)
{
        struct tbq_dump d = {buf, size, 0};
        struct tbq_online_ip_track *track;
        struct tbq_flow_ext *flow;

        if (size <= 0)
                return 0;
        /*
         * The user lines are bounded like the connection lines: the walk
         * stops once the reserve is reached, whatever the caller's size.
         */
        list_for_each_entry(track, &tbq.users, link)
        {
                tbq_dump_add(&d, "%-16s %-16s %-16s\n", "num", "weight", "octets");
                if (tbq_dump_full(&d))
                        return d.off;
                for (int n = 0; n < TBQ_MAX_RULES; n++) {
                        const struct tbq_user *entry = &track->sched[1].users[n];
                        if (!entry->tc.backlog_weight)
                                continue;
                        tbq_dump_add(&d, "%-16d %-16d %-16d\n", n, (int)entry->tc.backlog_weight,
                                     (int)entry->base.octets);
                        if (tbq_dump_full(&d))
                                return d.off;
                }
        }

        tbq_dump_add(&d, "%-8s %-8s %-8s | %-8s %-8s %-8s\n", "weight", "deficit", "octets",
                     "weight(down)", "deficit(down)", "octets(down)");
        list_for_each_entry(flow, &tbq.flows, link)
        {
                const struct tbq_backlog_base *up = &flow->backlog[0].base;
                const struct tbq_backlog_base *down = &flow->backlog[1].base;
                if (!down->octets)
                        continue;
                tbq_dump_add(&d, "%-8d %-8d %-8d | %-8d %-8d %-8d\n", (int)up->weight, up->deficit,
                             (int)up->octets, (int)down->weight, down->deficit, (int)down->octets);
                if (tbq_dump_full(&d))
                        break;
        }
        return d.off;
}
