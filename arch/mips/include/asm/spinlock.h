#pragma once
// The atomic sequences of the ticket spinlocks and the reader-writer locks.
// Releases and state tests are performed in line by every caller; the
// acquiring sides are inlined only into the out-of-line entry points of the
// lock text (kernel/locking/spinlock.cpp), which also holds the spin loop a
// contended ticket waits in.
#include <karvo/compiler.h>
#include <asm/barrier.h>
#include <asm/spinlock_types.h>

__BEGIN_DECLS
// Waits until the owner field reaches my_ticket; owner is its last reading.
void arch_spin_lock_wait(arch_spinlock_t *lock, u16 my_ticket, u16 owner);
__END_DECLS

static __always_inline int arch_spin_value_unlocked(arch_spinlock_t lock)
{
    return lock.h.owner == lock.h.next;
}

static __always_inline int arch_spin_is_locked(arch_spinlock_t *lock)
{
    u32 v = READ_ONCE(lock->slock);
    return (v & 0xffff) != (v >> 16);
}

static __always_inline int arch_spin_is_contended(arch_spinlock_t *lock)
{
    u32 v = READ_ONCE(lock->slock);
    return (u16)((v >> 16) - (v & 0xffff)) > 1;
}

// Only the holder writes `owner`, so no atomic update is needed; the barriers
// keep the critical section inside and push the release out promptly.
static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
    smp_mb();
    u16 owner = READ_ONCE(lock->h.owner);
    WRITE_ONCE(lock->h.owner, (u16)(owner + 1));
    smp_mb();
}

static __always_inline void arch_read_unlock(arch_rwlock_t *rw)
{
    int tmp;
    __asm__ __volatile__("1:\tll\t%0, %1\n\t"
                         "addiu\t%0, %0, -1\n\t"
                         "sc\t%0, %1\n\t"
                         "beqz\t%0, 1b\n\t"
                         : "=&r"(tmp), "+ZC"(rw->lock)
                         :
                         : "memory");
}

// A plain store releases a write hold: no reader or writer changes a word
// that has the writer bit set.  The barrier orders the critical section's
// stores before it on cores that could otherwise let them pass.
static __always_inline void arch_write_unlock(arch_rwlock_t *rw)
{
    smp_mb();
    WRITE_ONCE(rw->lock, 0);
}

static __always_inline int arch_read_can_lock(arch_rwlock_t *rw)
{
    return READ_ONCE(rw->lock) >= 0;
}

static __always_inline int arch_write_can_lock(arch_rwlock_t *rw)
{
    return READ_ONCE(rw->lock) == 0;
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
        arch_spin_lock_wait(lock, my_ticket, owner);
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
