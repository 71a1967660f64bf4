// Adapting a queue's byte limit to what the device completes per interval.
// Counters wrap; every comparison is on a signed difference.
#include <karvo/bug.h>
#include <karvo/dynamic_queue_limits.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>

static inline unsigned int posdiff(unsigned int a, unsigned int b)
{
    return (int)(a - b) > 0 ? a - b : 0;
}

static inline bool after_eq(unsigned int a, unsigned int b)
{
    return (int)(a - b) >= 0;
}

extern "C" void dql_completed(struct dql *dql, unsigned int count)
{
    unsigned int queued = READ_ONCE(dql->queued);

    // More completed than was ever in flight is a driver bug.
    BUG_ON(count > queued - dql->completed);

    unsigned int completed = dql->completed + count;
    unsigned int limit = dql->limit;
    unsigned int overlimit = posdiff(queued - dql->completed, limit);
    unsigned int inprogress = queued - completed;
    unsigned int prev_inprogress = dql->prev_queued - dql->completed;
    bool all_prev_completed = after_eq(completed, dql->prev_queued);

    if ((overlimit && !inprogress) || (dql->prev_overlimit && all_prev_completed)) {
        // The queue ran dry while over its limit: the limit was too small.
        limit += posdiff(completed, dql->prev_queued) + dql->prev_overlimit;
        dql->slack_start = jiffies;
        dql->lowest_slack = 0xffffffffu;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Still busy: track the least slack seen, and give it back once it
        // has persisted for the hold time.
        unsigned int slack = posdiff(limit + dql->prev_overlimit, 2 * (completed - dql->completed));
        if (dql->prev_overlimit)
            slack = max(slack, posdiff(dql->prev_last_count, dql->prev_overlimit));
        dql->lowest_slack = min(dql->lowest_slack, slack);
        if (time_after(jiffies, dql->slack_start + dql->hold_time)) {
            limit = posdiff(limit, dql->lowest_slack);
            dql->slack_start = jiffies;
            dql->lowest_slack = 0xffffffffu;
        }
    }

    // When the bounds cross, the maximum wins.
    limit = min(max(limit, dql->limit_min), dql->limit_max);
    if (limit != dql->limit) {
        dql->limit = limit;
        overlimit = 0;
    }

    WRITE_ONCE(dql->avail_limit, limit + completed);
    dql->prev_overlimit = overlimit;
    dql->prev_last_count = dql->last_count;
    dql->completed = completed;
    dql->prev_queued = queued;
}

extern "C" void dql_reset(struct dql *dql)
{
    dql->limit = 0;
    dql->queued = 0;
    dql->completed = 0;
    dql->last_count = 0;
    dql->prev_queued = 0;
    dql->prev_last_count = 0;
    dql->prev_overlimit = 0;
    dql->lowest_slack = 0xffffffffu;
    dql->slack_start = jiffies;
}

extern "C" void dql_init(struct dql *dql, unsigned int hold_time)
{
    dql->limit_max = DQL_MAX_LIMIT;
    dql->limit_min = 0;
    dql->hold_time = hold_time;
    dql_reset(dql);
}
