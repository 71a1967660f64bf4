#pragma once
// The allocators' sleeping locks.  The memory code comes up long before the
// scheduler; until the mutex code is linked in, the boot thread is the only
// thread there is, nothing can contend, and the lock calls are left out.
#include <karvo/compiler.h>
#include <karvo/mutex.h>

static inline void mm_mutex_lock(struct mutex *lock) __acquires(lock) __no_thread_safety_analysis
{
    if (mutex_lock)
        mutex_lock(lock);
}

static inline void mm_mutex_unlock(struct mutex *lock) __releases(lock) __no_thread_safety_analysis
{
    if (mutex_unlock)
        mutex_unlock(lock);
}

// 1 when taken.
[[nodiscard]] static inline int mm_mutex_trylock(struct mutex *lock) __try_acquires(1, lock)
    __no_thread_safety_analysis
{
    return mutex_trylock ? mutex_trylock(lock) : 1;
}

#ifdef __cplusplus
class __scoped_capability mm_mutex_guard {
public:
    explicit mm_mutex_guard(struct mutex *lock) __acquires(lock) : lock_(lock) { mm_mutex_lock(lock); }
    ~mm_mutex_guard() __releases() { mm_mutex_unlock(lock_); }
    mm_mutex_guard(const mm_mutex_guard &) = delete;
    mm_mutex_guard &operator=(const mm_mutex_guard &) = delete;

private:
    struct mutex *lock_;
};
#endif
