// Per-CPU tag allocator.  The fast path touches only the CPU's own stack;
// tags move to and from the global stack in batches, and an empty CPU robs
// the others in turn.  Lock order: the pool lock, then a CPU cache's lock.
#include <asm/current.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/irqflags.h>
#include <karvo/missing.h>
#include <karvo/percpu.h>
#include <karvo/percpu_ida.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/wait.h>

namespace {

// Pops the top nr entries of the src stack and appends them to dst, keeping their order; nr must
// not exceed *src_nr.
void move_tags(unsigned int *dst, unsigned int *dst_nr, unsigned int *src, unsigned int *src_nr,
               unsigned int nr)
{
    *src_nr -= nr;
    memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned int) * nr);
    *dst_nr += nr;
}

void pool_wake(struct percpu_ida *pool)
{
    // Without the scheduler nobody sleeps on the pool.
    if (__wake_up)
        wake_up(&pool->waiters);
}

// Under the pool lock, interrupts off.
void steal_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
    // Starting after the CPU robbed last spreads repeated thefts over the caches. The loop runs at
    // most once per CPU set in the mask when it starts.
    unsigned int cpus_have_tags, cpu = pool->last_robbed_cpu;

    for (cpus_have_tags = cpumask_weight(&pool->cpus_with_tags); cpus_have_tags; cpus_have_tags--) {
        // Past the last set CPU, cpumask_next returns nr_cpu_ids or more, so the search wraps to
        // the first set CPU.
        cpu = cpumask_next((int)cpu, &pool->cpus_with_tags);
        if (cpu >= nr_cpu_ids) {
            cpu = cpumask_first(&pool->cpus_with_tags);
            BUG_ON(cpu >= nr_cpu_ids);
        }

        pool->last_robbed_cpu = cpu;
        struct percpu_ida_cpu *remote = per_cpu_ptr(pool->cpu_caches, cpu);
        // The bit is cleared even if the cache turns out empty; a free that takes it from 0 to 1,
        // or an allocation that leaves tags, sets it again.
        cpumask_clear_cpu(cpu, &pool->cpus_with_tags);

        // The caller has already found its own cache empty.
        if (remote == tags)
            continue;

        spin_lock(&remote->lock);
        if (remote->free_count) {
            // The whole remote stack fits, as both caches hold at most cpu_cache_max tags.
            memcpy(tags->free_tags, remote->free_tags, sizeof(unsigned int) * remote->free_count);
            tags->free_count = remote->free_count;
            remote->free_count = 0;
        }
        spin_unlock(&remote->lock);

        if (tags->free_count)
            break;
    }
}

// Under the pool lock, interrupts off.
void alloc_global_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
    // Takes at most batch tags, fewer when the global stack is shorter, and none when it is empty.
    move_tags(tags->free_tags, &tags->free_count, pool->free_tags, &pool->free_count,
              pool->free_count < pool->batch ? pool->free_count : pool->batch);
}

// Interrupts off.
int alloc_local_tag(struct percpu_ida_cpu *tags)
{
    int tag = -ENOSPC;

    spin_lock(&tags->lock);
    // -ENSPC here only means this CPU's cache is empty, not the pool.
    if (tags->free_count)
        tag = (int)tags->free_tags[--tags->free_count];
    spin_unlock(&tags->lock);
    return tag;
}

// The smallest power-of-two count of 4096-byte pages that holds the stack. For example, 3000 tags
// need 12000 bytes, so order 2 (16384 bytes). percpu_ida_destroy recomputes the same order from
// tag_count.
unsigned int global_stack_order(unsigned long nr_tags)
{
    unsigned long bytes = nr_tags * sizeof(unsigned int);
    unsigned int order = 0;

    while ((4096UL << order) < bytes)
        order++;
    return order;
}

} // namespace

extern "C" {

int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                      unsigned long batch_size)
{
    // Zeroing first leaves null pointers that percpu_ida_destroy can handle if setup fails
    // part-way.
    memset(pool, 0, sizeof(*pool));

    init_waitqueue_head(&pool->waiters);
    spin_lock_init(&pool->lock);
    pool->tag_count = (unsigned int)nr_tags;
    pool->cpu_cache_max = (unsigned int)max_size;
    pool->batch = (unsigned int)batch_size;

    // Tags are returned as positive ints.
    if (nr_tags > 0x80000000UL) {
        printk(KERN_ERR "percpu_ida_init(): nr_tags too large\n");
        return -EINVAL;
    }

    unsigned int order = global_stack_order(nr_tags);
    pool->free_tags = (unsigned int *)__get_free_pages(GFP_KERNEL, order);
    if (!pool->free_tags)
        return -ENOMEM;

    for (unsigned int i = 0; i < nr_tags; i++)
        pool->free_tags[i] = i;
    pool->free_count = (unsigned int)nr_tags;

    // Each CPU cache is the struct followed by a stack of cpu_cache_max tag slots.
    pool->cpu_caches = (struct percpu_ida_cpu __percpu *)__alloc_percpu(
        sizeof(struct percpu_ida_cpu) + pool->cpu_cache_max * sizeof(unsigned int), sizeof(unsigned int));
    if (!pool->cpu_caches) {
        percpu_ida_destroy(pool);
        return -ENOMEM;
    }

    unsigned int cpu;
    for_each_possible_cpu(cpu)
        spin_lock_init(&per_cpu_ptr(pool->cpu_caches, cpu)->lock);
    return 0;
}

void percpu_ida_destroy(struct percpu_ida *pool)
{
    free_percpu(pool->cpu_caches);
    if (pool->free_tags)
        free_pages((unsigned long)pool->free_tags, global_stack_order(pool->tag_count));
    pool->cpu_caches = nullptr;
    pool->free_tags = nullptr;
}

int percpu_ida_alloc(struct percpu_ida *pool, int state)
{
    struct wait_queue_entry wait;
    struct percpu_ida_cpu *tags;
    unsigned long flags;
    int tag;

    // Interrupts stay off from choosing this CPU's cache to popping from it, so both refer to the
    // same CPU.
    local_irq_save(flags);
    tags = this_cpu_ptr(pool->cpu_caches);
    tag = alloc_local_tag(tags);
    local_irq_restore(flags);
    if (likely(tag >= 0))
        return tag;

    // Without the wait queues and the scheduler nobody can sleep here.
    if (state != STATE_RUNNING && (!prepare_to_wait_event || !init_wait_entry || !schedule)) {
        call_missing("the scheduler: a sleeping tag allocation does not wait");
        state = STATE_RUNNING;
    }
    if (state != STATE_RUNNING)
        init_wait_entry(&wait, 0);

    for (;;) {
        spin_lock_irqsave(&pool->lock, flags);
        // Looked up again on each pass, because after schedule() the task may run on another CPU.
        tags = this_cpu_ptr(pool->cpu_caches);

        // Queued before looking, so that a free in between wakes us.
        if (state != STATE_RUNNING)
            (void)prepare_to_wait_event(&pool->waiters, &wait, state);

        if (!tags->free_count)
            alloc_global_tags(pool, tags);
        if (!tags->free_count)
            steal_tags(pool, tags);

        if (tags->free_count) {
            tag = (int)tags->free_tags[--tags->free_count];
            // The bit is set only when tags remain, so thieves look here.
            if (tags->free_count)
                cpumask_set_cpu(smp_processor_id(), &pool->cpus_with_tags);
        }
        spin_unlock_irqrestore(&pool->lock, flags);

        // A STATE_RUNNING caller never sleeps and gets -ENOSPC when every source is empty.
        if (tag >= 0 || state == STATE_RUNNING)
            break;
        if (signal_pending_state(state, current)) {
            tag = -ERESTARTSYS;
            break;
        }
        // pool_wake in percpu_ida_free ends this sleep.
        schedule();
    }
    if (state != STATE_RUNNING)
        finish_wait(&pool->waiters, &wait);
    return tag;
}

void percpu_ida_free(struct percpu_ida *pool, unsigned int tag)
{
    struct percpu_ida_cpu *tags;
    unsigned long flags;
    unsigned int free_count;

    BUG_ON(tag >= pool->tag_count);

    local_irq_save(flags);
    tags = this_cpu_ptr(pool->cpu_caches);

    spin_lock(&tags->lock);
    tags->free_tags[tags->free_count++] = tag;
    free_count = tags->free_count;
    spin_unlock(&tags->lock);

    // Going from 0 to 1 makes the cache worth robbing again, and a waiter may now get a tag.
    if (free_count == 1) {
        cpumask_set_cpu(smp_processor_id(), &pool->cpus_with_tags);
        pool_wake(pool);
    }

    // A full cache hands batch tags back to the global stack. For example, with cpu_cache_max 64
    // and batch 32, the 64th free moves 32 tags and keeps 32.
    if (free_count == pool->cpu_cache_max) {
        spin_lock(&pool->lock);
        // A thief may have emptied the cache meanwhile.
        if (tags->free_count == pool->cpu_cache_max) {
            move_tags(pool->free_tags, &pool->free_count, tags->free_tags, &tags->free_count, pool->batch);
            pool_wake(pool);
        }
        spin_unlock(&pool->lock);
    }
    local_irq_restore(flags);
}

int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data)
{
    unsigned long flags;
    unsigned int cpu, i;
    int err = 0;

    local_irq_save(flags);
    // CPU caches are visited first, then the global stack. The first nonzero return from fn stops
    // the walk and is returned.
    for_each_possible_cpu(cpu) {
        struct percpu_ida_cpu *remote = per_cpu_ptr(pool->cpu_caches, cpu);

        spin_lock(&remote->lock);
        for (i = 0; i < remote->free_count; i++) {
            err = fn(remote->free_tags[i], data);
            if (err)
                break;
        }
        spin_unlock(&remote->lock);
        if (err)
            goto out;
    }

    spin_lock(&pool->lock);
    for (i = 0; i < pool->free_count; i++) {
        err = fn(pool->free_tags[i], data);
        if (err)
            break;
    }
    spin_unlock(&pool->lock);
out:
    local_irq_restore(flags);
    return err;
}

unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu)
{
    // Passing nr_cpu_ids selects the global stack. The count is read without a lock, so it is only
    // a snapshot.
    if (cpu == (int)nr_cpu_ids)
        return pool->free_count;
    return per_cpu_ptr(pool->cpu_caches, cpu)->free_count;
}

} // extern "C"
