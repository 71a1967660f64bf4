#pragma once
// The per-thread record at the bottom of each 8 KiB kernel stack.  While a
// thread runs in the kernel, gp (r28) holds its address.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct task_struct;
struct pt_regs;

__BEGIN_DECLS

struct thread_info {
    struct task_struct *task;
    unsigned long flags;           // changed with atomic bit operations only
    unsigned long thread_pointer;  // user TLS pointer
    u32 cpu;
    int preempt_count;
    unsigned long reserved;
    // An access to [a, a + n) is allowed when (a | n | (a + n)) & mask is 0:
    // 0 lets a kernel thread reach everything, 0x80000000 keeps a user
    // thread below the kernel half.
    unsigned long address_limit;
    struct pt_regs *regs;          // frame of the innermost exception
    long syscall_nr;
};
static_assert(sizeof(struct thread_info) == 36, "thread_info layout");

__END_DECLS

static __always_inline struct thread_info *current_thread_info(void)
{
    struct thread_info *ti;
    __asm__("move %0, $28" : "=r"(ti));
    return ti;
}
