/*
 * Rule application matching and privileged flows: which of a user's rules
 * cover a connection, and which packets pass without shaping at all.
 */
#pragma once

#include "zet/tbq.h"

/* The code of a connection whose application has not been read yet: matches no list entry. */
#define TBQ_APP_UNKNOWN 255
/* The service port whose TCP packets always pass unshaped. */
#define TBQ_PRIV_PORT 4443

u32 tbq_app_match(u32 code, u32 mask);
u32 tbq_allow_privilege_flow(struct sk_buff *skb, u32 dir);
u32 tbq_is_priv_flow(struct sk_buff *skb, struct km_ct_ext *ext);
