#pragma once
// Sleeping locks.  Only what the kernel core uses so far is declared here; the
// mutex code is weak until it is linked in.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct __capability("mutex") mutex {
    atomic_t owner; // owning task with two flag bits in the low bits; 0 when free
    raw_spinlock_t wait_lock;
    struct list_head wait_list;
};

#define __MUTEX_INITIALIZER(name) { {0}, __RAW_SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

struct lock_class_key;

__BEGIN_DECLS
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key) __weak;
void mutex_lock(struct mutex *lock) __acquires(lock) __weak;
void mutex_unlock(struct mutex *lock) __releases(lock) __weak;
int mutex_trylock(struct mutex *lock) __try_acquires(1, lock) __weak;
__END_DECLS
