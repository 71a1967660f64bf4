// The o32 signal frames: building them on the user stack, returning from
// them through sigreturn, restarting interrupted system calls, and the
// return-to-user work that leads there.
#include <karvo/bitops.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/bitops.h>
#include <asm/cpu-info.h>
#include <asm/dsemul.h>
#include <asm/fpu.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/sigcontext.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <asm/ucontext.h>
#include <asm/vdso.h>
#include <karvo/mm_types.h>

extern "C" {
void mem_cgroup_handle_over_high(void) __weak;
__noreturn void syscall_exit(void);
int _save_fp_context(void __user *fpregs, void __user *csr);
int _restore_fp_context(void __user *fpregs, void __user *csr);
// These pointers are null until signal_setup fills them at arch_initcall time.
int (*save_fp_context)(void __user *sc);
int (*restore_fp_context)(void __user *sc);
int setup_frame(void __user *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
int setup_rt_frame(void __user *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
extern const struct mips_abi mips_abi;
}

namespace {

// Register 0's slot holds the call number while the frame is inside a
// system call; register 26's the caller's a3.
constexpr int REG_SYSCALL_NR = 0;
constexpr int REG_ORIG_A3 = 26;

// Writes the value's low 32 bits into the 64-bit slot's first word and zero into its second.
// get_slot reads back only the first word.
inline int put_slot(u64 __user *slot, unsigned long v)
{
    u32 __user *w = (u32 __user *)slot;
    return __put_user((u32)v, w) | __put_user(0u, w + 1);
}

inline int get_slot(unsigned long *v, const u64 __user *slot)
{
    u32 lo;
    int err = __get_user(lo, (const u32 __user *)slot);
    *v = lo;
    return err;
}

inline bool fr1_model(void)
{
    return !test_thread_flag(TIF_32BIT_FPREGS);
}

// The thread record's registers in the frame: every second one in the
// 32-bit model, all 32 otherwise.
int copy_fp_to_sigcontext(struct sigcontext __user *sc)
{
    int inc = test_thread_flag(TIF_32BIT_FPREGS) ? 2 : 1;
    int err = 0;
    for (int i = 0; i < NUM_FPU_REGS; i += inc) {
        u64 v = current->thread.fpu.fpr[i];
        u32 __user *w = (u32 __user *)&sc->sc_fpregs[i];
        err |= __put_user((u32)v, w);
        err |= __put_user((u32)(v >> 32), w + 1);
    }
    err |= __put_user(current->thread.fpu.fcr31, &sc->sc_fpc_csr);
    return err;
}

int copy_fp_from_sigcontext(struct sigcontext __user *sc)
{
    int inc = test_thread_flag(TIF_32BIT_FPREGS) ? 2 : 1;
    int err = 0;
    for (int i = 0; i < NUM_FPU_REGS; i += inc) {
        u32 lo, hi;
        const u32 __user *w = (const u32 __user *)&sc->sc_fpregs[i];
        err |= __get_user(lo, w);
        err |= __get_user(hi, w + 1);
        current->thread.fpu.fpr[i] = ((u64)hi << 32) | lo;
    }
    err |= __get_user(current->thread.fpu.fcr31, &sc->sc_fpc_csr);
    return err;
}

// Without math in use, only sc_used_math = 0 is written. Otherwise it retries until the copy
// succeeds, and it writes the used flags last.
int protected_save_fp_context(struct sigcontext __user *sc)
{
    if (!used_math())
        return __put_user(0u, &sc->sc_used_math);

    unsigned int used = USED_FP;
    if (fr1_model())
        used |= USED_FR1;
    if (test_thread_flag(TIF_HYBRID_FPREGS))
        used |= USED_HYBRID_FPRS;

    for (;;) {
        int err;
        // While the counter is raised, a missing user page fails the copy rather than being
        // faulted in. The loop then touches the pages and tries again.
        current->pagefault_disabled++;
        if (is_fpu_owner()) {
            err = save_fp_context(sc);
            current->pagefault_disabled--;
        } else {
            current->pagefault_disabled--;
            err = copy_fp_to_sigcontext(sc);
        }
        if (likely(!err))
            break;
        // Fault the pages in, then try again with the FPU kept.
        err = __put_user(0u, (u32 __user *)&sc->sc_fpregs[0]) |
              __put_user(0u, (u32 __user *)&sc->sc_fpregs[31]) | __put_user(0u, &sc->sc_fpc_csr);
        if (err)
            return err;
    }
    return __put_user(used, &sc->sc_used_math);
}

// The enabled exceptions whose cause bits are set in a saved FCSR: they are
// cleared in the frame and reported as SIGFPE.
int fpcsr_pending(unsigned int __user *fpcsr)
{
    unsigned int csr;
    int err = __get_user(csr, fpcsr);
    if (err)
        return err;
    // Shifting left by 5 lines each enable bit (bits 7–11) up with the cause bit five above it.
    // Bit 17 is always counted. For example, a csr with bits 7 and 12 set gives pending 0x1000,
    // which is cleared in the frame, and SIGFPE is returned.
    unsigned int enabled = ((csr << 5) & 0x1f000) | 0x20000;
    unsigned int pending = enabled & csr;
    if (!pending)
        return 0;
    csr &= ~pending;
    err = __put_user(csr, fpcsr);
    return err ? err : SIGFPE;
}

void drop_fpu(struct pt_regs *regs)
{
    // CU1 and TIF_USEDFPU are cleared whether or not the FPU was owned. The warning only reports
    // CU1 left on without ownership.
    if (is_fpu_owner()) {
        lose_fpu(0);
    } else if (regs->cp0_status & ST0_CU1) {
        printk(KERN_WARNING "Orphaned FPU left enabled\n");
    }
    regs->cp0_status &= ~ST0_CU1;
    clear_bit(TIF_USEDFPU, &current_thread_info()->flags);
}

// The result is 0 at the end marker, a positive signal number for a vector-unit record, and
// negative for a bad read or unknown word. The callers treat negative as a bad frame.
int restore_extcontext(void __user *base)
{
    u32 magic;
    if (__get_user(magic, (u32 __user *)base))
        return -EFAULT;
    if (magic == END_EXTCONTEXT_MAGIC)
        return 0;
    // A vector-unit context this kernel cannot restore.
    if (magic == MSA_EXTCONTEXT_MAGIC)
        return SIGSYS;
    return -EINVAL;
}

// Returns 0, a signal number to force, or a negative error. fpcsr_pending runs before the restore,
// so the FCSR loaded back already has its pending cause bits cleared.
int protected_restore_fp_context(struct pt_regs *regs, struct sigcontext __user *sc)
{
    unsigned int used;
    int err = __get_user(used, &sc->sc_used_math);
    if (err)
        return err;
    if (used & USED_FP)
        set_used_math();
    else
        clear_used_math();

    int sig = 0;
    if (!(used & USED_FP)) {
        drop_fpu(regs);
    } else {
        sig = fpcsr_pending(&sc->sc_fpc_csr);
        if (sig < 0)
            return sig;
        for (;;) {
            current->pagefault_disabled++;
            if (is_fpu_owner()) {
                err = restore_fp_context(sc);
                current->pagefault_disabled--;
            } else {
                current->pagefault_disabled--;
                err = copy_fp_from_sigcontext(sc);
            }
            if (likely(!err))
                break;
            u32 tmp;
            // Reading the first register slot, the last one and the FCSR faults their pages in
            // before the retry.
            err = __get_user(tmp, (u32 __user *)&sc->sc_fpregs[0]) |
                  __get_user(tmp, (u32 __user *)&sc->sc_fpregs[31]) | __get_user(tmp, &sc->sc_fpc_csr);
            if (err)
                return err;
        }
    }

    if (used & USED_EXTCONTEXT) {
        // The extended records follow the mask after the saved context.
        int ext = restore_extcontext((char __user *)sc + sizeof(*sc) + sizeof(sigset_t));
        if (ext)
            return ext;
    }
    return sig;
}

// Slot 0 is always written as zero. The DSP accumulators are truncated to 32 bits and the control
// word to its low 6 bits. The FP state is saved last.
int setup_sigcontext(struct pt_regs *regs, struct sigcontext __user *sc)
{
    int err = put_slot(&sc->sc_pc, regs->cp0_epc);
    err |= put_slot(&sc->sc_regs[0], 0);
    for (int i = 1; i < 32; i++)
        err |= put_slot(&sc->sc_regs[i], regs->regs[i]);
    err |= put_slot(&sc->sc_mdhi, regs->hi);
    err |= put_slot(&sc->sc_mdlo, regs->lo);
    if (cpu_has_dsp) {
        const unsigned long *acc = current->thread.dsp_acc;
        err |= __put_user((u32)acc[0], &sc->sc_hi1);
        err |= __put_user((u32)acc[1], &sc->sc_lo1);
        err |= __put_user((u32)acc[2], &sc->sc_hi2);
        err |= __put_user((u32)acc[3], &sc->sc_lo2);
        err |= __put_user((u32)acc[4], &sc->sc_hi3);
        err |= __put_user((u32)acc[5], &sc->sc_lo3);
        err |= __put_user((u32)(current->thread.dsp_control & 0x3f), &sc->sc_dsp);
    }
    err |= protected_save_fp_context(sc);
    return err;
}

// Register 0 is never read back. A fault on the integer registers returns before any FP state is
// touched.
int restore_sigcontext(struct pt_regs *regs, struct sigcontext __user *sc)
{
    // A call restarted through restart_syscall that this signal interrupted
    // ends with EINTR.
    current->restart_block.fn = do_no_restart_syscall;

    int err = get_slot(&regs->cp0_epc, &sc->sc_pc);
    err |= get_slot(&regs->hi, &sc->sc_mdhi);
    err |= get_slot(&regs->lo, &sc->sc_mdlo);
    if (cpu_has_dsp) {
        unsigned long *acc = current->thread.dsp_acc;
        u32 v;
        err |= __get_user(v, &sc->sc_hi1), acc[0] = v;
        err |= __get_user(v, &sc->sc_lo1), acc[1] = v;
        err |= __get_user(v, &sc->sc_hi2), acc[2] = v;
        err |= __get_user(v, &sc->sc_lo2), acc[3] = v;
        err |= __get_user(v, &sc->sc_hi3), acc[4] = v;
        err |= __get_user(v, &sc->sc_lo3), acc[5] = v;
        err |= __get_user(v, &sc->sc_dsp), current->thread.dsp_control = v & 0x3f;
    }
    for (int i = 1; i < 32; i++)
        err |= get_slot(&regs->regs[i], &sc->sc_regs[i]);
    if (err)
        return err;
    return protected_restore_fp_context(regs, sc);
}

bool sas_on_stack(unsigned long sp)
{
    return sas_ss_flags_on_stack(current->altstack_base, current->altstack_size, current->altstack_flags, sp);
}

void __user *get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size)
{
    // Room below the interrupted sp, for a handler entered in a delay slot
    // and for the o32 argument area.
    unsigned long sp = regs->regs[29] - 32;
    // The alternate stack is used only if it is configured and sp is not already on it. In that
    // case sp moves to its top.
    if ((ksig->ka.sa.sa_flags & SA_ONSTACK) && current->altstack_size && !sas_on_stack(sp))
        sp = current->altstack_base + current->altstack_size;
    // For example, sp 0x7fff1004 with a 0x2d0-byte frame becomes 0x7fff0fe4, then 0x7fff0d14,
    // aligned down to 0x7fff0d10.
    return (void __user *)((sp - frame_size) & ~7ul);
}

inline bool frame_ok(const void __user *frame, size_t size)
{
    return __access_ok((unsigned long)frame, size);
}

void set_handler_regs(struct pt_regs *regs, struct ksignal *ksig, void __user *frame, void __user *sig_return,
                      unsigned long a1, unsigned long a2)
{
    regs->regs[4] = (unsigned long)ksig->sig;
    regs->regs[5] = a1;
    regs->regs[6] = a2;
    regs->regs[29] = (unsigned long)frame;
    // The handler returns to sig_return, the vdso trampoline that enters sigreturn.
    regs->regs[31] = (unsigned long)sig_return;
    // Register 25 gets the handler's address as well as epc, as o32 position-independent code
    // expects.
    regs->regs[25] = regs->cp0_epc = (unsigned long)ksig->ka.sa.sa_handler;
}

// The restart decision for a frame inside a system call.
void restart_syscall_regs(struct pt_regs *regs)
{
    // Puts back a3 and the call number in v0, and steps epc back by 4, so the system call
    // instruction runs again.
    regs->regs[7] = regs->regs[REG_ORIG_A3];
    regs->regs[2] = regs->regs[REG_SYSCALL_NR];
    regs->cp0_epc -= 4;
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
    // After sigsuspend, the frame has to carry the mask saved before the suspend, so sigreturn
    // puts that mask back.
    sigset_t *oldset = test_thread_flag(TIF_RESTORE_SIGMASK) ? &current->saved_sigmask : &current->blocked;
    dsemul_thread_rollback(regs);

    // ERESTARTSYS restarts only under SA_RESTART, and ERESTARTNOINTR always restarts. The other
    // two end with EINTR. Clearing the slot afterwards stops a later pass from acting on it again.
    if (regs->regs[REG_SYSCALL_NR]) {
        switch (regs->regs[2]) {
        case ERESTART_RESTARTBLOCK:
        case ERESTARTNOHAND:
            regs->regs[2] = EINTR;
            break;
        case ERESTARTSYS:
            if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
                regs->regs[2] = EINTR;
                break;
            }
            restart_syscall_regs(regs);
            break;
        case ERESTARTNOINTR:
            restart_syscall_regs(regs);
            break;
        }
        regs->regs[REG_SYSCALL_NR] = 0;
    }

    const struct mips_abi *abi = current->thread.abi ? current->thread.abi : &mips_abi;
    // The return address is the vdso base plus the ABI's offset. With no mm, the base is 0.
    unsigned long vdso = current->mm ? (unsigned long)current->mm->context.vdso : 0;
    int ret;
    if (ksig->ka.sa.sa_flags & SA_SIGINFO)
        ret = abi->setup_rt_frame((void __user *)(vdso + abi->vdso->off_rt_sigreturn), ksig, regs, oldset);
    else
        ret = abi->setup_frame((void __user *)(vdso + abi->vdso->off_sigreturn), ksig, regs, oldset);
    signal_setup_done(ret, ksig, 0);
}

[[noreturn]] void leave_through_syscall_exit(struct pt_regs *regs)
{
    // The restored v0 and a3 go back unchanged: no result is stored over them.
    __asm__ __volatile__("move $29, %0\n\tj syscall_exit\n\tnop" ::"r"(regs));
    // The jump leaves with sp pointing at regs, and the nop fills the branch delay slot.
    __builtin_unreachable();
}

} // namespace

extern "C" {

int setup_frame(void __user *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set)
{
    struct sigframe __user *frame = (struct sigframe __user *)get_sigframe(ksig, regs, sizeof(*frame));
    if (!frame_ok(frame, sizeof(*frame)))
        return -EFAULT;
    int err = setup_sigcontext(regs, &frame->sf_sc);
    err |= copy_to_user(&frame->sf_mask, set, sizeof(*set)) ? -EFAULT : 0;
    if (err)
        return -EFAULT;
    // The handler gets a1 = 0 and a2 = the context. On any failure before this point, -EFAULT is
    // returned and the registers stay as they were.
    set_handler_regs(regs, ksig, frame, sig_return, 0, (unsigned long)&frame->sf_sc);
    return 0;
}

int setup_rt_frame(void __user *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set)
{
    struct rt_sigframe __user *frame = (struct rt_sigframe __user *)get_sigframe(ksig, regs, sizeof(*frame));
    if (!frame_ok(frame, sizeof(*frame)))
        return -EFAULT;
    int err = copy_siginfo_to_user(&frame->rs_info, &ksig->info);
    // Zero flags and a null link.
    err |= __put_user(0ul, &frame->rs_uc.uc_flags);
    err |= __put_user(0ul, (unsigned long __user *)&frame->rs_uc.uc_link);
    err |= __save_altstack(&frame->rs_uc.uc_stack, regs->regs[29]);
    err |= setup_sigcontext(regs, &frame->rs_uc.uc_mcontext);
    err |= copy_to_user(&frame->rs_uc.uc_sigmask, set, sizeof(*set)) ? -EFAULT : 0;
    if (err)
        return -EFAULT;
    // The handler's a1 and a2 are the siginfo and the ucontext.
    set_handler_regs(regs, ksig, frame, sig_return, (unsigned long)&frame->rs_info,
                     (unsigned long)&frame->rs_uc);
    return 0;
}

int smp_save_fp_context(void __user *sc)
{
    struct sigcontext __user *s = (struct sigcontext __user *)sc;
    return _save_fp_context(&s->sc_fpregs, &s->sc_fpc_csr);
}

int smp_restore_fp_context(void __user *sc)
{
    struct sigcontext __user *s = (struct sigcontext __user *)sc;
    return _restore_fp_context(&s->sc_fpregs, &s->sc_fpc_csr);
}

// Threads with no ABI of their own fall back to this table.
const struct mips_abi mips_abi = {
    .setup_frame = setup_frame,
    .setup_rt_frame = setup_rt_frame,
    .restart = 4253,
    .off_sc_fpregs = __builtin_offsetof(struct sigcontext, sc_fpregs),
    .off_sc_fpc_csr = __builtin_offsetof(struct sigcontext, sc_fpc_csr),
    .off_sc_used_math = __builtin_offsetof(struct sigcontext, sc_used_math),
    .vdso = &vdso_image,
};

static int __init signal_setup(void)
{
    // Frames built before this runs would call null pointers.
    save_fp_context = smp_save_fp_context;
    restore_fp_context = smp_restore_fp_context;
    return 0;
}
arch_initcall(signal_setup);

void do_signal(struct pt_regs *regs)
{
    struct ksignal ksig;
    if (get_signal(&ksig)) {
        handle_signal(&ksig, regs);
        return;
    }

    // With no handler, all three restart codes re-run the call. A restart-block call is sent to
    // the ABI's restart number with the original a3.
    if (regs->regs[REG_SYSCALL_NR]) {
        switch (regs->regs[2]) {
        case ERESTARTNOHAND:
        case ERESTARTSYS:
        case ERESTARTNOINTR:
            restart_syscall_regs(regs);
            break;
        case ERESTART_RESTARTBLOCK:
            regs->regs[2] = (current->thread.abi ? current->thread.abi : &mips_abi)->restart;
            regs->regs[7] = regs->regs[REG_ORIG_A3];
            regs->cp0_epc -= 4;
            break;
        }
        regs->regs[REG_SYSCALL_NR] = 0;
    }

    // No frame carries the mask sigsuspend saved: put it back now.
    if (test_and_clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags))
        set_current_blocked(&current->saved_sigmask);
}

void do_notify_resume(struct pt_regs *regs, void *unused, unsigned long thread_info_flags)
{
    // Interrupts are enabled before the signal and resume work. Signals are handled first.
    local_irq_enable();
    if (thread_info_flags & _TIF_SIGPENDING)
        do_signal(regs);
    if (thread_info_flags & (1ul << TIF_NOTIFY_RESUME)) {
        // The flag is cleared before the work runs, so a new request made during it is seen on the
        // next return.
        clear_bit(TIF_NOTIFY_RESUME, &current_thread_info()->flags);
        if (current->task_works)
            task_work_run();
        if (mem_cgroup_handle_over_high)
            mem_cgroup_handle_over_high();
    }
}

// ---- the system calls of the frames

void sys_sigreturn(void)
{
    struct pt_regs *regs = task_pt_regs(current);
    struct sigframe __user *frame = (struct sigframe __user *)regs->regs[29];
    sigset_t blocked;
    int sig;
    if (!frame_ok(frame, sizeof(*frame)) || __copy_from_user(&blocked, &frame->sf_mask, sizeof(blocked)))
        goto badframe;
    set_current_blocked(&blocked);
    sig = restore_sigcontext(regs, &frame->sf_sc);
    if (sig < 0)
        goto badframe;
    if (sig)
        force_sig(sig, current);
    leave_through_syscall_exit(regs);

badframe:
    force_sig(SIGSEGV, current);
}

void sys_rt_sigreturn(void)
{
    struct pt_regs *regs = task_pt_regs(current);
    struct rt_sigframe __user *frame = (struct rt_sigframe __user *)regs->regs[29];
    sigset_t set;
    int sig;
    if (!frame_ok(frame, sizeof(*frame)) || __copy_from_user(&set, &frame->rs_uc.uc_sigmask, sizeof(set)))
        goto badframe;
    set_current_blocked(&set);
    sig = restore_sigcontext(regs, &frame->rs_uc.uc_mcontext);
    if (sig < 0)
        goto badframe;
    if (sig)
        force_sig(sig, current);
    // The alternate-stack settings are restored only after a restore that did not fail.
    if (restore_altstack(&frame->rs_uc.uc_stack))
        goto badframe;
    leave_through_syscall_exit(regs);

badframe:
    force_sig(SIGSEGV, current);
}

// The o32 record: flags, handler, then a 16-byte mask of which only the
// first word is used.
struct o32_sigaction {
    unsigned int sa_flags;
    __sighandler_t sa_handler;
    unsigned long sa_mask[4];
};
// 4 + 4 + 16 = 24, which holds where pointers and unsigned long are 4 bytes.
static_assert(sizeof(struct o32_sigaction) == 24, "the o32 sigaction record is 24 bytes");

// A null act only queries, and a null oact skips the reply. Only the mask's first word is read,
// and on output words 1–3 are written as zero.
long sys_sigaction(int sig, const struct o32_sigaction __user *act, struct o32_sigaction __user *oact)
{
    struct k_sigaction new_ka, old_ka;
    if (act) {
        unsigned long mask;
        if (!__access_ok((unsigned long)act, sizeof(*act)))
            return -EFAULT;
        int err = __get_user(new_ka.sa.sa_handler, &act->sa_handler);
        err |= __get_user(new_ka.sa.sa_flags, &act->sa_flags);
        err |= __get_user(mask, &act->sa_mask[0]);
        if (err)
            return -EFAULT;
        siginitset(&new_ka.sa.sa_mask, mask);
    }
    int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        if (!__access_ok((unsigned long)oact, sizeof(*oact)))
            return -EFAULT;
        int err = __put_user(old_ka.sa.sa_flags, &oact->sa_flags);
        err |= __put_user(old_ka.sa.sa_handler, &oact->sa_handler);
        err |= __put_user(old_ka.sa.sa_mask.sig[0], &oact->sa_mask[0]);
        err |= __put_user(0ul, &oact->sa_mask[1]);
        err |= __put_user(0ul, &oact->sa_mask[2]);
        err |= __put_user(0ul, &oact->sa_mask[3]);
        if (err)
            return -EFAULT;
    }
    return ret;
}

long SyS_sigsuspend(sigset_t __user *uset)
{
    // Forwards with the full kernel sigset size, so the size check in sys_rt_sigsuspend always
    // matches.
    return sys_rt_sigsuspend(uset, sizeof(sigset_t));
}

} // extern "C"
