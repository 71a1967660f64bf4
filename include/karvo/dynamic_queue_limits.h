#pragma once
// Dynamic queue limits: how many bytes a transmit queue may hold so the
// device never starves and the queue holds no more than it must.
//
// The enqueue side is inline and runs concurrently with dql_completed(); it
// writes only queued and last_count, which therefore sit on their own cache
// line, away from the completion side's state.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define DQL_MAX_OBJECT (0xffffffffu / 16)
#define DQL_MAX_LIMIT ((0xffffffffu / 2) - DQL_MAX_OBJECT)

struct dql {
    // Enqueue side.
    unsigned int queued;      // bytes ever queued
    unsigned int avail_limit; // limit + completed: queueing may go on below it
    unsigned int last_count;  // size of the last enqueue

    // Completion side, at least a line away from the above.
    alignas(64) unsigned int limit;
    unsigned int completed; // bytes ever completed
    unsigned int prev_overlimit;
    unsigned int prev_queued;
    unsigned int prev_last_count;
    unsigned int lowest_slack;
    unsigned long slack_start; // jiffies
    unsigned int limit_max;
    unsigned int limit_min;
    unsigned int hold_time; // jiffies
};

static inline void dql_queued(struct dql *dql, unsigned int count)
{
    dql->last_count = count;
    // The completion side reads queued without a lock: it is written last, once.
    barrier();
    WRITE_ONCE(dql->queued, dql->queued + count);
}

// Bytes that may still be queued; negative once the limit is exceeded.
static inline int dql_avail(const struct dql *dql)
{
    return (int)(READ_ONCE(dql->avail_limit) - READ_ONCE(dql->queued));
}

__BEGIN_DECLS
void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
void dql_init(struct dql *dql, unsigned int hold_time);
__END_DECLS
