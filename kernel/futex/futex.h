#pragma once
// What the plain and the priority-inheritance futex code share: the keys
// that name a futex word, the hash buckets their waiters queue on, the
// waiter record and the queue steps both halves build on.
//
// Lock order: a bucket's `lock` before a task's `pi_lock` or an rt_mutex's
// wait lock; two buckets in ascending address order (double_lock_hb).
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/ktime.h>
#include <karvo/plist.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

struct futex_pi_state;
struct hrtimer_sleeper;
struct inode;
struct mm_struct;
struct restart_block;
struct rt_mutex_waiter;
struct task_struct;
struct wake_q_head;

// The commands of the operation word, and its two flag bits.
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

// The internal flags the operation word becomes; FLAGS_HAS_TIMEOUT only in
// a saved restart.
#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02
#define FLAGS_HAS_TIMEOUT 0x04

// The kind of a key, in the two low bits of its offset (futex words are
// 4-byte aligned, so the bits are free).
#define FUT_OFF_INODE 1    // file-backed: page index, inode
#define FUT_OFF_MMSHARED 2 // shared anonymous: page address, address space

// Three words; two keys name the same futex when all three are equal.  A
// shared key holds a reference on `ptr` (the inode or the address-space
// record) for as long as it is in use; a private key holds none.
struct futex_key {
    unsigned long word; // page address, or the page's index in its file
    void *ptr;          // the mm_struct, or the inode for a file-backed key
    u32 offset;         // the word's offset in its page, or-ed with its kind
};

#define FUTEX_KEY_INIT {0, nullptr, 0}

static inline bool match_futex(const struct futex_key *a, const struct futex_key *b)
{
    return a && b && a->word == b->word && a->ptr == b->ptr && a->offset == b->offset;
}

// One 64-byte slot of the table.  `waiters` counts the tasks queued here
// or about to queue: a waker that reads 0 leaves the bucket unlocked.
struct futex_hash_bucket {
    atomic_t waiters;
    raw_spinlock_t lock;     // guards `chain` and every futex_q on it
    struct plist_head chain; // futex_q by priority, ties in arrival order
} __aligned(64);

static_assert(sizeof(struct futex_hash_bucket) == 64, "the table is laid out in 64-byte entries");

// On the waiting task's stack, from the wait's set-up to its return.
// `lock_ptr` is the lock of the bucket the record is queued on; the waker
// that dequeues it sets it to null as its very last store, after which the
// record may vanish.
struct futex_q {
    struct plist_node list;
    struct task_struct *task;
    raw_spinlock_t *lock_ptr;
    struct futex_key key;
    struct futex_pi_state *pi_state;    // null for plain waiters
    struct rt_mutex_waiter *rt_waiter;  // set while waiting to be requeued onto a PI futex
    struct futex_key *requeue_pi_key;   // the PI futex such a waiter may be requeued to
    u32 bitset;
};

static inline void futex_q_init(struct futex_q *q)
{
    plist_node_init(&q->list, 0);
    q->task = nullptr;
    q->lock_ptr = nullptr;
    q->key = FUTEX_KEY_INIT;
    q->pi_state = nullptr;
    q->rt_waiter = nullptr;
    q->requeue_pi_key = nullptr;
    q->bitset = FUTEX_BITSET_MATCH_ANY;
}

enum futex_access { FUTEX_READ, FUTEX_WRITE };

__BEGIN_DECLS
// Set at start-up when the processor does atomic compare-and-exchange on
// user words (load-linked/store-conditional); without it the PI commands
// and the robust lists answer -ENOSYS.
extern int futex_cmpxchg_enabled;

long SyS_futex(u32 __user *uaddr, int op, u32 val, void __user *utime, u32 __user *uaddr2, u32 val3);
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);

// Keys.
[[nodiscard]] int get_futex_key(u32 __user *uaddr, int fshared, struct futex_key *key, enum futex_access rw);
void get_futex_key_refs(struct futex_key *key);
void drop_futex_key_refs(struct futex_key *key);
struct futex_hash_bucket *hash_futex(const struct futex_key *key);

// User words with a bucket lock held: page faults are fixed up, never
// handled, so a fault is -EFAULT instead of a sleep.
[[nodiscard]] int get_futex_value_locked(u32 *dest, u32 __user *from);
[[nodiscard]] int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
// Faults the word in for writing, with no lock held: 0 or the fault's error.
[[nodiscard]] int fault_in_user_writeable(u32 __user *uaddr);

// Queueing.  queue_lock returns the bucket of q->key locked, with its
// `waiters` raised; queue_unlock undoes both.  __queue_me puts q on the
// locked bucket's chain; queue_me does that and releases the lock, leaving
// `waiters` raised for as long as q stays queued.
struct futex_hash_bucket *queue_lock(struct futex_q *q);
void queue_unlock(struct futex_hash_bucket *hb);
void __queue_me(struct futex_q *q, struct futex_hash_bucket *hb);
void queue_me(struct futex_q *q, struct futex_hash_bucket *hb);
// 1 when q was still queued (and is taken off now), 0 when a waker had
// dequeued it; drops q's key reference either way.
int unqueue_me(struct futex_q *q);
void __unqueue_futex(struct futex_q *q);
void mark_wake_futex(struct wake_q_head *wake_q, struct futex_q *q);
// Moves q from hb1 to hb2 (both locked) and gives it key2, with a new
// reference on it.
void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
                   struct futex_key *key2);
void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2);
void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2);
static inline void hb_waiters_inc(struct futex_hash_bucket *hb)
{
    atomic_inc(&hb->waiters);
}
static inline void hb_waiters_dec(struct futex_hash_bucket *hb)
{
    atomic_dec(&hb->waiters);
}

// The wait's steps: look up the key, lock its bucket and compare the word
// (returns 0 with *hb locked, or -EAGAIN/-EFAULT/... with nothing held);
// then queue and sleep until woken, timed out or signalled.
[[nodiscard]] int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
                                   struct futex_hash_bucket **hb);
void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout);
// Prepares (without starting) the time-out of a wait on the clock the
// flags name; null when there is no time-out.
struct hrtimer_sleeper *futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *timeout,
                                          unsigned int flags);

// The operations.  futex_requeue with requeue_pi set hands the whole call
// to futex_requeue_pi.
long futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
long futex_wait_restart(struct restart_block *restart);
int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi);
int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2,
                  int op);

// The priority-inheritance commands, defined with the PI state.
int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock);
int futex_unlock_pi(u32 __user *uaddr, unsigned int flags);
int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
                          u32 __user *uaddr2);
int futex_requeue_pi(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                     u32 *cmpval);
__END_DECLS
