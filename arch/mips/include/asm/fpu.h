#pragma once
// FPU ownership: which thread's FP context lives in the hardware FPU.  This
// core has no FPU, so the emulator works on the thread record instead, but
// the rules are kept for cores that have one.
#include <karvo/compiler.h>
#include <karvo/sched.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>

struct task_struct;

__BEGIN_DECLS
void _save_fp(struct task_struct *tsk);
void _restore_fp(struct task_struct *tsk);
void _init_fpu(unsigned int fcr31);
__END_DECLS

static __always_inline bool is_fpu_owner(void)
{
    return cpu_has_fpu && test_thread_flag(TIF_USEDFPU);
}

#define used_math() ((current->flags & PF_USED_MATH) != 0)
#define set_used_math() (current->flags |= PF_USED_MATH)
#define clear_used_math() (current->flags &= ~PF_USED_MATH)

// The live FCSR; CU1 must be set.
static __always_inline unsigned int read_fcsr(void)
{
    unsigned int v;
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1\t%0, $31\n\t.set pop" : "=r"(v));
    return v;
}

static __always_inline void write_fcsr(unsigned int v)
{
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1\t%0, $31\n\t.set pop" ::"r"(v) : "memory");
}

__BEGIN_DECLS
// Saves the thread's live FP state and gives the FPU up.
void lose_fpu(int save);
// Loads the thread's FP state into the FPU; 0 or -EOPNOTSUPP when the
// register mode it needs is not available.
int own_fpu(int restore);
int init_fpu(void);
__END_DECLS
