#pragma once
// Where execution resumes after an instruction in a branch delay slot has
// been emulated: the branch at EPC is evaluated against the saved registers.
#include <karvo/compiler.h>
#include <asm/ptrace.h>

// A branch-likely instruction was taken: its delay slot must still run.
#define BRANCH_LIKELY_TAKEN 0x0001

__BEGIN_DECLS
// 0 done, 1 a likely branch was taken, negative when nothing could be done
// (a signal may have been sent); c0_epc is then unchanged.
int __compute_return_epc(struct pt_regs *regs);
int __compute_return_epc_for_insn(struct pt_regs *regs, unsigned int insn);
__END_DECLS

// Steps c0_epc past the faulting instruction, through the branch when it
// sat in a delay slot.
static inline int compute_return_epc(struct pt_regs *regs)
{
    if (!delay_slot(regs)) {
        regs->cp0_epc += 4;
        return 0;
    }
    return __compute_return_epc(regs);
}
