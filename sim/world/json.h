/*
 * A small JSON reader for the simulator's own files (scenarios, reports
 * read back by tests). Host-side, separate from the engine's reader of
 * control documents: it keeps where every value stands in the text (line,
 * column and the exact span), so that a scenario's mistake can be shown at
 * its place and an embedded control document can be handed to the engine
 * byte for byte as it was written.
 *
 * Standard JSON (RFC 8259) plus // and block comments, which people put in
 * hand-written scenarios. Numbers are doubles; members keep document order.
 */
#pragma once

#include <string>
#include <vector>

namespace sim
{

struct json_member;

struct json_value {
        enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v } kind = null_v;
        bool boolean = false;
        double number = 0;
        std::string text; /* string value */
        std::vector<json_value> items;
        std::vector<json_member> members; /* in document order */
        unsigned line = 0, column = 0;    /* where the value begins, from 1 */
        size_t begin = 0, end = 0;        /* its span in the source text */

        const json_value *get(const std::string &key) const;
        const char *kind_name() const;
};
/* A member of an object: its name and its value. */
struct json_member {
        std::string first;
        json_value second;
};

struct json_error {
        std::string message;
        unsigned line = 0, column = 0;
};

/* Parses the whole text; false with *err filled when it is not one JSON value. */
bool json_parse(const std::string &text, json_value &out, json_error *err);

/* A string as a JSON string literal, quotes included. */
std::string json_quote(const std::string &s);

} // namespace sim
