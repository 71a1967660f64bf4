// The acquiring entry points of spinlocks and reader-writer locks, with their
// spin loops, all in the lock text so that wait-location reports can skip
// them.  The atomic sequences themselves are the processor's (asm/spinlock.h).
#include <karvo/bottom_half.h>
#include <karvo/spinlock.h>

// Spinning is a countdown of 32 steps per ticket ahead of ours, so a waiting
// CPU does not keep pulling the lock's cache line while it cannot win anyway.
static __lockfunc void ticket_backoff(unsigned int tickets_ahead)
{
    for (unsigned int n = 32 * tickets_ahead; n; n--)
        __asm__ __volatile__("");
}

extern "C" __lockfunc void arch_spin_lock_wait(arch_spinlock_t *lock, u16 my_ticket, u16 owner)
{
    u16 ahead = (u16)(my_ticket - owner);
    for (;;) {
        ticket_backoff(ahead);
        owner = READ_ONCE(lock->h.owner);
        if (owner == my_ticket)
            break;
        // One less than the distance: the CPU next in line looks again at once.
        ahead = (u16)(my_ticket - owner - 1);
    }
    barrier();
}

#define bh_enable_ip() local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET)

// The entry points below are the capability boundary: the analysis sees their
// declarations, not their bodies.
#define LOCKFUNC __lockfunc __no_thread_safety_analysis

// Every lock kind has the same family: the plain, _bh, _irq and _irqsave
// acquires, the trylock, and the releases that restore what the acquire saved.
// Generating them keeps the order of "disable, then take" and "drop, then
// re-enable" the same in all of them.
#define BUILD_LOCK_OPS(op, locktype)                                                   \
    LOCKFUNC void _raw_##op##_lock(locktype *lock)                                     \
    {                                                                                  \
        arch_##op##_lock(&lock->raw_lock);                                             \
    }                                                                                  \
                                                                                       \
    LOCKFUNC void _raw_##op##_lock_bh(locktype *lock)                                  \
    {                                                                                  \
        __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);                                   \
        barrier();                                                                     \
        arch_##op##_lock(&lock->raw_lock);                                             \
    }                                                                                  \
                                                                                       \
    LOCKFUNC void _raw_##op##_lock_irq(locktype *lock)                                 \
    {                                                                                  \
        local_irq_disable();                                                           \
        arch_##op##_lock(&lock->raw_lock);                                             \
    }                                                                                  \
                                                                                       \
    LOCKFUNC unsigned long _raw_##op##_lock_irqsave(locktype *lock)                    \
    {                                                                                  \
        unsigned long flags = arch_local_irq_save();                                   \
        arch_##op##_lock(&lock->raw_lock);                                             \
        return flags;                                                                  \
    }                                                                                  \
                                                                                       \
    LOCKFUNC int _raw_##op##_trylock(locktype *lock)                                   \
    {                                                                                  \
        return arch_##op##_trylock(&lock->raw_lock);                                   \
    }                                                                                  \
                                                                                       \
    LOCKFUNC void _raw_##op##_unlock_bh(locktype *lock)                                \
    {                                                                                  \
        arch_##op##_unlock(&lock->raw_lock);                                           \
        bh_enable_ip();                                                                \
    }                                                                                  \
                                                                                       \
    LOCKFUNC void _raw_##op##_unlock_irqrestore(locktype *lock, unsigned long flags)   \
    {                                                                                  \
        arch_##op##_unlock(&lock->raw_lock);                                           \
        arch_local_irq_restore(flags);                                                 \
    }

BUILD_LOCK_OPS(spin, raw_spinlock_t)
BUILD_LOCK_OPS(read, rwlock_t)
BUILD_LOCK_OPS(write, rwlock_t)

// Only spinlocks have a _bh trylock; a failed attempt gives the softirq
// count back as an unlock would.
LOCKFUNC int _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
    __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    barrier();
    if (arch_spin_trylock(&lock->raw_lock))
        return 1;
    bh_enable_ip();
    return 0;
}

int in_lock_functions(unsigned long addr)
{
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
