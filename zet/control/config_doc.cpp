/*
 * Reading the configuration document into its records.
 *
 * Every reader sets its outputs to the empty value first, so a caller that
 * sees a failure has nothing half-built to look at; each element reader
 * cleans up after itself before it fails, so the list reader only has to
 * release the elements before the failing one. Text copies are made only to
 * be cut up and read: they are freed before the reader returns, on every
 * path, and only a rule's Name is kept.
 *
 * Numbers inside texts (addresses, weights, rates) are unsigned decimals
 * with no sign; a number too long for its width saturates, so it is read as
 * out of range rather than wrapping into range.
 */
#include <cctype>
#include <cstring>

#include "kernel/misc.h"
#include "kernel/slab.h"
#include "zet/control/config_doc.h"

/* The largest rate, in bytes per second; it also stands for "no limit". */
#define TBQ_RATE_MAX_BPS 2000000000ull

/* ---- Small scanners over texts. ---- */

static bool tbq_is_space(char c)
{
        // The range from tab to carriage return covers codes 9 to 13. The terminating zero is not
        // a space, which is what stops tbq_skip_space at the end of a text.
        return c == ' ' || (c >= '\t' && c <= '\r');
}

static const char *tbq_skip_space(const char *p)
{
        while (tbq_is_space(*p))
                p++;
        return p;
}

/* An unsigned decimal at *pp, saturating at limit; false when there is no digit. */
static bool tbq_scan_decimal(const char **pp, u64 limit, u64 *out)
{
        const char *p = *pp;
        u64 v = 0;

        // On failure neither *pp nor *out is changed.
        if (*p < '0' || *p > '9')
                return false;
        for (; *p >= '0' && *p <= '9'; p++) {
                u64 d = (u64)(*p - '0');
                // Tests before multiplying, so v * 10 + d cannot pass the limit. With limit
                // 4294967295 and v 429496729, a digit 5 still fits, while a digit 6 makes (limit -
                // 6) / 10 equal 429496728 and v becomes limit. Once there it stays there, and the
                // remaining digits are still consumed. The limit must be at least 9, or limit - d
                // would wrap.
                v = v > (limit - d) / 10 ? limit : v * 10 + d;
        }
        *pp = p;
        *out = v;
        return true;
}

/* The rate shape: white space, a number, white space, one unit character, white space. */
static bool tbq_scan_rate(const char *text, u64 *num, char *unit)
{
        const char *p = tbq_skip_space(text);
        if (!tbq_scan_decimal(&p, ~0ull, num))
                return false;
        p = tbq_skip_space(p);
        // A number without a unit is refused; there is no default unit.
        if (!*p)
                return false;
        *unit = *p++;
        // Only white space may follow the unit, so " 5 M " reads but "5MB" does not. "1.5M" fails
        // too: '.' is taken as the unit and "5M" is left over. On failure *num and *unit may
        // already be written.
        return !*tbq_skip_space(p);
}

/* v x 1000, or the largest rate when the product would pass it. */
static u64 tbq_rate_mul1000(u64 v)
{
        // Comparing before multiplying avoids overflow for any v: 2000000 gives exactly
        // 2000000000, and 2000001 is capped to the same value.
        return v > TBQ_RATE_MAX_BPS / 1000 ? TBQ_RATE_MAX_BPS : v * 1000;
}

// Returns how many times the number is multiplied by 1000 to reach bytes per second. Only capitals
// count; 0 marks an unknown unit, and both callers refuse it.
static int tbq_rate_unit_shift(char unit)
{
        switch (unit) {
        case 'K':
                return 1;
        case 'M':
                return 2;
        case 'G':
                return 3;
        default:
                return 0;
        }
}

/* ---- Member readers. ---- */

static bool tbq_json_is_null(const struct kjson *node)
{
        // A null pointer and a JSON null read alike, so callers need not tell a missing member
        // from an explicit null.
        return !node || node->type == KJSON_NULL;
}

// On success *out is a fresh copy that the caller must free with kfree. It is never null then,
// because a null node gives an allocated empty string; on failure it is null and there is nothing
// to free.
int tbq_json_string_map(char **out, const struct kjson *node, const char *name, int max)
{
        *out = nullptr;
        if (tbq_json_is_null(node)) {
                *out = static_cast<char *>(kzalloc(1, GFP_ATOMIC));
                if (!*out) {
                        TBQ_INFO("%s.length == %d, out of memory\n", name, 0);
                        return -1;
                }
                return 0;
        }
        if (node->type != KJSON_STRING) {
                TBQ_INFO("%s is not string\n", name);
                return -1;
        }
        size_t len = strlen(node->text);
        // max counts bytes without the terminator, and a text of exactly max bytes is accepted.
        if (len > (size_t)max) {
                TBQ_INFO("%s.length == %d, out of range: [0, %d]\n", name, (int)len, max);
                return -1;
        }
        // The zeroed extra byte is the terminator, as the memcpy below copies only len bytes.
        char *copy = static_cast<char *>(kzalloc(len + 1, GFP_ATOMIC));
        if (!copy) {
                TBQ_INFO("%s.length == %d, out of memory\n", name, (int)len);
                return -1;
        }
        memcpy(copy, node->text, len);
        *out = copy;
        return 0;
}

int tbq_json_integer_map(s32 *out, const struct kjson *node, const char *name, s32 max)
{
        *out = 0;
        // Null reads as a valid 0. A caller for whom absence means something else has to test for
        // it first, as tbq_config_setting does.
        if (tbq_json_is_null(node))
                return 0;
        if (node->type != KJSON_INTEGER) {
                TBQ_INFO("%s is not integer\n", name);
                return -1;
        }
        // Both ends are allowed: 0 and max are valid values.
        if (node->value < 0 || node->value > max) {
                TBQ_INFO("%s == %ld, out of range: [%ld, %ld]\n", name, (long)node->value, 0L,
                         (long)max);
                return -1;
        }
        *out = node->value;
        return 0;
}

// Reads a JSON array into one block of n elements, size bytes apart, calling init on each in
// document order. On success the caller owns the block. release may be null when elements own no
// memory of their own.
int tbq_json_array_map(void **array, u32 *count, const struct kjson *node, const char *name,
                       int max, size_t size, tbq_json_elem_init init, tbq_json_elem_release release)
{
        *array = nullptr;
        *count = 0;
        if (tbq_json_is_null(node))
                return 0;
        if (node->type != KJSON_ARRAY) {
                TBQ_INFO("%s is not array\n", name);
                return -1;
        }
        int n = node->count;
        if (n > max) {
                TBQ_INFO("%s.length == %d, out of range: [0, %d]\n", name, n, max);
                return -1;
        }
        // An empty array succeeds with a null *array and a count of 0, the same result as a null
        // node.
        if (!n)
                return 0;
        // The block must be zeroed: tbq_single_rule_init and the helpers it calls leave fields
        // they cannot fill untouched and count on them being 0. GFP_KERNEL may sleep, so this must
        // not run under a spinlock.
        auto *elems = static_cast<char *>(kcalloc((size_t)n, size, GFP_KERNEL));
        if (!elems) {
                TBQ_INFO("%s.length == %d, out of memory\n", name, n);
                return -1;
        }
        const struct kjson *child = node->first_child;
        for (int i = 0; i < n; i++, child = child->next) {
                // A reader returns 0 for success, hence the negated test.
                if (!init(elems + (size_t)i * size, child)) {
                        continue;
                }
                TBQ_INFO("%s[%d] init failed, total: %d\n", name, i, n);
                if (release) {
                        // Walks back from the element before the failing one: a failure at index 2
                        // releases 1 and then 0.
                        while (i--)
                                release(elems + (size_t)i * size);
                }
                kfree(elems);
                return -1;
        }
        *array = elems;
        *count = (u32)n;
        return 0;
}

/* ---- Text converters. ---- */

int tbq_str_to_ip(const char *text, u32 *out)
{
        const char *p = text;
        u32 ip = 0;

        *out = 0;
        for (int i = 0; i < 4; i++) {
                u64 part;
                // White space is allowed before each part and after the last, but not before a
                // dot: "1. 2.3.4" reads, "1 .2.3.4" does not.
                p = tbq_skip_space(p);
                if (!tbq_scan_decimal(&p, ~0u, &part) || part > 255)
                        return -1;
                ip = ip << 8 | (u32)part;
                // Exactly three dots are needed. "1.2.3" fails after its third part, where the
                // terminator stands in place of a dot.
                if (i < 3 && *p++ != '.')
                        return -1;
        }
        if (*tbq_skip_space(p))
                return -1;
        *out = ip;
        return 0;
}

int tbq_str_to_ip6(const char *text, u8 out[16])
{
        u16 head[8], tail[8];
        u32 n_head = 0, n_tail = 0;
        bool gap = false;
        const char *p = tbq_skip_space(text);

        memset(out, 0, 16);
        if (p[0] == ':' && p[1] == ':') {
                gap = true;
                p += 2;
        }
        while (*p && *p != ' ' && *p != '\t') {
                u32 v = 0, digits = 0;
                int d;
                while ((d = hex_to_bin((unsigned char)*p)) >= 0 && digits < 5) {
                        v = v << 4 | (u32)d;
                        digits++;
                        p++;
                }
                if (!digits || digits > 4 || n_head + n_tail == 8)
                        return -1;
                if (gap)
                        tail[n_tail++] = (u16)v;
                else
                        head[n_head++] = (u16)v;
                if (*p != ':')
                        break;
                p++;
                if (*p == ':') {
                        if (gap)
                                return -1;
                        gap = true;
                        p++;
                        if (!*p || *p == ' ' || *p == '\t')
                                break;
                }
        }
        if (*tbq_skip_space(p) || (gap ? n_head + n_tail > 7 : n_head != 8))
                return -1;
        for (u32 i = 0; i < n_head; i++) {
                out[2 * i] = (u8)(head[i] >> 8);
                out[2 * i + 1] = (u8)head[i];
        }
        for (u32 i = 0, at = 8 - n_tail; i < n_tail; i++, at++) {
                out[2 * at] = (u8)(tail[i] >> 8);
                out[2 * at + 1] = (u8)tail[i];
        }
        return 0;
}

// Accepts 1 to 255, with white space around the number. On failure *out is left as it was.
int tbq_str_to_weight(const char *text, u32 *out)
{
        const char *p = tbq_skip_space(text);
        u64 w;

        if (!tbq_scan_decimal(&p, ~0u, &w) || *tbq_skip_space(p)) {
                TBQ_INFO("bad weight: [%s]\n", text);
                return -1;
        }
        if (w < 1 || w > 255) {
                TBQ_INFO("weight == %u, out of range: [%u, %u]\n", (u32)w, 1u, 255u);
                return -1;
        }
        *out = (u32)w;
        return 0;
}

// Used for single rules. The result is in thousands of bytes per second, unlike
// tbq_token_config_init, which works out bytes per tick. A rate of 0 stays 0 here instead of
// becoming the largest rate.
u64 tbq_config_parse_rate(const char *text)
{
        u64 num;
        char unit;

        if (!tbq_scan_rate(text, &num, &unit)) {
                printk("invalid rate:%s-\n", text);
                return TBQ_RATE_INVALID;
        }
        /*
         * Thousands of bytes per second, so 'K' is the number itself. It
         * saturates like the other units: cutting an unlimited 'K' to 32
         * bits later would turn a huge rate into a tiny one.
         */
        int shift = tbq_rate_unit_shift(unit);
        if (!shift) {
                TBQ_INFO("bad rate limit: [%s]\n", text);
                return TBQ_RATE_INVALID;
        }
        // Capping first also covers 'K', which goes through no multiplication below.
        u64 r = num < TBQ_RATE_MAX_BPS ? num : TBQ_RATE_MAX_BPS;
        // Decrementing first gives one multiplication fewer than the unit's shift: "5K" stays 5,
        // "3M" becomes 3000 and "3G" becomes 3000000.
        while (--shift)
                r = tbq_rate_mul1000(r);
        return r;
}

/* ---- Element readers. ---- */

int tbq_token_config_init(s32 *out, const struct kjson *node)
{
        char *text;
        u64 num;
        char unit;
        int shift;

        *out = 0;
        // A null node yields an empty text, which the scan below refuses, so a missing rate is an
        // error here and not "no limit".
        if (tbq_json_string_map(&text, node, "RateLimit", 64))
                return -1;
        // shift is assigned only when the scan succeeds; on the other path the function returns
        // without using it.
        if (!tbq_scan_rate(text, &num, &unit) || !(shift = tbq_rate_unit_shift(unit))) {
                TBQ_INFO("bad rate limit: [%s]\n", text);
                kfree(text);
                return -1;
        }
        u64 r = num;
        // One multiplication per step of the unit: "2G" goes 2, 2000, 2000000, 2000000000. With
        // "3G" the test stops at 3000000, since the next product would pass the largest rate.
        while (shift--) {
                if (r > TBQ_RATE_MAX_BPS / 1000) {
                        r = TBQ_RATE_MAX_BPS;
                        break;
                }
                r *= 1000;
        }
        // This comes after the scaling and before the division, so "0K" and "0G" both end as the
        // largest rate. That rate is below 2147483647, so the cast on the next line cannot
        // overflow. Dividing by HZ turns bytes per second into bytes per tick: "8M" is 8000 when
        // HZ is 1000.
        if (!r)
                r = TBQ_RATE_MAX_BPS; /* a zero rate means no limit */
        *out = (s32)(r / HZ);
        kfree(text);
        return 0;
}

int tbq_token_rule_init(struct tbq_token_rule *pair, const struct kjson *node)
{
        // A limit that is absent as a whole means no limit for either rate.
        if (tbq_json_is_null(node)) {
                pair->Shared = TBQ_RATE_MAX;
                pair->PerIp = TBQ_RATE_MAX;
                return 0;
        }
        if (node->type != KJSON_OBJECT) {
                TBQ_INFO("token_rule is not object\n");
                return -1;
        }
        // Once the limit object is present it must hold both members, because a missing one makes
        // tbq_token_config_init fail.
        if (tbq_token_config_init(&pair->Shared, kjson_get(node, "Shared")) ||
            tbq_token_config_init(&pair->PerIp, kjson_get(node, "PerIp")))
                return -1;
        return 0;
}

/* One address range of a rule; name labels the messages of a bad text. */
static int tbq_range_init(struct tbq_ip_rule *range, const struct kjson *node, const char *name)
{
        // The text has the form address, optional "-address", optional ":weight". It is cut in
        // place, so the parts parsed below all point into this one copy, and it can be freed only
        // after the last message that prints them.
        char *text;

        if (tbq_json_string_map(&text, node, name, 256))
                return -1;

        /* The weight is what follows the last ':'. */
        char *colon = strrchr(text, ':');
        // Set before the parse, so a range without a weight counts as 1.
        range->weight = 1;
        if (colon) {
                *colon = '\0';
                if (tbq_str_to_weight(colon + 1, &range->weight))
                        goto fail;
        }

        if (char *dash = strchr(text, '-')) {
                *dash = '\0';
                if (tbq_str_to_ip(text, &range->ip_min)) {
                        TBQ_INFO("bad ip: [%s]\n", text);
                        goto fail;
                }
                if (tbq_str_to_ip(dash + 1, &range->ip_max)) {
                        TBQ_INFO("bad ip: [%s]\n", dash + 1);
                        goto fail;
                }
                // A reversed range is repaired and not refused, which keeps ip_min <= ip_max for
                // every range that is accepted.
                if (range->ip_max < range->ip_min) {
                        u32 t = range->ip_min;
                        range->ip_min = range->ip_max;
                        range->ip_max = t;
                        // %pI4h takes a pointer to an address in host byte order, which is the
                        // form tbq_str_to_ip produces.
                        TBQ_INFO("IpMin > IpMax, swapped to: %pI4h - %pI4h\n", &range->ip_min,
                                 &range->ip_max);
                }
        } else {
                if (tbq_str_to_ip(text, &range->ip_min)) {
                        TBQ_INFO("bad ip: [%s]\n", text);
                        goto fail;
                }
                // A single address is stored as a range whose two ends are equal.
                range->ip_max = range->ip_min;
        }
        kfree(text);
        return 0;
fail:
        kfree(text);
        return -1;
}

// Adapts tbq_range_init to the element reader signature that tbq_json_array_map expects; the
// exclude reader below differs only in its label.
int tbq_ip_rule_init(void *range, const struct kjson *node)
{
        return tbq_range_init(static_cast<struct tbq_ip_rule *>(range), node,
                              "config.Rules[n].IpInclude[n]");
}

int tbq_ex_ip_rule_init(void *range, const struct kjson *node)
{
        return tbq_range_init(static_cast<struct tbq_ip_rule *>(range), node,
                              "config.Rules[n].IpExclude[n]");
}

/*
 * An IPv6 prefix: "2001:db8:1::/48", its weight after a last ':' behind
 * the length ("2001:db8:1::/48:3"); the length is required, so that the
 * address's own colons are never read as a weight.
 */
int tbq_ip6_rule_init(void *elem, const struct kjson *node)
{
        auto *range = static_cast<struct tbq_ip6_rule *>(elem);
        char *text;
        u64 len;

        if (tbq_json_string_map(&text, node, "config.Rules[n].Ip6Included[n]", 256))
                return -1;
        char *slash = strchr(text, '/');
        const char *p = slash ? slash + 1 : nullptr;
        range->weight = 1;
        if (!slash || !tbq_scan_decimal(&p, ~0u, &len) || len > 128 ||
            (*p && (*p != ':' || tbq_str_to_weight(p + 1, &range->weight)))) {
                TBQ_INFO("bad prefix: [%s]\n", text);
                kfree(text);
                return -1;
        }
        *slash = '\0';
        if (tbq_str_to_ip6(text, range->addr)) {
                TBQ_INFO("bad ip6: [%s]\n", text);
                kfree(text);
                return -1;
        }
        range->len = (u32)len;
        kfree(text);
        return 0;
}

#define TBQ_USER_NAME_MAX 32 /* a name must be shorter */

int tbq_user_rule_init(void *elem, const struct kjson *node)
{
        auto *desc = static_cast<struct tbq_user_rule *>(elem);
        char *text;
        size_t name_len;

        if (tbq_json_string_map(&text, node, "config.Rules[n].UserInclude[n]", 256))
                return -1;
        // Cutting at the last colon lets a name hold colons itself: "a:b:3" is the name "a:b" with
        // weight 3. But "a:b" alone is refused, as "b" is no weight.
        char *colon = strrchr(text, ':');
        if (colon) {
                *colon = '\0';
                if (tbq_str_to_weight(colon + 1, &desc->weight)) {
                        kfree(text);
                        return -1;
                }
                name_len = (size_t)(colon - text);
        } else {
                desc->weight = 1;
                name_len = strlen(text);
        }
        // The longest accepted name is 31 bytes. An empty name passes this test, and so does a
        // null element, which reads as an empty text.
        if (name_len >= TBQ_USER_NAME_MAX) {
                TBQ_INFO("bad user_desc: [%s], name_len(%d) >= %d\n", text, (int)name_len,
                         TBQ_USER_NAME_MAX);
                kfree(text);
                return -1;
        }
        desc->name_len = (u8)name_len;
        // No terminator is copied; name_len is what tells where the name ends.
        memcpy(desc->name, text, name_len);
        kfree(text);
        return 0;
}

int tbq_app_rule_init(void *code, const struct kjson *node)
{
        s32 v;

        // The largest accepted code is 256, so the value needs the 16 bits of the element and
        // would not fit in 8. A null element reads as code 0.
        if (tbq_json_integer_map(&v, node, "config.Rules[n].AppRules[n]", 256))
                return -1;
        *static_cast<u16 *>(code) = (u16)v;
        return 0;
}

/* A rule's "WANID": an integer, true as 1; anything else reads as 0. */
static s32 tbq_json_wanid(const struct kjson *node)
{
        if (node->type == KJSON_INTEGER || node->type == KJSON_BOOLEAN)
                return node->value;
        return 0;
}

int tbq_rule_init(void *elem, const struct kjson *node)
{
        auto *rule = static_cast<struct tbq_rule *>(elem);

        memset(rule, 0, sizeof(*rule));
        if (tbq_json_string_map(&rule->Name, kjson_get(node, "Name"), "config.Rules[n].Name", 36))
                goto fail;

        /* Taken at once: the last rule with a non-zero WANID wins. */
        if (s32 wanid = tbq_json_wanid(kjson_get(node, "WANID")))
                wanid_bit = (u32)wanid;
        else
                TBQ_INFO("wanid parse failed\n");

        if (tbq_json_array_map(reinterpret_cast<void **>(&rule->IpIncluded), &rule->n_IpIncluded,
                               kjson_get(node, "IpIncluded"), "config.Rules[n].IpIncluded", 64,
                               sizeof(struct tbq_ip_rule), tbq_ip_rule_init, nullptr))
                goto fail;
        if (tbq_json_array_map(reinterpret_cast<void **>(&rule->UserIncluded),
                               &rule->n_UserIncluded, kjson_get(node, "UserIncluded"),
                               "config.Rules[n].UserIncluded", 200, sizeof(struct tbq_user_rule),
                               tbq_user_rule_init, nullptr))
                goto fail;
        if (tbq_json_array_map(reinterpret_cast<void **>(&rule->AppIncluded), &rule->n_AppIncluded,
                               kjson_get(node, "AppIncluded"), "config.Rules[n].AppIncluded", 64,
                               sizeof(u16), tbq_app_rule_init, nullptr))
                goto fail;
        if (tbq_token_rule_init(&rule->UploadLimit, kjson_get(node, "UploadLimit"))) {
                TBQ_INFO("config.Rules[n].UploadLimit parse failed\n");
                goto fail;
        }
        if (tbq_token_rule_init(&rule->DownloadLimit, kjson_get(node, "DownloadLimit"))) {
                TBQ_INFO("config.Rules[n].DownloadLimit parse failed\n");
                goto fail;
        }
        if (tbq_json_array_map(reinterpret_cast<void **>(&rule->IpExcluded), &rule->n_IpExcluded,
                               kjson_get(node, "IpExcluded"), "config.Rules[n].IpExcluded", 64,
                               sizeof(struct tbq_ip_rule), tbq_ex_ip_rule_init, nullptr))
                goto fail;
        if (tbq_json_array_map(reinterpret_cast<void **>(&rule->Ip6Included), &rule->n_Ip6Included,
                               kjson_get(node, "Ip6Included"), "config.Rules[n].Ip6Included", 64,
                               sizeof(struct tbq_ip6_rule), tbq_ip6_rule_init, nullptr))
                goto fail;
        return 0;
fail:
        tbq_rule_cleanup(rule);
        return -1;
}

// Gives tbq_rule_cleanup the void pointer signature of an element release function.
static void tbq_rule_release(void *rule)
{
        tbq_rule_cleanup(static_cast<struct tbq_rule *>(rule));
}

/* MAC text: up to six fields of one or two hex digits joined by ':'; the rest stays 0. */
static void tbq_str_to_mac(const char *p, u8 mac[6])
{
        for (int i = 0; i < 6; i++) {
                // p[1] is read only after p[0] proved to be a hex digit, so the scan never runs
                // past the terminator.
                int hi = hex_to_bin((unsigned char)p[0]);
                if (hi < 0)
                        return;
                int lo = hex_to_bin((unsigned char)p[1]);
                if (lo < 0) {
                        // A single digit is the whole field: "b:0A" gives 0x0B and then 0x0A.
                        mac[i] = (u8)hi;
                        p += 1;
                } else {
                        mac[i] = (u8)(hi << 4 | lo);
                        p += 2;
                }
                // Also ends the scan at the terminator, so a short text such as "1:2" fills two
                // bytes and leaves the other four alone.
                if (*p++ != ':')
                        return;
        }
}

/* A single rule's rate member; an absent one stays 0, a text that does not read is all ones. */
static void tbq_single_rate_init(u32 *out, const struct kjson *node, const char *name)
{
        char *text;

        if (tbq_json_is_null(node))
                return;
        // A value that is not a string, or is longer than 64 bytes, is logged and leaves *out as
        // it was. Only a text that was copied but is no rate gives all ones.
        if (tbq_json_string_map(&text, node, name, 64))
                return;
        *out = (u32)tbq_config_parse_rate(text);
        kfree(text);
}

// Always succeeds: a bad member leaves its own mark in the rule and never costs the rest of the
// list. The rule is not cleared here, so it must arrive zeroed, as tbq_json_array_map provides.
int tbq_single_rule_init(void *elem, const struct kjson *node)
{
        auto *rule = static_cast<struct tbq_single_rule *>(elem);
        char *text;

        // The reader returns 0 for success, so the body runs only when there is a copy to read and
        // free. An absent Mac is an empty text and leaves the address all zero.
        if (!tbq_json_string_map(&text, kjson_get(node, "Mac"), "Mac", 64)) {
                tbq_str_to_mac(text, rule->mac);
                kfree(text);
        }
        tbq_single_rate_init(&rule->DownloadLimit, kjson_get(node, "DownloadLimit"),
                             "DownloadLimit");
        tbq_single_rate_init(&rule->UploadLimit, kjson_get(node, "UploadLimit"), "UploadLimit");
        printk("## tbq init single rule %d,%d\n", rule->DownloadLimit, rule->UploadLimit);
        return 0;
}

// A single rule holds no pointers to free, so releasing it only clears it.
void tbq_single_rule_cleanup(void *rule)
{
        memset(rule, 0, sizeof(struct tbq_single_rule));
}

/* ---- The two builders. ---- */

/*
 * A setting present in the document is validated and put in force at once;
 * an absent one keeps the engine's value. -1 when present and invalid.
 */
static int tbq_config_setting(u32 *cfg_field, u32 *engine_field, const struct kjson *node,
                              const char *name, s32 max)
{
        s32 v;

        // This test has to come before tbq_json_integer_map, which would turn an absent setting
        // into 0 and overwrite the engine's value.
        if (tbq_json_is_null(node)) {
                *cfg_field = *engine_field;
                return 0;
        }
        // On failure both the engine's field and the document's field keep what they had.
        if (tbq_json_integer_map(&v, node, name, max))
                return -1;
        *engine_field = (u32)v;
        *cfg_field = (u32)v;
        return 0;
}

int tbq_config_group_rule_init(const struct kjson *root, struct tbq_config *cfg)
{
        // Clears the rules pointer first, so that reject can tell from it what there is to
        // release.
        memset(cfg, 0, sizeof(*cfg));
        if (!root || root->type != KJSON_OBJECT) {
                TBQ_INFO("config is not object\n");
                goto reject;
        }

        // An absent or null "Rules" keeps the current rules, while an empty array is a real list
        // of no rules and leaves cfg->rules null with a count of 0.
        if (const struct kjson *rules = kjson_get(root, "Rules"); !tbq_json_is_null(rules)) {
                if (tbq_json_array_map(reinterpret_cast<void **>(&cfg->rules), &cfg->rule_count,
                                       rules, "config.Rules", TBQ_MAX_RULES,
                                       sizeof(struct tbq_rule), tbq_rule_init, tbq_rule_release))
                        goto reject;
        } else {
                /* No "Rules": the engine's own array, shared, never a copy. */
                cfg->rules = tbq.rules;
                cfg->rule_count = tbq.rule_count;
        }

        // The settings are read in this order and the first bad one stops the chain. Those before
        // it are already in force in the engine and are not rolled back: a valid MaxBacklogPackets
        // stays even when LatencyShift is then refused.
        if (tbq_config_setting(&cfg->max_backlog_packets, &tbq.max_backlog_packets,
                               kjson_get(root, "MaxBacklogPackets"), "config.MaxBacklogPackets",
                               1000000) ||
            tbq_config_setting(&cfg->latency_shift, &tbq.latency_shift,
                               kjson_get(root, "LatencyShift"), "config.LatencyShift", 10) ||
            tbq_config_setting(&cfg->disable_timeout, &tbq.disable_timeout,
                               kjson_get(root, "DisableTimeout"), "config.DisableTimeout", 60))
                goto reject;
        // On success cfg->rules may be the engine's own array, so a caller must compare it with
        // tbq.rules before freeing it.
        return 0;

reject:
        // The pointer tells who owns the array: one that differs from the engine's was built here,
        // or is null because building it failed. If both are null there is nothing to free and
        // clearing is enough.
        if (cfg->rules != tbq.rules)
                tbq_config_cleanup(cfg);
        else
                memset(cfg, 0, sizeof(*cfg)); /* let no caller release the engine's rules */
        return -1;
}

void tbq_config_single_rule_init(const struct kjson *root, struct tbq_single_config *list)
{
        // The function returns nothing, so an empty list is the only sign of failure a caller
        // gets, and it looks the same as a document with no rules.
        list->rules = nullptr;
        list->rule_count = 0;

        const struct kjson *rules = kjson_get(root, "Rules");
        if (!root || root->type != KJSON_OBJECT || tbq_json_is_null(rules)) {
                TBQ_INFO("config is not object\n");
                return;
        }
        // The result can be ignored because on failure tbq_json_array_map leaves the pointer null
        // and the count 0.
        tbq_json_array_map(reinterpret_cast<void **>(&list->rules), &list->rule_count, rules,
                           "Rules", TBQ_MAX_RULES, sizeof(struct tbq_single_rule),
                           tbq_single_rule_init, tbq_single_rule_cleanup);
}
