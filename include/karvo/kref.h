#pragma once
// Reference counts whose last put runs a release function.
#include <karvo/atomic.h>
#include <karvo/bug.h>

struct kref {
    atomic_t refcount;
};

static inline void kref_init(struct kref *kref)
{
    atomic_set(&kref->refcount, 1);
}

static inline unsigned int kref_read(const struct kref *kref)
{
    return (unsigned int)atomic_read(&kref->refcount);
}

static inline void kref_get(struct kref *kref)
{
    // A get from 0 revives an object whose release may already run.
    WARN_ON_ONCE(atomic_inc_return(&kref->refcount) < 2);
}

// 1 when this put released the object.
static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
    if (atomic_dec_and_test(&kref->refcount)) {
        release(kref);
        return 1;
    }
    return 0;
}
