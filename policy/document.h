/*
 * Policies as the tools read them: before, beside or after the engine.
 *
 * The engine's reader is lenient by design (a member it does not know is
 * skipped, a single rule's rate that does not read means no limit) and
 * its refusals are log lines, so the hosts need help to tell an operator
 * what a document did. Everything here reads documents with the engine's
 * own code, the JSON reader and the member readers, so that a tool never
 * disagrees with the router about what a text means; the tools add only
 * the judgement. Both hosts use it: zetd and zetctl for a live router,
 * zetsim for its control actions.
 */
#pragma once

#include <string>

#include "kernel/printk.h"
#include "zet/json/kjson.h"

namespace policy
{

/*
 * A document parsed by the engine's JSON reader, on a copy of the text
 * (the reader parses in place), with the log quiet: reading a document
 * for ourselves adds nothing to what dmesg shows. `root` is none when the
 * text is not JSON; `error` then holds the reader's line.
 */
class document
{
      public:
        explicit document(const std::string &text);
        ~document();
        document(const document &) = delete;
        document &operator=(const document &) = delete;

        const struct kjson *root() const
        {
                return root_;
        }
        const std::string &error() const
        {
                return error_;
        }

        /* The command the engine reads it as, from "Operation"; "" for a group configuration. */
        std::string command() const;
        /* A group configuration that names rules (the engine swaps them in, or refuses it). */
        bool names_group_rules() const;

      private:
        std::string buf_;
        struct kjson *root_ = nullptr;
        std::string error_;
};

/* Runs f with the calling thread's log captured quietly; the records it printed. */
template <typename F>
std::vector<kernel_log_record> quietly(F f)
{
        kernel_log_capture c;
        c.quiet = true;
        kernel_log_capture_begin(&c);
        f();
        kernel_log_capture_end();
        return std::move(c.records);
}

/* A record's text without its line ends. */
std::string log_line(const kernel_log_record &r);

/* "AddSingleRule" and the other commands that are not group configurations. */
bool is_command(const std::string &op);

/*
 * Where the JSON reader stopped: its line (the record's text) prints the
 * rest of the text from that place, which is still as written (unescaping
 * works only behind it), then a line end. "LINE:COLUMN", or "" when the
 * line is not the reader's or the place cannot be found.
 */
std::string json_error_place(const std::string &text, const std::string &reader_line);

} // namespace policy
