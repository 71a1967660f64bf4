// Mutexes and wound-wait mutexes.
//
// Waiters queue at the tail of wait_list and never spin on a running owner:
// a contender that cannot take the lock sleeps.  A task arriving while the
// lock is free may take it ahead of the sleepers until the head waiter, once
// woken and beaten to it, sets the hand-off bit; from then on the next
// release passes ownership to the head waiter directly.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <asm/current.h>
#include <karvo/atomic.h>
#include <karvo/errno.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/ww_mutex.h>

namespace {

inline unsigned long owner_word(struct mutex *lock)
{
    return (unsigned long)atomic_read(&lock->owner);
}

inline struct task_struct *owner_task(unsigned long owner)
{
    return (struct task_struct *)(owner & ~(unsigned long)MUTEX_FLAGS);
}

inline unsigned long owner_flags(unsigned long owner)
{
    return owner & MUTEX_FLAGS;
}

inline unsigned long owner_cmpxchg(struct mutex *lock, unsigned long old, unsigned long val)
{
    return (unsigned long)atomic_cmpxchg(&lock->owner, (int)old, (int)val);
}

inline void set_flag(struct mutex *lock, unsigned long flag)
{
    set_bit(__builtin_ctzl(flag), (volatile unsigned long *)&lock->owner.counter);
}

inline void clear_flags(struct mutex *lock, unsigned long flags)
{
    unsigned long owner = owner_word(lock);
    for (;;) {
        unsigned long old = owner_cmpxchg(lock, owner, owner & ~flags);
        if (old == owner)
            return;
        owner = old;
    }
}

// `head`: the caller is the waiter at the head of the list and may find the
// lock handed to it, or take it clearing the hand-off bit it set.
bool mutex_trylock_common(struct mutex *lock, bool head)
{
    unsigned long curr = (unsigned long)current;
    unsigned long owner = owner_word(lock);
    for (;;) {
        if (owner_task(owner)) {
            if (head && owner_task(owner) == current) {
                smp_mb();
                return true;
            }
            return false;
        }
        unsigned long flags = owner_flags(owner);
        if (head)
            flags &= ~(unsigned long)MUTEX_FLAG_HANDOFF;
        unsigned long old = owner_cmpxchg(lock, owner, curr | flags);
        if (old == owner) {
            smp_llsc_mb();
            return true;
        }
        owner = old;
    }
}

inline bool mutex_trylock_fast(struct mutex *lock)
{
    if (owner_cmpxchg(lock, 0, (unsigned long)current) == 0) {
        smp_llsc_mb();
        return true;
    }
    return false;
}

inline bool mutex_unlock_fast(struct mutex *lock)
{
    unsigned long curr = (unsigned long)current;
    smp_mb__before_llsc();
    return owner_cmpxchg(lock, curr, 0) == curr;
}

inline bool waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
    return READ_ONCE(lock->wait_list.next) == &waiter->list;
}

void mutex_sleep(void)
{
    if (likely(schedule_preempt_disabled)) {
        schedule_preempt_disabled();
        return;
    }
    if (schedule) {
        schedule();
        return;
    }
    pr_warn_once("mutex: the scheduler is not in this image yet, contended locks spin\n");
    __set_current_state(STATE_RUNNING);
}

// The release's wake-up happens after wait_lock is dropped, so the woken
// task never spins on the lock its waker still holds.  The wake queue holds
// a reference meanwhile: an interruptible waiter may give up and exit.
struct deferred_wake {
    struct wake_q_head q = {WAKE_Q_TAIL, &q.first};

    void add(struct task_struct *p)
    {
        if (likely(wake_q_add))
            wake_q_add(&q, p);
        else
            pr_warn_once("mutex: the wake queues are not in this image yet, wake-up dropped\n");
    }

    void run()
    {
        if (likely(wake_up_q))
            wake_up_q(&q);
    }
};

// Every waiter re-evaluates the back-off rule against the new holder.
void ww_wake_all_waiters(struct mutex *lock) __requires(lock->wait_lock)
{
    for (struct mutex_waiter *w : list_entries(&lock->wait_list, &mutex_waiter::list)) {
        if (likely(wake_up_process))
            (void)wake_up_process(w->task);
    }
}

void ww_set_context(struct ww_mutex *ww, struct ww_context *ctx)
{
    ctx->acquired++;
    ww->ctx = ctx;
}

void ww_set_context_fastpath(struct ww_mutex *ww, struct ww_context *ctx) __no_thread_safety_analysis
{
    ww_set_context(ww, ctx);
    // Pairs with the waiters' queueing: either they see ctx set, or the
    // waiters bit is seen here and they are woken to look again.
    smp_mb();
    if (likely(!(owner_word(&ww->base) & MUTEX_FLAG_WAITERS)))
        return;
    raw_spin_lock_guard g(&ww->base.wait_lock);
    ww_wake_all_waiters(&ww->base);
}

// The younger context backs off, or at equal stamps the one at the higher
// address; the older waits.  A context holding nothing always waits.
int ww_check_stamp(struct ww_mutex *ww, struct ww_context *ctx)
{
    struct ww_context *hold = READ_ONCE(ww->ctx);
    if (!hold)
        return 0;
    s32 diff = (s32)(ctx->stamp - hold->stamp);
    if (diff >= 0 && (ctx->stamp != hold->stamp || ctx > hold))
        return -EDEADLK;
    return 0;
}

int mutex_lock_common(struct mutex *lock, long state, struct ww_context *ww_ctx)
    __no_thread_safety_analysis
{
    struct ww_mutex *ww = ww_ctx ? container_of(lock, struct ww_mutex, base) : nullptr;
    if (ww && unlikely(READ_ONCE(ww->ctx) == ww_ctx))
        return -EALREADY;

    if (mutex_trylock_common(lock, false)) {
        if (ww)
            ww_set_context_fastpath(ww, ww_ctx);
        return 0;
    }

    raw_spin_lock(&lock->wait_lock);
    if (mutex_trylock_common(lock, false)) {
        if (ww) {
            ww_set_context(ww, ww_ctx);
            ww_wake_all_waiters(lock);
        }
        raw_spin_unlock(&lock->wait_lock);
        return 0;
    }

    struct mutex_waiter waiter;
    waiter.task = current;
    list_add_tail(&waiter.list, &lock->wait_list);
    if (waiter_is_first(lock, &waiter))
        set_flag(lock, MUTEX_FLAG_WAITERS);
    set_current_state(state);

    int ret = 0;
    bool first = false;
    for (;;) {
        if (mutex_trylock_common(lock, first))
            break;
        if (unlikely(signal_pending_state(state, current))) {
            ret = -EINTR;
            break;
        }
        if (ww && ww_ctx->acquired > 0) {
            ret = ww_check_stamp(ww, ww_ctx);
            if (ret)
                break;
        }
        raw_spin_unlock(&lock->wait_lock);
        mutex_sleep();
        if (!first && waiter_is_first(lock, &waiter)) {
            first = true;
            set_flag(lock, MUTEX_FLAG_HANDOFF);
        }
        // Pairs with the release's change of `owner`: either the word is
        // seen free or handed over, or the releaser sees this waiter.
        set_current_state(state);
        bool got = mutex_trylock_common(lock, first);
        raw_spin_lock(&lock->wait_lock);
        if (got)
            break;
    }

    __set_current_state(STATE_RUNNING);
    list_del(&waiter.list);
    if (ret) {
        // The flags stay: a later release finds the list empty and wakes
        // nobody, and the last waiter to leave clears them.
        raw_spin_unlock(&lock->wait_lock);
        return ret;
    }
    if (list_empty(&lock->wait_list))
        clear_flags(lock, MUTEX_FLAGS);
    if (ww) {
        ww_set_context(ww, ww_ctx);
        ww_wake_all_waiters(lock);
    }
    raw_spin_unlock(&lock->wait_lock);
    return 0;
}

void mutex_unlock_slowpath(struct mutex *lock) __no_thread_safety_analysis
{
    deferred_wake wake;
    unsigned long owner = owner_word(lock);
    for (;;) {
        if (owner & MUTEX_FLAG_HANDOFF)
            break;
        unsigned long old = owner_cmpxchg(lock, owner, owner_flags(owner));
        if (old == owner) {
            if (!(owner & MUTEX_FLAG_WAITERS))
                return;
            break;
        }
        owner = old;
    }

    raw_spin_lock(&lock->wait_lock);
    struct task_struct *next = nullptr;
    if (!list_empty(&lock->wait_list)) {
        next = list_first_entry(&lock->wait_list, struct mutex_waiter, list)->task;
        wake.add(next);
    }
    if (owner & MUTEX_FLAG_HANDOFF) {
        // The hand-off bit goes; the waiters bit stays as it is.
        unsigned long cur = owner_word(lock);
        for (;;) {
            unsigned long val = (cur & MUTEX_FLAG_WAITERS) | (unsigned long)next;
            unsigned long old = owner_cmpxchg(lock, cur, val);
            if (old == cur)
                break;
            cur = old;
        }
    }
    raw_spin_unlock(&lock->wait_lock);
    wake.run();
}

} // namespace

extern "C" {

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
    mutex_init(lock);
}

void mutex_lock(struct mutex *lock) __no_thread_safety_analysis
{
    if (likely(mutex_trylock_fast(lock)))
        return;
    (void)mutex_lock_common(lock, STATE_UNINTERRUPTIBLE, nullptr);
}

int mutex_lock_interruptible(struct mutex *lock) __no_thread_safety_analysis
{
    if (likely(mutex_trylock_fast(lock)))
        return 0;
    return mutex_lock_common(lock, STATE_INTERRUPTIBLE, nullptr);
}

int mutex_lock_killable(struct mutex *lock) __no_thread_safety_analysis
{
    if (likely(mutex_trylock_fast(lock)))
        return 0;
    return mutex_lock_common(lock, STATE_KILLABLE, nullptr);
}

int mutex_trylock(struct mutex *lock) __no_thread_safety_analysis
{
    return mutex_trylock_common(lock, false);
}

void mutex_unlock(struct mutex *lock) __no_thread_safety_analysis
{
    if (likely(mutex_unlock_fast(lock)))
        return;
    mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) __no_thread_safety_analysis
{
    int c = atomic_read(cnt);
    while (c != 1) {
        int old = atomic_cmpxchg(cnt, c, c - 1);
        if (old == c)
            return 0;
        c = old;
    }
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

int __ww_mutex_lock(struct ww_mutex *lock, struct ww_context *ctx) __no_thread_safety_analysis
{
    if (likely(mutex_trylock_fast(&lock->base))) {
        ww_set_context_fastpath(lock, ctx);
        return 0;
    }
    return mutex_lock_common(&lock->base, STATE_UNINTERRUPTIBLE, ctx);
}

int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_context *ctx) __no_thread_safety_analysis
{
    if (likely(mutex_trylock_fast(&lock->base))) {
        ww_set_context_fastpath(lock, ctx);
        return 0;
    }
    return mutex_lock_common(&lock->base, STATE_INTERRUPTIBLE, ctx);
}

void ww_mutex_unlock(struct ww_mutex *lock) __no_thread_safety_analysis
{
    if (lock->ctx) {
        if (lock->ctx->acquired > 0)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}

} // extern "C"
