#pragma once
// Sleeping locks for task context.  One owner word, changed by
// compare-and-exchange, makes the uncontended lock and unlock one atomic
// operation each; contenders sleep in FIFO order on `wait_list`, and the
// waiter at its head can ask for the lock to be handed to it directly.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

// The owning task's pointer with two flags in its low bits (task records are
// at least 4-byte aligned).  The lock is held exactly when the task part is
// not 0; the flags may be set while it is free, between a release and the
// woken waiter's retry.
#define MUTEX_FLAG_WAITERS 0x01 // waiters sleep: a release takes the slow path and wakes one
#define MUTEX_FLAG_HANDOFF 0x02 // the head waiter asked: the next release hands the lock over
#define MUTEX_FLAGS 0x03

struct __capability("mutex") mutex {
    atomic_t owner;
    raw_spinlock_t wait_lock; // guards wait_list; taken without disabling interrupts
    struct list_head wait_list; // oldest first
};

// On the sleeping task's stack for one lock call.
struct mutex_waiter {
    struct list_head list;
    struct task_struct *task;
};

#define __MUTEX_INITIALIZER(name) { {0}, __RAW_SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

struct lock_class_key;

// The calls marked weak are made by code that also runs in images without
// the mutex code (the allocators' early paths, bare images of other
// subsystems); there the boot thread is alone and nothing contends.
__BEGIN_DECLS
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key) __weak;
void mutex_lock(struct mutex *lock) __acquires(lock) __weak;
void mutex_unlock(struct mutex *lock) __releases(lock) __weak;
// 1 when taken, 0 when not; never sleeps.
int mutex_trylock(struct mutex *lock) __try_acquires(1, lock) __weak;
// 0 holding the lock, or -EINTR when a signal (SIGKILL for the killable
// form) ended the wait.
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock) __try_acquires(0, lock);
[[nodiscard]] int mutex_lock_killable(struct mutex *lock) __try_acquires(0, lock);
// Decrements cnt; when that takes it to 0, returns 1 with the mutex held.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) __try_acquires(1, lock);
__END_DECLS

static inline void mutex_init(struct mutex *lock) __no_thread_safety_analysis
{
    lock->owner.counter = 0;
    lock->wait_lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED;
    INIT_LIST_HEAD(&lock->wait_list);
}

static inline void mutex_destroy(struct mutex *lock) {}

static inline bool mutex_is_locked(struct mutex *lock)
{
    return (READ_ONCE(lock->owner.counter) & ~MUTEX_FLAGS) != 0;
}

static inline struct task_struct *__mutex_owner(struct mutex *lock)
{
    return (struct task_struct *)(READ_ONCE(lock->owner.counter) & ~MUTEX_FLAGS);
}

#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
#define mutex_lock_interruptible_nested(lock, subclass) mutex_lock_interruptible(lock)

#ifdef __cplusplus
// Holds the mutex for the scope.
class __scoped_capability mutex_guard {
public:
    explicit mutex_guard(struct mutex *lock) __acquires(lock) : lock_(lock) { mutex_lock(lock); }
    ~mutex_guard() __releases() { mutex_unlock(lock_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    struct mutex *lock_;
};
#endif
