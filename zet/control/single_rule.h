/*
 * The single-rule table: per-MAC upload and download limits, a hash table
 * of 199 chains keyed by the MAC's last four bytes with a random seed.
 */
#pragma once

#include "kernel/list.h"
#include "zet/tbq.h"

#define USER_TBQ_HASH_SIZE 199

struct user_tbq_hnode {
        struct hlist_node hnode;
        u32 ip;        /* never set by a command: 0 */
        u8 mac[6];     /* the key */
        s32 uplimit;   /* bytes per jiffy */
        s32 downlimit; /* bytes per jiffy */
};

struct user_tbq_hash_table {
        struct hlist_head heads[USER_TBQ_HASH_SIZE];
        u32 seed;
};

extern struct user_tbq_hash_table user_tbq_hash_table;
extern spinlock_t zet_user_rule_lock;

u32 jhash_1word(u32 a, u32 initval);
u32 user_tbq_bucket_of(const u8 *mac);
int init_user_tbq(void);
void fini_user_tbq(void);
struct user_tbq_hnode *find_hnode_by_mac(const u8 *mac);
int update_user_tbq_info(const struct tbq_single_config *list);
int user_tbq_list_del(const struct tbq_single_config *list);
void user_tbq_list_flush(void);
struct user_tbq_hnode *user_tbq_node_alloc(void);
void user_tbq_node_set(struct user_tbq_hnode *node, const struct tbq_single_rule *rule);
