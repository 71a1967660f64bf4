// Per-CPU reader-writer semaphores.  The writer sets readers_block and then
// sums the counters; a reader adds itself and then tests readers_block, with
// a full barrier between on each side, so either the writer sees the
// reader's count or the reader sees the block and backs out.
#include <asm/irqflags.h>
#include <karvo/errno.h>
#include <karvo/percpu-rwsem.h>
#include <karvo/percpu.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/wait.h>

extern "C" {

// On allocation failure this returns -ENOMEM with read_count null and nothing else set, so
// percpu_free_rwsem on it returns at once.
int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
    sem->read_count = (unsigned int *)__alloc_percpu(sizeof(unsigned int), __alignof__(unsigned int));
    if (unlikely(!sem->read_count))
        return -ENOMEM;
    rcu_sync_init(&sem->sync, RCU_SCHED_SYNC);
    __init_rwsem(&sem->rw_sem, name, key);
    __init_waitqueue_head(&sem->writer, name, key);
    sem->readers_block = 0;
    return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
    if (!sem->read_count)
        return;
    rcu_sync_dtor(&sem->sync);
    free_percpu(sem->read_count);
    sem->read_count = nullptr;
}

namespace {

void percpu_count_add(struct percpu_rw_semaphore *sem, int delta)
{
    unsigned int *c = percpu_read_count_here(sem);
    // The counters are unsigned and only their sum matters: a read taken on one CPU and released
    // on another leaves 1 on the first and 0xFFFFFFFF on the second, which sum to 0.
    WRITE_ONCE(*c, *c + (unsigned int)delta);
}

bool readers_active_check(struct percpu_rw_semaphore *sem)
{
    unsigned int sum = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(*per_cpu_ptr(sem->read_count, cpu));
    // A nonzero sum means readers remain; wait_event re-checks each time a departing reader wakes
    // the writer.
    if (sum)
        return false;
    smp_mb();
    return true;
}

} // namespace

int __percpu_down_read(struct percpu_rw_semaphore *sem, int try_only) __no_thread_safety_analysis
{
    smp_mb();
    if (likely(!READ_ONCE(sem->readers_block)))
        return 1;
    smp_mb();
    // The reader backs out the count it added and wakes the writer, which may be waiting for the
    // sum to reach zero.
    percpu_count_add(sem, -1);
    __wake_up(&sem->writer, WAKE_MODE_NORMAL, 1, nullptr);
    // With try_only, 0 is returned holding no count.
    if (try_only)
        return 0;
    // This waits until percpu_up_write drops rw_sem; interrupts stay off around the counter update
    // so an interrupt on this CPU cannot split its read and write.
    __down_read(&sem->rw_sem);
    unsigned long flags = arch_local_irq_save();
    percpu_count_add(sem, 1);
    arch_local_irq_restore(flags);
    // From here the per-CPU count alone holds the read side.
    __up_read(&sem->rw_sem);
    return 1;
}

void __percpu_up_read(struct percpu_rw_semaphore *sem)
{
    smp_mb();
    percpu_count_add(sem, -1);
    __wake_up(&sem->writer, WAKE_MODE_NORMAL, 1, nullptr);
}

void percpu_down_write(struct percpu_rw_semaphore *sem) __no_thread_safety_analysis
{
    rcu_sync_enter(&sem->sync);
    down_write(&sem->rw_sem);
    // A reader that sees this backs out and blocks in __down_read, since rw_sem is held for write.
    WRITE_ONCE(sem->readers_block, 1);
    smp_mb();
    wait_event(sem->writer, readers_active_check(sem));
}

void percpu_up_write(struct percpu_rw_semaphore *sem) __no_thread_safety_analysis
{
    smp_mb();
    WRITE_ONCE(sem->readers_block, 0);
    up_write(&sem->rw_sem);
    rcu_sync_exit(&sem->sync);
}

} // extern "C"
