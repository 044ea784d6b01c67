/*
 * The users' counters and their page.
 *
 * The page /proc/kmbase/stats is for tools: three header lines, then one
 * line per user, direction and class that has a packet counted, fields
 * separated by single spaces:
 *
 *   jiffies: 4294947296
 *   users: 3 connections: 41
 *   ip mac dir class passed_packets passed_bytes delayed_packets delayed_bytes dropped_packets
 * dropped_bytes 192.168.1.10 02:00:00:00:00:0a down 4 1210 1814000 3400 5100000 12 18000
 *
 * `dir` is "up" or "down", `class` the engine's class of the connections
 * (0 to 7). Users come in the order of the user table, lines of a user by
 * direction then class. New fields will only ever be added at the end of a
 * line, so a reader that splits on spaces keeps working.
 *
 * The counts are copied with the processor held, into rows reserved
 * before it is taken (nothing is allocated inside the section); the text
 * is made afterwards.
 */
#include "kmbase/user_stats.h"

#include <cstring>
#include <vector>

#include "kernel/bh.h"
#include "kernel/host.h"
#include "kernel/printk.h"
#include "kernel/skbuff.h"
#include "kernel/time.h"
#include "kernel/vfs.h"
#include "kmbase/conntrack.h"

void km_count_released(struct sk_buff *skb, u32 outcome)
{
        kernel_cpu_get();
        km_count_packet(skb, nullptr, outcome);
        kernel_cpu_put();
}

namespace
{

struct stats_row {
        u32 ip; /* network byte order */
        u8 mac[6];
        u8 dir, cls;
        struct km_count c[KM_OUTCOMES];
};

struct stats_copy {
        std::vector<stats_row> *rows;
        u32 wanted; /* rows there were to copy, those that did not fit included */
};

void stats_copy_user(const struct km_user *u, void *arg)
{
        auto *sc = static_cast<stats_copy *>(arg);
        for (u32 d = 0; d < KM_STATS_DIRS; d++)
                for (u32 k = 0; k < KM_STATS_CLASSES; k++) {
                        struct km_count c[KM_OUTCOMES];
                        memcpy(c, u->stats.cell[d][k].c, sizeof(c));
                        for (const struct km_pass_run &r : u->pass.run)
                                if (r.key == d * KM_STATS_CLASSES + k) {
                                        c[KM_OUT_PASSED].packets += r.packets;
                                        c[KM_OUT_PASSED].bytes += r.bytes;
                                }
                        if (!c[KM_OUT_PASSED].packets && !c[KM_OUT_DELAYED].packets &&
                            !c[KM_OUT_DROPPED].packets)
                                continue;
                        if (sc->wanted++ >= sc->rows->capacity())
                                continue;
                        stats_row r;
                        r.ip = u->ip;
                        memcpy(r.mac, u->mac, 6);
                        r.dir = (u8)d;
                        r.cls = (u8)k;
                        memcpy(r.c, c, sizeof(r.c));
                        sc->rows->push_back(r); /* within the capacity: no allocation */
                }
}

} // namespace

void km_user_stats_text(std::string &out)
{
        std::vector<stats_row> rows;
        u32 now, users, conns;
        /* A user usually has traffic in a few classes; room for more is made and the copy redone.
         */
        local_bh_disable();
        size_t room = (size_t)km_user_count() * 4 + 16;
        local_bh_enable();
        for (;;) {
                rows.clear();
                rows.reserve(room);
                stats_copy sc = {&rows, 0};
                local_bh_disable();
                km_user_for_each(stats_copy_user, &sc);
                now = jiffies;
                users = km_user_count();
                conns = km_conn_count();
                local_bh_enable();
                if (sc.wanted <= rows.capacity())
                        break;
                room = (size_t)sc.wanted + sc.wanted / 4 + 16;
        }

        char line[256];
        scnprintf(line, sizeof(line), "jiffies: %u\nusers: %u connections: %u\n", now, users,
                  conns);
        out = line;
        out += "ip mac dir class passed_packets passed_bytes delayed_packets delayed_bytes "
               "dropped_packets dropped_bytes\n";
        for (const stats_row &r : rows) {
                scnprintf(line, sizeof(line), "%pI4 %pM %s %u %llu %llu %llu %llu %llu %llu\n",
                          &r.ip, r.mac, r.dir ? "down" : "up", r.cls,
                          (unsigned long long)r.c[KM_OUT_PASSED].packets,
                          (unsigned long long)r.c[KM_OUT_PASSED].bytes,
                          (unsigned long long)r.c[KM_OUT_DELAYED].packets,
                          (unsigned long long)r.c[KM_OUT_DELAYED].bytes,
                          (unsigned long long)r.c[KM_OUT_DROPPED].packets,
                          (unsigned long long)r.c[KM_OUT_DROPPED].bytes);
                out += line;
        }
}

static int km_user_stats_read(void *, std::string &out)
{
        km_user_stats_text(out);
        return 0;
}

static const vfs_node_ops km_user_stats_ops = {km_user_stats_read, nullptr};
#define KM_USER_STATS_PAGE "/proc/kmbase/stats"

void km_user_stats_register(void)
{
        if (!vfs_exists(KM_USER_STATS_PAGE))
                vfs_register(KM_USER_STATS_PAGE, &km_user_stats_ops, nullptr, 0444);
}

void km_user_stats_unregister(void)
{
        vfs_unregister(KM_USER_STATS_PAGE);
}
