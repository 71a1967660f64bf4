#pragma once
// Spinning locks embedded by value in records everywhere.  A zeroed lock is
// unlocked; there is nothing to initialise beyond storing 0.
#include <asm/spinlock_types.h>

typedef struct __capability("spinlock") raw_spinlock {
    arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct __capability("spinlock") spinlock {
    struct raw_spinlock rlock;
} spinlock_t;

typedef struct __capability("rwlock") rwlock {
    arch_rwlock_t raw_lock;
} rwlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED {}
#define __SPIN_LOCK_UNLOCKED {}
#define __RW_LOCK_UNLOCKED {}

#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED
