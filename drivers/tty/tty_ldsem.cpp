// The discipline semaphore: a reader/writer lock in which a queued writer is
// served before readers that queued after it, and both sides can time out.
//
// The count's low 16 bits are active holders; every waiter adds a bias of
// -0x10000, so the count is negative whenever a writer holds it or anyone
// waits.  Waiter lists and wait_readers change only under wait_lock.
#include <karvo/sched.h>
#include <karvo/tty.h>
#include <asm/barrier.h>

namespace {

// A waiter record lives on the sleeping task's stack and is queued on read_wait or write_wait
// under wait_lock. For a reader, a task field that has gone null means the wake path has already
// granted the lock.
struct ldsem_waiter {
    struct list_head list;
    struct task_struct *task;
};

inline int ldsem_atomic_update(int delta, struct ld_semaphore *sem)
{
    return atomic_add_return(delta, &sem->count);
}

// Moves the count from *old to nw; on failure *old is the current count.
inline bool ldsem_cmpxchg(int *old, int nw, struct ld_semaphore *sem)
{
    int tmp = atomic_cmpxchg(&sem->count, *old, nw);
    if (tmp == *old) {
        *old = nw;
        return true;
    }
    *old = tmp;
    return false;
}

void __ldsem_wake_readers(struct ld_semaphore *sem)
{
    // A single add swaps each queued reader's waiter bias for an active bias. For example, with
    // three queued readers, adjust is three times (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS).
    int adjust = (int)sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    int count;
    // A writer that took the lock in between keeps it: undo the grant.
    do {
        count = ldsem_atomic_update(adjust, sem);
        // A positive count after the add means no writer holds the lock and no waiter bias is
        // left, so the grant to every queued reader stands.
        if (count > 0)
            break;
        if (ldsem_cmpxchg(&count, count - adjust, sem))
            return;
    } while (1);

    struct ldsem_waiter *waiter, *next;
    // tsk is read before task is cleared because, once the sleeper sees null, it returns and its
    // stack frame (holding the waiter) may be gone. The barrier makes the count update visible
    // before the grant is.
    list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
        struct task_struct *tsk = waiter->task;
        smp_mb();
        WRITE_ONCE(waiter->task, nullptr);
        wake_up_process(tsk);
        // This drops the reference the reader took before sleeping.
        put_task_struct(tsk);
    }
    // The list is reset in one step rather than unlinked entry by entry, since every reader on it
    // has just been granted.
    INIT_LIST_HEAD(&sem->read_wait);
    sem->wait_readers = 0;
}

int writer_trylock(struct ld_semaphore *sem)
{
    // writer_trylock adds one active bias and succeeds if that makes this caller the only active
    // holder. Otherwise it tries to take the bias back. If that compare-exchange loses a race, the
    // current count (which still includes the bias) is checked again, so holders leaving meanwhile
    // hand the lock over.
    int count = ldsem_atomic_update(LDSEM_ACTIVE_BIAS, sem);
    do {
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
            return 1;
        if (ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem))
            return 0;
    } while (1);
}

void __ldsem_wake_writer(struct ld_semaphore *sem)
{
    // Only the first queued writer is woken. It stays on write_wait and takes the lock itself
    // through writer_trylock in down_write_failed.
    struct ldsem_waiter *waiter = list_entry(sem->write_wait.next, struct ldsem_waiter, list);
    wake_up_process(waiter->task);
}

void __ldsem_wake(struct ld_semaphore *sem)
{
    // Queued writers are served before queued readers.
    if (!list_empty(&sem->write_wait))
        __ldsem_wake_writer(sem);
    else if (!list_empty(&sem->read_wait))
        __ldsem_wake_readers(sem);
}

void ldsem_wake(struct ld_semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    __ldsem_wake(sem);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_read_failed(struct ld_semaphore *sem, int count, long timeout)
{
    // adjust turns the active bias this failed read attempt added into a waiter bias.
    int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
    struct ldsem_waiter waiter;

    raw_spin_lock_irq(&sem->wait_lock);
    // Turn the failed attempt into a waiter, unless the lock came free.
    do {
        if (ldsem_cmpxchg(&count, count + adjust, sem))
            break;
        // The compare-exchange failed and the count is now positive, so the lock came free. The
        // read hold already added is kept and the caller gets the lock.
        if (count > 0) {
            raw_spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    } while (1);

    list_add_tail(&waiter.list, &sem->read_wait);
    sem->wait_readers++;
    waiter.task = current;
    // The reference keeps the task valid for the waker, which drops it after waking.
    get_task_struct(current);

    // With nobody active, no up call will come to wake the queue, so the wake is done here. It may
    // grant the lock to a queued writer, or to the readers including this one.
    if ((count & LDSEM_ACTIVE_MASK) == 0)
        __ldsem_wake(sem);
    raw_spin_unlock_irq(&sem->wait_lock);

    for (;;) {
        // The state is set before task is tested, so a grant that lands between the test and
        // schedule_timeout is not lost.
        set_current_state(STATE_UNINTERRUPTIBLE);
        if (!READ_ONCE(waiter.task))
            break;
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
    }
    __set_current_state(STATE_RUNNING);

    // A timed-out reader rechecks under wait_lock, because a grant may have raced with the
    // timeout. If task is still set, it withdraws its waiter bias and returns 0. If task is null,
    // the lock was granted and 1 is returned.
    if (!timeout) {
        raw_spin_lock_irq(&sem->wait_lock);
        if (waiter.task) {
            atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
            sem->wait_readers--;
            list_del(&waiter.list);
            raw_spin_unlock_irq(&sem->wait_lock);
            put_task_struct(waiter.task);
            return 0;
        }
        raw_spin_unlock_irq(&sem->wait_lock);
    }
    return 1;
}

int down_write_failed(struct ld_semaphore *sem, int count, long timeout)
{
    struct ldsem_waiter waiter;
    // Removing the active bias leaves this writer counted only as a waiter. On timeout that part
    // is withdrawn, and a successful writer_trylock adds the active bias back on top of it.
    int adjust = -LDSEM_ACTIVE_BIAS;
    int locked = 0;

    raw_spin_lock_irq(&sem->wait_lock);
    do {
        if (ldsem_cmpxchg(&count, count + adjust, sem))
            break;
        // The compare-exchange failed, but the writer is now the only active holder, so it already
        // owns the lock.
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            raw_spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    } while (1);

    list_add_tail(&waiter.list, &sem->write_wait);
    waiter.task = current;

    set_current_state(STATE_UNINTERRUPTIBLE);
    for (;;) {
        // A zero timeout gives up without sleeping. Each wake, or each expired sleep that still
        // has time left, retries writer_trylock under wait_lock.
        if (!timeout)
            break;
        raw_spin_unlock_irq(&sem->wait_lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->wait_lock);
        set_current_state(STATE_UNINTERRUPTIBLE);
        locked = writer_trylock(sem);
        if (locked)
            break;
    }
    if (!locked)
        atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
    list_del(&waiter.list);
    // Readers queued behind a writer that gave up may run now.
    if (!locked && list_empty(&sem->write_wait) && !list_empty(&sem->read_wait) &&
        (atomic_read(&sem->count) & LDSEM_ACTIVE_MASK) == 0)
        __ldsem_wake(sem);
    raw_spin_unlock_irq(&sem->wait_lock);
    __set_current_state(STATE_RUNNING);
    return locked;
}

} // namespace

void __init_ldsem(struct ld_semaphore *sem, const char *name, struct lock_class_key *key)
{
    // LDSEM_UNLOCKED is the starting count. wait_readers and both queues start empty.
    atomic_set(&sem->count, LDSEM_UNLOCKED);
    sem->wait_readers = 0;
    raw_spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
    int count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
    // A count of zero or below after the add means a writer holds the lock or someone waits, so a
    // new reader queues behind any waiter rather than passing it.
    if (count <= 0)
        return down_read_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
    int count = atomic_read(&sem->count);
    // Read trylock succeeds only while the count is non-negative, meaning no writer and no waiter.
    // A lost race re-reads the count and retries.
    while (count >= 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
            return 1;
    }
    return 0;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
    int count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
    if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
        return down_write_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
    int count = atomic_read(&sem->count);
    // Write trylock looks only at the active part, so queued waiters do not stop it. It succeeds
    // only when no holder is active.
    while ((count & LDSEM_ACTIVE_MASK) == 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
            return 1;
    }
    return 0;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
    int count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
    // Only the last active reader to leave while waiters are counted does the wake.
    if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
    int count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
    // Any negative count after a writer leaves means waiters remain.
    if (count < 0)
        ldsem_wake(sem);
}
