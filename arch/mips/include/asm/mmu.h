#pragma once
// The architecture part of an address space.  Only the members used so far
// are declared here.
#include <karvo/spinlock_types.h>
#include <karvo/wait.h>

typedef struct {
    // Delay-slot emulation frames in use in the emulation page: NULL until
    // the first emulation, guarded by dsemul_lock; threads wait for a free
    // frame on dsemul_wait.
    spinlock_t dsemul_lock;
    unsigned long *dsemul_bitmap;
    struct wait_queue_head dsemul_wait;
} mm_context_t;
