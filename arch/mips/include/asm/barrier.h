#pragma once
// Memory ordering.  The QMIPS core orders accesses to memory only across
// "sync"; the compiler is kept from moving accesses across every form.
#include <karvo/compiler.h>

#define __sync() __asm__ __volatile__("sync" ::: "memory")

#define mb() __sync()
#define rmb() __sync()
#define wmb() __sync()

#define smp_mb() __sync()
#define smp_rmb() __sync()
#define smp_wmb() __sync()

// An LL/SC sequence is itself ordered on this core: nothing extra is needed
// around it, but the compiler still may not move accesses across it.
#define smp_mb__before_llsc() barrier()
#define smp_llsc_mb() barrier()
#define smp_mb__before_atomic() smp_mb__before_llsc()
#define smp_mb__after_atomic() smp_llsc_mb()

#define smp_store_mb(var, value) \
    do {                         \
        WRITE_ONCE(var, value);  \
        smp_mb();                \
    } while (0)

#define smp_store_release(p, v) \
    do {                        \
        smp_mb();               \
        WRITE_ONCE(*(p), v);    \
    } while (0)

#define smp_load_acquire(p)                  \
    ({                                       \
        __typeof__(*(p)) ___p1 = READ_ONCE(*(p)); \
        smp_mb();                            \
        ___p1;                               \
    })
