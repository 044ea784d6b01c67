/*
 * The single-rule table. Commands add, change and delete nodes in process
 * context, one command at a time; the engine looks a MAC up for every user
 * it takes in. Every walk or change of a chain holds zet_user_rule_lock
 * with bottom halves disabled.
 */
#include <cstring>

#include "kernel/misc.h"
#include "kernel/slab.h"
#include "zet/control/single_rule.h"
#include "zet/engine/engine.h"

// Keeps upload and download limits per MAC in hash chains, which are seeded once and then filled,
// changed and emptied by commands. A lookup hashes the MAC to a chain and compares the full
// address; adding and deleting both start with that lookup, so a MAC has one node at most. Limits
// arrive in thousands of bytes per second, are converted to bytes per jiffy, stored in the node
// and handed on to the engine in the same step. Lookups return the node after dropping the lock,
// so the commands rely on tbq_reload's mutex to keep another command from freeing it meanwhile.
struct user_tbq_hash_table user_tbq_hash_table;
DEFINE_SPINLOCK(zet_user_rule_lock);

static inline u32 rol32(u32 word, unsigned shift)
{
        // The shift must be 1 to 31, since 0 would shift right by the full 32 bits, which is
        // undefined; the callers here pass 4 to 25.
        return (word << shift) | (word >> (32 - shift));
}

/* The one-word Jenkins hash: lookup3's final mix of (key + golden, golden, seed). */
u32 jhash_1word(u32 a, u32 initval)
{
        const u32 golden = 0xdeadbeef;
        a += golden;
        u32 b = golden;
        u32 c = initval;
        c ^= b;
        c -= rol32(b, 14);
        a ^= c;
        a -= rol32(c, 11);
        b ^= a;
        b -= rol32(a, 25);
        c ^= b;
        c -= rol32(b, 16);
        a ^= c;
        a -= rol32(c, 4);
        b ^= a;
        b -= rol32(a, 14);
        c ^= b;
        c -= rol32(b, 24);
        return c;
}

/* Bytes 2 to 5 of the MAC, byte 2 least significant. */
u32 user_tbq_bucket_of(const u8 *mac)
{
        // A MAC of 00:11:22:33:44:55 gives the key 0x55443322. MACs that differ only in bytes 0
        // and 1 share a chain, so a lookup must compare all six bytes.
        u32 key = (u32)mac[2] | (u32)mac[3] << 8 | (u32)mac[4] << 16 | (u32)mac[5] << 24;
        return jhash_1word(key, user_tbq_hash_table.seed) % USER_TBQ_HASH_SIZE;
}

int init_user_tbq(void)
{
        for (auto &head : user_tbq_hash_table.heads)
                INIT_HLIST_HEAD(&head);
        // The seed must not change while nodes are linked: they would stay in chains that lookups
        // no longer search.
        get_random_bytes(&user_tbq_hash_table.seed, sizeof(user_tbq_hash_table.seed));
        return 0;
}

// The caller holds zet_user_rule_lock. The walk fetches the next node beforehand because the
// current one is freed inside the loop.
static void user_tbq_chain_free(struct hlist_head *head, bool log)
{
        struct user_tbq_hnode *node;
        struct hlist_node *next;
        hlist_for_each_entry_safe(node, next, head, hnode)
        {
                if (log)
                        printk("del %2X:%2X:%2X:%2X:%2X:%2X %d %d\n", node->mac[0], node->mac[1],
                               node->mac[2], node->mac[3], node->mac[4], node->mac[5],
                               node->uplimit, node->downlimit);
                hlist_del_init(&node->hnode);
                kfree(node);
        }
}

void fini_user_tbq(void)
{
        for (auto &head : user_tbq_hash_table.heads) {
                spin_lock_bh(&zet_user_rule_lock);
                user_tbq_chain_free(&head, false);
                spin_unlock_bh(&zet_user_rule_lock);
        }
}

struct user_tbq_hnode *find_hnode_by_mac(const u8 *mac)
{
        struct hlist_head *head = &user_tbq_hash_table.heads[user_tbq_bucket_of(mac)];
        struct user_tbq_hnode *node, *found = nullptr;
        spin_lock_bh(&zet_user_rule_lock);
        hlist_for_each_entry(node, head, hnode)
        {
                if (!memcmp(node->mac, mac, 6)) {
                        found = node;
                        break;
                }
        }
        spin_unlock_bh(&zet_user_rule_lock);
        return found;
}

struct user_tbq_hnode *user_tbq_node_alloc(void)
{
        // Zeroed and not yet linked; GFP_ATOMIC keeps the allocation from sleeping.
        return static_cast<struct user_tbq_hnode *>(
            kzalloc(sizeof(struct user_tbq_hnode), GFP_ATOMIC));
}

/*
 * Thousands of bytes per second to bytes per jiffy, exactly, capped at the
 * largest rate. A limit of 0 (missing or zero in the document) cannot be a
 * rate: like a group rule's 0 it means no limit in that direction.
 */
static s32 user_tbq_limit_rate(u32 kbytes)
{
        if (kbytes == 0)
                return TBQ_RATE_MAX;
        // Widened first, as a large u32 times 1000 would wrap. For example, 1500 becomes 1500000
        // bytes per second and then 15000 per jiffy; anything above 2000000 is held at 20000000
        // per jiffy.
        u64 bytes = (u64)kbytes * 1000;
        if (bytes > 2000000000ull)
                bytes = 2000000000ull;
        return (s32)(bytes / 100);
}

void user_tbq_node_set(struct user_tbq_hnode *node, const struct tbq_single_rule *rule)
{
        node->ip = rule->ip;
        memcpy(node->mac, rule->mac, 6);
        node->uplimit = user_tbq_limit_rate(rule->UploadLimit);
        node->downlimit = user_tbq_limit_rate(rule->DownloadLimit);
        tbq_update_user_token(node->mac, node->uplimit, node->downlimit);
}

int update_user_tbq_info(const struct tbq_single_config *list)
{
        printk("### list add rule count= %d\n", (int)list->rule_count);
        for (u32 i = 0; i < list->rule_count; i++) {
                const struct tbq_single_rule *rule = &list->rules[i];
                struct user_tbq_hnode *node = find_hnode_by_mac(rule->mac);
                if (node) {
                        // The MAC is unchanged, so the node stays in its chain. A MAC listed twice
                        // ends with the later entry's limits.
                        user_tbq_node_set(node, rule);
                        continue;
                }
                node = user_tbq_node_alloc();
                if (!node) {
                        TBQ_INFO("Alloc node failed\n");
                        // Entries handled before this one stay in force.
                        return 0;
                }
                // Filled before it is linked, so no chain walk meets a half-set node.
                user_tbq_node_set(node, rule);
                spin_lock_bh(&zet_user_rule_lock);
                hlist_add_head(&node->hnode,
                               &user_tbq_hash_table.heads[user_tbq_bucket_of(node->mac)]);
                spin_unlock_bh(&zet_user_rule_lock);
        }
        return 1;
}

int user_tbq_list_del(const struct tbq_single_config *list)
{
        printk("### list del rule count= %d\n", (int)list->rule_count);
        for (u32 i = 0; i < list->rule_count; i++) {
                struct user_tbq_hnode *node = find_hnode_by_mac(list->rules[i].mac);
                if (!node) {
                        TBQ_INFO("node not exist\n");
                        // The first unknown MAC ends the command: earlier deletions stand and
                        // later entries are not looked at.
                        return 0;
                }
                printk("del %2X:%2X:%2X:%2X:%2X:%2X %d %d\n", node->mac[0], node->mac[1],
                       node->mac[2], node->mac[3], node->mac[4], node->mac[5], node->uplimit,
                       node->downlimit);
                spin_lock_bh(&zet_user_rule_lock);
                hlist_del_init(&node->hnode);
                kfree(node);
                spin_unlock_bh(&zet_user_rule_lock);
        }
        return 1;
}

void user_tbq_list_flush(void)
{
        // One lock hold covers all chains, so no lookup sees a partly flushed table.
        spin_lock_bh(&zet_user_rule_lock);
        for (auto &head : user_tbq_hash_table.heads)
                user_tbq_chain_free(&head, true);
        spin_unlock_bh(&zet_user_rule_lock);
}
