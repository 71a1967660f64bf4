// Priority-inheritance futexes.  The user word names the owner by thread
// id, so an uncontended lock and unlock never enter the kernel.  The first
// task that must wait makes a futex_pi_state whose rt_mutex it proxy-locks
// for the user-space owner and then sleeps on, so that the owner inherits
// its priority; from then on the waiters bit in the word sends the owner's
// unlock into the kernel, which hands the word and the rt_mutex to the top
// waiter together.
//
// The word and pi_state->owner change only with the bucket lock held, so
// every path that compares them sees a consistent pair.  A task's
// pi_state_list changes only under that task's pi_lock.
#include <asm/uaccess.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/list.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/rtmutex.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include "futex.h"
#include "pi.h"

namespace {

inline void reschedule_point()
{
    if (_cond_resched)
        (void)_cond_resched();
}

inline void wake_queue(struct wake_q_head *wake_q)
{
    if (likely(wake_up_q))
        wake_up_q(wake_q);
}

// The first waiter queued for `key`: it holds the pi_state every later
// waiter attaches to.
struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, struct futex_key *key)
{
    struct futex_q *q;
    plist_for_each_entry(q, &hb->chain, list)
    {
        if (match_futex(&q->key, key))
            return q;
    }
    return nullptr;
}

struct futex_pi_state *alloc_pi_state(void)
{
    struct futex_pi_state *ps = current->pi_state_cache;
    WARN_ON(!ps);
    current->pi_state_cache = nullptr;
    return ps;
}

// Moves the pi_state from its owner's list to `new_owner`'s.
void pi_state_update_owner(struct futex_pi_state *ps, struct task_struct *new_owner) __no_thread_safety_analysis
{
    struct task_struct *old = ps->owner;
    if (old) {
        raw_spin_lock_irq(&old->pi_lock);
        WARN_ON(list_empty(&ps->list));
        list_del_init(&ps->list);
        raw_spin_unlock_irq(&old->pi_lock);
    }
    if (new_owner) {
        raw_spin_lock_irq(&new_owner->pi_lock);
        WARN_ON(!list_empty(&ps->list));
        list_add(&ps->list, &new_owner->pi_state_list);
        ps->owner = new_owner;
        raw_spin_unlock_irq(&new_owner->pi_lock);
    } else {
        ps->owner = nullptr;
    }
}

// With the bucket locked and a waiter for the key queued on it: the word
// and the kernel's owner must agree before a new waiter may join.
int attach_to_pi_state(u32 uval, struct futex_pi_state *ps, struct futex_pi_state **out)
{
    u32 pid = uval & FUTEX_TID_MASK;
    if (unlikely(!ps))
        return -EINVAL;
    WARN_ON(!atomic_read(&ps->refcount));

    if (uval & FUTEX_OWNER_DIED) {
        // The owner died and nobody has taken the futex since: the word
        // may not name an owner.
        if (!ps->owner) {
            if (pid)
                return -EINVAL;
            goto out_state;
        }
        // Taken over after the death but not yet written back: fine.
        if (!pid)
            goto out_state;
    } else if (!ps->owner) {
        return -EINVAL;
    }
    if (pid != (u32)task_pid_vnr(ps->owner))
        return -EINVAL;
out_state:
    atomic_inc(&ps->refcount);
    *out = ps;
    return 0;
}

// The first waiter: makes the kernel state for the user-space owner `uval`
// names, proxy-locking the rt_mutex for it.
int attach_to_pi_owner(u32 uval, struct futex_key *key, struct futex_pi_state **out) __no_thread_safety_analysis
{
    int pid = (int)(uval & FUTEX_TID_MASK);
    if (!pid)
        return -ESRCH;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    if (!p)
        return -ESRCH;
    if (unlikely(p->flags & PF_KTHREAD)) {
        put_task_struct(p);
        return -EPERM;
    }

    // An exiting owner may still hold PI state it will release: wait until
    // it has (the exit path sets PF_EXITPIDONE after that), then it is gone.
    raw_spin_lock_irq(&p->pi_lock);
    if (unlikely(p->flags & PF_EXITING)) {
        int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
        raw_spin_unlock_irq(&p->pi_lock);
        put_task_struct(p);
        return ret;
    }
    struct futex_pi_state *ps = alloc_pi_state();
    rt_mutex_init_proxy_locked(&ps->pi_mutex, p);
    ps->key = *key;
    WARN_ON(!list_empty(&ps->list));
    list_add(&ps->list, &p->pi_state_list);
    ps->owner = p;
    raw_spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    *out = ps;
    return 0;
}

int lookup_pi_state(u32 uval, struct futex_hash_bucket *hb, struct futex_key *key, struct futex_pi_state **out)
{
    struct futex_q *top = futex_top_waiter(hb, key);
    if (top)
        return attach_to_pi_state(uval, top->pi_state, out);
    return attach_to_pi_owner(uval, key, out);
}

// Takes the futex for `task` if the word is free, or makes sure the owner
// will enter the kernel to unlock.  With hb locked.  1: taken, no kernel
// state; 0: *ps is the pi_state to wait on; else an error.
int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb, struct futex_key *key,
                         struct futex_pi_state **ps, struct task_struct *task, int set_waiters)
{
    u32 vpid = (u32)task_pid_vnr(task);
    u32 uval, curval;
    if (get_futex_value_locked(&uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) == vpid)
        return -EDEADLK;

    struct futex_q *top = futex_top_waiter(hb, key);
    if (top)
        return attach_to_pi_state(uval, top->pi_state, ps);

    // Free, or its owner died: take it, keeping the owner-died bit for the
    // new owner to see.
    if (!(uval & FUTEX_TID_MASK)) {
        u32 newval = vpid | (uval & FUTEX_OWNER_DIED);
        if (set_waiters)
            newval |= FUTEX_WAITERS;
        if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
            return -EFAULT;
        return curval == uval ? 1 : -EAGAIN;
    }

    // Owned in user space: the waiters bit goes in before the kernel state,
    // so that the owner's unlock cannot bypass it.
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, uval | FUTEX_WAITERS))
        return -EFAULT;
    if (curval != uval)
        return -EAGAIN;
    return attach_to_pi_owner(uval, key, ps);
}

// Makes the word and the pi_state name `new_owner`.  With q's bucket
// locked; the lock is dropped and taken again around a fault.
int fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *new_owner)
    __no_thread_safety_analysis
{
    struct futex_pi_state *ps = q->pi_state;
    struct task_struct *old_owner = ps->owner;
    u32 newtid = (u32)task_pid_vnr(new_owner) | FUTEX_WAITERS;
    u32 uval, curval;
    if (!old_owner)
        newtid |= FUTEX_OWNER_DIED;

    for (;;) {
        if (get_futex_value_locked(&uval, uaddr))
            goto handle_fault;
        for (;;) {
            u32 newval = (uval & FUTEX_OWNER_DIED) | newtid;
            if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
                goto handle_fault;
            if (curval == uval)
                break;
            uval = curval;
        }
        pi_state_update_owner(ps, new_owner);
        return 0;

    handle_fault:
        raw_spin_unlock(q->lock_ptr);
        int ret = fault_in_user_writeable(uaddr);
        raw_spin_lock(q->lock_ptr);
        // Someone else fixed the owner while the lock was dropped.
        if (ps->owner != old_owner)
            return 0;
        if (ret)
            return ret;
    }
}

// After the rt_mutex wait, with q's bucket locked: makes the user word
// agree with who owns the rt_mutex.  1 when the caller owns the futex after
// all, 0 when it does not, or a fix-up error.
int fixup_owner(u32 __user *uaddr, struct futex_q *q, int locked) __no_thread_safety_analysis
{
    struct futex_pi_state *ps = q->pi_state;
    if (locked) {
        // Taken, perhaps by stealing it: the word may still name the
        // previous owner.
        if (ps->owner != current) {
            int ret = fixup_pi_state_owner(uaddr, q, current);
            return ret ? ret : 1;
        }
        return 1;
    }

    if (ps->owner == current) {
        // The lock was passed to us while we gave up: keep it if the
        // rt_mutex is free, else give the word to whoever has it.
        if (rt_mutex_trylock(&ps->pi_mutex))
            return 1;
        raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
        struct task_struct *owner = rt_mutex_owner(&ps->pi_mutex);
        if (!owner)
            owner = rt_mutex_next_owner(&ps->pi_mutex);
        raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
        if (WARN_ON(!owner))
            return 0;
        int ret = fixup_pi_state_owner(uaddr, q, owner);
        return ret ? ret : 0;
    }

    if (rt_mutex_owner(&ps->pi_mutex) == current)
        printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0, ps->pi_mutex.owner, ps->owner);
    return 0;
}

// Dequeues a PI waiter and drops its pi_state; releases the bucket lock.
void unqueue_me_pi(struct futex_q *q) __no_thread_safety_analysis
{
    __unqueue_futex(q);
    BUG_ON(!q->pi_state);
    put_pi_state(q->pi_state);
    q->pi_state = nullptr;
    raw_spin_unlock(q->lock_ptr);
}

// Unlock with a kernel waiter: the word and the rt_mutex go to the top
// waiter together.  With hb locked; releases it on success.
int wake_futex_pi(u32 __user *uaddr, u32 uval, struct futex_q *top, struct futex_hash_bucket *hb)
    __no_thread_safety_analysis
{
    struct futex_pi_state *ps = top->pi_state;
    if (!ps || ps->owner != current)
        return -EINVAL;

    raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
    // A waiter queued on the bucket but not yet on the rt_mutex is the
    // next owner when the rt_mutex has nobody else.
    struct task_struct *new_owner = rt_mutex_next_owner(&ps->pi_mutex);
    if (!new_owner)
        new_owner = top->task;
    u32 newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);
    u32 curval;
    int ret = 0;
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
        ret = -EFAULT;
    else if (curval != uval)
        ret = (curval & FUTEX_TID_MASK) == uval ? -EAGAIN : -EINVAL;
    if (ret) {
        raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
        return ret;
    }
    raw_spin_lock(&current->pi_lock);
    WARN_ON(list_empty(&ps->list));
    list_del_init(&ps->list);
    raw_spin_unlock(&current->pi_lock);
    raw_spin_lock(&new_owner->pi_lock);
    WARN_ON(!list_empty(&ps->list));
    list_add(&ps->list, &new_owner->pi_state_list);
    ps->owner = new_owner;
    raw_spin_unlock(&new_owner->pi_lock);
    raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);

    DEFINE_WAKE_Q(wake_q);
    bool deboost = rt_mutex_futex_unlock(&ps->pi_mutex, &wake_q);
    raw_spin_unlock(&hb->lock);
    wake_queue(&wake_q);
    if (deboost)
        rt_mutex_adjust_prio(current);
    return 0;
}

// The requeuer hands the futex straight to a condition-variable waiter:
// it becomes a waiter of key2 that already owns it.
void requeue_pi_wake_futex(struct futex_q *q, struct futex_key *key, struct futex_hash_bucket *hb)
{
    get_futex_key_refs(key);
    q->key = *key;
    __unqueue_futex(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = &hb->lock;
    if (likely(wake_up_state))
        (void)wake_up_state(q->task, STATE_INTERRUPTIBLE | STATE_UNINTERRUPTIBLE);
}

// Tries to take the PI futex for the top waiter of key1.  With both
// buckets locked.  The waiter's TID when it got it, 0 when it did not (*ps
// then is the state to queue on), or an error.
int futex_proxy_trylock_atomic(u32 __user *pifutex, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
                               struct futex_key *key1, struct futex_key *key2, struct futex_pi_state **ps,
                               int set_waiters)
{
    u32 curval;
    if (get_futex_value_locked(&curval, pifutex))
        return -EFAULT;
    struct futex_q *top = futex_top_waiter(hb1, key1);
    if (!top)
        return 0;
    if (!top->rt_waiter || !match_futex(top->requeue_pi_key, key2))
        return -EINVAL;
    int vpid = task_pid_vnr(top->task);
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top->task, set_waiters);
    if (ret == 1) {
        requeue_pi_wake_futex(top, key2, hb2);
        return vpid;
    }
    return ret;
}

// A waiter of wait-requeue-PI that woke on the first futex: time-out,
// signal or a spurious wake-up, never a plain wake (which refuses it).
int handle_early_requeue_pi_wakeup(struct futex_hash_bucket *hb, struct futex_q *q, struct futex_key *key2,
                                   struct hrtimer_sleeper *timeout)
{
    if (match_futex(&q->key, key2))
        return 0;
    WARN_ON(q->lock_ptr && &hb->lock != q->lock_ptr);
    plist_del(&q->list, &hb->chain);
    hb_waiters_dec(hb);
    if (timeout && !timeout->task)
        return -ETIMEDOUT;
    if (signal_pending(current))
        return -ERESTARTNOINTR;
    return -EAGAIN;
}

} // namespace

extern "C" {

int refill_pi_state_cache(void)
{
    if (likely(current->pi_state_cache))
        return 0;
    auto *ps = (struct futex_pi_state *)kzalloc(sizeof(struct futex_pi_state), GFP_KERNEL);
    if (!ps)
        return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    ps->owner = nullptr;
    atomic_set(&ps->refcount, 1);
    ps->key = FUTEX_KEY_INIT;
    current->pi_state_cache = ps;
    return 0;
}

// The last reference releases the rt_mutex without waking anybody and
// keeps the record as the current task's spare if it has none.
void put_pi_state(struct futex_pi_state *ps) __no_thread_safety_analysis
{
    if (!ps)
        return;
    if (!atomic_dec_and_test(&ps->refcount))
        return;
    if (ps->owner) {
        raw_spin_lock_irq(&ps->owner->pi_lock);
        list_del_init(&ps->list);
        raw_spin_unlock_irq(&ps->owner->pi_lock);
        rt_mutex_proxy_unlock(&ps->pi_mutex, ps->owner);
    }
    if (current->pi_state_cache) {
        kfree(ps);
    } else {
        ps->owner = nullptr;
        atomic_set(&ps->refcount, 1);
        current->pi_state_cache = ps;
    }
}

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock) __no_thread_safety_analysis
{
    struct hrtimer_sleeper timeout, *to = nullptr;
    struct futex_hash_bucket *hb;
    struct futex_q q;
    int ret;
    futex_q_init(&q);

    if (refill_pi_state_cache())
        return -ENOMEM;
    if (time) {
        // Absolute on the realtime clock, with no slack: the rt_mutex wait
        // arms it.
        to = &timeout;
        hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
        hrtimer_init_sleeper(to, current);
        hrtimer_set_expires(&to->timer, *time);
    }

retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, FUTEX_WRITE);
    if (unlikely(ret))
        goto out;
retry_private:
    hb = queue_lock(&q);
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
    if (unlikely(ret)) {
        switch (ret) {
        case 1:
            ret = 0;
            goto out_unlock_put_key;
        case -EFAULT:
            queue_unlock(hb);
            ret = fault_in_user_writeable(uaddr);
            if (ret)
                goto out_put_key;
            if (!(flags & FLAGS_SHARED))
                goto retry_private;
            drop_futex_key_refs(&q.key);
            goto retry;
        case -EAGAIN:
            // The owner is exiting or the word changed under us.
            queue_unlock(hb);
            drop_futex_key_refs(&q.key);
            reschedule_point();
            goto retry;
        default:
            goto out_unlock_put_key;
        }
    }

    // The bucket's waiters count stays raised while we are queued.
    queue_me(&q, hb);
    WARN_ON(!q.pi_state);

    if (!trylock) {
        ret = rt_mutex_timed_futex_lock(&q.pi_state->pi_mutex, to);
    } else {
        ret = rt_mutex_trylock(&q.pi_state->pi_mutex);
        ret = ret ? 0 : -EAGAIN;
    }

    raw_spin_lock(q.lock_ptr);
    {
        int res = fixup_owner(uaddr, &q, !ret);
        if (res)
            ret = res < 0 ? res : 0;
    }
    if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current)
        rt_mutex_unlock(&q.pi_state->pi_mutex);
    unqueue_me_pi(&q);
    goto out_put_key;

out_unlock_put_key:
    queue_unlock(hb);
out_put_key:
    drop_futex_key_refs(&q.key);
out:
    return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags) __no_thread_safety_analysis
{
    u32 vpid = (u32)task_pid_vnr(current);
    struct futex_key key;
    struct futex_hash_bucket *hb;
    u32 uval, curval;
    int ret;

retry:
    if (get_user(uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) != vpid)
        return -EPERM;
    key = FUTEX_KEY_INIT;
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_WRITE);
    if (ret)
        return ret;
    hb = hash_futex(&key);
    raw_spin_lock(&hb->lock);

    if (struct futex_q *top = futex_top_waiter(hb, &key)) {
        ret = wake_futex_pi(uaddr, uval, top, hb);
        if (!ret)
            goto out_putkey;
        if (ret == -EFAULT)
            goto pi_faulted;
        if (ret == -EAGAIN) {
            raw_spin_unlock(&hb->lock);
            drop_futex_key_refs(&key);
            goto retry;
        }
        goto out_unlock;
    }

    // No kernel waiter: the word becomes free, without the waiters or the
    // owner-died bit.
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, 0))
        goto pi_faulted;
    ret = curval == uval ? 0 : -EAGAIN;

out_unlock:
    raw_spin_unlock(&hb->lock);
out_putkey:
    drop_futex_key_refs(&key);
    return ret;

pi_faulted:
    raw_spin_unlock(&hb->lock);
    drop_futex_key_refs(&key);
    ret = fault_in_user_writeable(uaddr);
    if (!ret)
        goto retry;
    return ret;
}

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
                          u32 __user *uaddr2) __no_thread_safety_analysis
{
    struct hrtimer_sleeper timeout, *to;
    struct rt_mutex_waiter rt_waiter = {};
    struct futex_key key2 = FUTEX_KEY_INIT;
    struct futex_hash_bucket *hb;
    struct futex_q q;
    int ret, res;
    futex_q_init(&q);

    if (uaddr == uaddr2)
        return -EINVAL;
    to = futex_setup_timer(abs_time, &timeout, flags);

    RB_CLEAR_NODE(&rt_waiter.tree_entry);
    RB_CLEAR_NODE(&rt_waiter.pi_tree_entry);
    rt_waiter.task = nullptr;

    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
    if (unlikely(ret))
        goto out;
    // The command takes no bitset: any wake-up of the condition variable's
    // futex concerns this waiter.
    (void)bitset;
    q.bitset = FUTEX_BITSET_MATCH_ANY;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;

    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out_key2;
    if (match_futex(&q.key, &key2)) {
        queue_unlock(hb);
        ret = -EINVAL;
        goto out_put_keys;
    }

    futex_wait_queue_me(hb, &q, to);

    raw_spin_lock(&hb->lock);
    ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
    raw_spin_unlock(&hb->lock);
    if (ret)
        goto out_put_keys;

    if (!q.rt_waiter) {
        // The requeue took the futex for us: the word may still name the
        // requeuer's view of the owner.
        if (q.pi_state && q.pi_state->owner != current) {
            raw_spin_lock(q.lock_ptr);
            ret = fixup_pi_state_owner(uaddr2, &q, current);
            if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current)
                rt_mutex_unlock(&q.pi_state->pi_mutex);
            put_pi_state(q.pi_state);
            q.pi_state = nullptr;
            raw_spin_unlock(q.lock_ptr);
        }
    } else {
        // Queued on the rt_mutex by the requeue: wait there as lock-PI does.
        WARN_ON(!q.pi_state);
        struct rt_mutex *pi_mutex = &q.pi_state->pi_mutex;
        ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter);
        raw_spin_lock(q.lock_ptr);
        res = fixup_owner(uaddr2, &q, !ret);
        if (res)
            ret = res < 0 ? res : 0;
        if (ret && rt_mutex_owner(pi_mutex) == current)
            rt_mutex_unlock(pi_mutex);
        unqueue_me_pi(&q);
    }
    // The requeue already happened; a restart would only find the word
    // changed.
    if (ret == -EINTR)
        ret = -EAGAIN;

out_put_keys:
    drop_futex_key_refs(&q.key);
out_key2:
    drop_futex_key_refs(&key2);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

int futex_requeue_pi(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                     u32 *cmpval) __no_thread_safety_analysis
{
    struct futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    int drop_count = 0, task_count = 0, ret;
    struct futex_pi_state *pi_state = nullptr;
    struct futex_hash_bucket *hb1, *hb2;
    struct futex_q *self, *next;

    if (uaddr1 == uaddr2)
        return -EINVAL;
    // The state for the PI futex may have to be made under the bucket
    // locks; only one waiter can be handed the futex, so nr_wake is 1.
    if (refill_pi_state_cache())
        return -ENOMEM;
    if (nr_wake != 1)
        return -EINVAL;

retry:
    ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, FUTEX_READ);
    if (unlikely(ret))
        goto out;
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
    if (unlikely(ret))
        goto out_put_key1;
    if (match_futex(&key1, &key2)) {
        ret = -EINVAL;
        goto out_put_keys;
    }
    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);

retry_private:
    hb_waiters_inc(hb2);
    double_lock_hb(hb1, hb2);

    if (likely(cmpval)) {
        u32 curval;
        ret = get_futex_value_locked(&curval, uaddr1);
        if (unlikely(ret)) {
            double_unlock_hb(hb1, hb2);
            hb_waiters_dec(hb2);
            ret = get_user(curval, uaddr1);
            if (ret)
                goto out_put_keys;
            if (!(flags & FLAGS_SHARED))
                goto retry_private;
            drop_futex_key_refs(&key2);
            drop_futex_key_refs(&key1);
            goto retry;
        }
        if (curval != *cmpval) {
            ret = -EAGAIN;
            goto out_unlock;
        }
    }

    if (task_count - nr_wake < nr_requeue) {
        // The top waiter may take the PI futex at once; otherwise we come
        // back with the pi_state the others queue on.
        ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
        if (ret > 0) {
            WARN_ON(pi_state);
            drop_count++;
            task_count++;
            ret = lookup_pi_state((u32)ret, hb2, &key2, &pi_state);
        }
        switch (ret) {
        case 0:
            break;
        case -EFAULT:
            double_unlock_hb(hb1, hb2);
            hb_waiters_dec(hb2);
            drop_futex_key_refs(&key2);
            drop_futex_key_refs(&key1);
            ret = fault_in_user_writeable(uaddr2);
            if (!ret)
                goto retry;
            goto out;
        case -EAGAIN:
            double_unlock_hb(hb1, hb2);
            hb_waiters_dec(hb2);
            drop_futex_key_refs(&key2);
            drop_futex_key_refs(&key1);
            reschedule_point();
            goto retry;
        default:
            goto out_unlock;
        }
    }

    plist_for_each_entry_safe(self, next, &hb1->chain, list)
    {
        if (task_count - nr_wake >= nr_requeue)
            break;
        if (!match_futex(&self->key, &key1))
            continue;
        // Only waiters of wait-requeue-PI for this very PI futex may move.
        if (!self->rt_waiter || self->pi_state || !match_futex(self->requeue_pi_key, &key2) ||
            WARN_ON(!pi_state)) {
            ret = -EINVAL;
            break;
        }
        task_count++;
        atomic_inc(&pi_state->refcount);
        self->pi_state = pi_state;
        ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, self->rt_waiter, self->task);
        if (ret == 1) {
            // It got the rt_mutex (its owner is gone): it owns the futex.
            requeue_pi_wake_futex(self, &key2, hb2);
            drop_count++;
            ret = 0;
            continue;
        }
        if (ret) {
            self->pi_state = nullptr;
            put_pi_state(pi_state);
            break;
        }
        requeue_futex(self, hb1, hb2, &key2);
        drop_count++;
    }

out_unlock:
    put_pi_state(pi_state);
    double_unlock_hb(hb1, hb2);
    hb_waiters_dec(hb2);
    // The moved waiters hold key2 references of their own now.
    while (--drop_count >= 0)
        drop_futex_key_refs(&key1);
out_put_keys:
    drop_futex_key_refs(&key2);
out_put_key1:
    drop_futex_key_refs(&key1);
out:
    return ret ? ret : task_count;
}

// At exit: every PI futex the task still owns goes to its top waiter,
// which then finds no owner and writes itself into the word with the
// owner-died bit.
void exit_pi_state_list(struct task_struct *curr) __no_thread_safety_analysis
{
    struct list_head *head = &curr->pi_state_list;
    if (!futex_cmpxchg_enabled)
        return;

    raw_spin_lock_irq(&curr->pi_lock);
    while (!list_empty(head)) {
        struct futex_pi_state *ps = list_first_entry(head, struct futex_pi_state, list);
        struct futex_key key = ps->key;
        struct futex_hash_bucket *hb = hash_futex(&key);
        raw_spin_unlock_irq(&curr->pi_lock);

        // The bucket lock first, then the re-check: an unlock may have
        // handed this state to another task meanwhile.
        raw_spin_lock(&hb->lock);
        raw_spin_lock_irq(&curr->pi_lock);
        if (head->next != &ps->list) {
            raw_spin_unlock(&hb->lock);
            continue;
        }
        WARN_ON(ps->owner != curr);
        WARN_ON(list_empty(&ps->list));
        list_del_init(&ps->list);
        ps->owner = nullptr;
        raw_spin_unlock_irq(&curr->pi_lock);
        rt_mutex_unlock(&ps->pi_mutex);
        raw_spin_unlock(&hb->lock);
        raw_spin_lock_irq(&curr->pi_lock);
    }
    raw_spin_unlock_irq(&curr->pi_lock);
}

} // extern "C"
