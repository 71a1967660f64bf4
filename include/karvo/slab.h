#pragma once
// The general allocator.  Only what is used so far is declared here; the
// entry points are the memory subsystem's and stay weak until it is linked in.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>

__BEGIN_DECLS
void *kmalloc(size_t size, gfp_t flags) __weak;
void kfree(const void *p) __weak;
__END_DECLS

static inline void *kzalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags | __GFP_ZERO);
}
