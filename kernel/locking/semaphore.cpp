// Counting semaphores.  A unit released while tasks sleep is handed straight
// to the oldest of them, so a task arriving in between cannot take it.
#include <karvo/errno.h>
#include <karvo/list.h>
#include <karvo/sched.h>
#include <karvo/semaphore.h>
#include <karvo/spinlock.h>

// Called with sem->lock held and interrupts off; returns with both again.
static int __down_common(struct semaphore *sem, long state, long timeout)
    __requires(sem->lock) __no_thread_safety_analysis
{
    struct semaphore_waiter waiter;
    waiter.task = current;
    waiter.up = false;
    list_add_tail(&waiter.list, &sem->wait_list);

    for (;;) {
        if (signal_pending_state(state, current))
            goto interrupted;
        if (unlikely(timeout <= 0))
            goto timed_out;
        __set_current_state(state);
        _raw_spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        _raw_spin_lock_irq(&sem->lock);
        if (waiter.up)
            return 0;
    }

timed_out:
    list_del(&waiter.list);
    return -ETIME;

interrupted:
    list_del(&waiter.list);
    return -EINTR;
}

// A unit at once when there is one, else the wait in `state` for at most
// `timeout`.
static __always_inline int down_state(struct semaphore *sem, long state, long timeout)
    __no_thread_safety_analysis
{
    raw_spin_lock_irqsave_guard g(&sem->lock);
    if (likely(sem->count > 0)) {
        sem->count--;
        return 0;
    }
    return __down_common(sem, state, timeout);
}

void down(struct semaphore *sem) __no_thread_safety_analysis
{
    (void)down_state(sem, STATE_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem) __no_thread_safety_analysis
{
    return down_state(sem, STATE_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem) __no_thread_safety_analysis
{
    return down_state(sem, STATE_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_trylock(struct semaphore *sem) __no_thread_safety_analysis
{
    raw_spin_lock_irqsave_guard g(&sem->lock);
    int count = (int)sem->count - 1;
    if (likely(count >= 0)) {
        sem->count = (unsigned int)count;
        return 0;
    }
    return 1;
}

int down_timeout(struct semaphore *sem, long timeout) __no_thread_safety_analysis
{
    return down_state(sem, STATE_UNINTERRUPTIBLE, timeout);
}

void up(struct semaphore *sem) __no_thread_safety_analysis
{
    raw_spin_lock_irqsave_guard g(&sem->lock);
    if (likely(list_empty(&sem->wait_list))) {
        sem->count++;
        return;
    }
    struct semaphore_waiter *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
    list_del(&waiter->list);
    waiter->up = true;
    wake_up_process(waiter->task);
}
