#pragma once
// The per-thread record at the bottom of every 8 KiB kernel stack.  While in
// the kernel, register $28 always points at the running thread's record, so
// finding the current thread costs one register move.
#include <karvo/compiler.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

struct task_struct;
struct pt_regs;

#define THREAD_SIZE 8192
#define THREAD_MASK (THREAD_SIZE - 1)

struct thread_info {
    struct task_struct *task;
    unsigned long flags;          // TIF_*, changed with atomic bit operations
    unsigned long thread_pointer; // user TLS pointer
    u32 cpu;
    int preempt_count;
    unsigned long reserved;
    unsigned long address_limit;  // [start, end) is allowed when (start | end | size) & mask == 0
    struct pt_regs *regs;         // frame of the exception being handled
    long syscall_nr;
};

static_assert(sizeof(struct thread_info) == 36, "exception entry indexes thread_info by word");
static_assert(offsetof(struct thread_info, preempt_count) == 16, "preempt_count is word 4");
static_assert(offsetof(struct thread_info, address_limit) == 24, "the address limit is word 6");

#define KERNEL_DS 0ul
#define USER_DS 0x80000000ul

// Thread flags.
#define TIF_SIGPENDING 1
#define TIF_NEED_RESCHED 2
#define TIF_SECCOMP 4
#define TIF_NOTIFY_RESUME 5
#define TIF_RESTORE_SIGMASK 9
#define TIF_USEDFPU 16
#define TIF_MEMDIE 18 // chosen by the OOM killer: may use the last reserves
#define TIF_FIXADE 20
#define TIF_LOGADE 21
#define TIF_LOAD_WATCH 25
#define TIF_32BIT_FPREGS 27
#define TIF_HYBRID_FPREGS 28
#define TIF_USEDMSA 29
#define TIF_MSA_CTX_LIVE 30
#define TIF_SYSCALL_TRACE 31

#define _TIF_SIGPENDING (1ul << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED (1ul << TIF_NEED_RESCHED)
#define _TIF_USEDFPU (1ul << TIF_USEDFPU)
#define _TIF_WORK_SYSCALL_ENTRY 0x84080018ul

static __always_inline struct thread_info *current_thread_info(void)
{
    struct thread_info *ti;
    __asm__("move %0, $28" : "=r"(ti));
    return ti;
}

// A single word read needs no atomicity; the writers use atomic bit operations.
static __always_inline int test_ti_thread_flag(const struct thread_info *ti, int flag)
{
    return (READ_ONCE(ti->flags) >> flag) & 1;
}

#define test_thread_flag(flag) test_ti_thread_flag(current_thread_info(), flag)
