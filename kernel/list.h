/*
 * Intrusive doubly linked lists with a sentinel head, as the kernel has them.
 * An empty head (or an unlinked entry after list_del_init) points to itself.
 */
#pragma once

#include "kernel/types.h"

/* Records are linked through nodes embedded in them, so linking allocates nothing and container_of
   leads from a node back to its record. A list_head ring closes through its head, which spares
   insertion and removal any null test; an hlist chain ends in null and its head is a single
   pointer. Heads must be initialised before use, and one embedded node can be in one list at a
   time. Nothing here locks, so callers provide the exclusion. */
struct list_head {
        struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name)                                                                       \
        {                                                                                          \
                &(name), &(name)                                                                   \
        }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
        list->next = list;
        list->prev = list;
}

/* prev and next must be neighbours. In an empty list both are the head, and the four writes then
   leave head and entry pointing at each other. */
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next)
{
        next->prev = n;
        n->next = next;
        n->prev = prev;
        prev->next = n;
}

/* Inserts at the front: adding A, B, C is walked as C, B, A. */
static inline void list_add(struct list_head *n, struct list_head *head)
{
        __list_add(n, head, head->next);
}

/* The head's prev is the last entry, so the tail is reached without a walk; adding A, B, C is
   walked as A, B, C. */
static inline void list_add_tail(struct list_head *n, struct list_head *head)
{
        __list_add(n, head->prev, head);
}

/* Only the neighbours change; the removed entry keeps its old links until the caller rewrites
   them. */
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
        next->prev = prev;
        prev->next = next;
}

/* Unlinks and poisons with null links: the entry is then neither linked nor empty. */
static inline void list_del(struct list_head *entry)
{
        __list_del(entry->prev, entry->next);
        entry->next = nullptr;
        entry->prev = nullptr;
}

/* The entry ends up pointing to itself, so deleting it again is harmless and list_empty on it
   tells whether it is linked. */
static inline void list_del_init(struct list_head *entry)
{
        __list_del(entry->prev, entry->next);
        INIT_LIST_HEAD(entry);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
        __list_del(entry->prev, entry->next);
        /* The tail is read after the unlinking, so an entry that already was the last is not
           linked to itself. */
        list_add_tail(entry, head);
}

static inline bool list_empty(const struct list_head *head)
{
        return head->next == head;
}

static inline bool list_is_singular(const struct list_head *head)
{
        /* An empty head also has equal links, hence the first test. */
        return !list_empty(head) && head->next == head->prev;
}

/* The list must not be empty, or its own head would be linked in as an entry. That head still
   points at the moved entries afterwards, so callers reinitialise it. */
static inline void __list_splice(const struct list_head *list, struct list_head *prev,
                                 struct list_head *next)
{
        struct list_head *first = list->next;
        struct list_head *last = list->prev;

        first->prev = prev;
        prev->next = first;
        last->next = next;
        next->prev = last;
}

/* Moves every entry of list to the tail of head; list is empty afterwards. */
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
        if (!list_empty(list)) {
                __list_splice(list, head->prev, head);
                INIT_LIST_HEAD(list);
        }
}

/* The moved entries keep their order and go in front: A, B spliced onto C gives A, B, C. */
static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
        if (!list_empty(list)) {
                __list_splice(list, head, head->next);
                INIT_LIST_HEAD(list);
        }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
/* On an empty head this yields a pointer computed from the head itself, not a record, so test
   list_empty first. */
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
/* The successor is fetched before the body runs, so the body may unlink pos, but not n. */
#define list_for_each_safe(pos, n, head)                                                           \
        for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

/* After a full walk pos is computed from the head and must not be used as a record; only a break
   leaves it on a real entry. */
#define list_for_each_entry(pos, head, member)                                                     \
        for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head);     \
             pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_safe(pos, n, head, member)                                             \
        for (pos = list_entry((head)->next, __typeof__(*pos), member),                             \
            n = list_entry(pos->member.next, __typeof__(*pos), member);                            \
             &pos->member != (head);                                                               \
             pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

struct hlist_node {
        /* pprev holds the address of the pointer that leads to this node, either the head's first
           or the previous node's next. */
        struct hlist_node *next, **pprev;
};
struct hlist_head {
        struct hlist_node *first;
};

static inline void INIT_HLIST_HEAD(struct hlist_head *h)
{
        h->first = nullptr;
}
static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
        h->next = nullptr;
        h->pprev = nullptr;
}
/* Meaningful only for a node that was initialised or zeroed before its first use. */
static inline bool hlist_unhashed(const struct hlist_node *h)
{
        return !h->pprev;
}
static inline bool hlist_empty(const struct hlist_head *h)
{
        return !h->first;
}
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
        struct hlist_node *first = h->first;
        n->next = first;
        /* An empty chain has no old first node whose back pointer must move. */
        if (first)
                first->pprev = &n->next;
        h->first = n;
        n->pprev = &h->first;
}
static inline void hlist_del_init(struct hlist_node *n)
{
        /* Makes a repeated delete, or one on a node that was never added, do nothing. */
        if (hlist_unhashed(n))
                return;
        struct hlist_node *next = n->next;
        /* Writing through pprev removes a first and a middle node alike, without needing the head. */
        struct hlist_node **pprev = n->pprev;
        *pprev = next;
        if (next)
                next->pprev = pprev;
        INIT_HLIST_NODE(n);
}
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
/* Unlike the ring walks, a completed walk leaves pos null. */
#define hlist_for_each_entry(pos, head, member)                                                    \
        for (pos = (head)->first ? hlist_entry((head)->first, __typeof__(*pos), member) : nullptr; \
             pos; pos = pos->member.next ? hlist_entry(pos->member.next, __typeof__(*pos), member) \
                                         : nullptr)
/* Here n is a bare hlist_node, not a record. The comma expression discards its value, so a null n
   on the last entry does not skip that entry's body. */
#define hlist_for_each_entry_safe(pos, n, head, member)                                            \
        for (pos = (head)->first ? hlist_entry((head)->first, __typeof__(*pos), member) : nullptr; \
             pos && ((n = pos->member.next), true);                                                \
             pos = n ? hlist_entry(n, __typeof__(*pos), member) : nullptr)
