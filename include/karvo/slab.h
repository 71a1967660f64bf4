#pragma once
// The general allocator: small objects from per-size caches.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>

__BEGIN_DECLS
void *__kmalloc(size_t size, gfp_t flags);
// Charges the allocation to `caller` rather than to the function calling this.
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void *objp);
__END_DECLS

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
#define kmalloc_track_caller(size, flags) \
    __kmalloc_track_caller(size, flags, (unsigned long)__builtin_return_address(0))

static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
