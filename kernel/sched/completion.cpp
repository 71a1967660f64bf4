// Completions.  `done` lives under the lock of the embedded wait queue, and
// the waiters are exclusive entries at its back: one complete() wakes the
// oldest waiter that is still asleep.
#include <asm/barrier.h>
#include <asm/current.h>
#include <asm/spinlock.h>
#include <karvo/completion.h>
#include <karvo/errno.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/wait.h>

extern "C" {

void complete(struct completion *x)
{
    spin_lock_irqsave_guard g(&x->wait.lock);
    x->done++;
    __wake_up_locked(&x->wait, WAKE_MODE_NORMAL, 1);
}

// Adds rather than sets, so that waits already counted stay counted.
void complete_all(struct completion *x)
{
    spin_lock_irqsave_guard g(&x->wait.lock);
    x->done += COMPLETION_ALL_DONE;
    __wake_up_locked(&x->wait, WAKE_MODE_NORMAL, 0);
}

namespace {

// Called with the lock held and interrupts off; returns the same way.  A
// waiter whose time runs out while a signal arrives still takes the signal.
long do_wait_for_common(struct completion *x, long timeout, int state, bool io)
    __requires(x->wait.lock) __no_thread_safety_analysis
{
    if (!x->done) {
        DECLARE_WAITQUEUE(wait, current);
        wait.flags |= WAIT_FLAG_EXCLUSIVE;
        __add_wait_queue_entry_tail(&x->wait, &wait);
        do {
            if (wait_signal_pending(state)) {
                timeout = -ERESTARTSYS;
                break;
            }
            __set_current_state(state);
            spin_unlock_irq(&x->wait.lock);
            timeout = io ? wait_io_schedule_timeout(timeout) : wait_schedule_timeout(timeout);
            spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        __remove_wait_queue(&x->wait, &wait);
        if (!x->done)
            return timeout;
    }
    x->done--;
    return timeout ? timeout : 1;
}

long wait_for_common(struct completion *x, long timeout, int state, bool io) __no_thread_safety_analysis
{
    spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, timeout, state, io);
    spin_unlock_irq(&x->wait.lock);
    return timeout;
}

} // namespace

void wait_for_completion(struct completion *x)
{
    (void)wait_for_common(x, MAX_SCHEDULE_TIMEOUT, STATE_UNINTERRUPTIBLE, false);
}

void wait_for_completion_io(struct completion *x)
{
    (void)wait_for_common(x, MAX_SCHEDULE_TIMEOUT, STATE_UNINTERRUPTIBLE, true);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, (long)timeout, STATE_UNINTERRUPTIBLE, false);
}

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, (long)timeout, STATE_UNINTERRUPTIBLE, true);
}

int wait_for_completion_interruptible(struct completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, STATE_INTERRUPTIBLE, false);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, STATE_INTERRUPTIBLE, false);
}

int wait_for_completion_killable(struct completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, STATE_KILLABLE, false);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, STATE_KILLABLE, false);
}

bool try_wait_for_completion(struct completion *x)
{
    // A 0 read here is final for this call; the lock settles a non-zero one.
    if (!READ_ONCE(x->done))
        return false;
    spin_lock_irqsave_guard g(&x->wait.lock);
    if (!x->done)
        return false;
    x->done--;
    return true;
}

// A complete() that stored `done` may still be inside the lock, about to
// touch the queue.  Waiting for the ticket that held the lock at the first
// look to leave (the lock free, or served past it) means the signaller is
// done with the record, and the caller may free it.
bool completion_done(struct completion *x)
{
    if (!READ_ONCE(x->done))
        return false;
    smp_mb();
    arch_spinlock_t *l = &x->wait.lock.rlock.raw_lock;
    u16 owner = READ_ONCE(l->h.owner);
    for (;;) {
        arch_spinlock_t now;
        now.slock = READ_ONCE(l->slock);
        if (now.h.owner == now.h.next || now.h.owner != owner)
            break;
        barrier();
    }
    smp_mb();
    return true;
}

} // extern "C"
