#pragma once
// The per-thread record at the bottom of every 8 KiB kernel stack.  While in
// the kernel, gp (r28) always points at the running thread's record.
#include <karvo/types.h>

struct task_struct;
struct pt_regs;

struct thread_info {
    struct task_struct *task;
    unsigned long flags;
    unsigned long thread_pointer; // the user TLS pointer
    u32 cpu;
    int preempt_count;
    u32 reserved;
    unsigned long address_limit;  // an access is allowed when (start | end | size) & limit is 0
    struct pt_regs *regs;
    long syscall_nr;
};

static inline struct thread_info *current_thread_info(void)
{
    struct thread_info *ti;
    __asm__("move %0, $28" : "=r"(ti));
    return ti;
}
