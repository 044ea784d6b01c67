/*
 * The JSON reader: a small recursive descent over a writable buffer.
 *
 * Every node is appended to its parent the moment it is made, so whatever
 * fails half-way leaves one tree hanging from the root, and freeing the root
 * frees everything: no error path has anything else to undo. Each failure
 * logs exactly one line; its number names the site, so a report from the
 * field tells which check failed without the document, and each site has a
 * rate limit of its own (labelled by the function it sits in).
 *
 * The reader recurses once per array and twice per object (value, then
 * member loop), so nesting is bounded by KJSON_MAX_DEPTH: our documents go
 * four levels deep, and a written document must not be able to use up the
 * kernel stack.
 */
#include <cstring>

#include "kernel/misc.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "zet/json/kjson.h"

const struct kjson kjson_null_node = {};

kjson_encoder kjson_unicode_to_utf8 = kjson_encode_utf8;

/* One line per failure, at info level; each expansion is a site with its own limit. */
#define kjson_error(site, what, at)                                                                \
        printk_ratelimited(KERN_INFO "KJSON PARSE ERROR (%d): " what " at %s\n", site, at)

/* The number of the depth refusal, clear of the numbers of the other sites. */
#define KJSON_SITE_DEPTH 400

int kjson_encode_utf8(u32 cp, char *out, char **end)
{
        auto *o = reinterpret_cast<unsigned char *>(out);
        if (cp < 0x80) {
                *o++ = (unsigned char)cp;
        } else if (cp < 0x800) {
                *o++ = (unsigned char)(0xC0 | (cp >> 6));
                *o++ = (unsigned char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
                if (cp >= 0xD800 && cp <= 0xDFFF)
                        return 0;
                *o++ = (unsigned char)(0xE0 | (cp >> 12));
                *o++ = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
                *o++ = (unsigned char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x110000) {
                *o++ = (unsigned char)(0xF0 | (cp >> 18));
                *o++ = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
                *o++ = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
                *o++ = (unsigned char)(0x80 | (cp & 0x3F));
        } else {
                return 0;
        }
        *end = reinterpret_cast<char *>(o);
        return 1;
}

static struct kjson *kjson_new_node(u32 type, char *key, struct kjson *parent)
{
        auto *node = static_cast<struct kjson *>(kzalloc(sizeof(struct kjson), GFP_KERNEL));
        if (!node)
                return nullptr;
        node->type = type;
        node->key = key;
        if (parent->last_child)
                parent->last_child->next = node;
        else
                parent->first_child = node;
        parent->last_child = node;
        parent->count++;
        return node;
}

/*
 * The 4 hex digits from p. Stops at the first character that is not one, so
 * it never reads past the terminating zero.
 */
static bool read_hex4(const char *p, u32 *out)
{
        u32 v = 0;
        for (int i = 0; i < 4; i++) {
                int h = hex_to_bin((unsigned char)p[i]);
                if (h < 0)
                        return false;
                v = v << 4 | (u32)h;
        }
        *out = v;
        return true;
}

/*
 * Unescape the string that starts at s (just after its opening quote) in
 * place. The write position never passes the read position: an escape is
 * never shorter than what it stands for. On success *start is the string
 * and *after the position after its closing quote.
 */
static bool unescape_string(char *s, kjson_encoder enc, char **start, char **after)
{
        char *r = s, *w = s;

        for (;;) {
                char c = *r;
                if (!c)
                        goto unclosed;
                if (c == '"') {
                        *w = '\0';
                        *start = s;
                        *after = r + 1;
                        return true;
                }
                if (c != '\\') {
                        *w++ = c;
                        r++;
                        continue;
                }
                switch (r[1]) {
                case '"':
                case '/':
                case '\\':
                        *w++ = r[1];
                        r += 2;
                        continue;
                case 'b':
                        *w++ = '\b';
                        r += 2;
                        continue;
                case 'f':
                        *w++ = '\f';
                        r += 2;
                        continue;
                case 'n':
                        *w++ = '\n';
                        r += 2;
                        continue;
                case 'r':
                        *w++ = '\r';
                        r += 2;
                        continue;
                case 't':
                        *w++ = '\t';
                        r += 2;
                        continue;
                case '\0':
                        /*
                         * A backslash that ends the text has nothing to
                         * escape; copying the zero as a character would
                         * walk off the end of the buffer.
                         */
                        goto unclosed;
                case 'u':
                        if (enc)
                                break;
                        /* No encoder: the escape stays as written. */
                        *w++ = '\\';
                        r++;
                        continue;
                default:
                        /* Unknown escape: keep the backslash, read the next one as it is. */
                        *w++ = '\\';
                        r++;
                        continue;
                }

                u32 cp, low;
                size_t used = 6;
                if (!read_hex4(r + 2, &cp)) {
                        kjson_error(161, "invalid unicode escape", r);
                        return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (r[6] != '\\' || r[7] != 'u' || !read_hex4(r + 8, &low)) {
                                kjson_error(170, "invalid unicode surrogate", r);
                                return false;
                        }
                        if (low < 0xDC00 || low > 0xDFFF) {
                                kjson_error(175, "invalid unicode surrogate", r);
                                return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        used = 12;
                }
                if (!enc(cp, w, &w)) {
                        kjson_error(181, "invalid codepoint", r);
                        return false;
                }
                r += used;
        }

unclosed:
        kjson_error(197, "no closing quote for string", s);
        return false;
}

/* s is just after the slash-star that opens the comment; returns the position after it. */
static char *skip_block_comment(char *s)
{
        if (!*s) {
                kjson_error(205, "endless comment", s - 2);
                return nullptr;
        }
        /* The star of the opening pair cannot close it: slash-star-slash is no comment. */
        for (char *p = s + 1; *p; p++) {
                if (*p == '/' && p[-1] == '*')
                        return p + 1;
        }
        kjson_error(211, "endless comment", s - 2);
        return nullptr;
}

enum kjson_comment {
        KJSON_COMMENT_SKIPPED,
        KJSON_COMMENT_ENDLESS, /* a line comment with no LF after it */
        KJSON_COMMENT_NONE,    /* a '/' that opens no comment */
        KJSON_COMMENT_FAILED,  /* a block comment failed; skip_block_comment said why */
};

/*
 * A comment at p, which is at a '/'. Only when it is skipped is *after
 * moved past it, so the caller can still name p in its own message: the
 * two callers are different sites.
 */
static enum kjson_comment skip_comment(char *p, char **after)
{
        if (p[1] == '/') {
                char *lf = strchr(p + 2, '\n');
                if (!lf)
                        return KJSON_COMMENT_ENDLESS;
                *after = lf + 1;
                return KJSON_COMMENT_SKIPPED;
        }
        if (p[1] != '*')
                return KJSON_COMMENT_NONE;
        char *end = skip_block_comment(p + 2);
        if (!end)
                return KJSON_COMMENT_FAILED;
        *after = end;
        return KJSON_COMMENT_SKIPPED;
}

static char *parse_value(struct kjson *parent, char *key, char *p, kjson_encoder enc, int depth);

/* The member loop of an object, from just after its '{'. */
static char *parse_key(struct kjson *obj, char *p, kjson_encoder enc, int depth)
{
        for (;;) {
                while ((*p >= 1 && *p <= 32) || *p == ',')
                        p++;
                if (!*p) {
                        kjson_error(260, "unexpected chars", p);
                        return nullptr;
                }
                if (*p == '}')
                        return p + 1;
                if (*p == '/') {
                        enum kjson_comment c = skip_comment(p, &p);
                        if (c == KJSON_COMMENT_ENDLESS)
                                kjson_error(241, "endless comment", p);
                        else if (c == KJSON_COMMENT_NONE)
                                kjson_error(251, "unexpected chars", p);
                        if (c != KJSON_COMMENT_SKIPPED)
                                return nullptr;
                        continue;
                }
                if (*p != '"') {
                        kjson_error(256, "unexpected chars", p);
                        return nullptr;
                }
                char *name;
                if (!unescape_string(p + 1, enc, &name, &p))
                        return nullptr;
                while (*p >= 1 && *p <= 32)
                        p++;
                if (*p != ':') {
                        kjson_error(227, "unexpected chars", p);
                        return nullptr;
                }
                p++;
                /* "name":} ends the object; the member has no value and no node. */
                if (*p == '}')
                        return p + 1;
                p = parse_value(obj, name, p, enc, depth);
                if (!p)
                        return nullptr;
        }
}

/*
 * One value at p, appended to parent under key. Returns the position after
 * it, or p itself at a ']' (which ends the array being read, creating
 * nothing); none on failure. depth counts the arrays and objects open
 * around the value.
 */
static char *parse_value(struct kjson *parent, char *key, char *p, kjson_encoder enc, int depth)
{
        struct kjson *node;

        for (;;) {
                switch (*p) {
                case '\t':
                case '\n':
                case '\r':
                case ' ':
                case ',':
                        p++;
                        continue;
                case '\0':
                        kjson_error(269, "unexpected end of text", p);
                        return nullptr;
                case '/': {
                        enum kjson_comment c = skip_comment(p, &p);
                        if (c == KJSON_COMMENT_ENDLESS)
                                kjson_error(369, "endless comment", p);
                        else if (c == KJSON_COMMENT_NONE)
                                kjson_error(379, "unexpected chars", p);
                        if (c != KJSON_COMMENT_SKIPPED)
                                return nullptr;
                        continue;
                }
                case '"': {
                        node = kjson_new_node(KJSON_STRING, key, parent);
                        if (!node)
                                return nullptr;
                        char *after;
                        if (!unescape_string(p + 1, enc, &node->text, &after))
                                return nullptr;
                        return after;
                }
                case '-':
                case '0' ... '9': {
                        node = kjson_new_node(KJSON_INTEGER, key, parent);
                        if (!node)
                                return nullptr;
                        /*
                         * simple_strtol, base 0, kept to its low 32 bits. The
                         * sign is taken here so that negating a huge value
                         * wraps instead of overflowing; a '-' with no digit
                         * after it is no number.
                         */
                        const char *digits = p + (*p == '-');
                        char *end;
                        u32 v = (u32)simple_strtoul(digits, &end, 0);
                        if (end == digits) {
                                kjson_error(317, "invalid number", p);
                                return nullptr;
                        }
                        node->value = (s32)(*p == '-' ? 0u - v : v);
                        return end;
                }
                case '[':
                        if (depth >= KJSON_MAX_DEPTH)
                                goto too_deep;
                        node = kjson_new_node(KJSON_ARRAY, key, parent);
                        if (!node)
                                return nullptr;
                        p++;
                        /* The element parse finds the closing ']' itself. */
                        for (;;) {
                                p = parse_value(node, nullptr, p, enc, depth + 1);
                                if (!p)
                                        return nullptr;
                                if (*p == ']')
                                        return p + 1;
                        }
                case ']':
                        return p;
                case '{':
                        if (depth >= KJSON_MAX_DEPTH)
                                goto too_deep;
                        node = kjson_new_node(KJSON_OBJECT, key, parent);
                        if (!node)
                                return nullptr;
                        return parse_key(node, p + 1, enc, depth + 1);
                case 't':
                        if (strncmp(p, "true", 4)) {
                                kjson_error(343, "unexpected chars", p);
                                return nullptr;
                        }
                        node = kjson_new_node(KJSON_BOOLEAN, key, parent);
                        if (!node)
                                return nullptr;
                        node->value = 1;
                        return p + 4;
                case 'f':
                        if (strncmp(p, "false", 5)) {
                                kjson_error(353, "unexpected chars", p);
                                return nullptr;
                        }
                        node = kjson_new_node(KJSON_BOOLEAN, key, parent);
                        if (!node)
                                return nullptr;
                        return p + 5;
                case 'n':
                        if (strncmp(p, "null", 4)) {
                                kjson_error(362, "unexpected chars", p);
                                return nullptr;
                        }
                        node = kjson_new_node(KJSON_NULL, key, parent);
                        if (!node)
                                return nullptr;
                        return p + 4;
                default:
                        kjson_error(384, "unexpected chars", p);
                        return nullptr;
                }
        }

too_deep:
        kjson_error(KJSON_SITE_DEPTH, "nesting too deep", p);
        return nullptr;
}

struct kjson *kjson_parse(char *text, kjson_encoder enc)
{
        struct kjson parent = {};

        if (!parse_value(&parent, nullptr, text, enc, 0)) {
                if (parent.first_child)
                        kjson_free(parent.first_child);
                return nullptr;
        }
        return parent.first_child;
}

struct kjson *kjson_parse_utf8(char *text)
{
        return kjson_parse(text, kjson_unicode_to_utf8);
}

const struct kjson *kjson_get(const struct kjson *node, const char *name)
{
        if (!node || !name)
                return &kjson_null_node;
        for (const struct kjson *c = node->first_child; c; c = c->next) {
                if (c->key && !strcmp(c->key, name))
                        return c;
        }
        return &kjson_null_node;
}

const struct kjson *kjson_item(const struct kjson *node, u32 index)
{
        if (!node)
                return &kjson_null_node;
        const struct kjson *c = node->first_child;
        for (; c && index; index--)
                c = c->next;
        return c ? c : &kjson_null_node;
}

void kjson_free(struct kjson *root)
{
        if (!root)
                return;
        /* Depth is bounded by the parse, so recursing per level is safe. */
        struct kjson *c = root->first_child;
        while (c) {
                struct kjson *next = c->next;
                kjson_free(c);
                c = next;
        }
        kfree(root);
}
