/*
 * Control actions: a write to a console path, and whether the engine
 * accepted it.
 *
 * A write to /dev/tbq always succeeds (the document is carried out when
 * the device is closed, and the close reports nothing), so success is read
 * from what the engine did: the lines it logged, and whether a group
 * configuration with rules in it replaced the rules in force. A document
 * the engine turned down, or carried out only in part, is marked rejected,
 * with the lines that say why; a runner stops before its traffic on one
 * unless told to go on.
 */
#pragma once

#include <string>
#include <vector>

#include "sim/world/scenario.h"
#include "sim/world/stats.h"

namespace sim
{

/* One write to a console path, with the kernel log lines it caused and the verdict on it. */
void control_write(const std::string &path, const std::string &text, control_result &res);

/*
 * The policy warnings on the documents a scenario writes, each as
 * "control[N]: WARNING", for the commands that run it more than once
 * (compare, sweep) and print them before their table.
 */
std::vector<std::string> scenario_warnings(const struct scenario &sc);

/* True when any action failed or was rejected. */
bool control_refused(const std::vector<control_result> &actions);

} // namespace sim
