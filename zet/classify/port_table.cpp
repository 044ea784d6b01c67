/*
 * The port table: how many uses the base module has reported for each
 * local port, and the short list of ports that belong to P2P programs.
 *
 * A port lives in bucket port % 1023, so bucket 1023 stays empty; each
 * bucket lists its newest node first and holds at most one node per port.
 * Writers (the base module's port hooks) hold nf_port_lock with bottom halves
 * disabled; the readers run in the packet path, where on one processor no
 * writer can interleave, and take no lock. The P2P list only grows, up to
 * 64 ports, and never names a port twice; it is appended to under the lock.
 */
#include "zet/classify/classify.h"

#include "kernel/slab.h"

struct list_head g_nf_port[NF_PORT_BUCKETS];
DEFINE_SPINLOCK(nf_port_lock);
u32 g_p2p_port_list[NF_P2P_PORT_MAX];
s32 g_p2p_port_num;

static struct nf_port_node *nf_port_find(u16 port)
{
        struct nf_port_node *node;

        list_for_each_entry(node, &g_nf_port[nf_port_hash(port)], list)
        {
                if (node->port == port)
                        return node;
        }
        return nullptr;
}

static bool nf_p2p_port_listed(u32 port)
{
        for (s32 i = 0; i < g_p2p_port_num; i++) {
                if (g_p2p_port_list[i] == port)
                        return true;
        }
        return false;
}

/* Caller holds nf_port_lock. A full list ignores further ports. */
static void __nf_p2p_port_append(u32 port)
{
        if (g_p2p_port_num >= NF_P2P_PORT_MAX || nf_p2p_port_listed(port))
                return;
        g_p2p_port_list[g_p2p_port_num] = port;
        g_p2p_port_num++;
}

/* Caller holds nf_port_lock. */
static void nf_port_node_use(struct nf_port_node *node)
{
        node->count++; /* 16 bits: wraps to 0 after 65535 */
        if (node->count >= NF_P2P_PORT_THRESHOLD)
                __nf_p2p_port_append(node->port);
}

void nf_port_init(void)
{
        for (u32 i = 0; i < NF_PORT_BUCKETS; i++)
                INIT_LIST_HEAD(&g_nf_port[i]);
        spin_lock_init(&nf_port_lock);
        g_p2p_port_num = 0;
}

/*
 * The base module may leave uses behind when the module goes; once the port
 * hooks are cleared nothing can reach the table, so its nodes are freed here.
 */
void nf_port_fini(void)
{
        struct nf_port_node *node, *next;

        spin_lock_bh(&nf_port_lock);
        for (u32 i = 0; i < NF_PORT_BUCKETS; i++) {
                if (!g_nf_port[i].next)
                        continue; /* never initialised */
                list_for_each_entry_safe(node, next, &g_nf_port[i], list)
                {
                        list_del(&node->list);
                        kfree(node);
                }
        }
        g_p2p_port_num = 0;
        spin_unlock_bh(&nf_port_lock);
}

void __nf_port_add(u16 port)
{
        struct nf_port_node *node, *other;

        spin_lock_bh(&nf_port_lock);
        node = nf_port_find(port);
        if (node) {
                nf_port_node_use(node);
                spin_unlock_bh(&nf_port_lock);
                return;
        }
        spin_unlock_bh(&nf_port_lock);

        /* The base module may call from the packet path: no sleeping. */
        node = static_cast<struct nf_port_node *>(kmalloc(sizeof(*node), GFP_ATOMIC));
        if (!node) {
                printk("malloc port node error.\n");
                return;
        }
        node->port = port;
        node->count = 1;

        spin_lock_bh(&nf_port_lock);
        /* Another add may have inserted the port while the lock was dropped. */
        other = nf_port_find(port);
        if (other) {
                nf_port_node_use(other);
                spin_unlock_bh(&nf_port_lock);
                kfree(node);
                return;
        }
        list_add(&node->list, &g_nf_port[nf_port_hash(port)]);
        spin_unlock_bh(&nf_port_lock);
}

void __nf_port_del(u16 port)
{
        struct nf_port_node *node;

        spin_lock_bh(&nf_port_lock);
        node = nf_port_find(port);
        if (node) {
                if (node->count == 1) {
                        list_del(&node->list);
                        kfree(node);
                } else {
                        node->count--;
                }
        }
        spin_unlock_bh(&nf_port_lock);
}

s32 nf_get_port_count(u32 port)
{
        struct nf_port_node *node = nf_port_find((u16)port);

        return node ? node->count : 0;
}

/*
 * The port hooks are filled before the built-in ports are loaded, so an add
 * from the base module may be appending at the same time: take the lock.
 */
void nf_add_p2p_port(u32 port)
{
        spin_lock_bh(&nf_port_lock);
        __nf_p2p_port_append(port);
        spin_unlock_bh(&nf_port_lock);
}

s32 nf_is_p2p_port(s32 port)
{
        if (port <= 0 || g_p2p_port_num == 0)
                return 0;
        return nf_p2p_port_listed((u32)port) ? 1 : 0;
}

void tbq_init_p2p_port(void)
{
        nf_add_p2p_port(12345);
        nf_add_p2p_port(15000);
}

void nf_port_show(void)
{
        struct nf_port_node *node;
        s32 total = 0;

        for (u32 i = 0; i < NF_PORT_BUCKETS; i++) {
                bool first = true;

                if (list_empty(&g_nf_port[i]))
                        continue;
                list_for_each_entry(node, &g_nf_port[i], list)
                {
                        if (first)
                                printk("[%d] (%d:%d)", i, node->port, node->count);
                        else
                                printk("-->(%d:%d)", node->port, node->count);
                        first = false;
                        total++;
                }
                printk("\n");
        }
        printk("######p2p port list##########\n");
        for (s32 i = 0; i < g_p2p_port_num; i++)
                printk("%d %d \n", i, g_p2p_port_list[i]);
        printk("\n");
        printk("########total=%d#############\n", total);
}
