#pragma once
// A reference count kept beside the spinlock that guards it, in one 64-bit
// record.  Every operation takes the lock: there is no lock-free path on
// this core.  A count of -128 marks the object dead.
#include <karvo/compiler.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

struct lockref {
    spinlock_t lock;
    int count;
} __aligned(8);
static_assert(sizeof(struct lockref) == 8, "lock and count share one 64-bit record");

#define LOCKREF_DEAD (-128)

__BEGIN_DECLS
void lockref_get(struct lockref *lockref);
// True after incrementing a positive count.
bool lockref_get_not_zero(struct lockref *lockref);
// True after incrementing a count that is not negative.
bool lockref_get_not_dead(struct lockref *lockref);
// True after incrementing a positive count; else false with the lock held.
bool lockref_get_or_lock(struct lockref *lockref);
// True after decrementing a count above 1; else false with the lock held.
bool lockref_put_or_lock(struct lockref *lockref);
// Always -1: callers fall back to the locked path.
int lockref_put_return(struct lockref *lockref);
// The caller holds the lock.
void lockref_mark_dead(struct lockref *lockref) __requires(lockref->lock);
__END_DECLS

static inline bool __lockref_is_dead(const struct lockref *l)
{
    return l->count < 0;
}
