/*
 * The configuration document: its schema, its validation and the records it
 * yields. A group configuration is read whole into a tbq_config, which the
 * engine adopts only if nothing in it was wrong; a single-rule command is
 * read into a tbq_single_config, where nothing can fail a rule.
 *
 * Absent and null members are never errors by themselves: they take their
 * default. A member of the wrong type, out of range or too long is. A
 * failure deep inside a rule logs one line per level, innermost first.
 *
 * These readers run in process context, on behalf of the one command being
 * carried out. They write four words of live engine state at once, without
 * a lock: the three settings and wanid_bit; the packet path reads whichever
 * value it finds.
 */
#pragma once

#include "zet/control/config_records.h"
#include "zet/json/kjson.h"
#include "zet/tbq.h"

/* Member readers: 0, or -1 after one message. Absent or null members succeed. */

/* *out = a kmalloc'ed copy of the string (empty for a null node), at most max bytes. */
int tbq_json_string_map(char **out, const struct kjson *node, const char *name, int max);
/* *out = the integer, 0 to max (0 for a null node). A boolean is no integer. */
int tbq_json_integer_map(s32 *out, const struct kjson *node, const char *name, s32 max);

typedef int (*tbq_json_elem_init)(void *elem, const struct kjson *node);
typedef void (*tbq_json_elem_release)(void *elem);
/*
 * *array = a zero-filled array of the node's elements, each of size bytes,
 * read in document order by init; at most max elements. An empty or absent
 * list has no array. When element i fails it has already cleaned up after
 * itself; release, if given, is run on elements i - 1 down to 0.
 */
int tbq_json_array_map(void **array, u32 *count, const struct kjson *node, const char *name,
                       int max, size_t size, tbq_json_elem_init init,
                       tbq_json_elem_release release);

/* Element readers, (element, node) -> 0 or -1. */
int tbq_rule_init(void *rule, const struct kjson *node);     /* struct tbq_rule */
int tbq_ip_rule_init(void *range, const struct kjson *node); /* struct tbq_ip_rule */
int tbq_ex_ip_rule_init(void *range, const struct kjson *node);
int tbq_ip6_rule_init(void *range, const struct kjson *node);   /* struct tbq_ip6_rule */
int tbq_user_rule_init(void *desc, const struct kjson *node);   /* struct tbq_user_rule */
int tbq_app_rule_init(void *code, const struct kjson *node);    /* u16 */
int tbq_single_rule_init(void *rule, const struct kjson *node); /* always 0 */
void tbq_single_rule_cleanup(void *rule);

/* A group rule's rates of one direction: null is no limit; otherwise "Shared" and "PerIp". */
int tbq_token_rule_init(struct tbq_token_rule *pair, const struct kjson *node);
/* One group rate text into bytes per jiffy. */
int tbq_token_config_init(s32 *out, const struct kjson *node);

/* Text converters. */
int tbq_str_to_ip(const char *text, u32 *out);     /* dotted quad, host byte order */
int tbq_str_to_ip6(const char *text, u8 out[16]);  /* groups of hex digits, one "::" at most */
int tbq_str_to_weight(const char *text, u32 *out); /* 1 to 255 */
#define TBQ_RATE_INVALID (~0ull)
/* A single rule's rate text in thousands of bytes per second, or TBQ_RATE_INVALID. */
u64 tbq_config_parse_rate(const char *text);

/*
 * Fill cfg from a group configuration: 0, or -1 when it is rejected (and
 * released, unless it shares the engine's rules). Settings written before
 * a rejection, and any wanid_bit a rule wrote, stay in force.
 */
int tbq_config_group_rule_init(const struct kjson *root, struct tbq_config *cfg);
/* Fill list from a single-rule command; a missing or bad "Rules" leaves it empty. */
void tbq_config_single_rule_init(const struct kjson *root, struct tbq_single_config *list);
