/*
 * The base module's hook slots, records and exported functions.
 *
 * Freeing a record runs the engine's free slot first, so the engine can let
 * go of what it keeps in it; a connection record is freed when the last
 * reference on its tracking entry goes (each queued packet holds one).
 */
#include <cstring>
#include <string>

#include "kernel/bh.h"
#include "kernel/bug.h"
#include "kernel/misc.h"
#include "kernel/slab.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"

void (*km_nf_port_add)(u16 port);
void (*km_nf_port_del)(u16 port);
int (*km_zet_tbq_enqueue)(struct sk_buff *skb);
void (*km_zet_track_tbq_free)(void *p);
void (*km_zet_user_tbq_free)(void *area);
int (*km_tbq_p2p_limit)(struct sk_buff *skb);

static char *proc_buff;

int kmbase_init(void)
{
        if (!proc_buff)
                proc_buff = static_cast<char *>(kzalloc(KM_PROC_BUFF_SIZE + 1, GFP_KERNEL));
        return proc_buff ? 0 : -ENOMEM;
}

void kmbase_exit(void)
{
        kfree(proc_buff);
        proc_buff = nullptr;
}

/* The WAN ids of a packet: those of the interface it came in on and of the one it leaves by. */
u32 km_wan_get_wanid(struct sk_buff *skb)
{
        u32 ids = 0;
        if (skb->dev && !(skb->dev->km_flags & KM_IF_LAN))
                ids |= skb->dev->km_flags & KM_IF_WAN_MASK;
        if (skb->km_in_dev && !(skb->km_in_dev->km_flags & KM_IF_LAN))
                ids |= skb->km_in_dev->km_flags & KM_IF_WAN_MASK;
        return ids;
}

char *km_proc_get_formatted_info_buff(void)
{
        if (kernel_should_fail("km_proc_get_formatted_info_buff"))
                return nullptr;
        return proc_buff;
}

/* A page is a file /proc<dir>/<name>; reading it runs the page's handler. */
static int proc_page_read(void *priv, std::string &out)
{
        auto *e = static_cast<km_proc_entry *>(priv);
        u32 n = e->show();
        if (n > KM_PROC_BUFF_SIZE)
                n = KM_PROC_BUFF_SIZE;
        out.assign(proc_buff, n);
        return 0;
}

static const vfs_node_ops proc_page_ops = {proc_page_read, nullptr};

struct km_proc_dir {
        std::string path;
};

void *km_proc_register_entries(const char *dir, void *entries, u32 count)
{
        if (kernel_should_fail("proc_mkdir") || !proc_buff)
                return nullptr;
        auto *d = new km_proc_dir{std::string("/proc") + dir};
        auto *e = static_cast<km_proc_entry *>(entries);
        for (u32 i = 0; i < count; i++)
                vfs_register(d->path + "/" + e[i].name, &proc_page_ops, &e[i], 0444);
        return d;
}

void km_proc_unregister_entries(void *entries, void *handle, u32 count)
{
        auto *d = static_cast<km_proc_dir *>(handle);
        if (!d)
                return;
        auto *e = static_cast<km_proc_entry *>(entries);
        for (u32 i = 0; i < count; i++)
                vfs_unregister(d->path + "/" + e[i].name);
        delete d;
}

struct km_user *km_user_alloc(u32 ip_be, const u8 mac[6])
{
        auto *u = static_cast<km_user *>(kzalloc(sizeof(km_user), GFP_ATOMIC));
        if (!u)
                return nullptr;
        u->ip = ip_be;
        memcpy(u->mac, mac, 6);
        INIT_LIST_HEAD(&u->link);
        return u;
}

void km_user_free(struct km_user *user)
{
        if (!user)
                return;
        BUG_ON(user->conns != 0);
        if (km_zet_user_tbq_free)
                km_zet_user_tbq_free(user->tbq);
        kfree(user);
}

static void km_conn_destroy(struct nf_conntrack *nfct)
{
        auto *ct = reinterpret_cast<nf_conn *>(nfct);
        km_conn_free_ext(ct);
        kfree(ct);
}

struct nf_conn *km_conn_alloc(struct km_user *user, u8 protonum, u32 saddr, u16 sport, u32 daddr,
                              u16 dport)
{
        auto *ct = static_cast<nf_conn *>(kzalloc(sizeof(nf_conn), GFP_ATOMIC));
        if (!ct)
                return nullptr;
        auto *ext = static_cast<km_ct_ext *>(kzalloc(sizeof(km_ct_ext), GFP_ATOMIC));
        if (!ext) {
                kfree(ct);
                return nullptr;
        }
        ct->ct_general.use = 1;
        ct->ct_general.destroy = km_conn_destroy;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.src.ip = saddr;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.src.port = sport;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.ip = daddr;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.port = dport;
        ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.protonum = protonum;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.src.ip = daddr;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.src.port = dport;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.ip = saddr;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.port = sport;
        ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.protonum = protonum;
        INIT_LIST_HEAD(&ext->link);
        ext->ct = ct;
        ext->user = user;
        if (user)
                user->conns++;
        ct->km_ext = ext;
        return ct;
}

void km_conn_free_ext(struct nf_conn *ct)
{
        auto *ext = km_ct_ext_of(ct);
        if (!ext)
                return;
        if (km_zet_track_tbq_free)
                km_zet_track_tbq_free(ext);
        if (ext->user)
                ext->user->conns--;
        ct->km_ext = nullptr;
        kfree(ext);
}
