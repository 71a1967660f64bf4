// Where a faulting delay-slot instruction resumes once it has been emulated:
// the branch at EPC is evaluated against the saved registers, its link
// register written, and c0_epc moved to the target or past the delay slot.
#include <karvo/errno.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <asm/branch.h>
#include <asm/cpu-info.h>
#include <asm/fpu.h>
#include <asm/inst.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

namespace {

void set_reg(struct pt_regs *regs, unsigned int reg, unsigned long v)
{
    // Writing $0 means nothing; its frame slot keeps the system-call number.
    if (reg)
        regs->regs[reg] = v;
}

unsigned long branch_target(unsigned long epc, unsigned int insn)
{
    return epc + 4 + ((long)insn_simm(insn) << 2);
}

// A release-2 branch form on a release-6 core, which has no emulator for them.
int r2_branch_on_r6(void)
{
    printk(KERN_INFO "%s: R2 branch but r2-to-r6 emulator is not preset - sending SIGILL.\n",
           current->comm);
    force_sig(SIGILL, current);
    return -EFAULT;
}

// Taken: the target (a likely branch reports it); not taken: past the slot.
int conditional(struct pt_regs *regs, unsigned int insn, bool taken, bool likely)
{
    unsigned long epc = regs->cp0_epc;
    if (taken) {
        regs->cp0_epc = branch_target(epc, insn);
        return likely ? BRANCH_LIKELY_TAKEN : 0;
    }
    regs->cp0_epc = epc + 8;
    return 0;
}

int fp_condition_branch(struct pt_regs *regs, unsigned int insn)
{
    unsigned int rt = insn_rt(insn);
    unsigned int fcr31;
    if (is_fpu_owner())
        fcr31 = read_fcsr();
    else
        fcr31 = current->thread.fpu.fcr31;
    unsigned int cc = rt >> 2;
    unsigned int bit = cc ? 24 + cc : 23;
    bool set = (fcr31 >> bit) & 1;
    bool on_true = rt & 1;
    bool taken = on_true ? set : !set;
    // Only the condition-code-0 likely forms report a taken likely branch.
    return conditional(regs, insn, taken, rt == 2 || rt == 3);
}

// Release 6: branch on bit 0 of an FP register.
int fp_register_branch(struct pt_regs *regs, unsigned int insn)
{
    if (!used_math()) {
        if (!cpu_has_fpu) {
            u32 *w = (u32 *)current->thread.fpu.fpr;
            for (unsigned int i = 0; i < 2 * NUM_FPU_REGS; i++)
                w[i] = 0x7ff80000u;
            set_used_math();
        } else if (init_fpu()) {
            return -SIGFPE;
        } else {
            set_used_math();
        }
    }
    lose_fpu(1);
    u64 v = current->thread.fpu.fpr[insn_rt(insn)];
    if (cpu_has_fpu && own_fpu(1))
        return -SIGFPE;
    bool bit = v & 1;
    bool taken = insn_rs(insn) == bc1eqz_op ? !bit : bit;
    return conditional(regs, insn, taken, false);
}

} // namespace

extern "C" int __compute_return_epc_for_insn(struct pt_regs *regs, unsigned int insn)
{
    unsigned long epc = regs->cp0_epc;
    unsigned int rs = insn_rs(insn), rt = insn_rt(insn);
    // Register 0 reads 0 whatever its frame slot holds (a call number).
    long vs = rs ? (long)regs->regs[rs] : 0, vt = rt ? (long)regs->regs[rt] : 0;
    bool r6 = cpu_has_mips_r6;

    switch (insn_opcode(insn)) {
    case spec_op:
        switch (insn_func(insn)) {
        case jalr_op:
            // The link is written first: with rd = rs the jump takes the link.
            set_reg(regs, insn_rd(insn), epc + 8);
            regs->cp0_epc = rs ? regs->regs[rs] : 0;
            return 0;
        case jr_op:
            if (r6)
                return r2_branch_on_r6();
            regs->cp0_epc = (unsigned long)vs;
            return 0;
        }
        return 0;

    case bcond_op:
        switch (rt) {
        case bltz_op:
            return conditional(regs, insn, vs < 0, false);
        case bgez_op:
            return conditional(regs, insn, vs >= 0, false);
        case bltzl_op:
            if (r6)
                return r2_branch_on_r6();
            return conditional(regs, insn, vs < 0, true);
        case bgezl_op:
            if (r6)
                return r2_branch_on_r6();
            return conditional(regs, insn, vs >= 0, true);
        case bltzal_op:
        case bltzall_op:
        case bgezal_op:
        case bgezall_op: {
            if (r6 && (rs || rt == bltzall_op || rt == bgezall_op))
                return -SIGILL;
            bool likely = rt == bltzall_op || rt == bgezall_op;
            bool ge = rt == bgezal_op || rt == bgezall_op;
            regs->regs[31] = epc + 8;
            // Compared as the hardware does: with rs = 0, BGEZAL is the
            // always-taken BAL and BLTZAL is never taken (it only links).
            return conditional(regs, insn, ge ? vs >= 0 : vs < 0, likely);
        }
        case bposge32_op:
            if (!cpu_has_dsp) {
                printk("%s: DSP branch but not DSP ASE - sending SIGBUS.\n", current->comm);
                force_sig(SIGBUS, current);
                return -EFAULT;
            }
            {
                unsigned int dspcontrol;
                __asm__ __volatile__(".set push\n\t.set dsp\n\trddsp\t%0, 0x01\n\t.set pop"
                                     : "=r"(dspcontrol));
                return conditional(regs, insn, (dspcontrol & 0x7f) >= 32, false);
            }
        }
        return 0;

    case jal_op:
        regs->regs[31] = epc + 8;
        [[fallthrough]];
    case j_op:
        regs->cp0_epc = ((epc + 4) & 0xf0000000ul) | (insn_target(insn) << 2);
        return 0;

    case beq_op:
        return conditional(regs, insn, vs == vt, false);
    case bne_op:
        return conditional(regs, insn, vs != vt, false);
    case beql_op:
    case bnel_op:
        if (r6)
            return r2_branch_on_r6();
        return conditional(regs, insn, insn_opcode(insn) == beql_op ? vs == vt : vs != vt, true);

    case blez_op:
    case bgtz_op:
        if (r6 && rt) {
            // Compact compare-and-branch: no delay slot to return through.
            if (insn_opcode(insn) == blez_op && (!rs || rs == rt))
                regs->regs[31] = epc + 4;
            regs->cp0_epc = epc + 8;
            return 0;
        }
        return conditional(regs, insn, insn_opcode(insn) == blez_op ? vs <= 0 : vs > 0, false);
    case blezl_op:
    case bgtzl_op:
        if (r6) {
            if (!rt)
                return r2_branch_on_r6();
            regs->cp0_epc = epc + 8;
            return 0;
        }
        return conditional(regs, insn, insn_opcode(insn) == blezl_op ? vs <= 0 : vs > 0, true);

    case cop1_op:
        if (rs == bc_op)
            return fp_condition_branch(regs, insn);
        if (r6 && (rs == bc1eqz_op || rs == bc1nez_op))
            return fp_register_branch(regs, insn);
        return 0;

    // Release-6 compact branches and their neighbours.
    case addi_op:
    case daddi_op:
        if (!r6)
            return -SIGILL;
        if (rt && !rs)
            regs->regs[31] = epc + 4;
        regs->cp0_epc = epc + 8;
        return 0;
    case lwc2_op:
    case ldc2_op:
        if (!r6)
            return -SIGILL;
        regs->cp0_epc = epc + 8;
        return 0;
    case swc2_op:
        if (!r6)
            return -SIGILL;
        regs->regs[31] = epc + 4;
        regs->cp0_epc = epc + 4 + ((long)insn_simm(insn) << 2);
        return 0;
    case sdc2_op:
        if (!r6)
            return -SIGILL;
        if (rs)
            regs->regs[31] = epc + 4;
        regs->cp0_epc = epc + 8;
        return 0;
    }
    return 0;
}

extern "C" int __compute_return_epc(struct pt_regs *regs)
{
    unsigned long epc = regs->cp0_epc;
    if (epc & 3) {
        printk("%s: unaligned epc - sending SIGBUS.\n", current->comm);
        force_sig(SIGBUS, current);
        return -EFAULT;
    }
    unsigned int insn;
    if (__get_user(insn, (const unsigned int __user *)epc)) {
        force_sig(SIGSEGV, current);
        return -EFAULT;
    }
    return __compute_return_epc_for_insn(regs, insn);
}
