// Futexes: user programs sleep until a 32-bit word of their own memory
// changes and wake each other through it.  Nothing is kept for a word
// nobody waits on: waiters are records on their own stacks, queued on a
// bucket of one fixed hash table chosen by the word's identity (its
// address space and address, or for shared memory its file and page).
//
// A waiter raises its bucket's `waiters` before it takes the lock and
// reads the word; a waker reads `waiters` only after the user-space store
// that sent it here, with a full barrier in between on both sides.  So
// either the waker sees the waiter counted (and finds it queued once it
// has the lock) or the waiter sees the new value and does not sleep.
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/hrtimer.h>
#include <karvo/init.h>
#include <karvo/jhash.h>
#include <karvo/kernel.h>
#include <karvo/log2.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/page-flags.h>
#include <karvo/pagemap.h>
#include <karvo/restart_block.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/spinlock.h>
#include <karvo/timekeeping.h>
#include <karvo/uaccess.h>
#include <asm/barrier.h>
#include <asm/futex.h>
#include <asm/uaccess.h>

#include "futex.h"

extern "C" {
void ihold(struct inode *inode);
void iput(struct inode *inode);
void __mmdrop(struct mm_struct *mm);
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags, bool *unlocked);
// The freezer parks a task that sleeps while the system suspends.
bool try_to_freeze(void) __weak;

int futex_cmpxchg_enabled;
}

namespace {

struct futex_hash_bucket *futex_queues;
unsigned long futex_hashsize;

// With the waker's barrier: whoever counts as waiting is seen.
bool hb_waiters_pending(struct futex_hash_bucket *hb)
{
    smp_mb();
    return atomic_read(&hb->waiters) != 0;
}

bool atomic_inc_not_zero(atomic_t *v)
{
    int c = atomic_read(v);
    while (c) {
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

bool page_in_swap_cache(const struct page *page)
{
    return PageSwapBacked(page) && (page->flags & (1UL << PG_swapcache));
}

// The encoded wake-op: bit 31 shifts the operand, bits 28-30 the
// operation, 24-27 the comparison, 12-23 the operand and 0-11 the
// comparison argument, both signed 12-bit numbers.
constexpr u32 FUTEX_OP_OPARG_SHIFT = 8;
enum futex_op_cmp : u32 { CMP_EQ, CMP_NE, CMP_LT, CMP_LE, CMP_GT, CMP_GE, CMP_LAST = CMP_GE };

int sign_extend12(u32 v)
{
    return (int)(v << 20) >> 20;
}

// 1 when the comparison of the word's old value holds, 0 when not, or the
// error.  Both fields are checked before the word is touched, so a call
// that is refused leaves user memory as it was.
int futex_atomic_op_inuser(u32 encoded_op, u32 __user *uaddr)
{
    u32 op = (encoded_op >> 28) & 7;
    u32 cmp = (encoded_op >> 24) & 15;
    int oparg = sign_extend12(encoded_op >> 12);
    int cmparg = sign_extend12(encoded_op);
    if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28))
        oparg = (int)(1u << (oparg & 31));
    if (op > FUTEX_OP_XOR || cmp > CMP_LAST)
        return -ENOSYS;

    int oldval = 0;
    pagefault_disable();
    int ret = arch_futex_atomic_op_inuser((int)op, (u32)oparg, &oldval, uaddr);
    pagefault_enable();
    if (ret)
        return ret;
    switch (cmp) {
    case CMP_EQ:
        return oldval == cmparg;
    case CMP_NE:
        return oldval != cmparg;
    case CMP_LT:
        return oldval < cmparg;
    case CMP_LE:
        return oldval <= cmparg;
    case CMP_GT:
        return oldval > cmparg;
    default:
        return oldval >= cmparg;
    }
}

// One compare-and-exchange on address 0 with faults disabled: only a core
// that can do it at all reports the fault.
void __init futex_detect_cmpxchg(void)
{
    u32 curval;
    if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
        futex_cmpxchg_enabled = 1;
}

int __init futex_init(void)
{
    unsigned long size = roundup_pow_of_two(256 * num_possible_cpus());
    unsigned int shift = 0;
    futex_queues = (struct futex_hash_bucket *)alloc_large_system_hash(
        "futex", sizeof(*futex_queues), size, 0, size < 256 ? HASH_SMALL : 0, &shift, nullptr, size, size);
    futex_hashsize = 1UL << shift;
    futex_detect_cmpxchg();
    for (unsigned long i = 0; i < futex_hashsize; i++) {
        atomic_set(&futex_queues[i].waiters, 0);
        plist_head_init(&futex_queues[i].chain);
        raw_spin_lock_init(&futex_queues[i].lock);
    }
    return 0;
}

} // namespace

core_initcall(futex_init);

extern "C" {

// ---------------------------------------------------------------- keys

struct futex_hash_bucket *hash_futex(const struct futex_key *key)
{
    u32 words[2] = {(u32)key->word, (u32)(unsigned long)key->ptr};
    u32 hash = jhash2(words, 2, key->offset);
    return &futex_queues[hash & (futex_hashsize - 1)];
}

void get_futex_key_refs(struct futex_key *key)
{
    if (!key->ptr)
        return;
    switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        ihold((struct inode *)key->ptr);
        break;
    case FUT_OFF_MMSHARED:
        atomic_inc(&((struct mm_struct *)key->ptr)->mm_count);
        break;
    default:
        // A private key pins nothing; the barrier is the one a reference
        // count's atomic would have given.
        smp_mb();
    }
}

void drop_futex_key_refs(struct futex_key *key)
{
    if (!key->ptr) {
        // A shared key always names its object: this one was never set.
        WARN_ON_ONCE(1);
        return;
    }
    switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        iput((struct inode *)key->ptr);
        break;
    case FUT_OFF_MMSHARED: {
        struct mm_struct *mm = (struct mm_struct *)key->ptr;
        if (atomic_dec_and_test(&mm->mm_count))
            __mmdrop(mm);
        break;
    }
    default:
        break;
    }
}

int get_futex_key(u32 __user *uaddr, int fshared, struct futex_key *key, enum futex_access rw)
{
    unsigned long address = (unsigned long)uaddr;
    struct mm_struct *mm = current->mm;

    key->offset = address % PAGE_SIZE;
    if (unlikely(address % sizeof(u32)))
        return -EINVAL;
    address -= key->offset;
    if (unlikely(!__access_ok((unsigned long)uaddr, sizeof(u32))))
        return -EFAULT;

    if (!fshared) {
        key->word = address;
        key->ptr = mm;
        get_futex_key_refs(key);
        return 0;
    }

    for (;;) {
        struct page *page;
        bool ro = false;
        int err = get_user_pages_fast(address, 1, 1, &page);
        // A word that may only be read can still be waited on.
        if (err == -EFAULT && rw == FUTEX_READ) {
            err = get_user_pages_fast(address, 1, 0, &page);
            ro = true;
        }
        if (err < 0)
            return err;
        if (err == 0)
            return -EFAULT;

        struct page *head = compound_head(page);
        struct address_space *mapping = READ_ONCE(head->mapping);

        // No mapping: a page on its way between the swap cache and a
        // file, or one truncated under us; only the first is worth a retry.
        if (unlikely(!mapping)) {
            lock_page(head);
            bool moving = page_in_swap_cache(head) || head->mapping;
            unlock_page(head);
            put_page(page);
            if (moving)
                continue;
            return -EFAULT;
        }

        if (PageAnon(head)) {
            // A read-only anonymous page is a copy-on-write one: another
            // process would never see the same page.
            if (ro) {
                put_page(page);
                return -EFAULT;
            }
            key->offset |= FUT_OFF_MMSHARED;
            key->word = address;
            key->ptr = mm;
            get_futex_key_refs(key);
            put_page(page);
            return 0;
        }

        if (READ_ONCE(head->mapping) != mapping) {
            put_page(page);
            continue;
        }
        struct inode *inode = READ_ONCE(mapping->m_host);
        if (!inode) {
            put_page(page);
            continue;
        }
        // An inode whose count reached 0 is being freed: its page cannot
        // stay mapped for long, so look again.
        if (!atomic_inc_not_zero(&inode->i_count)) {
            WARN_ON_ONCE(1);
            put_page(page);
            continue;
        }
        if (WARN_ON_ONCE(inode->i_mapping != mapping)) {
            iput(inode);
            put_page(page);
            return -EFAULT;
        }
        key->offset |= FUT_OFF_INODE;
        key->word = page->index;
        key->ptr = inode;
        put_page(page);
        return 0;
    }
}

// ---------------------------------------------------------- user words

int get_futex_value_locked(u32 *dest, u32 __user *from)
{
    pagefault_disable();
    int ret = __get_user(*dest, from);
    pagefault_enable();
    return ret ? -EFAULT : 0;
}

int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
    pagefault_disable();
    int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
    pagefault_enable();
    return ret;
}

int fault_in_user_writeable(u32 __user *uaddr) __no_thread_safety_analysis
{
    struct mm_struct *mm = current->mm;
    if (!mm)
        return -EFAULT;
    down_read(&mm->mmap_sem);
    int ret = fixup_user_fault(current, mm, (unsigned long)uaddr, FF_WRITE, nullptr);
    up_read(&mm->mmap_sem);
    return ret < 0 ? ret : 0;
}

// -------------------------------------------------------------- queues

struct futex_hash_bucket *queue_lock(struct futex_q *q) __no_thread_safety_analysis
{
    struct futex_hash_bucket *hb = hash_futex(&q->key);
    // Counted before the lock and the read of the word: see the top.
    hb_waiters_inc(hb);
    smp_mb();
    q->lock_ptr = &hb->lock;
    raw_spin_lock(&hb->lock);
    return hb;
}

void queue_unlock(struct futex_hash_bucket *hb) __no_thread_safety_analysis
{
    raw_spin_unlock(&hb->lock);
    hb_waiters_dec(hb);
}

void __queue_me(struct futex_q *q, struct futex_hash_bucket *hb)
{
    // Real-time waiters by priority, all others at one level behind them,
    // in arrival order.
    int prio = min(current->normal_prio, MAX_RT_PRIO);
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = current;
}

void queue_me(struct futex_q *q, struct futex_hash_bucket *hb) __no_thread_safety_analysis
{
    __queue_me(q, hb);
    raw_spin_unlock(&hb->lock);
}

void __unqueue_futex(struct futex_q *q)
{
    if (WARN_ON_ONCE(!q->lock_ptr || !raw_spin_is_locked(q->lock_ptr) || plist_node_empty(&q->list)))
        return;
    struct futex_hash_bucket *hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
    plist_del(&q->list, &hb->chain);
    hb_waiters_dec(hb);
}

void mark_wake_futex(struct wake_q_head *wake_q, struct futex_q *q)
{
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
        return;
    // The wake queue holds a reference on the task: once lock_ptr is null
    // the sleeper may return, and q with its stack frame is gone.
    wake_q_add(wake_q, q->task);
    __unqueue_futex(q);
    smp_wmb();
    WRITE_ONCE(q->lock_ptr, nullptr);
}

int unqueue_me(struct futex_q *q) __no_thread_safety_analysis
{
    int ret = 0;
    for (;;) {
        raw_spinlock_t *lock_ptr = READ_ONCE(q->lock_ptr);
        if (!lock_ptr)
            break;
        raw_spin_lock(lock_ptr);
        // A requeue may have moved q to another bucket meanwhile.
        if (unlikely(lock_ptr != q->lock_ptr)) {
            raw_spin_unlock(lock_ptr);
            continue;
        }
        __unqueue_futex(q);
        BUG_ON(q->pi_state);
        raw_spin_unlock(lock_ptr);
        ret = 1;
        break;
    }
    drop_futex_key_refs(&q->key);
    return ret;
}

void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
                   struct futex_key *key2)
{
    if (hb1 != hb2) {
        plist_del(&q->list, &hb1->chain);
        hb_waiters_dec(hb1);
        hb_waiters_inc(hb2);
        plist_add(&q->list, &hb2->chain);
        q->lock_ptr = &hb2->lock;
    }
    get_futex_key_refs(key2);
    q->key = *key2;
}

void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2) __no_thread_safety_analysis
{
    if (hb1 > hb2) {
        struct futex_hash_bucket *t = hb1;
        hb1 = hb2;
        hb2 = t;
    }
    raw_spin_lock(&hb1->lock);
    if (hb1 != hb2)
        raw_spin_lock(&hb2->lock);
}

void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2) __no_thread_safety_analysis
{
    raw_spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        raw_spin_unlock(&hb2->lock);
}

// ---------------------------------------------------------------- wait

struct hrtimer_sleeper *futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *timeout, unsigned int flags)
{
    if (!time)
        return nullptr;
    hrtimer_init(&timeout->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
                 HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(timeout, current);
    // The timer may fire anywhere up to the task's slack after the time-out.
    hrtimer_set_expires_range_ns(&timeout->timer, *time, current->timer_slack_ns);
    return timeout;
}

void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout)
{
    // The state is set before q is queued: a wake-up between the unlock
    // and schedule() makes the task runnable again, and is not lost.
    set_current_state(STATE_INTERRUPTIBLE);
    queue_me(q, hb);
    if (timeout)
        hrtimer_start_range_ns(&timeout->timer, hrtimer_get_softexpires(&timeout->timer),
                               (u64)(hrtimer_get_expires(&timeout->timer) -
                                     hrtimer_get_softexpires(&timeout->timer)),
                               HRTIMER_MODE_ABS);
    // Already woken (dequeued), or the time-out already passed: no sleep.
    if (likely(!plist_node_empty(&q->list)) && (!timeout || READ_ONCE(timeout->task))) {
        current->flags |= PF_FREEZER_SKIP;
        schedule();
        current->flags &= ~PF_FREEZER_SKIP;
        if (try_to_freeze)
            try_to_freeze();
    }
    __set_current_state(STATE_RUNNING);
}

int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
                     struct futex_hash_bucket **hb) __no_thread_safety_analysis
{
    for (;;) {
        int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, FUTEX_READ);
        if (ret)
            return ret;
        for (;;) {
            *hb = queue_lock(q);
            u32 uval;
            ret = get_futex_value_locked(&uval, uaddr);
            if (likely(!ret)) {
                if (uval == val)
                    return 0;
                queue_unlock(*hb);
                drop_futex_key_refs(&q->key);
                return -EAGAIN;
            }
            // The word is not mapped in: fault it in unlocked, then look
            // again.  A private key stays valid across the fault; a shared
            // one may name another page afterwards.
            queue_unlock(*hb);
            ret = get_user(uval, uaddr);
            if (ret) {
                drop_futex_key_refs(&q->key);
                return -EFAULT;
            }
            if (flags & FLAGS_SHARED)
                break;
        }
        drop_futex_key_refs(&q->key);
    }
}

long futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    struct futex_q q;
    futex_q_init(&q);
    q.bitset = bitset;
    struct hrtimer_sleeper timeout;
    struct hrtimer_sleeper *to = futex_setup_timer(abs_time, &timeout, flags);

    long ret;
    for (;;) {
        struct futex_hash_bucket *hb;
        ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
        if (ret)
            break;
        futex_wait_queue_me(hb, &q, to);
        ret = 0;
        if (!unqueue_me(&q))
            break; // woken
        ret = -ETIMEDOUT;
        if (to && !READ_ONCE(to->task))
            break;
        // Neither woken nor timed out nor signalled: a spurious wake-up,
        // so the word is compared again.
        if (!signal_pending(current))
            continue;
        ret = -ERESTARTSYS;
        if (!abs_time)
            break;
        // With a time-out the restart keeps the deadline, not the length.
        struct restart_block *restart = &current->restart_block;
        restart->fn = futex_wait_restart;
        restart->futex.uaddr = uaddr;
        restart->futex.val = val;
        restart->futex.time = (u64)*abs_time;
        restart->futex.bitset = bitset;
        restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
        ret = -ERESTART_RESTARTBLOCK;
        break;
    }
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

long futex_wait_restart(struct restart_block *restart)
{
    u32 __user *uaddr = restart->futex.uaddr;
    ktime_t t, *tp = nullptr;
    if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
        t = (ktime_t)restart->futex.time;
        tp = &t;
    }
    restart->fn = do_no_restart_syscall;
    return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

// --------------------------------------------------------------- wakes

int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset) __no_thread_safety_analysis
{
    if (!bitset)
        return -EINVAL;
    struct futex_key key = FUTEX_KEY_INIT;
    int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_READ);
    if (unlikely(ret))
        return ret;

    struct futex_hash_bucket *hb = hash_futex(&key);
    if (!hb_waiters_pending(hb)) {
        drop_futex_key_refs(&key);
        return 0;
    }

    DEFINE_WAKE_Q(wake_q);
    raw_spin_lock(&hb->lock);
    struct futex_q *q, *next;
    plist_for_each_entry_safe(q, next, &hb->chain, list) {
        if (!match_futex(&q->key, &key))
            continue;
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            break;
        }
        if (!(q->bitset & bitset))
            continue;
        mark_wake_futex(&wake_q, q);
        // Counted after the wake-up: a count of 0 or less still wakes one.
        if (++ret >= nr_wake)
            break;
    }
    raw_spin_unlock(&hb->lock);
    wake_up_q(&wake_q);
    drop_futex_key_refs(&key);
    return ret;
}

int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi) __no_thread_safety_analysis
{
    if (requeue_pi)
        return futex_requeue_pi(uaddr1, flags, uaddr2, nr_wake, nr_requeue, cmpval);

    int fshared = flags & FLAGS_SHARED;
    struct futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    int drop_count = 0, task_count = 0, ret;
    DEFINE_WAKE_Q(wake_q);

retry:
    ret = get_futex_key(uaddr1, fshared, &key1, FUTEX_READ);
    if (unlikely(ret))
        return ret;
    ret = get_futex_key(uaddr2, fshared, &key2, FUTEX_READ);
    if (unlikely(ret)) {
        drop_futex_key_refs(&key1);
        return ret;
    }

    {
        struct futex_hash_bucket *hb1 = hash_futex(&key1);
        struct futex_hash_bucket *hb2 = hash_futex(&key2);
    retry_private:
        // Requeued waiters arrive on hb2 while it is unlocked in between.
        hb_waiters_inc(hb2);
        double_lock_hb(hb1, hb2);

        if (cmpval) {
            u32 curval;
            ret = get_futex_value_locked(&curval, uaddr1);
            if (unlikely(ret)) {
                double_unlock_hb(hb1, hb2);
                hb_waiters_dec(hb2);
                ret = get_user(curval, uaddr1);
                if (ret)
                    goto out_put_keys;
                if (!fshared)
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

        struct futex_q *q, *next;
        plist_for_each_entry_safe(q, next, &hb1->chain, list) {
            if (task_count - nr_wake >= nr_requeue)
                break;
            if (!match_futex(&q->key, &key1))
                continue;
            if (q->rt_waiter || q->pi_state) {
                ret = -EINVAL;
                break;
            }
            if (++task_count <= nr_wake) {
                mark_wake_futex(&wake_q, q);
                continue;
            }
            requeue_futex(q, hb1, hb2, &key2);
            drop_count++;
        }

    out_unlock:
        double_unlock_hb(hb1, hb2);
        wake_up_q(&wake_q);
        hb_waiters_dec(hb2);
    }
    // The requeued waiters' references now belong to key 2.
    while (--drop_count >= 0)
        drop_futex_key_refs(&key1);

out_put_keys:
    drop_futex_key_refs(&key2);
    drop_futex_key_refs(&key1);
    return ret ? ret : task_count;
}

int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2,
                  int op) __no_thread_safety_analysis
{
    int fshared = flags & FLAGS_SHARED;
    struct futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    int ret, op_ret;
    DEFINE_WAKE_Q(wake_q);

retry:
    ret = get_futex_key(uaddr1, fshared, &key1, FUTEX_READ);
    if (unlikely(ret))
        return ret;
    ret = get_futex_key(uaddr2, fshared, &key2, FUTEX_WRITE);
    if (unlikely(ret)) {
        drop_futex_key_refs(&key1);
        return ret;
    }

    {
        struct futex_hash_bucket *hb1 = hash_futex(&key1);
        struct futex_hash_bucket *hb2 = hash_futex(&key2);
    retry_private:
        double_lock_hb(hb1, hb2);
        op_ret = futex_atomic_op_inuser((u32)op, uaddr2);
        if (unlikely(op_ret < 0)) {
            double_unlock_hb(hb1, hb2);
            if (op_ret != -EFAULT) {
                ret = op_ret;
                goto out_put_keys;
            }
            ret = fault_in_user_writeable(uaddr2);
            if (ret)
                goto out_put_keys;
            if (!fshared)
                goto retry_private;
            drop_futex_key_refs(&key2);
            drop_futex_key_refs(&key1);
            goto retry;
        }

        struct futex_q *q, *next;
        plist_for_each_entry_safe(q, next, &hb1->chain, list) {
            if (!match_futex(&q->key, &key1))
                continue;
            if (q->pi_state || q->rt_waiter) {
                ret = -EINVAL;
                goto out_unlock;
            }
            mark_wake_futex(&wake_q, q);
            if (++ret >= nr_wake)
                break;
        }

        if (op_ret > 0) {
            op_ret = 0;
            plist_for_each_entry_safe(q, next, &hb2->chain, list) {
                if (!match_futex(&q->key, &key2))
                    continue;
                if (q->pi_state || q->rt_waiter) {
                    ret = -EINVAL;
                    goto out_unlock;
                }
                mark_wake_futex(&wake_q, q);
                if (++op_ret >= nr_wake2)
                    break;
            }
            ret += op_ret;
        }

    out_unlock:
        double_unlock_hb(hb1, hb2);
        wake_up_q(&wake_q);
    }

out_put_keys:
    drop_futex_key_refs(&key2);
    drop_futex_key_refs(&key1);
    return ret;
}

// ----------------------------------------------------- the system call

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = 0;

    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
            return -ENOSYS;
    }

    switch (cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
        if (!futex_cmpxchg_enabled)
            return -ENOSYS;
        break;
    default:
        break;
    }

    switch (cmd) {
    case FUTEX_WAIT:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, (int)val, val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
    case FUTEX_LOCK_PI:
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, cmd == FUTEX_LOCK_PI ? timeout : nullptr, cmd == FUTEX_TRYLOCK_PI);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_WAIT_REQUEUE_PI:
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
    default:
        return -ENOSYS;
    }
}

long SyS_futex(u32 __user *uaddr, int op, u32 val, void __user *utime, u32 __user *uaddr2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    ktime_t t, *tp = nullptr;
    u32 val2 = 0;

    if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
                  cmd == FUTEX_WAIT_REQUEUE_PI)) {
        struct {
            s32 tv_sec;
            s32 tv_nsec;
        } ts;
        if (copy_from_user(&ts, utime, sizeof(ts)))
            return -EFAULT;
        if (ts.tv_sec < 0 || (u32)ts.tv_nsec >= NSEC_PER_SEC)
            return -EINVAL;
        t = (ktime_t)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
        // A plain wait's time-out is relative, on the clock the wait uses.
        if (cmd == FUTEX_WAIT)
            t = ktime_add_safe((op & FUTEX_CLOCK_REALTIME) ? ktime_get_real() : ktime_get(), t);
        tp = &t;
    }
    // These take a count where the others take a time-out.
    if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
        val2 = (u32)(unsigned long)utime;

    return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

} // extern "C"
