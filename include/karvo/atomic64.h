#pragma once
// 64-bit atomic integers.  The core has only 32-bit load-linked and
// store-conditional, so every operation takes one of 16 hashed spinlocks
// (with interrupts off); objects in one 64-byte line share a lock.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define ATOMIC64_INIT(i) {(i)}

__BEGIN_DECLS
s64 atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, s64 i);

void atomic64_add(s64 a, atomic64_t *v);
void atomic64_sub(s64 a, atomic64_t *v);
void atomic64_and(s64 a, atomic64_t *v);
void atomic64_or(s64 a, atomic64_t *v);
void atomic64_xor(s64 a, atomic64_t *v);

// The new value.
s64 atomic64_add_return(s64 a, atomic64_t *v);
s64 atomic64_sub_return(s64 a, atomic64_t *v);
s64 atomic64_and_return(s64 a, atomic64_t *v);
s64 atomic64_or_return(s64 a, atomic64_t *v);
s64 atomic64_xor_return(s64 a, atomic64_t *v);

// The old value.
s64 atomic64_fetch_add(s64 a, atomic64_t *v);
s64 atomic64_fetch_sub(s64 a, atomic64_t *v);
s64 atomic64_fetch_and(s64 a, atomic64_t *v);
s64 atomic64_fetch_or(s64 a, atomic64_t *v);
s64 atomic64_fetch_xor(s64 a, atomic64_t *v);

// The old value less 1; stored only when that is not negative.
s64 atomic64_dec_if_positive(atomic64_t *v);
// The previous value; n is stored only when it equalled o.
s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n);
s64 atomic64_xchg(atomic64_t *v, s64 n);
// 1 after adding a when the value was not u, else 0.
int atomic64_add_unless(atomic64_t *v, s64 a, s64 u);
__END_DECLS

#define atomic64_inc(v) atomic64_add(1LL, (v))
#define atomic64_dec(v) atomic64_sub(1LL, (v))
#define atomic64_inc_return(v) atomic64_add_return(1LL, (v))
#define atomic64_dec_return(v) atomic64_sub_return(1LL, (v))
#define atomic64_inc_and_test(v) (atomic64_inc_return(v) == 0)
#define atomic64_dec_and_test(v) (atomic64_dec_return(v) == 0)
#define atomic64_sub_and_test(a, v) (atomic64_sub_return((a), (v)) == 0)
#define atomic64_add_negative(a, v) (atomic64_add_return((a), (v)) < 0)
#define atomic64_inc_not_zero(v) atomic64_add_unless((v), 1LL, 0LL)
