#pragma once
// The scheduler's switch step: the FP, DSP and LL/SC state of the threads is
// settled here, then resume swaps the registers and the kernel stack.
#include <karvo/compiler.h>
#include <asm/thread_info.h>

struct task_struct;

__BEGIN_DECLS
struct task_struct *resume(struct task_struct *prev, struct task_struct *next, struct thread_info *next_ti);
// Everything the switch does before resume.
void mips_switch_prepare(struct task_struct *prev, struct task_struct *next);
__END_DECLS

#define switch_to(prev, next, last)                                        \
    do {                                                                   \
        mips_switch_prepare(prev, next);                                   \
        (last) = resume(prev, next, task_thread_info(next));               \
    } while (0)
