/*
 * Fuzz target: the JSON reader on any text.
 *
 * The text goes into a buffer of exactly its size plus the terminating
 * zero, so any read past the end is caught by AddressSanitizer. Each input
 * is parsed three times on fresh copies: with the UTF-8 encoder, without an
 * encoder, and with allocations failing at points drawn from the input. A
 * tree must keep its invariants, and nothing may be left allocated.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "zet/json/kjson.h"

namespace
{

[[noreturn]] void fail(const char *what)
{
        fprintf(stderr, "kjson_parse fuzz: %s\n", what);
        abort();
}

bool inside(const char *p, const char *buf, size_t size)
{
        return p >= buf && p <= buf + size;
}

/* Returns the number of nodes; aborts on a broken invariant. */
size_t check(const struct kjson *n, const char *buf, size_t size, int depth)
{
        if (depth > KJSON_MAX_DEPTH + 1)
                fail("deeper than the bound");
        if (n->type > KJSON_BOOLEAN || n->type == 5)
                fail("bad type");
        if (n->type == KJSON_STRING && !inside(n->text, buf, size))
                fail("text outside the buffer");
        if (n->type != KJSON_STRING && n->text)
                fail("text on a non-string");
        size_t nodes = 1;
        s32 count = 0;
        const struct kjson *last = nullptr;
        for (const struct kjson *c = n->first_child; c; c = c->next) {
                if (n->type != KJSON_OBJECT && n->type != KJSON_ARRAY)
                        fail("children under a scalar");
                if ((n->type == KJSON_OBJECT) != (c->key != nullptr))
                        fail("key where none belongs");
                if (c->key && !inside(c->key, buf, size))
                        fail("key outside the buffer");
                nodes += check(c, buf, size, depth + 1);
                if (kjson_item(n, (u32)count) != c)
                        fail("kjson_item disagrees with the chain");
                if (c->key && kjson_get(n, c->key)->key == nullptr)
                        fail("kjson_get misses a member");
                count++;
                last = c;
        }
        if (count != n->count || last != n->last_child)
                fail("count or last_child wrong");
        if (kjson_item(n, (u32)count) != &kjson_null_node)
                fail("kjson_item past the end");
        return nodes;
}

char *copy(const uint8_t *data, size_t size)
{
        char *buf = static_cast<char *>(malloc(size + 1));
        memcpy(buf, data, size);
        buf[size] = '\0';
        return buf;
}

void parse_once(const uint8_t *data, size_t size, kjson_encoder enc)
{
        char *buf = copy(data, size);
        struct kjson *root = kjson_parse(buf, enc);
        if (root) {
                if (root->key || root->next)
                        fail("root with a key or a sibling");
                check(root, buf, size, 0);
                kjson_free(root);
        }
        free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        const long live = kernel_alloc_live();

        parse_once(data, size, kjson_unicode_to_utf8);
        parse_once(data, size, nullptr);
        u64 seed = size;
        for (size_t i = 0; i < size && i < 8; i++)
                seed = seed * 131 + data[i];
        kernel_alloc_fail_random(200, seed);
        parse_once(data, size, kjson_unicode_to_utf8);
        kernel_alloc_fail_random(0, 0);

        if (kernel_alloc_live() != live)
                fail("nodes left allocated");
        if (kjson_null_node.type || kjson_null_node.first_child || kjson_null_node.count)
                fail("null node written");
        kernel_log_clear();
        return 0;
}
