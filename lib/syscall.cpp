// Where another task stands in a system call, for the process files that
// report it.  The answer is only good while the task stays blocked, so it is
// collected between two looks at its switch count.
#include <karvo/errno.h>
#include <karvo/sched.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

#define NR_SYSCALL_INDIRECT 4000

namespace {

int collect_syscall(struct task_struct *target, long *callno, unsigned long args[6],
                    unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
    if (!target->stack) {
        // A task without a kernel stack never entered a system call.
        *callno = -1;
        return 0;
    }
    struct pt_regs *regs = task_pt_regs(target);
    *sp = regs->regs[29];
    *pc = regs->cp0_epc;
    *callno = task_thread_info(target)->syscall_nr;
    if (*callno == -1 || !maxargs)
        return 0;

    // The indirect call carries the real number in a0: its arguments start
    // one position later.
    unsigned int first = *callno == NR_SYSCALL_INDIRECT ? 1 : 0;
    for (unsigned int i = 0; i < maxargs; i++) {
        unsigned int n = first + i;
        if (n < 4) {
            args[i] = regs->regs[4 + n];
        } else {
            // Arguments five and six are on the user stack; a word the
            // address limit refuses reads as 0.
            unsigned long word = 0;
            const unsigned long __user *usp = (const unsigned long __user *)*sp;
            if (get_user(word, usp + n))
                word = 0;
            args[i] = word;
        }
    }
    return 0;
}

} // namespace

extern "C" int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
                                    unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
    if (maxargs > 6)
        return -EINVAL;
    if (target == current)
        return collect_syscall(target, callno, args, maxargs, sp, pc);

    long state = READ_ONCE(target->state);
    if (!state || !wait_task_inactive)
        return -EAGAIN;
    unsigned long ncsw = wait_task_inactive(target, state);
    if (!ncsw || collect_syscall(target, callno, args, maxargs, sp, pc) ||
        wait_task_inactive(target, state) != ncsw)
        return -EAGAIN;
    return 0;
}
