// The o32 calls with MIPS-specific entry points: pipe's two results, the
// two mmap offset units, the thread pointer, sysmips and cachectl.
#include <karvo/bitops.h>
#include <karvo/errno.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/uaccess.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

// Command numbers for sys_sysmips's switch; the tests pass them as 7, 2001 and 3.
#define MIPS_FIXADE 7
#define MIPS_ATOMIC_SET 2001
#define FLUSH_CACHE 3

extern "C" {
// atomic_set_emulated sets this before each read-and-store pass and repeats the pass until it
// finds it still set afterwards.
extern unsigned int ll_bit;
// Weak: when nothing defines it, only ll_bit is set before a pass.
extern struct task_struct *ll_task __weak;
// Weak, as is SyS_mmap_pgoff: when absent the callers return -ENOSYS instead of calling through
// null.
int do_pipe_flags(int *fd, int flags) __weak;
long SyS_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) __weak;
// Leaves the system call with the frame as it stands (scall32-o32.S).
__noreturn void mips_syscall_exit_frame(struct pt_regs *regs);
// The path sys_sysmips takes when cpu_has_llsc; otherwise atomic_set_emulated runs.
int mips_atomic_set_llsc(unsigned long addr, unsigned long new_val, unsigned long *old);
}

namespace {

// The saved user register frame, so a value written here is what user mode sees in that register
// on return.
struct pt_regs *current_regs(void)
{
    return task_pt_regs(current);
}

// Without LL/SC: every exception and switch clears ll_bit, so a store made
// while it is still set was not interrupted.
int atomic_set_emulated(unsigned long addr, unsigned long new_val, unsigned long *old)
{
    int err;
    unsigned long val;
    do {
        ll_bit = 1;
        if (&ll_task)
            ll_task = current;
        // A fault returns the error at once and *old is left unwritten.
        err = get_user(val, (unsigned long __user *)addr);
        if (err)
            return err;
        err = put_user(new_val, (unsigned long __user *)addr);
        if (err)
            return err;
        // Orders the store before the ll_bit test, so an interruption after the store still forces
        // another pass.
        __asm__ __volatile__("sync" ::: "memory");
    } while (!ll_bit);
    *old = val;
    return 0;
}

} // namespace

extern "C" {

long sysm_pipe(void)
{
    if (!do_pipe_flags)
        return -ENOSYS;
    int fd[2];
    // fd[0] becomes the return value (v0) and fd[1] goes to register 3 (v1), so both descriptors
    // reach user mode.
    int error = do_pipe_flags(fd, 0);
    if (error)
        return error;
    current_regs()->regs[3] = (unsigned long)fd[1];
    return fd[0];
}

long SyS_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, long offset)
{
    // The byte offset must be a whole number of pages: with 4096-byte pages, 4097 & 4095 = 1 is
    // refused, while 8192 >> 12 passes page 2 on.
    if (offset & (PAGE_SIZE - 1))
        return -EINVAL;
    if (!SyS_mmap_pgoff)
        return -ENOSYS;
    return SyS_mmap_pgoff(addr, len, prot, flags, fd, (unsigned long)offset >> PAGE_SHIFT);
}

// The offset already counts pages and is passed through unchanged.
long SyS_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff)
{
    if (!SyS_mmap_pgoff)
        return -ENOSYS;
    return SyS_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

long SyS_set_thread_area(unsigned long addr)
{
    // Saved for the thread in every case; the CP0 register (4, select 2) is written only on CPUs
    // that have it.
    current_thread_info()->thread_pointer = addr;
    if (cpu_has_userlocal)
        __write_32bit_c0_register(4, 2, addr);
    return 0;
}

long sys_sysmips(long cmd, unsigned long arg1, unsigned long arg2)
{
    switch (cmd) {
    case MIPS_ATOMIC_SET: {
        // The word must be 4-byte aligned and in user range: arg1 = word + 2 has bit 1 set and
        // gets -EINVAL.
        if (arg1 & 3 || !access_ok((void __user *)arg1, 4))
            return -EINVAL;
        unsigned long old;
        int err = cpu_has_llsc ? mips_atomic_set_llsc(arg1, arg2, &old)
                               : atomic_set_emulated(arg1, arg2, &old);
        if (err)
            return err;
        // The old word goes back as it is, even when it looks like an error.
        struct pt_regs *regs = current_regs();
        regs->regs[2] = old;
        // a3 = 0 marks success for the o32 return convention.
        regs->regs[7] = 0;
        // Does not return, so this case never falls through into MIPS_FIXADE.
        mips_syscall_exit_frame(regs);
    }
    case MIPS_FIXADE:
        // Only bits 0 (TIF_FIXADE) and 1 (TIF_LOGADE) are allowed: 4 is refused, 3 sets both
        // flags, 0 clears both.
        if (arg1 & ~3ul)
            return -EINVAL;
        if (arg1 & 1)
            set_bit(TIF_FIXADE, &current_thread_info()->flags);
        else
            clear_bit(TIF_FIXADE, &current_thread_info()->flags);
        if (arg1 & 2)
            set_bit(TIF_LOGADE, &current_thread_info()->flags);
        else
            clear_bit(TIF_LOGADE, &current_thread_info()->flags);
        return 0;
    case FLUSH_CACHE:
        // Flushes every cache line whatever the arguments.
        __flush_cache_all();
        return 0;
    }
    // Any other command, for example 1, is refused.
    return -EINVAL;
}

long SyS_cachectl(char __user *addr, int nbytes, int op)
{
    // Not implemented: every call returns -ENOSYS whatever the arguments.
    return -ENOSYS;
}

} // extern "C"
