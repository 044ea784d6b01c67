/*
 * Connection tracking entries, as far as the engine and the base module use
 * them: a reference count, the status bits, the original-direction tuple and
 * a platform-added pointer to the base module's per-connection record.
 */
#pragma once

#include "kernel/types.h"

struct nf_conntrack {
        int use;
        void (*destroy)(struct nf_conntrack *);
};

#define IPS_UNTRACKED_BIT 12
#define IPS_UNTRACKED (1u << IPS_UNTRACKED_BIT)

enum ip_conntrack_dir { IP_CT_DIR_ORIGINAL, IP_CT_DIR_REPLY, IP_CT_DIR_MAX };

struct nf_conntrack_tuple {
        struct {
                __be32 ip;
                __be16 port;
        } src;
        struct {
                __be32 ip;
                __be16 port;
                u8 protonum;
                u8 dir;
        } dst;
};

struct nf_conntrack_tuple_hash {
        struct nf_conntrack_tuple tuple;
};

/*
 * What a packet reads of its entry (the reference, the status, the record
 * and the original tuple's protocol) comes first, the reply tuple last:
 * the base module keeps a connection's key in the same line, ahead of it.
 */
struct nf_conn {
        struct nf_conntrack ct_general; /* first: an nfct pointer is an nf_conn pointer */
        unsigned long status;
        void *km_ext; /* the base module's per-connection record, or null */
        struct nf_conntrack_tuple_hash tuplehash[IP_CT_DIR_MAX];
};

static inline void nf_conntrack_get(struct nf_conntrack *nfct)
{
        if (nfct)
                nfct->use++;
}
void nf_conntrack_put(struct nf_conntrack *nfct);
