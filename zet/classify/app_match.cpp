/*
 * Rule application matching and privileged flows. The match runs when a
 * connection is taken in and when its application code changes, never per
 * packet; the two privilege tests are cheap reads of the packet summary
 * and the connection's class.
 */
#include "zet/classify/app_match.h"
#include "zet/classify/classify.h"

u32 tbq_app_match(u32 code, u32 mask)
{
        code &= 0xffff;
        u32 result = 0;
        u32 n;
        tbq_for_each_bit(n, mask)
        {
                const struct tbq_rule *rule = &tbq.rules[n];
                if (!rule->n_AppIncluded) {
                        result |= 1u << n;
                        continue;
                }
                if (code == TBQ_APP_UNKNOWN)
                        continue;
                for (u32 i = 0; i < rule->n_AppIncluded; i++) {
                        if (rule->AppIncluded[i] == code) {
                                result |= 1u << n;
                                break;
                        }
                }
        }
        return result;
}

u32 tbq_allow_privilege_flow_summary(struct sk_buff *skb, struct tbq_ct_summary *s)
{
        if (tbq_ct_summary_head(s, skb) < 0)
                return 0;
        if (s->info.protocol != IPPROTO_TCP)
                return 0;
        return s->info.dport == TBQ_PRIV_PORT || s->info.sport == TBQ_PRIV_PORT;
}

u32 tbq_allow_privilege_flow(struct sk_buff *skb, u32)
{
        struct tbq_ct_summary s;
        tbq_ct_summary_init(&s);
        return tbq_allow_privilege_flow_summary(skb, &s);
}

u32 tbq_is_priv_flow_summary(struct sk_buff *skb, struct km_ct_ext *ext, struct tbq_ct_summary *s)
{
        if (!skb || !ext)
                return 0;
        if (tbq_ct_summary_head(s, skb) < 0)
                return 0;
        return tbq_flow_class_of(tbq_flow_ext_of(ext))->prio == 1;
}

u32 tbq_is_priv_flow(struct sk_buff *skb, struct km_ct_ext *ext)
{
        struct tbq_ct_summary s;
        tbq_ct_summary_init(&s);
        return tbq_is_priv_flow_summary(skb, ext, &s);
}
