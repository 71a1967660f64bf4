// Reader-writer semaphores: one spinlock guards the activity count and the
// queue.  Readers are granted by the waker (their waiter's task is cleared);
// writers are only woken and take the semaphore themselves once it is free.
#include <karvo/errno.h>
#include <karvo/list.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
    sem->count = 0;
    sem->wait_lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED;
    INIT_LIST_HEAD(&sem->wait_list);
}

// Wakes the head of the queue: a writer at the head is only woken (when
// asked); a run of readers at the head is granted the semaphore.
static void __rwsem_do_wake(struct rw_semaphore *sem, bool wake_writers)
{
    struct rwsem_waiter *waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
        if (wake_writers)
            wake_up_process(waiter->task);
        return;
    }

    int woken = 0;
    while (!list_empty(&sem->wait_list)) {
        waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
        if (waiter->type != RWSEM_WAITING_FOR_READ)
            break;
        list_del(&waiter->list);
        struct task_struct *tsk = waiter->task;
        // The waiter vanishes from the sleeper's stack as soon as it sees
        // null, hence the barrier before and the reference across the wake-up.
        smp_mb();
        WRITE_ONCE(waiter->task, nullptr);
        wake_up_process(tsk);
        put_task_struct(tsk);
        woken++;
    }
    sem->count += woken;
}

void __down_read(struct rw_semaphore *sem)
{
    unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
    if (sem->count >= 0 && list_empty(&sem->wait_list)) {
        sem->count++;
        _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
        return;
    }

    set_current_state(STATE_UNINTERRUPTIBLE);
    struct rwsem_waiter waiter;
    waiter.task = current;
    waiter.type = RWSEM_WAITING_FOR_READ;
    get_task_struct(current);
    list_add_tail(&waiter.list, &sem->wait_list);
    _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);

    for (;;) {
        if (!READ_ONCE(waiter.task))
            break;
        schedule();
        set_current_state(STATE_UNINTERRUPTIBLE);
    }
    __set_current_state(STATE_RUNNING);
}

int __down_read_trylock(struct rw_semaphore *sem)
{
    int ret = 0;
    unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
    if (sem->count >= 0 && list_empty(&sem->wait_list)) {
        sem->count++;
        ret = 1;
    }
    _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

static int __down_write_common(struct rw_semaphore *sem, long state)
{
    unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
    struct rwsem_waiter waiter;
    waiter.task = current;
    waiter.type = RWSEM_WAITING_FOR_WRITE;
    list_add_tail(&waiter.list, &sem->wait_list);

    // The test is the count, not the queue position: a running writer may
    // take a free semaphore ahead of waiters that were woken but not yet run.
    bool slept = false;
    for (;;) {
        if (sem->count == 0)
            break;
        if (signal_pending_state(state, current)) {
            list_del(&waiter.list);
            // Readers hold it and may be queued behind us: let them in.
            if (!list_empty(&sem->wait_list) && sem->count >= 0)
                __rwsem_do_wake(sem, true);
            _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
            return -EINTR;
        }
        set_current_state(state);
        _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
        schedule();
        slept = true;
        flags = _raw_spin_lock_irqsave(&sem->wait_lock);
    }
    sem->count = -1;
    list_del(&waiter.list);
    if (slept)
        __set_current_state(STATE_RUNNING);
    _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    return 0;
}

void __down_write(struct rw_semaphore *sem)
{
    (void)__down_write_common(sem, STATE_UNINTERRUPTIBLE);
}

int __down_write_killable(struct rw_semaphore *sem)
{
    return __down_write_common(sem, STATE_KILLABLE);
}

int __down_write_trylock(struct rw_semaphore *sem)
{
    int ret = 0;
    unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
    if (sem->count == 0) {
        sem->count = -1;
        ret = 1;
    }
    _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

void __up_read(struct rw_semaphore *sem)
{
    unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
    // The last reader out wakes the writer at the head; it stays queued.
    if (--sem->count == 0 && !list_empty(&sem->wait_list)) {
        struct rwsem_waiter *waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
        wake_up_process(waiter->task);
    }
    _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void __up_write(struct rw_semaphore *sem)
{
    unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
    sem->count = 0;
    if (!list_empty(&sem->wait_list))
        __rwsem_do_wake(sem, true);
    _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void __downgrade_write(struct rw_semaphore *sem)
{
    unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
    sem->count = 1;
    if (!list_empty(&sem->wait_list))
        __rwsem_do_wake(sem, false);
    _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

#define RWSEM_API __no_thread_safety_analysis

RWSEM_API void down_read(struct rw_semaphore *sem)
{
    __down_read(sem);
}

RWSEM_API int down_read_trylock(struct rw_semaphore *sem)
{
    return __down_read_trylock(sem);
}

RWSEM_API void up_read(struct rw_semaphore *sem)
{
    __up_read(sem);
}

RWSEM_API void down_write(struct rw_semaphore *sem)
{
    __down_write(sem);
}

RWSEM_API int down_write_killable(struct rw_semaphore *sem)
{
    return __down_write_killable(sem) ? -EINTR : 0;
}

RWSEM_API int down_write_trylock(struct rw_semaphore *sem)
{
    return __down_write_trylock(sem);
}

RWSEM_API void up_write(struct rw_semaphore *sem)
{
    __up_write(sem);
}

RWSEM_API void downgrade_write(struct rw_semaphore *sem)
{
    __downgrade_write(sem);
}

int rwsem_is_locked(struct rw_semaphore *sem)
{
    int ret = 1;
    unsigned long flags = arch_local_irq_save();
    if (_raw_spin_trylock(&sem->wait_lock)) {
        ret = sem->count != 0;
        _raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
        return ret;
    }
    arch_local_irq_restore(flags);
    return ret;
}
