#pragma once
// Per-CPU reader-writer semaphores: readers only touch their CPU's counter
// while no writer is about; a writer first moves every reader to the slow
// path, through the semaphore, with a grace period (karvo/rcu_sync.h).  For
// reads that are very frequent and writes that are very rare.
#include <karvo/compiler.h>
#include <karvo/percpu.h>
#include <karvo/rcu_sync.h>
#include <karvo/rwsem.h>
#include <karvo/smp.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct percpu_rw_semaphore {
    struct rcu_sync sync;
    unsigned int __percpu *read_count; // readers inside, counted where each entered
    struct rw_semaphore rw_sem;
    struct wait_queue_head writer;
    int readers_block;
};

__BEGIN_DECLS
[[nodiscard]] int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name,
                                      struct lock_class_key *key);
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
int __percpu_down_read(struct percpu_rw_semaphore *sem, int try_only);
void __percpu_up_read(struct percpu_rw_semaphore *sem);
__END_DECLS

#define percpu_init_rwsem(sem) __percpu_init_rwsem(sem, #sem, nullptr)

static inline unsigned int *percpu_read_count_here(struct percpu_rw_semaphore *sem)
{
    return per_cpu_ptr(sem->read_count, smp_processor_id());
}

// The kernel is not preemptible and no interrupt touches the counter, so a
// plain add on this CPU's counter is enough.
static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
    unsigned int *c = percpu_read_count_here(sem);
    WRITE_ONCE(*c, *c + 1);
    if (unlikely(!rcu_sync_is_idle(&sem->sync)))
        (void)__percpu_down_read(sem, 0);
}

// 1 when the reader is in, 0 when a writer is active.
static inline int percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
    unsigned int *c = percpu_read_count_here(sem);
    WRITE_ONCE(*c, *c + 1);
    if (unlikely(!rcu_sync_is_idle(&sem->sync)))
        return __percpu_down_read(sem, 1);
    return 1;
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
    if (likely(rcu_sync_is_idle(&sem->sync))) {
        unsigned int *c = percpu_read_count_here(sem);
        WRITE_ONCE(*c, *c - 1);
    } else {
        __percpu_up_read(sem);
    }
}
