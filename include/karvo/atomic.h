#pragma once
// Atomic counters and exchanges.
#include <asm/atomic.h>
#include <asm/cmpxchg.h>

// long is 32 bits: the long forms are the int ones.
#define atomic_long_read(v) atomic_read(v)
#define atomic_long_set(v, i) atomic_set((v), (i))
#define atomic_long_add(i, v) atomic_add((i), (v))
#define atomic_long_sub(i, v) atomic_sub((i), (v))
#define atomic_long_inc(v) atomic_inc(v)
#define atomic_long_dec(v) atomic_dec(v)
#define atomic_long_add_return(i, v) atomic_add_return((i), (v))
#define atomic_long_xchg(v, i) atomic_xchg((v), (i))
#define atomic_long_cmpxchg(v, o, n) atomic_cmpxchg((v), (o), (n))
#include <karvo/atomic64.h>
