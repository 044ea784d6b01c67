/*
 * Fuzz target: the tools' reading of a policy on any text, as zetd reads a
 * --config file and the text zetctl writes: the warnings, the place where
 * a text stops being JSON, and what a single-rule list means. Nothing of it
 * may touch memory it does not own, leave an allocation behind or add a
 * line to the kernel log, whatever the text.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "policy/document.h"
#include "policy/lint.h"
#include "policy/meaning.h"

namespace
{

[[noreturn]] void fail(const char *what)
{
        fprintf(stderr, "policy_check fuzz: %s\n", what);
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size > 262144)
                return 0;
        std::string text(reinterpret_cast<const char *>(data), size);
        long live = kernel_alloc_live();
        size_t logged = kernel_log_records().size();
        {
                policy::document doc(text);
                if (!doc.root() && !doc.error().empty()) {
                        std::string place = policy::json_error_place(text, doc.error() + "\n");
                        if (!place.empty() && place.find(':') == std::string::npos)
                                fail("a place without a column");
                }
        }
        std::vector<std::string> w = policy::lint(text);
        for (const std::string &line : w)
                if (line.empty())
                        fail("an empty warning");
        policy::meaning(text);
        if (kernel_alloc_live() != live)
                fail("an allocation left behind");
        if (kernel_log_records().size() != logged)
                fail("a line in the kernel log");
        return 0;
}
