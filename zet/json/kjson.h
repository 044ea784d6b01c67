/*
 * kjson: the in-kernel reader of the control documents.
 *
 * The reader parses in place: strings and member names are unescaped inside
 * the caller's buffer and the nodes point into it, so the buffer must stay
 * alive and unchanged until the tree is freed, and a buffer that failed to
 * parse is partly unescaped and must not be parsed again. It is lenient in
 * the way the documents written by our user space need: commas are optional
 * and may trail, and line and block comments may stand wherever white space
 * may. Numbers are 32-bit integers read as the kernel's simple_strtol reads
 * them (0x is hexadecimal, a leading 0 octal); there are no fractions.
 *
 * Lookups that miss return kjson_null_node, a constant all-zero node, so a
 * caller can chain kjson_get(kjson_get(root, "a"), "b") without testing each
 * step. The reader keeps no state between calls; two parses of different
 * buffers may run at once. It allocates with sleeping allocations, so it
 * runs in process context only.
 */
#pragma once

#include "kernel/types.h"

enum kjson_type {
        KJSON_NULL = 0, /* also the type of kjson_null_node */
        KJSON_OBJECT = 1,
        KJSON_ARRAY = 2,
        KJSON_STRING = 3,
        KJSON_INTEGER = 4,
        /* 5 is never produced */
        KJSON_BOOLEAN = 6,
};

/*
 * One node, a separate zero-filled allocation. Children keep document order
 * and count is the length of the first_child/next chain; key and text point
 * into the parsed buffer, never into allocations of their own.
 */
struct kjson {
        u32 type;   /* enum kjson_type */
        char *key;  /* member name inside an object; none for elements and the root */
        char *text; /* the unescaped string (string nodes) */
        s32 value;  /* integer nodes; 1 true / 0 false for boolean nodes */
        s32 count;  /* number of children */
        struct kjson *first_child; /* none when count is 0 */
        struct kjson *next;        /* next sibling */
        struct kjson *last_child;  /* where the next child is appended */
};

/*
 * Encoder of a \u escape: writes code point cp at out and stores the
 * advanced position in *end. 1 on success, 0 when cp cannot be encoded.
 * An encoder may write at most 4 bytes for a surrogate pair and 3 for a
 * single escape, so that unescaping never writes ahead of where it reads.
 */
typedef int (*kjson_encoder)(u32 cp, char *out, char **end);

/* The constant node every missed lookup returns; never freed. */
extern const struct kjson kjson_null_node;

/* Standard UTF-8 (RFC 3629); refuses surrogates and anything above 0x10FFFF. */
int kjson_encode_utf8(u32 cp, char *out, char **end);
/* The default encoder used by kjson_parse_utf8. */
extern kjson_encoder kjson_unicode_to_utf8;

/* Deepest nesting of arrays and objects a document may have. */
#define KJSON_MAX_DEPTH 32

/*
 * Parse the first JSON value of the zero-terminated, writable text; nothing
 * after it is read. Returns the root, or none when the text fails (one log
 * line says why, none for an allocation failure) or begins with ']'. With
 * no encoder, \u escapes stay as written.
 */
struct kjson *kjson_parse(char *text, kjson_encoder enc);
struct kjson *kjson_parse_utf8(char *text);

/* First child whose key equals name byte for byte; kjson_null_node on a miss. */
const struct kjson *kjson_get(const struct kjson *node, const char *name);
/* Child at position index of an object or array; kjson_null_node on a miss. */
const struct kjson *kjson_item(const struct kjson *node, u32 index);

/* Free a root returned by kjson_parse and all its descendants; the buffer is untouched. */
void kjson_free(struct kjson *root);
