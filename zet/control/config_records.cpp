/*
 * Releasing and comparing configuration records. Both releases leave their
 * record zeroed, so releasing twice, or releasing a record that never got
 * anything, is harmless.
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

/* Two arrays of n records each, of plain fields with no padding: compared as bytes. */
template <typename T>
static bool tbq_array_equal(const T *a, const T *b, u32 n)
{
        return n == 0 || (a && b && !memcmp(a, b, n * sizeof(T)));
}

static bool tbq_user_rules_equal(const struct tbq_user_rule *a, const struct tbq_user_rule *b,
                                 u32 n)
{
        for (u32 i = 0; i < n; i++) {
                if (a[i].name_len != b[i].name_len || a[i].weight != b[i].weight ||
                    memcmp(a[i].name, b[i].name, a[i].name_len))
                        return false;
        }
        return true;
}

static bool tbq_rule_equal(const struct tbq_rule *a, const struct tbq_rule *b)
{
        const char *na = a->Name ? a->Name : "";
        const char *nb = b->Name ? b->Name : "";
        return !strcmp(na, nb) && a->n_IpIncluded == b->n_IpIncluded &&
               a->n_IpExcluded == b->n_IpExcluded && a->n_UserIncluded == b->n_UserIncluded &&
               a->n_AppIncluded == b->n_AppIncluded &&
               tbq_array_equal(a->IpIncluded, b->IpIncluded, a->n_IpIncluded) &&
               tbq_array_equal(a->IpExcluded, b->IpExcluded, a->n_IpExcluded) &&
               tbq_user_rules_equal(a->UserIncluded, b->UserIncluded, a->n_UserIncluded) &&
               tbq_array_equal(a->AppIncluded, b->AppIncluded, a->n_AppIncluded) &&
               a->UploadLimit.Shared == b->UploadLimit.Shared &&
               a->UploadLimit.PerIp == b->UploadLimit.PerIp &&
               a->DownloadLimit.Shared == b->DownloadLimit.Shared &&
               a->DownloadLimit.PerIp == b->DownloadLimit.PerIp;
}

bool tbq_config_rules_equal(const struct tbq_config *a, const struct tbq_config *b)
{
        if (a->rule_count != b->rule_count)
                return false;
        for (u32 i = 0; i < a->rule_count; i++)
                if (!tbq_rule_equal(&a->rules[i], &b->rules[i]))
                        return false;
        return true;
}
