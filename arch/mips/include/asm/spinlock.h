#pragma once
// The inline halves of the locks: releases and state tests, which callers
// perform in line.  The acquiring sides, with their spin loops, are out of
// line in the lock text (kernel/locking/spinlock.cpp).
#include <asm/barrier.h>
#include <asm/spinlock_types.h>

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
