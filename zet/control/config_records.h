/*
 * Releases of the configuration records (the records themselves live in
 * zet/tbq.h). A tbq_config owns its rule array and each rule its Name and
 * its four lists; a configuration that shares the engine's current rule
 * array (a document without "Rules") must never be released by the command
 * that built it.
 */
#pragma once

#include "zet/tbq.h"

/* Free one rule's name and lists (each may be none), then zero the rule. */
void tbq_rule_cleanup(struct tbq_rule *rule);
/* Release every rule and the array, then zero all five fields. */
void tbq_config_cleanup(struct tbq_config *cfg);
/*
 * Whether two configurations carry the same group rules, member by member
 * (the three settings are not compared): users taken in under the one are
 * where the other would put them.
 */
bool tbq_config_rules_equal(const struct tbq_config *a, const struct tbq_config *b);
