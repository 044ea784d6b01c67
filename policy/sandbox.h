/*
 * A policy tried on an engine of its own before it meets the router's.
 */
#pragma once

#include <string>
#include <vector>

#include "policy/verdict.h"

namespace policy
{

struct check_report {
        verdict v;                         /* what the engine made of it */
        std::vector<std::string> warnings; /* what it took but the author may not have meant */
        std::string meaning;               /* what it holds, when taken */
};

/*
 * Loads the base module and a fresh engine, writes `text` to /dev/tbq in
 * one write as echo -n would, judges it, describes what the engine holds,
 * and unloads both again. Nothing it logs reaches the kernel log. The
 * process must have neither module loaded.
 */
check_report check_document(const std::string &text, u32 host_wans, const std::string &wans_name);

} // namespace policy
