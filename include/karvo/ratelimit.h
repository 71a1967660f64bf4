#pragma once
// Rate limits for messages: at most `burst` events per `interval` jiffies.
#include <karvo/compiler.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

#define DEFAULT_RATELIMIT_INTERVAL 5000
#define DEFAULT_RATELIMIT_BURST 10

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

__BEGIN_DECLS
// Non-zero when the event may proceed.  The library's, weak until it is
// linked in; without it nothing is limited.
int ___ratelimit(struct ratelimit_state *rs, const char *func) __weak;
__END_DECLS

static inline int __ratelimit_as(struct ratelimit_state *rs, const char *func)
{
    return ___ratelimit ? ___ratelimit(rs, func) : 1;
}

#define __ratelimit(state) __ratelimit_as(state, __func__)
