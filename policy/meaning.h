/*
 * What a document means, in words: the records the engine made of it,
 * rates in the engine's units and in Mbit/s, so an operator sees that
 * "2000K" is 16 Mbit/s before the router does.
 */
#pragma once

#include <string>

namespace policy
{

/*
 * The meaning of `text` once the engine has taken it: for a group
 * configuration the rules and settings now in force (read from the engine),
 * for a single-rule command its list as the engine reads it, for the other
 * commands what they do. One line per fact, each ending in '\n'.
 */
std::string meaning(const std::string &text);

/* A rate in bytes per jiffy: "500K (4 Mbit/s)", or "no limit". */
std::string rate_words(long long bytes_per_jiffy);

} // namespace policy
