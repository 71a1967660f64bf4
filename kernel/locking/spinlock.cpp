// The acquiring entry points of spinlocks and reader-writer locks, with their
// spin loops, all in the lock text so that wait-location reports can skip them.
#include <karvo/bottom_half.h>
#include <karvo/spinlock.h>

// Spinning is a countdown of 32 steps per ticket ahead of ours, so a waiting
// CPU does not keep pulling the lock's cache line while it cannot win anyway.
static __lockfunc void ticket_backoff(unsigned int tickets_ahead)
{
    for (unsigned int n = 32 * tickets_ahead; n; n--)
        __asm__ __volatile__("");
}

static __lockfunc void ticket_wait(arch_spinlock_t *lock, u16 my_ticket, u16 owner)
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

static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
    u32 old, tmp;
    __asm__ __volatile__("1:\tll\t%0, %2\n\t"
                         "addu\t%1, %0, %3\n\t"
                         "sc\t%1, %2\n\t"
                         "beqz\t%1, 1b\n\t"
                         : "=&r"(old), "=&r"(tmp), "+ZC"(lock->slock)
                         : "r"(TICKET_NEXT)
                         : "memory");
    u16 my_ticket = (u16)(old >> 16);
    u16 owner = (u16)old;
    if (unlikely(owner != my_ticket))
        ticket_wait(lock, my_ticket, owner);
}

// A trylock consumes a ticket only when it takes the lock.
static __always_inline int arch_spin_trylock(arch_spinlock_t *lock)
{
    u32 old, next, owner;
    int taken;
    __asm__ __volatile__("move\t%3, $0\n"
                         "1:\tll\t%0, %4\n\t"
                         "srl\t%1, %0, 16\n\t"
                         "andi\t%2, %0, 0xffff\n\t"
                         "bne\t%1, %2, 2f\n\t"
                         "addu\t%1, %0, %5\n\t"
                         "sc\t%1, %4\n\t"
                         "beqz\t%1, 1b\n\t"
                         "li\t%3, 1\n"
                         "2:\n\t"
                         : "=&r"(old), "=&r"(next), "=&r"(owner), "=&r"(taken), "+ZC"(lock->slock)
                         : "r"(TICKET_NEXT)
                         : "memory");
    return taken;
}

static __always_inline void arch_read_lock(arch_rwlock_t *rw)
{
    int tmp;
    __asm__ __volatile__("1:\tll\t%0, %1\n\t"
                         "bltz\t%0, 1b\n\t"
                         "addiu\t%0, %0, 1\n\t"
                         "sc\t%0, %1\n\t"
                         "beqz\t%0, 1b\n\t"
                         : "=&r"(tmp), "+ZC"(rw->lock)
                         :
                         : "memory");
}

static __always_inline int arch_read_trylock(arch_rwlock_t *rw)
{
    int tmp, taken;
    __asm__ __volatile__("move\t%1, $0\n"
                         "1:\tll\t%0, %2\n\t"
                         "bltz\t%0, 2f\n\t"
                         "addiu\t%0, %0, 1\n\t"
                         "sc\t%0, %2\n\t"
                         "beqz\t%0, 1b\n\t"
                         "li\t%1, 1\n"
                         "2:\n\t"
                         : "=&r"(tmp), "=&r"(taken), "+ZC"(rw->lock)
                         :
                         : "memory");
    return taken;
}

static __always_inline void arch_write_lock(arch_rwlock_t *rw)
{
    int tmp;
    __asm__ __volatile__("1:\tll\t%0, %1\n\t"
                         "bnez\t%0, 1b\n\t"
                         "lui\t%0, 0x8000\n\t"
                         "sc\t%0, %1\n\t"
                         "beqz\t%0, 1b\n\t"
                         : "=&r"(tmp), "+ZC"(rw->lock)
                         :
                         : "memory");
}

static __always_inline int arch_write_trylock(arch_rwlock_t *rw)
{
    int tmp, taken;
    __asm__ __volatile__("move\t%1, $0\n"
                         "1:\tll\t%0, %2\n\t"
                         "bnez\t%0, 2f\n\t"
                         "lui\t%0, 0x8000\n\t"
                         "sc\t%0, %2\n\t"
                         "beqz\t%0, 1b\n\t"
                         "li\t%1, 1\n"
                         "2:\n\t"
                         : "=&r"(tmp), "=&r"(taken), "+ZC"(rw->lock)
                         :
                         : "memory");
    return taken;
}

#define bh_enable_ip() __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET)

// The entry points below are the capability boundary: the analysis sees their
// declarations, not their bodies.
#define LOCKFUNC __lockfunc __no_thread_safety_analysis

LOCKFUNC void _raw_spin_lock(raw_spinlock_t *lock)
{
    arch_spin_lock(&lock->raw_lock);
}

LOCKFUNC void _raw_spin_lock_bh(raw_spinlock_t *lock)
{
    __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    barrier();
    arch_spin_lock(&lock->raw_lock);
}

LOCKFUNC void _raw_spin_lock_irq(raw_spinlock_t *lock)
{
    local_irq_disable();
    arch_spin_lock(&lock->raw_lock);
}

LOCKFUNC unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&lock->raw_lock);
    return flags;
}

LOCKFUNC int _raw_spin_trylock(raw_spinlock_t *lock)
{
    return arch_spin_trylock(&lock->raw_lock);
}

LOCKFUNC int _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
    __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    barrier();
    if (arch_spin_trylock(&lock->raw_lock))
        return 1;
    bh_enable_ip();
    return 0;
}

LOCKFUNC void _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
    arch_spin_unlock(&lock->raw_lock);
    bh_enable_ip();
}

LOCKFUNC void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
    arch_spin_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

LOCKFUNC void _raw_read_lock(rwlock_t *lock)
{
    arch_read_lock(&lock->raw_lock);
}

LOCKFUNC void _raw_read_lock_bh(rwlock_t *lock)
{
    __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    barrier();
    arch_read_lock(&lock->raw_lock);
}

LOCKFUNC void _raw_read_lock_irq(rwlock_t *lock)
{
    local_irq_disable();
    arch_read_lock(&lock->raw_lock);
}

LOCKFUNC unsigned long _raw_read_lock_irqsave(rwlock_t *lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_read_lock(&lock->raw_lock);
    return flags;
}

LOCKFUNC int _raw_read_trylock(rwlock_t *lock)
{
    return arch_read_trylock(&lock->raw_lock);
}

LOCKFUNC void _raw_read_unlock_bh(rwlock_t *lock)
{
    arch_read_unlock(&lock->raw_lock);
    bh_enable_ip();
}

LOCKFUNC void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    arch_read_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

LOCKFUNC void _raw_write_lock(rwlock_t *lock)
{
    arch_write_lock(&lock->raw_lock);
}

LOCKFUNC void _raw_write_lock_bh(rwlock_t *lock)
{
    __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    barrier();
    arch_write_lock(&lock->raw_lock);
}

LOCKFUNC void _raw_write_lock_irq(rwlock_t *lock)
{
    local_irq_disable();
    arch_write_lock(&lock->raw_lock);
}

LOCKFUNC unsigned long _raw_write_lock_irqsave(rwlock_t *lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_write_lock(&lock->raw_lock);
    return flags;
}

LOCKFUNC int _raw_write_trylock(rwlock_t *lock)
{
    return arch_write_trylock(&lock->raw_lock);
}

LOCKFUNC void _raw_write_unlock_bh(rwlock_t *lock)
{
    arch_write_unlock(&lock->raw_lock);
    bh_enable_ip();
}

LOCKFUNC void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    arch_write_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

int in_lock_functions(unsigned long addr)
{
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
