/*
 * The console: a shell on the simulated router. One command a line, '#'
 * starts a comment; a command prints exactly what the router would.
 */
#pragma once

#include <iosfwd>
#include <string>

namespace sim
{

/*
 * Runs every line of `in`. Output goes to `out`; a line that cannot be run
 * prints "zetsim: line N: <reason>" on `err`. Returns 1 if any line failed,
 * else 0.
 */
int console_run(std::istream &in, std::ostream &out, std::ostream &err);

} // namespace sim
