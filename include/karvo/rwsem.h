#pragma once
// Reader-writer semaphores: many readers or one writer, with a FIFO of
// sleepers.  A reader never overtakes a queued waiter, so a waiting writer is
// not starved by a stream of new readers.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct __capability("rw_semaphore") rw_semaphore {
    int count;                 // 0 free, n > 0 n readers, -1 one writer
    raw_spinlock_t wait_lock;  // taken with interrupts saved and disabled
    struct list_head wait_list;
};

enum rwsem_waiter_type { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };

// Lives on the sleeper's stack.  A reader's task is cleared by the waker once
// the read hold is granted; a writer is only woken and retries.
struct rwsem_waiter {
    struct list_head list;
    struct task_struct *task;
    enum rwsem_waiter_type type;
};

#define __RWSEM_INITIALIZER(name) { 0, __RAW_SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).wait_list) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

struct lock_class_key {};

__BEGIN_DECLS
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);

void down_read(struct rw_semaphore *sem) __acquires_shared(sem);
[[nodiscard]] int down_read_trylock(struct rw_semaphore *sem) __try_acquires_shared(1, sem);
void up_read(struct rw_semaphore *sem) __releases_shared(sem);
void down_write(struct rw_semaphore *sem) __acquires(sem);
[[nodiscard]] int down_write_killable(struct rw_semaphore *sem) __try_acquires(0, sem);
[[nodiscard]] int down_write_trylock(struct rw_semaphore *sem) __try_acquires(1, sem);
void up_write(struct rw_semaphore *sem) __releases(sem);
// The writer becomes a reader without letting anyone in between.
void downgrade_write(struct rw_semaphore *sem);
int rwsem_is_locked(struct rw_semaphore *sem);

void __down_read(struct rw_semaphore *sem);
int __down_read_trylock(struct rw_semaphore *sem);
void __down_write(struct rw_semaphore *sem);
int __down_write_killable(struct rw_semaphore *sem);
int __down_write_trylock(struct rw_semaphore *sem);
void __up_read(struct rw_semaphore *sem);
void __up_write(struct rw_semaphore *sem);
void __downgrade_write(struct rw_semaphore *sem);
__END_DECLS

#define init_rwsem(sem)                           \
    do {                                          \
        static struct lock_class_key __key;       \
        __init_rwsem((sem), #sem, &__key);        \
    } while (0)
