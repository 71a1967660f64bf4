#pragma once
// Delay-slot emulation frames.  When an emulated FP branch is taken and its
// delay slot holds an ordinary instruction, that instruction runs natively
// from a frame in the emulation page, followed by a BREAK that brings the
// thread back to the kernel and on to the branch target.
#include <karvo/compiler.h>
#include <karvo/types.h>

// The emulation page, mapped into every program at exec.
#define DSEMUL_PAGE_BASE 0x7ffff000ul
#define DSEMUL_PAGE_SIZE 4096ul

// BREAK with code 514: the return from a frame.
#define DSEMUL_BREAK_CODE 514
#define DSEMUL_BREAK (0x0000000du | (DSEMUL_BREAK_CODE << 16))

// A thread with no frame.
#define DSEMUL_NO_FRAME ((int)0x80000000)

struct pt_regs;
struct task_struct;
struct mm_struct;

__BEGIN_DECLS

struct emuframe {
    u32 emul;      // the delay-slot instruction
    u32 badinst;   // DSEMUL_BREAK
};
static_assert(sizeof(struct emuframe) == 8, "emuframe layout");

#define DSEMUL_FRAMES ((int)(DSEMUL_PAGE_SIZE / sizeof(struct emuframe)))

// -1 when ir is a NOP (nothing to run), 0 once the thread has been sent to
// its frame, SIGBUS on failure.
int mips_dsemul(struct pt_regs *regs, u32 ir, unsigned long branch_pc, unsigned long cont_pc);
// The break handler's call for DSEMUL_BREAK_CODE: true after sending the thread on.
bool do_dsemulret(struct pt_regs *xcp);
// Signal delivery: leave the frame (back to the branch, or on to the target).
bool dsemul_thread_rollback(struct pt_regs *regs);
// Thread exit: release the task's frame.
bool dsemul_thread_cleanup(struct task_struct *tsk);
// Address-space teardown: free the frame bitmap.
void dsemul_mm_cleanup(struct mm_struct *mm);

__END_DECLS
