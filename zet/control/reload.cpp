/*
 * The command interpreter behind the control device and the sysfs switch.
 *
 * A document is parsed in place and carried out at once: a bare boolean or
 * integer switches the engine, an "Operation" names a single-rule command,
 * the valid WAN ids or a debug dump, and anything else carries group rules
 * and settings. New group rules replace the engine's configuration with
 * the engine stopped: a running engine is stopped first, and started again
 * once the swap is done.
 *
 * The device and the switch have mutexes of their own; status-changing
 * commands of the two must still never overlap, so the whole interpreter
 * runs under one more mutex that both paths share. Once unload has begun,
 * no command may change the status any more.
 */
#include <cstring>

#include "kernel/bh.h"
#include "kernel/slab.h"
#include "zet/control/config_doc.h"
#include "zet/control/config_records.h"
#include "zet/control/control.h"
#include "zet/control/single_rule.h"
#include "zet/debug/dump.h"
#include "zet/engine/engine.h"

static DEFINE_MUTEX(tbq_reload_mutex);
static bool tbq_reload_closed;

enum tbq_command {
        TBQ_CMD_GROUP_RULE = 0,
        TBQ_CMD_ADD_SINGLE = 1,
        TBQ_CMD_UPD_SINGLE = 2,
        TBQ_CMD_DEL_SINGLE = 3,
        TBQ_CMD_FLUSH_SINGLE = 4,
        TBQ_CMD_SET_WANS = 5,
        TBQ_CMD_DEBUG_INFO = 6,
};

static const char *const tbq_command_names[] = {
    "UpdGroupRule",    "AddSingleRule", "UpdSingleRule", "DelSingleRule",
    "FlushSingleRule", "SetValidWans",  "ShowDebugInfo",
};

static int tbq_command_of(const struct kjson *root)
{
        char *op = nullptr;
        if (tbq_json_string_map(&op, kjson_get(root, "Operation"), "Operation", 64) < 0)
                return TBQ_CMD_GROUP_RULE;
        int code = TBQ_CMD_GROUP_RULE;
        for (u32 i = 0; op && i < ARRAY_SIZE(tbq_command_names); i++) {
                if (!strcmp(op, tbq_command_names[i])) {
                        code = (int)i;
                        break;
                }
        }
        kfree(op);
        return code;
}

static void tbq_start(void)
{
        tbq_set_status(STATUS_RUNNING);
}

static void tbq_switch(s32 on)
{
        if (on && tbq.status == STATUS_STOPPED)
                tbq_start();
        else if (!on && tbq.status == STATUS_RUNNING)
                tbq_disable();
}

static void tbq_single_command(int code, const struct kjson *root)
{
        struct tbq_single_config list = {};
        tbq_config_single_rule_init(root, &list);
        switch (code) {
        case TBQ_CMD_ADD_SINGLE:
        case TBQ_CMD_UPD_SINGLE:
                update_user_tbq_info(&list);
                break;
        case TBQ_CMD_DEL_SINGLE:
                user_tbq_list_del(&list);
                tbq_resume_user_group_token(&list);
                break;
        case TBQ_CMD_FLUSH_SINGLE:
                user_tbq_list_flush();
                tbq_user_flush_single_resume_group_token();
                break;
        }
        kfree(list.rules);
}

static void tbq_set_valid_wans(const struct kjson *root)
{
        const struct kjson *wan = kjson_get(root, "WANID");
        s32 v = 0;
        if (wan->type == KJSON_INTEGER || wan->type == KJSON_BOOLEAN)
                v = wan->value;
        if (v)
                wanid_bit = (u32)v;
        else
                TBQ_INFO("wanid parse failed\n");
}

/*
 * New group rules. On a stopped engine they are swapped in and it stays
 * stopped. A running engine takes them without a stop: the stop request
 * would let every new packet through unshaped until the backlogs drained
 * (a second or more of traffic at line rate), so the swap is done in one
 * section and the waiting packets are taken over by the new rules. The
 * same rules again change nothing: users, connections, tokens and queues
 * stay as they are, and only the settings the document carried, already
 * in force, are new. Each outcome is logged.
 */
static int tbq_group_command(const struct kjson *root)
{
        struct tbq_config cfg = {};
        if (tbq_config_group_rule_init(root, &cfg) < 0)
                return TBQ_RELOAD_REJECTED;
        if (cfg.rules == tbq.rules)
                return 0;
        if (tbq_config_rules_equal(&cfg, reinterpret_cast<const struct tbq_config *>(&tbq))) {
                tbq_config_cleanup(&cfg);
                TBQ_INFO("group rules unchanged: %u rules kept, nothing stopped\n", tbq.rule_count);
                return 0;
        }
        u32 count = cfg.rule_count;
        if (tbq.status == STATUS_STOPPED) {
                tbq_global_set_config(&cfg);
                TBQ_INFO("group rules replaced: %u rules, engine stopped\n", count);
                return 0;
        }
        u32 held = tbq_global_swap_config(&cfg);
        TBQ_INFO("group rules replaced: %u rules, %u waiting packets taken over\n", count, held);
        return 0;
}

static int tbq_reload_locked(char *text)
{
        struct kjson *root = kjson_parse_utf8(text);
        if (!root)
                return 0;
        int r = 0;
        if (root->type == KJSON_BOOLEAN || root->type == KJSON_INTEGER) {
                if (!tbq_reload_closed)
                        tbq_switch(root->value);
                kjson_free(root);
                return 0;
        }
        int code = tbq_command_of(root);
        switch (code) {
        case TBQ_CMD_DEBUG_INFO:
                tbq_dump_prio_count();
                break;
        case TBQ_CMD_SET_WANS:
                tbq_set_valid_wans(root);
                break;
        case TBQ_CMD_ADD_SINGLE:
        case TBQ_CMD_UPD_SINGLE:
        case TBQ_CMD_DEL_SINGLE:
        case TBQ_CMD_FLUSH_SINGLE:
                tbq_single_command(code, root);
                break;
        default:
                /* A swap changes the status; after unload began it is refused whole. */
                r = tbq_reload_closed ? TBQ_RELOAD_REJECTED : tbq_group_command(root);
                break;
        }
        kjson_free(root);
        return r;
}

int tbq_reload(char *text, size_t)
{
        mutex_lock(&tbq_reload_mutex);
        int r = tbq_reload_locked(text);
        mutex_unlock(&tbq_reload_mutex);
        return r;
}

void tbq_reload_open(void)
{
        mutex_lock(&tbq_reload_mutex);
        tbq_reload_closed = false;
        mutex_unlock(&tbq_reload_mutex);
}

void tbq_reload_close(void)
{
        mutex_lock(&tbq_reload_mutex);
        tbq_reload_closed = true;
        mutex_unlock(&tbq_reload_mutex);
}
