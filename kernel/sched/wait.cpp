// Wait queues: queueing, the wake-up walk, and the sleeping side.
#include <asm/barrier.h>
#include <asm/current.h>
#include <karvo/errno.h>
#include <karvo/kthread.h>
#include <karvo/list.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/wait.h>

extern "C" {

void __init_waitqueue_head(struct wait_queue_head *q, const char *name, struct lock_class_key *key)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->waiters);
}

void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry)
{
    entry->flags &= ~WAIT_FLAG_EXCLUSIVE;
    spin_lock_irqsave_guard g(&q->lock);
    __add_wait_queue(q, entry);
}

void add_wait_queue_exclusive(struct wait_queue_head *q, struct wait_queue_entry *entry)
{
    entry->flags |= WAIT_FLAG_EXCLUSIVE;
    spin_lock_irqsave_guard g(&q->lock);
    __add_wait_queue_entry_tail(q, entry);
}

void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry)
{
    spin_lock_irqsave_guard g(&q->lock);
    __remove_wait_queue(q, entry);
}

void init_wait_entry(struct wait_queue_entry *entry, int flags)
{
    entry->flags = (unsigned int)flags;
    entry->private_data = current;
    entry->wake_fn = autoremove_wake_function;
    INIT_LIST_HEAD(&entry->node);
}

// A wake function may unlink its entry, and the woken waiter may reuse it at
// once, so the flags and the next link are read before the call.  Entries
// whose function refuses (task running, state not in mode, key not theirs)
// cost nothing: the budget goes on to the next exclusive waiter.  A budget of
// 0 is no limit: it goes negative and never reaches 0 again.
int __wake_up_common(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, int wake_flags,
                     void *key)
{
    struct list_head *pos = q->waiters.next;
    while (pos != &q->waiters) {
        struct wait_queue_entry *curr = list_entry(pos, struct wait_queue_entry, node);
        struct list_head *next = pos->next;
        unsigned int flags = curr->flags;
        int ret = 0;
        // default_wake_function stored while the scheduler is not in the image.
        if (likely(curr->wake_fn))
            ret = curr->wake_fn(curr, mode, wake_flags, key);
        else
            pr_warn_once("wait: an entry without a wake function (no scheduler yet), skipped\n");
        if (ret && (flags & WAIT_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
        pos = next;
    }
    return nr_exclusive;
}

void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key)
{
    spin_lock_irqsave_guard g(&q->lock);
    (void)__wake_up_common(q, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(struct wait_queue_head *q, unsigned int mode, int nr_exclusive)
{
    (void)__wake_up_common(q, mode, nr_exclusive, 0, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *q, unsigned int mode, void *key)
{
    (void)__wake_up_common(q, mode, 1, 0, key);
}

// A sync wake-up tells the scheduler the waker is about to sleep, which is
// only true when exactly one task is handed the work.
void __wake_up_sync_key(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key)
{
    if (unlikely(!q))
        return;
    int wake_flags = nr_exclusive == 1 ? WAKE_SYNC : 0;
    spin_lock_irqsave_guard g(&q->lock);
    (void)__wake_up_common(q, mode, nr_exclusive, wake_flags, key);
}

void __wake_up_sync(struct wait_queue_head *q, unsigned int mode, int nr_exclusive)
{
    __wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}

int wait_signal_pending(long state)
{
    return signal_pending_state(state, current);
}

// The state is set after queueing, with a full barrier, so that the caller's
// test of its condition comes after both.
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *entry, int state)
{
    entry->flags &= ~WAIT_FLAG_EXCLUSIVE;
    spin_lock_irqsave_guard g(&q->lock);
    if (list_empty(&entry->node))
        __add_wait_queue(q, entry);
    set_current_state(state);
}

void prepare_to_wait_exclusive(struct wait_queue_head *q, struct wait_queue_entry *entry, int state)
{
    entry->flags |= WAIT_FLAG_EXCLUSIVE;
    spin_lock_irqsave_guard g(&q->lock);
    if (list_empty(&entry->node))
        __add_wait_queue_entry_tail(q, entry);
    set_current_state(state);
}

long prepare_to_wait_event(struct wait_queue_head *q, struct wait_queue_entry *entry, int state)
{
    spin_lock_irqsave_guard g(&q->lock);
    if (unlikely(wait_signal_pending(state))) {
        // The caller returns at once without finish_wait.
        list_del_init(&entry->node);
        return -ERESTARTSYS;
    }
    if (list_empty(&entry->node)) {
        if (entry->flags & WAIT_FLAG_EXCLUSIVE)
            __add_wait_queue_entry_tail(q, entry);
        else
            __add_wait_queue(q, entry);
    }
    set_current_state(state);
    return 0;
}

// An autoremove wake function on another CPU may be unlinking the entry under
// the lock right now; only an entry self-linked both ways is surely off the
// queue, and then the lock is not needed.
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *entry)
{
    __set_current_state(STATE_RUNNING);
    if (!list_empty_careful(&entry->node)) {
        spin_lock_irqsave_guard g(&q->lock);
        list_del_init(&entry->node);
    }
}

int autoremove_wake_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key)
{
    if (unlikely(!default_wake_function)) {
        pr_warn_once("wait: default_wake_function is not in this image yet, wake-up dropped\n");
        return 0;
    }
    int ret = default_wake_function(entry, mode, sync, key);
    if (ret)
        list_del_init(&entry->node);
    return ret;
}

// The mark is stored before the wake-up, so that a waiter that is not asleep
// yet sees it in wait_woken and does not sleep.
int woken_wake_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key)
{
    smp_wmb();
    entry->flags |= WAIT_FLAG_WOKEN;
    if (unlikely(!default_wake_function)) {
        pr_warn_once("wait: default_wake_function is not in this image yet, wake-up dropped\n");
        return 0;
    }
    return default_wake_function(entry, mode, sync, key);
}

// For waiters that stay queued across several sleeps.  A wake-up between the
// caller's test of its condition and the sleep below is not lost: the mark
// makes the sleep be skipped.
long wait_woken(struct wait_queue_entry *entry, unsigned mode, long timeout)
{
    set_current_state(mode);
    if (!(entry->flags & WAIT_FLAG_WOKEN)) {
        if (!is_kthread_should_stop())
            timeout = wait_schedule_timeout(timeout);
    }
    __set_current_state(STATE_RUNNING);
    entry->flags &= ~WAIT_FLAG_WOKEN;
    smp_mb();
    return timeout;
}

void wait_schedule(void)
{
    if (likely(schedule)) {
        schedule();
        return;
    }
    pr_warn_once("wait: schedule is not in this image yet, the sleep returns at once\n");
    __set_current_state(STATE_RUNNING);
}

long wait_schedule_timeout(long timeout)
{
    if (likely(schedule_timeout))
        return schedule_timeout(timeout);
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        wait_schedule();
        return timeout;
    }
    pr_warn_once("wait: schedule_timeout is not in this image yet, timed sleeps end as timed out\n");
    __set_current_state(STATE_RUNNING);
    return 0;
}

// Without the timer code the I/O sleep is not counted as such: the plain
// sleep is the one that keeps an unlimited time-out unlimited.
long wait_io_schedule_timeout(long timeout)
{
    if (likely(io_schedule_timeout && schedule_timeout))
        return io_schedule_timeout(timeout);
    return wait_schedule_timeout(timeout);
}

} // extern "C"
