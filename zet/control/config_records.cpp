/*
 * Releasing configuration records. Both releases leave their record zeroed,
 * so releasing twice, or releasing a record that never got anything, is
 * harmless.
 */
#include <cstring>

#include "kernel/slab.h"
#include "zet/control/config_records.h"

void tbq_rule_cleanup(struct tbq_rule *rule)
{
        kfree(rule->Name);
        kfree(rule->IpIncluded);
        kfree(rule->IpExcluded);
        kfree(rule->UserIncluded);
        kfree(rule->AppIncluded);
        kfree(rule->Ip6Included);
        memset(rule, 0, sizeof(*rule));
}

void tbq_config_cleanup(struct tbq_config *cfg)
{
        for (u32 i = 0; i < cfg->rule_count; i++)
                tbq_rule_cleanup(&cfg->rules[i]);
        kfree(cfg->rules);
        memset(cfg, 0, sizeof(*cfg));
}
