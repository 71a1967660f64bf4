#pragma once
// The boot-time allocator, available from the memory set-up of start-up until
// the page allocator takes over.  Only what the kernel core uses so far is
// declared here; the calls are weak until the memory code is linked in.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
// Zeroed boot memory above `goal` if possible; panics when none is left.
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) __weak;
// The same, returning NULL instead of panicking.
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) __weak;
__END_DECLS
