// Unaligned loads and stores.  For the kernel, and for user programs that
// asked for it, the common integer accesses are emulated byte-wise or with
// the left/right partial instructions and execution continues after the
// instruction; everything else becomes a signal or an oops.
#include <karvo/debugfs.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <asm/branch.h>
#include <asm/cop2.h>
#include <asm/debug.h>
#include <asm/inst.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>

// Values of unaligned_action as do_ade reads them: SIGNAL sends SIGBUS without emulating, SHOW
// dumps the registers and then emulates, and QUIET or any other value emulates silently.
enum unaligned_action_mode {
    UNALIGNED_ACTION_QUIET = 0,
    UNALIGNED_ACTION_SIGNAL = 1,
    UNALIGNED_ACTION_SHOW = 2,
};

extern "C" {
// Counts emulated accesses, readable through debugfs; it is bumped only on paths that reach the
// end of emulate_load_store_insn's switch.
u32 unaligned_instructions;
// Chooses do_ade's behaviour and is writable through debugfs; as a zero-initialised global it
// starts as UNALIGNED_ACTION_QUIET.
u32 unaligned_action;

// A nonzero result is taken as the fault having been redirected, and the emulator then returns
// without raising a signal.
int fixup_exception(struct pt_regs *regs);
// The board's emulation of unaligned FP loads and stores: 0 done, -EINVAL
// not handled, -EFAULT a byte could not be copied.
int orvn_unaligned_fp(void __user *addr, unsigned int *insn, struct pt_regs *regs);
}

// Each access has an exception-table entry that makes it answer -EFAULT.
#define EXC(label) ".section __ex_table, \"a\"\n\t.word " label ", 4b\n\t.previous\n\t"

// Builds the halfword from the byte at addr+1 as the high byte and the byte at addr as the low
// byte. For example, 0x34 at addr and 0x12 at addr+1 give 0x1234. When sign is set, lb
// sign-extends the high byte, so 0x80 and 0xff give 0x...ff80. The result is 0 on success, or
// -EFAULT when either byte access jumps to the fixup at label 4.
static int load_half(unsigned long addr, unsigned long *value, bool sign)
{
    // t only holds the low byte before it is ORed in; the early-clobber constraints keep v, t and
    // res out of the register holding addr.
    unsigned long v, t;
    int res;
    if (sign)
        __asm__ __volatile__("1:\tlb\t%0, 1(%3)\n"
                             "2:\tlbu\t%1, 0(%3)\n\t"
                             "sll\t%0, %0, 8\n\t"
                             "or\t%0, %0, %1\n\t"
                             "li\t%2, 0\n"
                             "3:\n\t"
                             ".section .fixup, \"ax\"\n"
                             "4:\tli\t%2, %4\n\t"
                             "j\t3b\n\t"
                             ".previous\n\t" EXC("1b") EXC("2b")
                             : "=&r"(v), "=&r"(t), "=&r"(res)
                             : "r"(addr), "i"(-EFAULT)
                             : "memory");
    else
        __asm__ __volatile__("1:\tlbu\t%0, 1(%3)\n"
                             "2:\tlbu\t%1, 0(%3)\n\t"
                             "sll\t%0, %0, 8\n\t"
                             "or\t%0, %0, %1\n\t"
                             "li\t%2, 0\n"
                             "3:\n\t"
                             ".section .fixup, \"ax\"\n"
                             "4:\tli\t%2, %4\n\t"
                             "j\t3b\n\t"
                             ".previous\n\t" EXC("1b") EXC("2b")
                             : "=&r"(v), "=&r"(t), "=&r"(res)
                             : "r"(addr), "i"(-EFAULT)
                             : "memory");
    *value = v;
    // The caller reads value only when res is 0.
    return res;
}

// The lwl at addr+3 and lwr at addr together gather the four bytes at addr..addr+3 into one
// register, whatever the alignment of addr.
static int load_word(unsigned long addr, unsigned long *value)
{
    // The operand is "+&r" and starts at zero because lwl and lwr each merge their bytes into the
    // register's existing contents rather than replacing it.
    unsigned long v = 0;
    int res;
    __asm__ __volatile__("1:\tlwl\t%0, 3(%2)\n"
                         "2:\tlwr\t%0, 0(%2)\n\t"
                         "li\t%1, 0\n"
                         "3:\n\t"
                         ".section .fixup, \"ax\"\n"
                         "4:\tli\t%1, %3\n\t"
                         "j\t3b\n\t"
                         ".previous\n\t" EXC("1b") EXC("2b")
                         : "+&r"(v), "=&r"(res)
                         : "r"(addr), "i"(-EFAULT)
                         : "memory");
    *value = v;
    return res;
}

// The low byte first, then the next one.
static int store_half(unsigned long addr, unsigned long value)
{
    unsigned long t;
    int res;
    // If the second sb faults, the first byte has already been written while res still becomes
    // -EFAULT.
    __asm__ __volatile__("1:\tsb\t%2, 0(%3)\n\t"
                         "srl\t%0, %2, 8\n"
                         "2:\tsb\t%0, 1(%3)\n\t"
                         "li\t%1, 0\n"
                         "3:\n\t"
                         ".section .fixup, \"ax\"\n"
                         "4:\tli\t%1, %4\n\t"
                         "j\t3b\n\t"
                         ".previous\n\t" EXC("1b") EXC("2b")
                         : "=&r"(t), "=&r"(res)
                         : "r"(value), "r"(addr), "i"(-EFAULT)
                         : "memory");
    return res;
}

// The swl/swr pair writes the low four bytes of value to addr..addr+3, mirroring load_word's
// offsets.
static int store_word(unsigned long addr, unsigned long value)
{
    int res;
    __asm__ __volatile__("1:\tswl\t%1, 3(%2)\n"
                         "2:\tswr\t%1, 0(%2)\n\t"
                         "li\t%0, 0\n"
                         "3:\n\t"
                         ".section .fixup, \"ax\"\n"
                         "4:\tli\t%0, %3\n\t"
                         "j\t3b\n\t"
                         ".previous\n\t" EXC("1b") EXC("2b")
                         : "=&r"(res)
                         : "r"(value), "r"(addr), "i"(-EFAULT)
                         : "memory");
    return res;
}

// Register 0 reads as zero, so a load aimed at it is dropped instead of being stored in regs[0].
static void set_reg(struct pt_regs *regs, unsigned int reg, unsigned long v)
{
    if (reg)
        regs->regs[reg] = v;
}

// Fetches the instruction at pc, range-checks addr for the access size, performs the access,
// advances the saved pc past the instruction and any branch, and counts the success. Any failure
// ends in one of the three labels below.
static void emulate_load_store_insn(struct pt_regs *regs, unsigned long addr, unsigned long pc)
{
    // Saved so that the fault path can undo compute_return_epc, which may already have moved epc
    // and written a link into r31, leaving the state as it was when the exception occurred.
    unsigned long origpc = regs->cp0_epc, orig31 = regs->regs[31];
    unsigned int insn;
    unsigned long value;
    unsigned int rt;

    if (__get_user(insn, (unsigned int __user *)pc))
        goto fault;
    rt = insn_rt(insn);

    switch (insn_opcode(insn)) {
    // A load writes its register after the advance: a load into r31 in a
    // delay slot keeps the loaded value rather than the branch's link.  An
    // advance that fails has signalled already: the access is left undone
    // and not counted.
    case lh_op:
    // lh and lhu share one path; the opcode chooses the sign handling both in load_half and in the
    // cast below.
    case lhu_op:
        if (!__access_ok(addr, 2))
            goto sigbus;
        if (load_half(addr, &value, insn_opcode(insn) == lh_op))
            goto fault;
        if (compute_return_epc(regs) < 0)
            return;
        // For lh, the low 16 bits are sign-extended again. For example, 0xff80 becomes (long)-128,
        // which is all ones above bit 7.
        set_reg(regs, rt, insn_opcode(insn) == lh_op ? (unsigned long)(long)(s16)value : value);
        break;
    case lw_op:
        if (!__access_ok(addr, 4))
            goto sigbus;
        if (load_word(addr, &value))
            goto fault;
        if (compute_return_epc(regs) < 0)
            return;
        set_reg(regs, rt, value);
        break;
    // A store advances first.
    case sh_op:
        if (!__access_ok(addr, 2))
            goto sigbus;
        if (compute_return_epc(regs) < 0)
            return;
        // When rt is 0, zero is stored rather than whatever regs[0] holds.
        if (store_half(addr, rt ? regs->regs[rt] : 0))
            goto fault;
        break;
    case sw_op:
        if (!__access_ok(addr, 4))
            goto sigbus;
        if (compute_return_epc(regs) < 0)
            return;
        if (store_word(addr, rt ? regs->regs[rt] : 0))
            goto fault;
        break;

    case lwc1_op:
    case ldc1_op:
    case swc1_op:
    case sdc1_op:
    // The board routine performs the FP access itself. -EFAULT takes the fault path, any other
    // nonzero result takes SIGBUS, and epc advances only after success.
    case cop1x_op: {
        int res = orvn_unaligned_fp((void __user *)addr, &insn, regs);
        if (res == -EFAULT)
            goto fault;
        if (res)
            goto sigbus;
        if (compute_return_epc(regs) < 0)
            return;
        break;
    }

    // The notifier completes the instruction.
    case lwc2_op:
        // These coprocessor-2 cases are counted below without this function checking or touching
        // addr.
        cu2_notifier_call_chain(CU2_LWC2_OP, regs);
        break;
    case ldc2_op:
        cu2_notifier_call_chain(CU2_LDC2_OP, regs);
        break;
    case swc2_op:
        cu2_notifier_call_chain(CU2_SWC2_OP, regs);
        break;
    case sdc2_op:
        cu2_notifier_call_chain(CU2_SDC2_OP, regs);
        break;

    // These cannot be unaligned: the address must lie outside the allowed space.
    case ldl_op:
    case ldr_op:
    case lb_op:
    case lwl_op:
    case lbu_op:
    case lwr_op:
    case sb_op:
    case swl_op:
    case sdl_op:
    case sdr_op:
    case swr_op:
    case ll_op:
    case lld_op:
    case sc_op:
    case scd_op:
        goto sigbus;

    // Any opcode not listed above cannot be emulated here and raises SIGILL.
    default:
        goto sigill;
    }

    unaligned_instructions++;
    return;

// Kernel accesses that have an exception-table entry resume at their fixup. Other kernel faults
// oops, and user tasks get SIGSEGV.
fault:
    regs->cp0_epc = origpc;
    regs->regs[31] = orig31;
    if (fixup_exception(regs))
        return;
    die_if_kernel("Unhandled kernel unaligned access", regs);
    force_sig(SIGSEGV, current);
    return;

sigbus:
    die_if_kernel("Unhandled kernel unaligned access", regs);
    force_sig(SIGBUS, current);
    return;

sigill:
    die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs);
    force_sig(SIGILL, current);
}

// Checks run in this order: an unaligned fetch gets SIGBUS, then a user task without TIF_FIXADE
// gets SIGBUS, then SIGNAL mode gets SIGBUS in either mode, then SHOW dumps the registers, and
// finally the access is emulated.
extern "C" void do_ade(struct pt_regs *regs)
{
    // The instruction fetch itself was unaligned.
    if (regs->cp0_badvaddr == regs->cp0_epc)
        goto sigbus;

    if (user_mode(regs)) {
        if (!test_thread_flag(TIF_FIXADE))
            goto sigbus;
        if (unaligned_action == UNALIGNED_ACTION_SIGNAL)
            goto sigbus;
    } else if (unaligned_action == UNALIGNED_ACTION_SIGNAL) {
        goto sigbus;
    }

    if (unaligned_action == UNALIGNED_ACTION_SHOW)
        show_registers(regs);

    {
        // For a kernel-mode fault, the address limit is widened to KERNEL_DS so that kernel
        // addresses pass __access_ok in the emulator. The previous limit is restored afterwards in
        // both cases.
        unsigned long seg = get_fs();
        if (!user_mode(regs))
            set_fs(KERNEL_DS);
        // cp0_badvaddr is the unaligned data address, and exception_epc supplies the pc the
        // instruction is fetched from.
        emulate_load_store_insn(regs, regs->cp0_badvaddr, exception_epc(regs));
        set_fs(seg);
    }
    return;

sigbus:
    die_if_kernel("Kernel unaligned instruction access", regs);
    force_sig(SIGBUS, current);
}

// Returns -ENODEV when there is no MIPS debugfs directory. The counter is created read-only (0444)
// and the action is writable by its owner (0644).
static int __init debugfs_unaligned(void)
{
    if (!mips_debugfs_dir)
        return -ENODEV;
    if (!debugfs_create_u32("unaligned_instructions", 0444, mips_debugfs_dir, &unaligned_instructions))
        return -ENOMEM;
    if (!debugfs_create_u32("unaligned_action", 0644, mips_debugfs_dir, &unaligned_action))
        return -ENOMEM;
    return 0;
}
arch_initcall(debugfs_unaligned);
