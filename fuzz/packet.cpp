/*
 * Fuzz target: any bytes as the IPv4 or IPv6 packet of a tracked connection,
 * through everything that reads a packet's contents: the packet summary
 * (tbq_parse_ct_info), every application matcher, the HTTP and TLS
 * inspection, the privilege and P2P tests, and the analysis state machine
 * in whatever state the connection is.
 *
 * Input: 8 control bytes, then the packet.
 *   0  bit 0 direction; bits 1-2 words before the network header (it stays
 *      4-aligned, as the stack keeps it: a link header is padded to that)
 *   1  state machine state (values past the last state too)
 *   2  the connection's class
 *   3  packets counted in the packet's direction, 4 the other direction
 *   5  rate windows counted; 6 age of the rate window in units of 16 jiffies
 *   7  connections in the video (low nibble) and bulk classes (high nibble)
 *
 * The packet sits in a buffer of exactly its size, so a read past its end
 * is caught by AddressSanitizer. A summary must point inside the packet,
 * and the class must stay an index of the weight table.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/printk.h"
#include "kernel/skbuff.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "kmbase/kmbase.h"
#include "zet/classify/app_match.h"
#include "zet/classify/classify.h"
#include "zet/engine/engine.h"

namespace
{

[[noreturn]] void fail(const char *what)
{
        fprintf(stderr, "packet fuzz: %s\n", what);
        abort();
}

struct tracked {
        struct km_user *user;
        struct nf_conn *ct;
};

/* The port table with the built-in P2P ports, and one tracked connection. */
tracked &setup()
{
        static tracked t = [] {
                nf_port_init();
                tbq_init_p2p_port();
                static const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
                tracked r;
                r.user = km_user_alloc(htonl(0xc0a8010a), mac);
                r.ct = km_conn_alloc(r.user, IPPROTO_TCP, htonl(0xc0a8010a), htons(40000),
                                     htonl(0xcb007105), htons(80));
                return r;
        }();
        return t;
}

void check_summary(const struct tbq_ct_info &info, const struct sk_buff *skb)
{
        const u8 *start = skb->data, *end = skb->data + skb->len;
        if (!info.payload)
                return;
        if (info.payload < start || info.payload > end || info.payload_len < 0 ||
            info.payload_len > end - info.payload)
                fail("the summary's payload lies outside the packet");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        tracked &t = setup();
        if (size < 8)
                return 0;
        const uint8_t *ctl = data;
        data += 8;
        size -= 8;

        const long live = kernel_alloc_live();
        u32 dir = ctl[0] & 1;
        u32 before = ((ctl[0] >> 1) & 3) * 4;
        struct sk_buff *skb = alloc_skb((unsigned)(before + size), GFP_ATOMIC);
        memcpy(skb->data + before, data, size);
        if (before > size)
                skb->network_header = 0xffff; /* no header at all */
        else
                skb->network_header = (u16)before;
        skb->km_dir = dir ? SKB_DIR_DOWNLOAD : SKB_DIR_UPLOAD;
        nf_conntrack_get(&t.ct->ct_general);
        skb->nfct = &t.ct->ct_general;

        /* The connection's analysis state, as the control bytes say. */
        struct tbq_flow_class *cls = tbq_skb_flow_class(skb);
        memset(cls, 0, sizeof(*cls));
        cls->fsm_state = ctl[1] % 8;
        cls->prio = ctl[2] % TBQ_PRIO_NUM;
        cls->stat[dir].packets = ctl[3];
        cls->stat[!dir].packets = ctl[4];
        cls->stat[dir].bytes = (u32)ctl[3] * 700;
        cls->stat[dir].windows = ctl[5] % 12;
        cls->stat[dir].start = ctl[6] ? jiffies - (u32)ctl[6] * 16 : 0;
        tbq_prio_count[4] = ctl[7] & 15;
        tbq_prio_count[5] = ctl[7] >> 4;
        tbq_prio_count[6] = (u32)(ctl[7] >> 4) * 100;

        /* The summary, then every matcher and the inspection on it. */
        struct tbq_ct_info info;
        memset(&info, 0, sizeof(info));
        bool readable = tbq_parse_ct_info(skb, &info) == 0;
        if (readable) {
                check_summary(info, skb);
                for (u32 i = 0; i < TBQ_FLOW_MATCHERS; i++) {
                        u32 prio = 0;
                        struct tbq_ct_info copy = info;
                        flow_match_table[i](&copy, dir, &prio);
                        if (prio >= TBQ_PRIO_NUM)
                                fail("a matcher proposed a class past the table");
                }
                struct tbq_http_info http;
                memset(&http, 0, sizeof(http));
                tbq_parse_http_info(info.payload, info.payload_len, &http);
                if (strnlen(http.content_length, TBQ_HTTP_VALUE_LEN) == TBQ_HTTP_VALUE_LEN ||
                    strnlen(http.content_type, TBQ_HTTP_VALUE_LEN) == TBQ_HTTP_VALUE_LEN)
                        fail("a header value without its end");
                if (tbq_get_http_prio(&http) >= TBQ_PRIO_NUM)
                        fail("HTTP class past the table");
                struct tbq_ct_info tls = info;
                if (tbq_parse_https_info(&tls) == 1 &&
                    strnlen(tls.server_name, sizeof(tls.server_name)) == sizeof(tls.server_name))
                        fail("a server name without its end");
                u32 prio = 0;
                tbq_get_prio_by_server_name(tls.server_name, &prio);
        }
        tbq_allow_privilege_flow(skb, dir);
        tbq_is_priv_flow(skb, km_ct_ext_of(t.ct));
        __tbq_p2p_limit(skb);

        /* The state machine, a few packets in a row on the same bytes. */
        for (int i = 0; i < 3; i++) {
                u32 prio = 0;
                cls->stat[dir].packets++;
                cls->stat[dir].bytes += skb->len;
                tbq_analyse_packet(skb, dir, &prio);
                /* A packet it cannot read leaves the state as it was, damaged or not. */
                if (prio >= TBQ_PRIO_NUM || (readable && cls->fsm_state >= TBQ_FSM_STATES))
                        fail("the state machine left its tables");
        }

        kfree_skb(skb);
        memset(tbq_prio_count, 0, sizeof(tbq_prio_count));
        if (kernel_alloc_live() != live)
                fail("allocations left");
        kernel_log_clear();
        return 0;
}
