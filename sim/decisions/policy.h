/*
 * Policies as things to weigh: a scenario with another policy in place of
 * its own (zetsim compare), and a scenario or its policy with one setting
 * changed (zetsim sweep).
 *
 * The scenario's policy is its group-rule documents: what its control
 * actions write to /dev/tbq that is neither a switch nor a single-rule,
 * valid-WAN or debug command. Single rules and switches stay as they are.
 */
#pragma once

#include <string>
#include <vector>

#include "sim/world/scenario.h"

namespace sim
{

/* A document the engine takes as group rules and settings. */
bool is_group_document(const std::string &text);

/*
 * The scenario with `p` as its policy: the first group-rule write is
 * replaced by p's text at the same time and the later ones are left out;
 * with none, p is written first, at 0 s. "" or why p cannot serve.
 */
std::string scenario_with_policy(const scenario &sc, const policy_spec &p, scenario &out);

/* A policy file; its name is the file's, without folder and ".json". */
std::string policy_load(const std::string &file, policy_spec &out);

/*
 * One setting of a sweep: PATH=VALUE. A path that starts with a capital
 * letter names a member of the policy ("LatencyShift",
 * "Rules[0].DownloadLimit.PerIp"), any other a member of the scenario
 * ("wan.down", "hosts[3].apps[0].streams"); "hosts" alone keeps the first
 * VALUE hosts. A value is written as JSON when it reads as JSON (0, true,
 * "text", {...}) and as a text otherwise (1500K, 20Mbit).
 */
struct setting {
        std::string path, value;
};

/*
 * Sets `path` in the JSON text to `value`, keeping the rest of the text as
 * it was written. The last member of a path may be new. "" or why not.
 */
std::string json_set(std::string &text, const std::string &path, const std::string &value);

/* The scenario read from `text` (of `file`) with every setting made. "" or why not. */
std::string scenario_with_settings(const std::string &text, const std::string &file,
                                   const std::vector<setting> &settings, scenario &out);

} // namespace sim
