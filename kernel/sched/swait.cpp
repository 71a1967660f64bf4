// Simple wait queues.
#include <asm/current.h>
#include <karvo/errno.h>
#include <karvo/list.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/swait.h>

extern "C" {

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, struct lock_class_key *key)
{
    // name and key are accepted but not used; the head starts with no waiters.
    raw_spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->waiters);
}

static void swait_wake_task(struct task_struct *p, unsigned int state)
{
    // When wake_up_state is not linked in, the task is not woken and a warning is printed once.
    if (likely(wake_up_state)) {
        (void)wake_up_state(p, state);
        return;
    }
    pr_warn_once("swait: wake_up_state is not in this image yet, wake-up dropped\n");
}

void swake_up_locked(struct swait_queue_head *q)
{
    if (list_empty(&q->waiters))
        return;
    // The caller holds q->lock. Waiters are added at the front, so this wakes the most recently
    // queued one. Unlinking with list_del_init leaves the entry self-linked, which finish_swait
    // tests.
    struct swait_queue_entry *curr = list_first_entry(&q->waiters, struct swait_queue_entry, node);
    if (likely(wake_up_process))
        (void)wake_up_process(curr->task);
    else
        pr_warn_once("swait: wake_up_process is not in this image yet, wake-up dropped\n");
    list_del_init(&curr->node);
}

void swake_up(struct swait_queue_head *q)
{
    // An empty queue returns without taking the lock.
    if (!swait_active(q))
        return;
    raw_spin_lock_irqsave_guard g(&q->lock);
    swake_up_locked(q);
}

// Interrupts stay off for one wake-up at a time.  Tasks that queue themselves
// meanwhile are on the head's list again and wait for the next call.
void swake_up_all(struct swait_queue_head *q) __no_thread_safety_analysis
{
    if (!swait_active(q))
        return;
    LIST_HEAD(tmp);
    raw_spin_lock_irq(&q->lock);
    list_splice_init(&q->waiters, &tmp);
    while (!list_empty(&tmp)) {
        struct swait_queue_entry *curr = list_first_entry(&tmp, struct swait_queue_entry, node);
        swait_wake_task(curr->task, STATE_INTERRUPTIBLE | STATE_UNINTERRUPTIBLE);
        list_del_init(&curr->node);
        // For the last entry, the drop and retake are skipped, which leaves only the single unlock
        // below.
        if (list_empty(&tmp))
            break;
        raw_spin_unlock_irq(&q->lock);
        raw_spin_lock_irq(&q->lock);
    }
    raw_spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue_entry *wait)
{
    wait->task = current;
    // An entry still linked from an earlier call is not added twice; its node must start
    // self-linked.
    if (list_empty(&wait->node))
        list_add(&wait->node, &q->waiters);
}

void prepare_to_swait(struct swait_queue_head *q, struct swait_queue_entry *wait, int state)
{
    raw_spin_lock_irqsave_guard g(&q->lock);
    __prepare_to_swait(q, wait);
    // The state is set under the lock after queueing, so a waker that takes the lock afterwards
    // finds the entry.
    set_current_state(state);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue_entry *wait, int state)
{
    // A signal pending for this sleep state returns -ERESTARTSYS without queueing.
    if (wait_signal_pending(state))
        return -ERESTARTSYS;
    prepare_to_swait(q, wait, state);
    return 0;
}

void __finish_swait(struct swait_queue_head *q, struct swait_queue_entry *wait)
{
    // The caller holds q->lock.
    __set_current_state(STATE_RUNNING);
    if (!list_empty(&wait->node))
        list_del_init(&wait->node);
}

// A waker may be unlinking the entry right now; only self-links both ways
// make it safe to skip the lock.
void finish_swait(struct swait_queue_head *q, struct swait_queue_entry *wait)
{
    __set_current_state(STATE_RUNNING);
    if (!list_empty_careful(&wait->node)) {
        raw_spin_lock_irqsave_guard g(&q->lock);
        list_del_init(&wait->node);
    }
}

} // extern "C"
