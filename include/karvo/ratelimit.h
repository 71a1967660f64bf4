#pragma once
// Rate limits for messages: at most `burst` events per `interval` jiffies.
#include <karvo/compiler.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

#define DEFAULT_RATELIMIT_INTERVAL 5000
#define DEFAULT_RATELIMIT_BURST 10

// Report suppressed events only when the state is released, not from
// ___ratelimit.
#define RATELIMIT_MSG_ON_RELEASE 1

struct ratelimit_state {
    raw_spinlock_t lock;
    int interval; // 0 disables limiting
    int burst;
    int printed;
    int missed;
    unsigned long begin;
    unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
    { __RAW_SPIN_LOCK_UNLOCKED, interval_init, burst_init, 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
    struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
    *rs = (struct ratelimit_state)RATELIMIT_STATE_INIT(*rs, interval, burst);
}

static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags)
{
    rs->flags = flags;
}

__BEGIN_DECLS
// Non-zero when the event may proceed.  A state whose lock another CPU
// holds refuses at once: the caller is too busy to print.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
__END_DECLS

#define __ratelimit(state) ___ratelimit(state, __func__)
