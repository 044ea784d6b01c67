/*
 * zetd's policy file: read safely, tried before it is put in force, and
 * written to the engine the one way a start and a reload both use.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kernel/types.h"
#include "policy/verdict.h"

namespace live
{

/* The most the control device takes in one document. */
constexpr size_t policy_max_bytes = 262144;

/*
 * Reads a policy file: a regular file (or a link to one) of at most
 * policy_max_bytes, opened without blocking, so a FIFO, a device or a
 * link to /dev/zero is refused rather than waited on or read without
 * end. "" or why not, as "cannot read it: ..." or "is not a regular file".
 */
std::string policy_read(const std::string &file, std::string &text);

/* The WAN ids zetd's WANs carry, as a mask and in words. */
struct wan_ids {
        u32 mask = 1;
        std::string name = "zetd's WANs (WAN id 1)";
};
/* 1 for every WAN that --wan does not name, and each --wan ID. */
wan_ids wan_ids_of(const std::vector<std::pair<std::string, u32>> &named);

/*
 * Writes a policy to the control device and judges it. This is the one
 * write a start and a reload make; the engine's lines of the write are
 * in the verdict and in the log.
 */
policy::verdict policy_apply(const std::string &text, const wan_ids &wans);

/* zetd --check FILE: the report on standard output; 0 when the engine would take it, else 1. */
int policy_check_main(const std::string &file, const wan_ids &wans);

} // namespace live
