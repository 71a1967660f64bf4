#pragma once
// Counting semaphores: a count of free units and a FIFO of sleepers.  Used
// where a lock is released by another task than the one that took it (the
// console lock among them).  Only up() and down_trylock() may be called from
// interrupt context; every other operation may sleep.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct __capability("semaphore") semaphore {
    raw_spinlock_t lock; // taken with interrupts saved and disabled
    unsigned int count __guarded_by(lock);
    struct list_head wait_list __guarded_by(lock);
};

// Lives on the sleeper's stack; `up` is set by the waker, under the lock,
// when it hands the sleeper a unit.
struct semaphore_waiter {
    struct list_head list;
    struct task_struct *task;
    bool up;
};

#define __SEMAPHORE_INITIALIZER(name, n) { __RAW_SPIN_LOCK_UNLOCKED, (n), LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val) __no_thread_safety_analysis
{
    sem->lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED;
    sem->count = (unsigned int)val;
    INIT_LIST_HEAD(&sem->wait_list);
}

__BEGIN_DECLS
void down(struct semaphore *sem) __acquires(sem);
[[nodiscard]] int down_interruptible(struct semaphore *sem) __try_acquires(0, sem);
[[nodiscard]] int down_killable(struct semaphore *sem) __try_acquires(0, sem);
// 0 when a unit was taken, 1 when none was free.
[[nodiscard]] int down_trylock(struct semaphore *sem) __try_acquires(0, sem);
// 0, or -ETIME once `jiffies` have passed without a free unit.
[[nodiscard]] int down_timeout(struct semaphore *sem, long jiffies) __try_acquires(0, sem);
void up(struct semaphore *sem) __releases(sem);
__END_DECLS
