#pragma once
// Switching readers between a fast path and a slow path around rare
// writers: readers are all on the slow path a grace period after the first
// writer enters, and may return to the fast path a grace period after the
// last one leaves.  Writers that follow each other quickly keep readers on
// the slow path without waiting again.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <karvo/wait.h>

enum rcu_sync_type { RCU_SYNC = 0, RCU_SCHED_SYNC = 1, RCU_BH_SYNC = 2 };

// gp_state
#define SYNC_IDLE 0    // readers use the fast path
#define SYNC_PENDING 1 // a writer waits for the grace period after the switch
#define SYNC_PASSED 2  // every reader is on the slow path
// cb_state
#define CB_NONE 0
#define CB_QUEUED 1
#define CB_AGAIN 2

// Guarded by gp_wait's lock.
struct rcu_sync {
    int gp_state;
    int gp_count;
    struct wait_queue_head gp_wait;
    int cb_state;
    struct callback_head cb_head;
    int gp_type;
};

__BEGIN_DECLS
void rcu_sync_init(struct rcu_sync *rsp, enum rcu_sync_type type);
void rcu_sync_enter_start(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);
void rcu_sync_func(struct callback_head *rhp);
__END_DECLS

// Whether readers may take the fast path.
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp)
{
    return !READ_ONCE(rsp->gp_state);
}
