/*
 * Application matchers: twelve recognisers tried in table order on the
 * first packets of a connection. Each is a pure test of one packet summary
 * (fixed ports, payload lengths, leading payload bytes); the first that
 * matches decides the connection's class for good. The web recognisers,
 * which look deeper into payloads, live with the HTTP and TLS inspection.
 *
 * Every byte test is guarded by a length test that keeps it inside the
 * payload: a payload cut short never matches.
 */
#include <cstring>

#include "zet/classify/classify.h"

// Tests the summary pointer before the payload pointer, since reading info->payload needs a valid
// info. A matcher that judges by ports alone passes need_payload as false, so a packet without
// payload can still match.
bool tbq_match_check(const struct tbq_ct_info *info, bool need_payload)
{
        if (!info) {
                printk("error,ct_info is NULL\n");
                return false;
        }
        if (need_payload && !info->payload) {
                printk("error,payload is NULL\n");
                return false;
        }
        return true;
}

static inline bool tbq_is_udp(const struct tbq_ct_info *info)
{
        return info->protocol == IPPROTO_UDP;
}

static inline bool tbq_is_tcp(const struct tbq_ct_info *info)
{
        return info->protocol == IPPROTO_TCP;
}

// Lets a matcher store the class and return 1 in one statement. On a return of 0 *prio has not
// been written, so its value then means nothing.
static inline u32 tbq_match(u32 *prio, u32 value)
{
        *prio = value;
        return 1;
}

u32 tbq_match_iqiyi_flow(struct tbq_ct_info *info, u32, u32 *prio)
{
        if (!tbq_match_check(info, true) || !tbq_is_udp(info))
                return 0;
        // The direction argument has no name here because it is not used: packets of both
        // directions are tested.
        if (info->payload_len >= 2 && info->payload[0] == 0x00 && info->payload[1] == 0x01)
                return tbq_match(prio, 4);
        return 0;
}

u32 tbq_match_qq_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        const u8 *p;
        s32 len;

        if (!tbq_match_check(info, true) || dir != 0)
                return 0;
        p = info->payload;
        len = info->payload_len;
        // The port alone decides for TCP; the payload pointer must be non-null, but its length and
        // bytes are not looked at.
        if (tbq_is_tcp(info) && info->dport == 14000)
                return tbq_match(prio, 2);
        // Tests the first and last payload bytes, so the match depends on the exact length: with
        // len 17 these are p[0] and p[16].
        if (tbq_is_udp(info) && len >= 17 && p[0] == 0x02 && p[len - 1] == 0x03)
                return tbq_match(prio, 2);
        return 0;
}

u32 tbq_match_weixin_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        static const u8 mmtls[] = {'m', 'm', 't', 'l', 's'};
        const u8 *p;

        if (!tbq_match_check(info, true) || dir != 0 || !tbq_is_tcp(info))
                return 0;
        // The deepest read below is the five bytes from p + 6, ending at p[10], so 17 bytes cover
        // all three alternatives.
        if (info->payload_len < 17)
                return 0;
        p = info->payload;
        // Any one of three signs is enough. The first leaves p[0] open, and the last looks for the
        // text "mmtls" at offset 6.
        if ((p[1] == 0xF1 && p[2] == 0x03) || (p[0] == 0xAB && p[1] == 0x00 && p[2] == 0x00) ||
            memcmp(p + 6, mmtls, sizeof(mmtls)) == 0)
                return tbq_match(prio, 2);
        return 0;
}

/* Default P2P ports: the thunder client's. */
u32 tbq_match_thunder_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        u32 lan;

        if (!tbq_match_check(info, false) || !tbq_is_udp(info))
                return 0;
        // Takes the source port for dir 0 and the destination port otherwise. With dir 1, a packet
        // to port 12345 matches, but one from port 12345 to some other port does not.
        lan = dir == 0 ? info->sport : info->dport;
        if (lan == 12345 || lan == 15000)
                return tbq_match(prio, 6);
        return 0;
}

u32 tbq_match_wz_flow(struct tbq_ct_info *info, u32, u32 *prio)
{
        if (!tbq_match_check(info, true) || !tbq_is_udp(info))
                return 0;
        // Both ends of the range count: 17 and 199 bytes match, 16 and 200 do not.
        if (info->payload_len >= 17 && info->payload_len <= 199 && info->payload[0] == 0x01 &&
            info->payload[1] == 0x02)
                return tbq_match(prio, 1);
        return 0;
}

u32 tbq_match_hyxd_flow(struct tbq_ct_info *info, u32, u32 *prio)
{
        if (!tbq_match_check(info, true) || !tbq_is_udp(info))
                return 0;
        // Only these two exact lengths pass, so an empty payload fails before payload[0] is read.
        if ((info->payload_len == 12 || info->payload_len == 1) && info->payload[0] == 0x01)
                return tbq_match(prio, 1);
        return 0;
}

u32 tbq_match_mhxy_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        if (!tbq_match_check(info, true) || dir != 0 || !tbq_is_tcp(info))
                return 0;
        if (info->dport == 20256)
                return tbq_match(prio, 1);
        return 0;
}

u32 tbq_match_lol_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        // This runs before the check below, so it needs its own null test; p is not used until the
        // check has passed.
        const u8 *p = info ? info->payload : nullptr;

        if (!tbq_match_check(info, true) || dir != 0 || !tbq_is_udp(info))
                return 0;
        // The exact length of 52 keeps p[47], the last byte read, in bounds.
        if (info->payload_len == 52 && p[43] == 0x02 && p[44] == 0x00 && p[45] == 0x00 &&
            p[46] == 0x00 && p[47] == 0x02)
                return tbq_match(prio, 1);
        return 0;
}

u32 tbq_match_cyhx_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        static const u8 magic[] = {0x43, 0x01, 0x80, 0x14};

        if (!tbq_match_check(info, true) || dir != 0 || !tbq_is_udp(info))
                return 0;
        if (info->payload_len >= 65 && memcmp(info->payload, magic, sizeof(magic)) == 0)
                return tbq_match(prio, 1);
        return 0;
}

/* No trace lines here: this one runs last, on summaries the others have already checked. */
u32 tbq_match_p2p_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        if (!info || dir != 0 || !tbq_is_udp(info))
                return 0;
        // The answer depends on the port list at this moment, so the same port can start to match
        // once it has been appended. Port 0 never matches.
        if (nf_is_p2p_port((s32)info->sport))
                return tbq_match(prio, 6);
        return 0;
}

// The order decides between overlapping tests. A UDP packet that fits both thunder's ports and
// wz's bytes gets 6 rather than 1, because thunder stands earlier. The array size is fixed by
// TBQ_FLOW_MATCHERS: with too few entries the rest would be null pointers.
const tbq_flow_match_fn flow_match_table[TBQ_FLOW_MATCHERS] = {
    tbq_match_iqiyi_flow, tbq_match_qq_flow,      tbq_match_weixin_flow, tbq_match_https_flow,
    tbq_match_http_flow,  tbq_match_thunder_flow, tbq_match_wz_flow,     tbq_match_hyxd_flow,
    tbq_match_mhxy_flow,  tbq_match_lol_flow,     tbq_match_cyhx_flow,   tbq_match_p2p_flow,
};

// Prints at most the first 128 bytes in hex, 16 to a row. Returns 1 without printing when len is
// below 16, which includes negative lengths, and 0 after a dump.
s32 dump_buf(const u8 *buf, s32 len)
{
        s32 n;

        if (len < 16)
                return 1;
        n = len < 128 ? len : 128;
        for (s32 i = 0; i < n; i++) {
                // Starts a new row before bytes 0, 16, 32 and so on; a 20-byte buffer gives one
                // row of 16 and one of 4.
                if (i % 16 == 0)
                        printk("\n");
                printk("%02X ", buf[i]);
        }
        printk("\n");
        return 0;
}
