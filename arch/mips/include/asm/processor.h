#pragma once
// The architecture part of a task: what a context switch carries, the FP
// context and the delay-slot emulation state.  Only the members used so far
// are declared here.
#include <karvo/types.h>
#include <asm/fpu_emulator.h>

struct thread_struct {
    struct thread_fpu fpu;
    // Index of the thread's delay-slot emulation frame, or DSEMUL_NO_FRAME;
    // exit, signal delivery and the break handler race for it, so it is
    // only exchanged atomically.
    atomic_t dsemul_frame;
    unsigned long dsemul_branch_pc;   // the emulated branch
    unsigned long dsemul_cont_pc;     // where to go once the frame has run
};
