/*
 * Rule buckets: per direction, one bucket per group rule carries the rule's
 * shared rate, and the rule's users that have bytes waiting hang below it.
 *
 * A bucket works only when its control comes back from the wheel: it then
 * serves its waiting users head first, one packet per step, until it is
 * out of tokens again or nobody waits. The round robin of the service steps
 * decides when the head changes.
 *
 * Invariants: bit n of a scheduler's blocked is set exactly while bucket
 * n's tc is on the wheel; a node below a bucket's tc is a user entry's base
 * with that tc as parent; when the rules are replaced, blocked is 0.
 */
#include "kernel/bug.h"
#include "kernel/printk.h"
#include "zet/engine/engine.h"

void tbq_bucket_init(struct tbq_bucket *bucket, const char *name, u32 dir,
                     struct tbq_bucket_sched *sched, const struct tbq_token_rule *rates)
{
        bucket->name = name;
        bucket->dir = dir;
        bucket->sched = sched;
        tbq_token_ctrl_init(&bucket->tc, bucket, &rates->Shared);
        bucket->per_ip_rate = (u32)rates->PerIp;
}

void tbq_bucket_sched_init(struct tbq_bucket_sched *sched, struct tbq_rule *rules, u32 count,
                           u32 dir)
{
        BUG_ON(count > TBQ_MAX_RULES);
        sched->blocked = 0;
        /* Buckets past the rule count are left alone: no rule mask names them. */
        for (u32 n = 0; n < count; n++)
                tbq_bucket_init(&sched->buckets[n], rules[n].Name, dir, sched,
                                dir ? &rules[n].DownloadLimit : &rules[n].UploadLimit);
}

void tbq_bucket_dequeue(struct tbq_bucket *bucket, struct tbq_batch *batch)
{
        struct tbq_token_ctrl *tc = &bucket->tc;

        BUG_ON(tbq_token_ctrl_pending(tc));
        /* A charge that leaves the bucket short puts it back on the wheel and ends the turn. */
        while (!tbq_token_ctrl_pending(tc)) {
                if (list_empty(&tc->children))
                        return;
                struct tbq_backlog_base *base =
                    list_first_entry(&tc->children, struct tbq_backlog_base, node);
                BUG_ON(base->parent != tc);
                struct tbq_user *entry = container_of(base, struct tbq_user, base);
                /* Out of tokens itself: it comes back through its own reactivation. */
                if (tbq_token_ctrl_pending(&entry->tc)) {
                        tbq_backlog_base_detach(base);
                        continue;
                }
                if (tbq_backlog_base_owes(base))
                        continue;
                BUG_ON(list_empty(&entry->tc.children));
                struct tbq_flow_backlog *fb =
                    list_first_entry(&entry->tc.children, struct tbq_flow_backlog, base.node);
                BUG_ON(fb->base.parent != &entry->tc);
                tbq_flow_backlog_try_dequeue(fb, batch);
        }
}

static void tbq_bucket_dump(struct tbq_bucket *bucket)
{
        struct tbq_token_ctrl *tc = &bucket->tc;

        printk("~~~~~ TC DUMP: %p@[%s] ~~~~~\ntokens:          %d\nbytes per jiffy: %d\n"
               "pending:         %d\nbacklog empty:   %d\nbacklog octets:  %u\n"
               "backlog weight:  %u\n~~~~~ TC DUMP END ~~~~~\n",
               tc, bucket->name, tc->tokens, tc->rate, tbq_token_ctrl_pending(tc) ? 1 : 0,
               list_empty(&tc->children) ? 1 : 0, tc->backlog_octets, tc->backlog_weight);
}

/*
 * With the engine stopped and every user released, no bucket may wait on
 * the wheel. One that does means the wheel and the scheduler disagree:
 * show what it holds, then stop, since nothing can be repaired from here.
 */
void tbq_bucket_sched_cleanup(struct tbq_bucket_sched *sched)
{
        u32 stuck = sched->blocked;
        u32 n;

        if (!stuck)
                return;
        tbq_for_each_bit(n, stuck)
        {
                tbq_bucket_dump(&sched->buckets[n]);
                sched->blocked &= ~(1u << n);
        }
        BUG_ON(stuck && "a bucket still waits on the wheel when its rules are replaced");
}

void tbq_bucket_sched_unblock(struct tbq_bucket_sched *sched)
{
        u32 n;

        tbq_for_each_bit(n, sched->blocked)
        {
                struct tbq_token_ctrl *tc = &sched->buckets[n].tc;
                BUG_ON(!tbq_token_ctrl_pending(tc));
                BUG_ON(!list_empty(&tc->children) && "a user still waits below a bucket let off");
                list_del_init(&tc->wheel_link);
                tbq.wheel.pending--;
        }
        sched->blocked = 0;
}
