// A decrement that takes the lock only for the final reference.
#include <karvo/atomic.h>
#include <karvo/spinlock.h>

extern "C" int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) __no_thread_safety_analysis
{
    // Above 1 the count cannot reach 0 here: no lock needed.
    int v = atomic_read(atomic);
    while (v != 1) {
        int old = atomic_cmpxchg(atomic, v, v - 1);
        if (old == v)
            return 0;
        v = old;
    }
    spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock(lock);
    return 0;
}
