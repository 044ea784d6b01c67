/*
 * HTTP and TLS inspection, and the two web matchers that use it.
 *
 * An HTTP response is classed by the text of its Content-Length and
 * Content-Type values (a long length means a download, a video type or a
 * mid-size length means video, pages and scripts are interactive); a GET
 * for a video file means video. A TLS ClientHello is classed by its server
 * name, found by scanning for the server_name extension rather than by
 * walking the handshake: cheap, and good enough for the first packet.
 *
 * Everything is bounded by the one payload at hand: nothing is reassembled,
 * and a name, value or field cut by the end of the payload is not taken.
 */
#include <cstring>

#include "zet/classify/classify.h"

/* Video hosts, compared in order by substring: the QQ video service and a CDN. */
const char *const tbq_server_name_list[2] = {"video.qq.com", "akamaihd.net"};

/* The first occurrence of needle in [hay, end), or null. */
static const u8 *tbq_memmem(const u8 *hay, const u8 *end, const char *needle, size_t n)
{
        size_t len = (size_t)(end - hay);

        if (n > len)
                return nullptr;
        for (size_t i = 0; i + n <= len; i++) {
                if (memcmp(hay + i, needle, n) == 0)
                        return hay + i;
        }
        return nullptr;
}

static bool tbq_begins(const u8 *p, const u8 *end, const char *s)
{
        size_t n = strlen(s);

        return (size_t)(end - p) >= n && memcmp(p, s, n) == 0;
}

/* Copies up to and including the first zero, at most 63 characters. */
static void tbq_http_copy_value(char *dst, const char *src)
{
        size_t i;

        for (i = 0; i < TBQ_HTTP_VALUE_LEN - 1 && src[i]; i++)
                dst[i] = src[i];
        dst[i] = '\0';
}

int tbq_get_http_header_value(const u8 *pos, const u8 *end, const char *name,
                              char out[TBQ_HTTP_VALUE_LEN])
{
        /* The two bytes after the name (the colon and a space) are skipped unread. */
        size_t skip = strlen(name) + 2;
        size_t avail = (size_t)(end - pos);
        const u8 *value;
        size_t limit;

        if (avail < skip)
                return 0;
        value = pos + skip;
        avail -= skip;
        limit = avail < TBQ_HTTP_VALUE_LEN + 1 ? avail : TBQ_HTTP_VALUE_LEN + 1;
        for (size_t n = 0; n < limit; n++) {
                if (value[n] == '\r') {
                        memcpy(out, value, n);
                        return 1;
                }
        }
        return 0;
}

void tbq_parse_http_info(const u8 *payload, s32 len, struct tbq_http_info *info)
{
        char scratch[TBQ_HTTP_VALUE_LEN];
        const u8 *end, *pos;

        if (!payload || len <= 0)
                return;
        end = payload + len;
        pos = payload;
        /* The whole payload is searched, body included; a later header replaces an earlier. */
        while ((pos = tbq_memmem(pos, end, "Content", 7))) {
                if (tbq_begins(pos, end, "Content-Type:") ||
                    tbq_begins(pos, end, "Content-type:")) {
                        memset(scratch, 0, sizeof(scratch));
                        if (tbq_get_http_header_value(pos, end, "Content-Type", scratch))
                                tbq_http_copy_value(info->content_type, scratch);
                        pos += 12;
                } else if (tbq_begins(pos, end, "Content-Length:") ||
                           tbq_begins(pos, end, "Content-length:")) {
                        memset(scratch, 0, sizeof(scratch));
                        if (tbq_get_http_header_value(pos, end, "Content-length", scratch))
                                tbq_http_copy_value(info->content_length, scratch);
                        pos += 14;
                } else {
                        pos += 7;
                }
        }
}

u32 tbq_get_http_prio(const struct tbq_http_info *info)
{
        size_t length = strlen(info->content_length);
        const char *type = info->content_type;

        if (strstr(type, "application/octet-stream"))
                return 6;
        if (length >= 8) /* 10,000,000 bytes or more */
                return 6;
        if (length == 7)
                return 4;
        if (strncmp(type, "video/", 6) == 0)
                return 4;
        if (strstr(type, "text") || strstr(type, "image") || strstr(type, "javascript"))
                return 2;
        return 4;
}

u32 tbq_match_http_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        static const char *const video_exts[] = {".mp4", ".flv", ".f4v"};
        const u8 *p, *end, *cr;
        u32 server;

        if (!tbq_match_check(info, true) || info->protocol != IPPROTO_TCP)
                return 0;
        server = dir == 0 ? info->dport : info->sport;
        if ((server != 80 && server != 443) || info->payload_len < 17)
                return 0;
        p = info->payload;
        end = p + info->payload_len;

        if (tbq_begins(p, end, "HTTP")) {
                struct tbq_http_info http;

                memset(&http, 0, sizeof(http));
                tbq_parse_http_info(p, info->payload_len, &http);
                *prio = tbq_get_http_prio(&http);
                return 1;
        }
        if (!tbq_begins(p, end, "GET"))
                return 0;
        /* The request line ends at the first carriage return; without one it is empty. */
        cr = static_cast<const u8 *>(memchr(p, '\r', (size_t)info->payload_len));
        if (!cr)
                return 0;
        for (const char *ext : video_exts) {
                if (tbq_memmem(p, cr, ext, strlen(ext))) {
                        *prio = 4;
                        return 1;
                }
        }
        return 0;
}

s32 tbq_parse_https_info(struct tbq_ct_info *info)
{
        const u8 *p = info->payload;
        s32 len = info->payload_len;

        if (!p || len < 10)
                return -1;
        for (s32 i = 0; i + 9 < len; i++) {
                s32 n, copy;

                /* Extension type 0 (server_name) with a length below 256. */
                if (p[i] || p[i + 1] || p[i + 2] || !p[i + 3])
                        continue;
                /* The first entry's name length; list length and name type are not read. */
                n = (s32)(p[i + 7] << 8 | p[i + 8]);
                if (n > len)
                        continue;
                if (i + 9 + n >= len)
                        return -1;
                copy =
                    n < (s32)sizeof(info->server_name) - 1 ? n : (s32)sizeof(info->server_name) - 1;
                for (s32 k = 0; k < copy; k++) {
                        info->server_name[k] = (char)p[i + 9 + k];
                        if (!p[i + 9 + k])
                                break;
                }
                info->server_name[copy] = '\0';
                return 1;
        }
        return -1;
}

u32 tbq_get_prio_by_server_name(const char *name, u32 *prio)
{
        if (!name || !name[0])
                return 0;
        for (const char *host : tbq_server_name_list) {
                if (strstr(name, host)) {
                        *prio = 4;
                        return 1;
                }
        }
        return 0;
}

u32 tbq_match_https_flow(struct tbq_ct_info *info, u32 dir, u32 *prio)
{
        const u8 *p;

        if (!tbq_match_check(info, true) || dir != 0 || info->protocol != IPPROTO_TCP ||
            info->dport != 443)
                return 0;
        /* Tentative: TLS to 443 is interactive unless its server name says video. */
        *prio = 2;
        p = info->payload;
        /* A handshake record of record-layer version 3.1. */
        if (info->payload_len < 3 || p[0] != 0x16 || p[1] != 0x03 || p[2] != 0x01)
                return 0;
        tbq_parse_https_info(info);
        return tbq_get_prio_by_server_name(info->server_name, prio);
}
