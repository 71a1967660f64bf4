#pragma once
// Wound-wait mutexes: a task that takes several of them in any order does so
// under an acquire context, and the younger of two contexts that meet backs
// off (-EDEADLK), drops what it holds and starts again, while the older one
// waits.  Offered to modules; nothing in the kernel takes them.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/mutex.h>

// Hands out the stamps of one family of locks: a smaller stamp is older,
// compared through the sign of the 32-bit difference.
struct ww_class {
    atomic_t stamp;
};

struct ww_context {
    u32 stamp;
    unsigned int acquired; // locks of the family held under this context
};

struct ww_mutex {
    struct mutex base;
    struct ww_context *ctx; // the context holding it; null without one or once unlocked
};

#define __WW_CLASS_INITIALIZER(name) { ATOMIC_INIT(0) }
#define DEFINE_WW_CLASS(name) struct ww_class name = __WW_CLASS_INITIALIZER(name)
#define __WW_MUTEX_INITIALIZER(name) { __MUTEX_INITIALIZER((name).base), nullptr }
#define DEFINE_WW_MUTEX(name) struct ww_mutex name = __WW_MUTEX_INITIALIZER(name)

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
    mutex_init(&lock->base);
    lock->ctx = nullptr;
}

static inline void ww_acquire_init(struct ww_context *ctx, struct ww_class *ww_class)
{
    ctx->stamp = (u32)atomic_inc_return(&ww_class->stamp);
    ctx->acquired = 0;
}

static inline void ww_acquire_done(struct ww_context *ctx) {}
static inline void ww_acquire_fini(struct ww_context *ctx) {}

__BEGIN_DECLS
// 0 taken; -EALREADY the context holds it already; -EDEADLK back off.
[[nodiscard]] int __ww_mutex_lock(struct ww_mutex *lock, struct ww_context *ctx);
// As above, or -EINTR on a pending signal.
[[nodiscard]] int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_context *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
__END_DECLS

static inline bool ww_mutex_trylock(struct ww_mutex *lock)
{
    return mutex_trylock(&lock->base);
}

static inline bool ww_mutex_is_locked(struct ww_mutex *lock)
{
    return mutex_is_locked(&lock->base);
}
