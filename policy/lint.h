/*
 * Warnings on a policy: what the engine takes without a word but the
 * author most likely did not mean.
 *
 * The engine skips members it does not know, so a misspelt "DownlodLimit"
 * silently removes a cap; it reads a single rule's rate that is not one
 * ("4Mbit") as no limit, and a zero or huge rate as no limit too. The
 * reader stays as lenient as it is; these warnings are the tools' job.
 * Each names the rule and member, and where it can, what to write
 * instead: the nearest member name, or the rate in the engine's units.
 */
#pragma once

#include <string>
#include <vector>

namespace policy
{

/* One line per finding, in document order; none for a text that is not JSON. */
std::vector<std::string> lint(const std::string &text);

/* The known name nearest to `name` among `names` (case aside, a couple of edits at most), or "". */
std::string nearest_name(const std::string &name, const std::vector<std::string> &names);

/* A rate written in bits or with a decimal point, in the engine's units ("4Mbit" -> "500K"); "". */
std::string rate_in_bytes(const std::string &text);

} // namespace policy
