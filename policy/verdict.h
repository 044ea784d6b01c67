/*
 * Whether the engine took a document written to it.
 *
 * A write to /dev/tbq always succeeds (the document is carried out when
 * the device is closed, and the close reports nothing but a failed stop),
 * so success is read from what the engine did: the lines it logged during
 * the write, and whether a group configuration with rules in it replaced
 * the rules in force. Every "*TBQ* " line a document causes names a
 * defect (a member of the wrong type, a rate or address that does not
 * read, a stop that timed out before a swap), the JSON reader's lines say
 * the text is not JSON, and a single rule's rate that does not read is
 * logged plainly and then taken as no limit at all. Two "*TBQ* " lines are
 * only notices: a range written high to low, which is swapped and kept,
 * and a rule without a WAN id, which stays valid; the latter matters only
 * when no valid WAN id covers the host's WANs afterwards, for then nothing
 * would be shaped. A group configuration that is carried out says so in
 * one more "*TBQ* " line: its rules replaced the ones in force, or were the
 * same and changed nothing. The log's rate limit may swallow lines, which
 * is why the rules themselves are looked at too.
 */
#pragma once

#include <string>
#include <vector>

#include "kernel/printk.h"
#include "kernel/types.h"

namespace policy
{

struct verdict {
        bool refused = false;
        std::string why;                /* one line: what was wrong */
        std::string place;              /* "LINE:COLUMN" where a text stopped being JSON */
        std::vector<std::string> lines; /* the engine's lines of the write */
};

/* The paths whose writes are documents for the command interpreter. */
bool is_document_path(const std::string &path);

/* A line the engine logs when it refuses (part of) a document of command `op` ("" for group). */
bool refusal_line(const std::string &line, const std::string &op);

/*
 * The verdict on `text` written to a document path: `logged` are the
 * records the write caused, `rules_replaced` whether the engine's rule
 * array changed, `host_wans` the WAN ids this host's WANs carry (a mask,
 * as the engine's valid-WAN mask is) and `wans_name` how to name them.
 */
verdict judge_write(const std::string &text, const std::vector<kernel_log_record> &logged,
                    bool rules_replaced, u32 host_wans, const std::string &wans_name);

/*
 * Watches the calling thread while it writes a document: the records it
 * prints (quietly: kept from the log) and the rule array before.
 */
class write_watch
{
      public:
        explicit write_watch(bool quiet = false);
        ~write_watch();
        write_watch(const write_watch &) = delete;
        write_watch &operator=(const write_watch &) = delete;

        /* Ends the watch; the verdict on `text`, as judge_write gives it. */
        verdict judge(const std::string &text, u32 host_wans, const std::string &wans_name);

      private:
        kernel_log_capture capture_;
        const void *rules_before_;
        bool on_ = true;
};

/*
 * A refusal as the tools print it, about `name` (a file, a path):
 * "NAME:LINE:COLUMN: not JSON" or "NAME: why", then the engine's lines
 * of the write, indented.
 */
std::string verdict_text(const verdict &v, const std::string &name);

} // namespace policy
