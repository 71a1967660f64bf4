/*
 * Maps each lock operation onto either an out-of-line acquire in the lock text or an inline
 * release over the arch primitives. There are three kinds: raw spinlocks, spinlocks that wrap a
 * raw one, and reader-writer locks. Spinlock calls pass &lock->rlock down to the raw entry points,
 * so both kinds share one implementation. The irqsave forms return the earlier interrupt state,
 * and the caller must hand that value back to the matching irqrestore release. In C++,
 * non-copyable guards take a lock in their constructor and release it in their destructor.
 * Thread-safety annotations let the compiler check that acquires and releases pair up.
 */
#pragma once
// Spinlocks and reader-writer spin locks.
//
// The kernel is not preemptible, so holding a lock only keeps the other CPU
// out.  A lock that an interrupt handler also takes must be taken with the
// _irq/_irqsave forms, one that a softirq takes with the _bh forms; locks are
// not recursive and nothing may sleep while holding one.
//
// The acquiring entry points (and the releases that restore state) are out of
// line in the lock text; plain releases are inline.
#include <karvo/bottom_half.h>
#include <karvo/compiler.h>
#include <karvo/irqflags.h>
#include <karvo/spinlock_types.h>
#include <asm/spinlock.h>

// C linkage, so C and C++ callers reach the same out-of-line symbols.
__BEGIN_DECLS

void _raw_spin_lock(raw_spinlock_t *lock) __acquires(lock);
// Must be released with _raw_spin_unlock_bh, not the plain unlock.
void _raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock);
// Pairs with _raw_spin_unlock_irq, which enables interrupts unconditionally when it drops the
// lock.
void _raw_spin_lock_irq(raw_spinlock_t *lock) __acquires(lock);
// Returns the interrupt state from before the lock was taken. Passing it unchanged to
// _raw_spin_unlock_irqrestore puts that state back, so a lock nested inside a section that already
// has interrupts off does not turn them on early.
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) __acquires(lock);
// Nonzero when the lock was taken and 0 when it was busy. __try_acquires(1, ...) tells the
// analysis that the lock is held only on the nonzero path, and nodiscard stops a caller from
// dropping that answer.
[[nodiscard]] int _raw_spin_trylock(raw_spinlock_t *lock) __try_acquires(1, lock);
[[nodiscard]] int _raw_spin_trylock_bh(raw_spinlock_t *lock) __try_acquires(1, lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) __releases(lock);

// Readers may hold the lock together; the write entry points below exclude both readers and other
// writers.
void _raw_read_lock(rwlock_t *lock) __acquires_shared(lock);
void _raw_read_lock_bh(rwlock_t *lock) __acquires_shared(lock);
void _raw_read_lock_irq(rwlock_t *lock) __acquires_shared(lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock) __acquires_shared(lock);
[[nodiscard]] int _raw_read_trylock(rwlock_t *lock) __try_acquires_shared(1, lock);
void _raw_read_unlock_bh(rwlock_t *lock) __releases_shared(lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases_shared(lock);

// The writer side has the same variants as the spinlock entry points, each paired with the write
// release of the same kind.
void _raw_write_lock(rwlock_t *lock) __acquires(lock);
void _raw_write_lock_bh(rwlock_t *lock) __acquires(lock);
void _raw_write_lock_irq(rwlock_t *lock) __acquires(lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock) __acquires(lock);
[[nodiscard]] int _raw_write_trylock(rwlock_t *lock) __try_acquires(1, lock);
void _raw_write_unlock_bh(rwlock_t *lock) __releases(lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases(lock);

// 1 when addr lies in the lock text, [__lock_text_start, __lock_text_end).
int in_lock_functions(unsigned long addr);

// Start and end of the lock text that in_lock_functions tests an address against; __lockfunc below
// places the entry points there.
extern char __lock_text_start[], __lock_text_end[];

__END_DECLS

// The out-of-line entry points live here.
#define __lockfunc __section(".spinlock.text") noinline

// ---- inline releases ------------------------------------------------------

static __always_inline void _raw_spin_unlock(raw_spinlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
    // Leaves the interrupt state alone, so it matches only a lock taken with plain _raw_spin_lock.
    arch_spin_unlock(&lock->raw_lock);
}

static __always_inline void _raw_spin_unlock_irq(raw_spinlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
    // The lock is dropped before interrupts come back, so an interrupt that arrives at once and
    // wants the same lock never spins on this CPU against its own holder.
    arch_spin_unlock(&lock->raw_lock);
    // Enabled whatever the state was before the _irq lock, so use the irqsave/irqrestore pair
    // where interrupts might already have been off.
    local_irq_enable();
}

static __always_inline void _raw_read_unlock(rwlock_t *lock) __releases_shared(lock) __no_thread_safety_analysis
{
    arch_read_unlock(&lock->raw_lock);
}

static __always_inline void _raw_read_unlock_irq(rwlock_t *lock) __releases_shared(lock) __no_thread_safety_analysis
{
    arch_read_unlock(&lock->raw_lock);
    // Same order as the spinlock form: release first, then enable.
    local_irq_enable();
}

static __always_inline void _raw_write_unlock(rwlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
    arch_write_unlock(&lock->raw_lock);
}

static __always_inline void _raw_write_unlock_irq(rwlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
    arch_write_unlock(&lock->raw_lock);
    // The writer release follows the same order as the spinlock form.
    local_irq_enable();
}

// ---- raw spinlocks ---------------------------------------------------------

#define raw_spin_lock_init(l) \
    do {                      \
        *(l) = (raw_spinlock_t){}; \
    } while (0)
// The raw_ macros are plain aliases of the raw entry points and take raw_spinlock_t pointers.
#define raw_spin_lock(l) _raw_spin_lock(l)
#define raw_spin_lock_bh(l) _raw_spin_lock_bh(l)
#define raw_spin_lock_irq(l) _raw_spin_lock_irq(l)
// A macro, so that it can assign the saved state into the caller's flags variable, which must be
// an unsigned long lvalue.
#define raw_spin_lock_irqsave(l, flags) \
    do {                                \
        (flags) = _raw_spin_lock_irqsave(l); \
    } while (0)
#define raw_spin_trylock(l) _raw_spin_trylock(l)
#define raw_spin_unlock(l) _raw_spin_unlock(l)
#define raw_spin_unlock_bh(l) _raw_spin_unlock_bh(l)
#define raw_spin_unlock_irq(l) _raw_spin_unlock_irq(l)
#define raw_spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
// Reads the lock word without acquiring it. The answer can change right after it is read, so it
// suits assertions rather than decisions.
#define raw_spin_is_locked(l) arch_spin_is_locked(&(l)->raw_lock)

// ---- spinlocks -------------------------------------------------------------

static __always_inline raw_spinlock_t *spinlock_check(spinlock_t *lock)
{
    // Gives code that works on raw_spinlock_t the lock word that is embedded in a spinlock.
    return &lock->rlock;
}

#define spin_lock_init(l) \
    do {                  \
        *(l) = (spinlock_t){}; \
    } while (0)

static __always_inline void spin_lock(spinlock_t *lock) __acquires(lock) __no_thread_safety_analysis
{
    // Every spinlock operation forwards the embedded rlock, so a spinlock_t and its raw lock are
    // one lock word with one implementation.
    _raw_spin_lock(&lock->rlock);
}

static __always_inline void spin_lock_bh(spinlock_t *lock) __acquires(lock) __no_thread_safety_analysis
{
    _raw_spin_lock_bh(&lock->rlock);
}

static __always_inline void spin_lock_irq(spinlock_t *lock) __acquires(lock) __no_thread_safety_analysis
{
    _raw_spin_lock_irq(&lock->rlock);
}

static __always_inline unsigned long __spin_lock_irqsave(spinlock_t *lock) __acquires(lock)
    __no_thread_safety_analysis
{
    // The state is returned rather than stored, so the spin_lock_irqsave macro can assign it and
    // the irqsave guard can take it in a member initialiser.
    return _raw_spin_lock_irqsave(&lock->rlock);
}
#define spin_lock_irqsave(l, flags)          \
    do {                                     \
        (flags) = __spin_lock_irqsave(l);    \
    } while (0)

[[nodiscard]] static __always_inline int spin_trylock(spinlock_t *lock) __try_acquires(1, lock)
    __no_thread_safety_analysis
{
    // The trylock result passes straight through: nonzero means held, and the caller must then
    // unlock.
    return _raw_spin_trylock(&lock->rlock);
}

[[nodiscard]] static __always_inline int spin_trylock_bh(spinlock_t *lock) __try_acquires(1, lock)
    __no_thread_safety_analysis
{
    return _raw_spin_trylock_bh(&lock->rlock);
}

static __always_inline void spin_unlock(spinlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
    _raw_spin_unlock(&lock->rlock);
}

static __always_inline void spin_unlock_bh(spinlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
    _raw_spin_unlock_bh(&lock->rlock);
}

static __always_inline void spin_unlock_irq(spinlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
    _raw_spin_unlock_irq(&lock->rlock);
}

static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
    __releases(lock) __no_thread_safety_analysis
{
    // flags must be the value that spin_lock_irqsave stored when this same lock was taken.
    _raw_spin_unlock_irqrestore(&lock->rlock, flags);
}

static __always_inline int spin_is_locked(spinlock_t *lock)
{
    // Looks through both wrappers to the arch lock word.
    return arch_spin_is_locked(&lock->rlock.raw_lock);
}

// Fires when the lock is free. It cannot tell whether this CPU is the holder, only that some CPU
// holds it.
#define assert_spin_locked(l) BUG_ON(!spin_is_locked(l))
#define assert_raw_spin_locked(l) BUG_ON(!raw_spin_is_locked(l))

// ---- reader-writer spin locks ----------------------------------------------

#define rwlock_init(l) \
    do {               \
        *(l) = (rwlock_t){}; \
    } while (0)
// Reader-writer calls map straight onto the raw entry points, with no wrapper layer like
// spinlock_t has.
#define read_lock(l) _raw_read_lock(l)
#define read_lock_bh(l) _raw_read_lock_bh(l)
#define read_lock_irq(l) _raw_read_lock_irq(l)
#define read_lock_irqsave(l, flags) \
    do {                            \
        (flags) = _raw_read_lock_irqsave(l); \
    } while (0)
#define read_trylock(l) _raw_read_trylock(l)
#define read_unlock(l) _raw_read_unlock(l)
#define read_unlock_bh(l) _raw_read_unlock_bh(l)
#define read_unlock_irq(l) _raw_read_unlock_irq(l)
#define read_unlock_irqrestore(l, flags) _raw_read_unlock_irqrestore(l, flags)

// Writer macros follow the same pattern as the reader macros.
#define write_lock(l) _raw_write_lock(l)
#define write_lock_bh(l) _raw_write_lock_bh(l)
#define write_lock_irq(l) _raw_write_lock_irq(l)
#define write_lock_irqsave(l, flags) \
    do {                             \
        (flags) = _raw_write_lock_irqsave(l); \
    } while (0)
#define write_trylock(l) _raw_write_trylock(l)
#define write_unlock(l) _raw_write_unlock(l)
#define write_unlock_bh(l) _raw_write_unlock_bh(l)
#define write_unlock_irq(l) _raw_write_unlock_irq(l)
#define write_unlock_irqrestore(l, flags) _raw_write_unlock_irqrestore(l, flags)

// ---- scoped guards ---------------------------------------------------------

#ifdef __cplusplus
class __scoped_capability spin_lock_guard {
public:
    // The lock is taken in the constructor and dropped in the destructor, so every way out of the
    // scope, early returns included, releases it. Copying is deleted so that the release happens
    // exactly once.
    explicit spin_lock_guard(spinlock_t *l) __acquires(l) : l_(l) { spin_lock(l); }
    // __releases() with no argument releases the capability that the constructor acquired.
    ~spin_lock_guard() __releases() { spin_unlock(l_); }
    spin_lock_guard(const spin_lock_guard &) = delete;
    spin_lock_guard &operator=(const spin_lock_guard &) = delete;

private:
    spinlock_t *l_;
};

class __scoped_capability spin_lock_irqsave_guard {
public:
    // The guard keeps the saved interrupt state and restores it on destruction, so interrupts end
    // up as they were before the scope, even if they were already off.
    explicit spin_lock_irqsave_guard(spinlock_t *l) __acquires(l) : l_(l), flags_(__spin_lock_irqsave(l)) {}
    ~spin_lock_irqsave_guard() __releases() { spin_unlock_irqrestore(l_, flags_); }
    spin_lock_irqsave_guard(const spin_lock_irqsave_guard &) = delete;
    spin_lock_irqsave_guard &operator=(const spin_lock_irqsave_guard &) = delete;

private:
    spinlock_t *l_;
    unsigned long flags_;
};

class __scoped_capability raw_spin_lock_guard {
public:
    // Raw counterpart of spin_lock_guard, for code that holds a raw_spinlock_t directly.
    explicit raw_spin_lock_guard(raw_spinlock_t *l) __acquires(l) : l_(l) { _raw_spin_lock(l); }
    ~raw_spin_lock_guard() __releases() { _raw_spin_unlock(l_); }
    raw_spin_lock_guard(const raw_spin_lock_guard &) = delete;
    raw_spin_lock_guard &operator=(const raw_spin_lock_guard &) = delete;

private:
    raw_spinlock_t *l_;
};

class __scoped_capability raw_spin_lock_irqsave_guard {
public:
    // Raw counterpart of spin_lock_irqsave_guard.
    explicit raw_spin_lock_irqsave_guard(raw_spinlock_t *l) __acquires(l)
        : l_(l), flags_(_raw_spin_lock_irqsave(l)) {}
    ~raw_spin_lock_irqsave_guard() __releases() { _raw_spin_unlock_irqrestore(l_, flags_); }
    raw_spin_lock_irqsave_guard(const raw_spin_lock_irqsave_guard &) = delete;
    raw_spin_lock_irqsave_guard &operator=(const raw_spin_lock_irqsave_guard &) = delete;

private:
    raw_spinlock_t *l_;
    unsigned long flags_;
};

class __scoped_capability read_lock_irqsave_guard {
public:
    // Takes the lock as a reader and restores the saved interrupt state when the guard ends.
    explicit read_lock_irqsave_guard(rwlock_t *l) __acquires_shared(l)
        : l_(l), flags_(_raw_read_lock_irqsave(l)) {}
    ~read_lock_irqsave_guard() __releases() { _raw_read_unlock_irqrestore(l_, flags_); }
    read_lock_irqsave_guard(const read_lock_irqsave_guard &) = delete;
    read_lock_irqsave_guard &operator=(const read_lock_irqsave_guard &) = delete;

private:
    rwlock_t *l_;
    unsigned long flags_;
};

class __scoped_capability write_lock_irqsave_guard {
public:
    // Takes the lock as a writer and restores the saved interrupt state when the guard ends.
    explicit write_lock_irqsave_guard(rwlock_t *l) __acquires(l)
        : l_(l), flags_(_raw_write_lock_irqsave(l)) {}
    ~write_lock_irqsave_guard() __releases() { _raw_write_unlock_irqrestore(l_, flags_); }
    write_lock_irqsave_guard(const write_lock_irqsave_guard &) = delete;
    write_lock_irqsave_guard &operator=(const write_lock_irqsave_guard &) = delete;

private:
    rwlock_t *l_;
    unsigned long flags_;
};

class __scoped_capability read_lock_guard {
public:
    // Shared hold: other read guards on the same lock may be live at the same time.
    explicit read_lock_guard(rwlock_t *l) __acquires_shared(l) : l_(l) { _raw_read_lock(l); }
    ~read_lock_guard() __releases() { _raw_read_unlock(l_); }
    read_lock_guard(const read_lock_guard &) = delete;
    read_lock_guard &operator=(const read_lock_guard &) = delete;

private:
    rwlock_t *l_;
};

class __scoped_capability write_lock_guard {
public:
    // Exclusive hold, released by the plain writer unlock.
    explicit write_lock_guard(rwlock_t *l) __acquires(l) : l_(l) { _raw_write_lock(l); }
    ~write_lock_guard() __releases() { _raw_write_unlock(l_); }
    write_lock_guard(const write_lock_guard &) = delete;
    write_lock_guard &operator=(const write_lock_guard &) = delete;

private:
    rwlock_t *l_;
};
#endif

// ---- counters whose last reference needs the lock --------------------------

#include <asm/atomic.h>

// A caller that gets 1 owns the lock and must unlock it. For example, a counter going from 3 to 2
// returns 0 with the lock not held, and one going from 1 to 0 returns 1 with it held.
__BEGIN_DECLS
// 1 with the lock held when the counter dropped to 0; 0 (lock not held)
// otherwise.
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) __no_thread_safety_analysis;
__END_DECLS
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
