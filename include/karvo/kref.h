#pragma once
// A reference count whose last put runs the owner's release.
#include <karvo/atomic.h>

struct kref {
    atomic_t refcount;
};

static inline void kref_init(struct kref *kref) { atomic_set(&kref->refcount, 1); }
static inline void kref_get(struct kref *kref) { atomic_inc(&kref->refcount); }

// True when this put released the object.
static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
    if (atomic_add_return(-1, &kref->refcount) == 0) {
        release(kref);
        return 1;
    }
    return 0;
}
