#pragma once
// Busy-waiting locks.  Only what the library uses so far is declared here;
// the lock entry points themselves belong to the locking code, and stay weak
// until it is linked in (a call before then ends at address 0).
#include <karvo/compiler.h>
#include <karvo/types.h>

// Ticket lock: `owner` is the ticket being served, `next` the next one to
// hand out; free when they are equal.  All zero is unlocked.
struct raw_spinlock {
    u16 owner;
    u16 next;
};

#define __RAW_SPIN_LOCK_UNLOCKED { 0, 0 }

__BEGIN_DECLS
void _raw_spin_lock(struct raw_spinlock *lock) __weak;
void _raw_spin_unlock(struct raw_spinlock *lock) __weak;
unsigned long _raw_spin_lock_irqsave(struct raw_spinlock *lock) __weak;
void _raw_spin_unlock_irqrestore(struct raw_spinlock *lock, unsigned long flags) __weak;
__END_DECLS
