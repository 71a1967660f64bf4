#pragma once
// The architecture part of a task: what a context switch carries, the FP
// context, the delay-slot emulation state, the watch registers and what the
// last fault left for signal delivery.
#include <karvo/types.h>
#include <asm/atomic.h>
#include <asm/fpu_emulator.h>

struct mips_abi;

// Per-thread copies of the watch registers; the hardware ones are loaded
// from here on the way back to user mode.
struct mips3264_watch_reg_state {
    unsigned long watchlo[4];   // address with the I, R, W enables in bits 0-2
    u16 watchhi[4];             // mask bits 3-11, the I, R, W hit bits 0-2 as last read
};

struct thread_struct {
    // What resume saves and restores: s0-s7, sp, fp, ra.
    unsigned long reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;
    unsigned long reg29, reg30, reg31;
    unsigned long cp0_status;   // Status of the switched-out thread
    struct thread_fpu fpu;
    // Index of the thread's delay-slot emulation frame, or DSEMUL_NO_FRAME;
    // exit, signal delivery and the break handler race for it, so it is
    // only exchanged atomically.
    atomic_t dsemul_frame;
    unsigned long dsemul_branch_pc;   // the emulated branch
    unsigned long dsemul_cont_pc;     // where to go once the frame has run
    unsigned long dsp_acc[6];         // hi1, lo1, hi2, lo2, hi3, lo3
    unsigned long dsp_control;
    struct mips3264_watch_reg_state watch;
    // Left by the fault and trap paths for the signal they send.
    unsigned long cp0_badvaddr;       // faulting address
    unsigned long cp0_baduaddr;       // last user address a kernel access fixed up
    unsigned long error_code;         // 1 when the last fault was a write
    unsigned long trap_nr;            // exception code of the last trap
    const struct mips_abi *abi;
};

#define NUM_FPU_REGS 32
