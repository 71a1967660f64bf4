#pragma once
// The architecture part of an address space.  Only the members used so far
// are declared here.
#include <karvo/spinlock_types.h>
#include <karvo/types.h>
#include <karvo/wait.h>

#ifndef NR_CPUS
#define NR_CPUS 2
#endif

typedef struct {
    // The ASID this address space was given on each CPU (the CPU's counter
    // value at the time, generation included); 0 while it has none there.
    unsigned long asid[NR_CPUS];
    // Non-zero while the FP register mode of the threads is being switched;
    // FPU grants wait for it.
    atomic_t fp_mode_switching;
    // Delay-slot emulation frames in use in the emulation page: NULL until
    // the first emulation, guarded by dsemul_lock; threads wait for a free
    // frame on dsemul_wait.
    spinlock_t dsemul_lock;
    unsigned long *dsemul_bitmap;
    struct wait_queue_head dsemul_wait;
    void *vdso; // user address of the [vdso] code page
} mm_context_t;
