// 64-bit atomics over a table of hashed spinlocks.  The locks are leaves:
// nothing else is taken while one is held, and interrupts stay off so that
// a handler on the same CPU cannot spin on a lock its CPU already holds.
#include <karvo/atomic64.h>
#include <karvo/spinlock.h>

#define NR_ATOMIC64_LOCKS 16

union atomic64_lock_slot {
    raw_spinlock_t lock;
    char pad[64];
} __aligned(64);
static_assert(sizeof(union atomic64_lock_slot) == 64, "one lock per cache line");

extern "C" {
union atomic64_lock_slot atomic64_lock[NR_ATOMIC64_LOCKS];
}

namespace {

raw_spinlock_t *lock_addr(const atomic64_t *v)
{
    unsigned long a = (unsigned long)v;
    return &atomic64_lock[((a >> 6) ^ (a >> 14) ^ (a >> 22)) & (NR_ATOMIC64_LOCKS - 1)].lock;
}

// One read-modify-write under v's lock: returns the old value, stores op(old).
template <typename Op>
s64 update(atomic64_t *v, Op op)
{
    raw_spin_lock_irqsave_guard g(lock_addr(v));
    s64 old = v->counter;
    v->counter = op(old);
    return old;
}

} // namespace

extern "C" {

s64 atomic64_read(const atomic64_t *v)
{
    raw_spin_lock_irqsave_guard g(lock_addr(v));
    return v->counter;
}

void atomic64_set(atomic64_t *v, s64 i)
{
    raw_spin_lock_irqsave_guard g(lock_addr(v));
    v->counter = i;
}

// Unsigned arithmetic: a wrap is defined, as the hardware's would be.
#define ATOMIC64_OP(name, expr)                                                                   \
    s64 atomic64_fetch_##name(s64 a, atomic64_t *v)                                                \
    {                                                                                              \
        return update(v, [a](s64 o) { return (s64)(expr); });                                      \
    }                                                                                              \
    s64 atomic64_##name##_return(s64 a, atomic64_t *v)                                             \
    {                                                                                              \
        s64 o = atomic64_fetch_##name(a, v);                                                       \
        return (s64)(expr);                                                                        \
    }                                                                                              \
    void atomic64_##name(s64 a, atomic64_t *v) { (void)atomic64_fetch_##name(a, v); }

ATOMIC64_OP(add, (u64)o + (u64)a)
ATOMIC64_OP(sub, (u64)o - (u64)a)
ATOMIC64_OP(and, o & a)
ATOMIC64_OP(or, o | a)
ATOMIC64_OP(xor, o ^ a)
#undef ATOMIC64_OP

s64 atomic64_dec_if_positive(atomic64_t *v)
{
    raw_spin_lock_irqsave_guard g(lock_addr(v));
    s64 val = (s64)((u64)v->counter - 1);
    if (val >= 0)
        v->counter = val;
    return val;
}

s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n)
{
    raw_spin_lock_irqsave_guard g(lock_addr(v));
    s64 val = v->counter;
    if (val == o)
        v->counter = n;
    return val;
}

s64 atomic64_xchg(atomic64_t *v, s64 n)
{
    return update(v, [n](s64) { return n; });
}

int atomic64_add_unless(atomic64_t *v, s64 a, s64 u)
{
    raw_spin_lock_irqsave_guard g(lock_addr(v));
    if (v->counter == u)
        return 0;
    v->counter = (s64)((u64)v->counter + (u64)a);
    return 1;
}

} // extern "C"
