// The reader fast-path switch.  gp_state goes idle -> pending (first enter)
// -> passed (a grace period later) -> idle (a grace period after the last
// exit with no writer meanwhile); cb_state counts the callbacks that bring
// readers back: none -> queued (last exit) -> again (exit while pending).
#include <asm/irqflags.h>
#include <karvo/bug.h>
#include <karvo/rcu_sync.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/wait.h>

extern "C" {

namespace {

struct rcu_sync_ops {
    void (*sync)(void);
    void (*call)(struct callback_head *head, rcu_callback_t func);
    void (*wait)(void);
};

const struct rcu_sync_ops gp_ops[] = {
    {synchronize_rcu, call_rcu_sched, rcu_barrier},         // RCU_SYNC
    {synchronize_sched, call_rcu_sched, rcu_barrier_sched}, // RCU_SCHED_SYNC
    {synchronize_rcu_bh, call_rcu_bh, rcu_barrier_bh},      // RCU_BH_SYNC
};

} // namespace

void rcu_sync_init(struct rcu_sync *rsp, enum rcu_sync_type type)
{
    rsp->gp_state = SYNC_IDLE;
    rsp->gp_count = 0;
    rsp->cb_state = CB_NONE;
    rsp->cb_head.next = nullptr;
    rsp->cb_head.func = nullptr;
    init_waitqueue_head(&rsp->gp_wait);
    rsp->gp_type = type;
}

void rcu_sync_enter_start(struct rcu_sync *rsp)
{
    rsp->gp_count++;
    rsp->gp_state = SYNC_PASSED;
}

void rcu_sync_enter(struct rcu_sync *rsp)
{
    spin_lock_irq(&rsp->gp_wait.lock);
    bool need_wait = rsp->gp_count++;
    bool need_sync = rsp->gp_state == SYNC_IDLE;
    if (need_sync)
        rsp->gp_state = SYNC_PENDING;
    spin_unlock_irq(&rsp->gp_wait.lock);

    BUG_ON(need_wait && need_sync);
    if (need_sync) {
        gp_ops[rsp->gp_type].sync();
        WRITE_ONCE(rsp->gp_state, SYNC_PASSED);
        wake_up_all(&rsp->gp_wait);
    } else if (need_wait) {
        wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) == SYNC_PASSED);
    } else {
        // A callback from an earlier exit is still pending; it will find
        // this writer inside and leave readers on the slow path.
        BUG_ON(rsp->gp_state != SYNC_PASSED);
    }
}

void rcu_sync_func(struct callback_head *rhp)
{
    struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
    BUG_ON(rsp->gp_state != SYNC_PASSED);
    BUG_ON(rsp->cb_state == CB_NONE);
    unsigned long flags;
    spin_lock_irqsave(&rsp->gp_wait.lock, flags);
    if (rsp->gp_count) {
        rsp->cb_state = CB_NONE;
    } else if (rsp->cb_state == CB_AGAIN) {
        rsp->cb_state = CB_QUEUED;
        gp_ops[rsp->gp_type].call(&rsp->cb_head, rcu_sync_func);
    } else {
        rsp->cb_state = CB_NONE;
        WRITE_ONCE(rsp->gp_state, SYNC_IDLE);
    }
    spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_exit(struct rcu_sync *rsp)
{
    spin_lock_irq(&rsp->gp_wait.lock);
    if (!--rsp->gp_count) {
        if (rsp->cb_state == CB_NONE) {
            rsp->cb_state = CB_QUEUED;
            gp_ops[rsp->gp_type].call(&rsp->cb_head, rcu_sync_func);
        } else if (rsp->cb_state == CB_QUEUED) {
            rsp->cb_state = CB_AGAIN;
        }
    }
    spin_unlock_irq(&rsp->gp_wait.lock);
}

void rcu_sync_dtor(struct rcu_sync *rsp)
{
    BUG_ON(rsp->gp_count);
    spin_lock_irq(&rsp->gp_wait.lock);
    if (rsp->cb_state == CB_AGAIN)
        rsp->cb_state = CB_QUEUED;
    int cb_state = rsp->cb_state;
    spin_unlock_irq(&rsp->gp_wait.lock);
    if (cb_state != CB_NONE) {
        gp_ops[rsp->gp_type].wait();
        BUG_ON(rsp->cb_state != CB_NONE);
    }
}

} // extern "C"
