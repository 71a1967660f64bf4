// FPU ownership and the floating-point exceptions.  This core has no FPU:
// every FP instruction reaches the emulator, which works on the thread's
// saved context.  On cores with one, a thread owns the FPU while its
// context is live in it, and the emulator runs with that context saved.
#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/notifier.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/wait.h>
#include <asm/bitops.h>
#include <asm/fpu.h>
#include <asm/fpu_emulator.h>
#include <asm/kdebug.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

#define FPU_CSR_INV_X 0x00010000u
#define FPU_CSR_DIV_X 0x00008000u
#define FPU_CSR_OVF_X 0x00004000u
#define FPU_CSR_UDF_X 0x00002000u
#define FPU_CSR_INE_X 0x00001000u
#define FPE_FLTUNK (__SI_FAULT | 0)
#define MIPS_CONF5_FRE 0x00000100u
#define MSA_CSR_CAUSEF 0x0003f000u

// The user-mode Status image: the Status of the frame every entry from
// user mode saves at the top of the thread's stack.
static unsigned long *user_status(struct task_struct *tsk)
{
    auto *regs = (struct pt_regs *)((unsigned long)tsk->stack + THREAD_SIZE - 32) - 1;
    return &regs->cp0_status;
}

extern "C" void lose_fpu(int save)
{
    if (is_fpu_owner()) {
        if (save)
            _save_fp(current);
        clear_c0_status(ST0_CU1);
    } else if (read_c0_status() & ST0_CU1) {
        WARN(1, "Orphaned FPU left enabled");
        clear_c0_status(ST0_CU1);
    }
    *user_status(current) &= ~(unsigned long)ST0_CU1;
    clear_bit(TIF_USEDFPU, &current_thread_info()->flags);
}

// The register mode the thread asks for: hybrid needs FRE, 32-bit registers
// clear FR; the 64-bit mode is not offered by this kernel.
static int __own_fpu(void)
{
    unsigned long want_fr;
    if (test_thread_flag(TIF_HYBRID_FPREGS)) {
        if (!cpu_has_fre)
            return -EOPNOTSUPP;
        set_c0_config5(MIPS_CONF5_FRE);
        set_c0_status(ST0_CU1 | ST0_FR);
        want_fr = ST0_FR;
    } else if (test_thread_flag(TIF_32BIT_FPREGS)) {
        if (cpu_has_fre)
            clear_c0_config5(MIPS_CONF5_FRE);
        change_c0_status(ST0_CU1 | ST0_FR, ST0_CU1);
        want_fr = 0;
    } else {
        return -EOPNOTSUPP;
    }
    if ((read_c0_status() & ST0_FR) != want_fr) {
        clear_c0_status(ST0_CU1);
        return -EOPNOTSUPP;
    }
    unsigned long *status = user_status(current);
    *status = (*status & ~(unsigned long)ST0_FR) | ST0_CU1 | want_fr;
    set_bit(TIF_USEDFPU, &current_thread_info()->flags);
    return 0;
}

extern "C" int own_fpu(int restore)
{
    int ret = 0;
    if (cpu_has_fpu && !is_fpu_owner()) {
        ret = __own_fpu();
        if (restore && !ret)
            _restore_fp(current);
    }
    return ret;
}

extern "C" int init_fpu(void)
{
    int ret = 0;
    if (cpu_has_fpu) {
        ret = __own_fpu();
        if (!ret) {
            unsigned int config5 = 0;
            if (cpu_has_fre) {
                config5 = clear_c0_config5(MIPS_CONF5_FRE);
                __asm__ __volatile__("ehb" ::: "memory");
            }
            _init_fpu(current->thread.fpu.fcr31);
            if (cpu_has_fre)
                write_c0_config5(config5);
        }
    }
    return ret;
}

extern "C" int wait_on_fp_mode_switch(atomic_t *p)
{
    // Without a scheduler the waiter simply looks again.
    if (schedule)
        schedule();
    return 0;
}

// Weak so that images of the exception code alone need not carry the
// address-space code.
extern "C" struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) __weak;

extern "C" void force_fcr31_sig(unsigned long fcr31, void __user *fault_addr, struct task_struct *tsk)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = SIGFPE;
    info.si_addr = fault_addr;
    if (fcr31 & FPU_CSR_INV_X)
        info.si_code = FPE_FLTINV;
    else if (fcr31 & FPU_CSR_DIV_X)
        info.si_code = FPE_FLTDIV;
    else if (fcr31 & FPU_CSR_OVF_X)
        info.si_code = FPE_FLTOVF;
    else if (fcr31 & FPU_CSR_UDF_X)
        info.si_code = FPE_FLTUND;
    else if (fcr31 & FPU_CSR_INE_X)
        info.si_code = FPE_FLTRES;
    else
        info.si_code = FPE_FLTUNK;
    force_sig_info(SIGFPE, &info, tsk);
}

extern "C" int process_fpemu_return(int sig, void __user *fault_addr, unsigned long fcr31)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));

    switch (sig) {
    case 0:
        return 0;
    case SIGFPE:
        force_fcr31_sig(fcr31, fault_addr, current);
        return 1;
    case SIGBUS:
        info.si_signo = SIGBUS;
        info.si_code = BUS_ADRERR;
        info.si_addr = fault_addr;
        force_sig_info(SIGBUS, &info, current);
        return 1;
    case SIGSEGV: {
        struct mm_struct *mm = current->mm;
        unsigned long addr = (unsigned long)fault_addr;
        down_read(&mm->mmap_sem);
        // A task has an address space only with the code that brings find_vma.
        struct vm_area_struct *vma = find_vma ? find_vma(mm, addr) : nullptr;
        info.si_code = (vma && vma->vm_start <= addr) ? SEGV_ACCERR : SEGV_MAPERR;
        up_read(&mm->mmap_sem);
        info.si_signo = SIGSEGV;
        info.si_addr = fault_addr;
        force_sig_info(SIGSEGV, &info, current);
        return 1;
    }
    default:
        force_sig(sig, current);
        return 1;
    }
}

// Emulates the FP instruction at EPC and turns the outcome into a signal.
static void emulate_fp(struct pt_regs *regs, int xcp)
{
    void __user *fault_addr = nullptr;
    int sig = fpu_emulator_cop1Handler(regs, &current->thread.fpu, xcp, &fault_addr);
    unsigned long fcr31 = fcr31_enabled_causes(current->thread.fpu.fcr31);
    current->thread.fpu.fcr31 &= ~fcr31;
    if (xcp)
        own_fpu(1);
    process_fpemu_return(sig, fault_addr, fcr31);
}

// Coprocessor 1 unusable (and 3 on FPU-less cores): take the FPU, or emulate.
void mips_cpu_fpu(struct pt_regs *regs)
{
    struct mm_struct *mm = current->mm;
    if (mm && atomic_read(&mm->context.fp_mode_switching))
        out_of_line_wait_on_atomic_t(&mm->context.fp_mode_switching, wait_on_fp_mode_switch,
                                     STATE_KILLABLE);

    bool emulate;
    if (!used_math()) {
        if (!cpu_has_fpu) {
            // A quiet NaN in single and in double format.
            u32 *w = (u32 *)current->thread.fpu.fpr;
            for (unsigned int i = 0; i < 2 * NUM_FPU_REGS; i++)
                w[i] = 0x7ff80000u;
            set_used_math();
            emulate = true;
        } else if (init_fpu()) {
            emulate = true;
        } else {
            set_used_math();
            emulate = false;
        }
    } else {
        emulate = !cpu_has_fpu || own_fpu(1);
    }
    if (emulate)
        emulate_fp(regs, 0);
}

// An FP instruction the core reported as reserved: emulated with the
// thread's context out of the FPU.
void mips_ri_fpu(struct pt_regs *regs)
{
    lose_fpu(1);
    emulate_fp(regs, 1);
}

extern "C" void do_fpe(struct pt_regs *regs, unsigned long fcr31)
{
    current->thread.trap_nr = (regs->cp0_cause >> 2) & 0x1f;
    if (notify_die(DIE_FP, "FP exception", regs, 0, current->thread.trap_nr, SIGFPE) == NOTIFY_STOP)
        return;

    // Clear the causes first, so enabling interrupts cannot raise it again.
    write_fcsr(fcr31 & ~fcr31_enabled_causes(fcr31));
    local_irq_enable();

    die_if_kernel("FP exception in kernel code", regs);

    if (fcr31 & FCSR_UNI_X) {
        lose_fpu(1);
        emulate_fp(regs, 1);
        return;
    }
    process_fpemu_return(SIGFPE, (void __user *)regs->cp0_epc, fcr31);
}

extern "C" void do_msa_fpe(struct pt_regs *regs, unsigned int msacsr)
{
    current->thread.trap_nr = (regs->cp0_cause >> 2) & 0x1f;
    if (notify_die(DIE_MSAFP, "MSA FP exception", regs, 0, current->thread.trap_nr, SIGFPE) == NOTIFY_STOP)
        return;

    // ctcmsa MSACSR, $8: the causes cleared.
    register unsigned int v __asm__("$8") = msacsr & ~MSA_CSR_CAUSEF;
    __asm__ __volatile__(".word 0x783e4059" ::"r"(v) : "memory");
    local_irq_enable();

    die_if_kernel("do_msa_fpe invoked from kernel context!", regs);
    force_sig(SIGFPE, current);
}
