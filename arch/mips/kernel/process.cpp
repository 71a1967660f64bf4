// A task's architecture state: the kernel stack and registers of a new
// task, the program start, the switch step around resume, the per-process
// FP register mode, and the stack unwinder that reads function prologues.
#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kallsyms.h>
#include <karvo/missing.h>
#include <karvo/mm_types.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sections.h>
#include <karvo/signal.h>
#include <karvo/smp.h>
#include <karvo/string.h>
#include <asm/bitops.h>
#include <asm/cpu-info.h>
#include <asm/dsemul.h>
#include <asm/fpu.h>
#include <asm/fpu_emulator.h>
#include <asm/inst.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/traps.h>

#define ADDR_NO_RANDOMIZE 0x0040000u
// These are the mode bits that mips_get_process_fp_mode returns and mips_set_process_fp_mode
// accepts.
#define PR_FP_MODE_FR (1 << 0)
#define PR_FP_MODE_FRE (1 << 1)
#define MIPS_FPIR_F64 (1u << 22)

extern "C" {
// On cores without cpu_has_rw_llb, mips_switch_prepare clears this at every switch.
extern unsigned int ll_bit;
// The SMP support's: until it is in the image only the boot CPU runs, and
// it never goes down.
extern struct cpumask cpu_callin_map __weak;
// These are weak, and each is tested by address before use.
void play_dead(void) __weak;
// The address-space layout's setting and the random-number driver's.
extern int randomize_va_space __weak;
unsigned int get_random_int(void) __weak;
void dump_stack(void);
void force_fcr31_sig(unsigned long fcr31, void __user *fault_addr, struct task_struct *tsk);
}

// The user register frame sits directly below the top 32 bytes of the task's stack; the unwinder's
// stack_top uses the same top, so the frame lies wholly within its range.
static struct pt_regs *task_user_regs(struct task_struct *tsk)
{
    return (struct pt_regs *)((unsigned long)tsk->stack + THREAD_SIZE - 32) - 1;
}

static bool test_tsk_flag(struct task_struct *tsk, int flag)
{
    return test_ti_thread_flag(task_thread_info(tsk), flag);
}

static void clear_tsk_flag(struct task_struct *tsk, int flag)
{
    clear_bit(flag, &task_thread_info(tsk)->flags);
}

static void set_tsk_flag(struct task_struct *tsk, int flag)
{
    set_bit(flag, &task_thread_info(tsk)->flags);
}

// ---------------------------------------------------------------- the switch step

extern "C" void mips_switch_prepare(struct task_struct *prev, struct task_struct *next)
{
    // prev gives the FPU up, saving what is live in it.
    if (cpu_has_fpu && test_tsk_flag(prev, TIF_USEDFPU)) {
        // The registers are saved while CU1 still enables the FPU, and CU1 is dropped only
        // afterwards.
        _save_fp(prev);
        clear_c0_status(ST0_CU1);
    } else if (read_c0_status() & ST0_CU1) {
        WARN(1, "Orphaned FPU left enabled");
        clear_c0_status(ST0_CU1);
    }
    // prev's saved user Status loses CU1 too, so its next FP instruction in user mode takes a
    // coprocessor-unusable exception instead of using registers it no longer owns.
    task_user_regs(prev)->cp0_status &= ~(unsigned long)ST0_CU1;
    clear_tsk_flag(prev, TIF_USEDFPU);

    // Causes next left enabled in its FCSR are delivered as SIGFPE now.
    if (next->flags & PF_USED_MATH) {
        unsigned long fcr31 = next->thread.fpu.fcr31;
        unsigned long pending = fcr31_enabled_causes(fcr31);
        if (pending) {
            // The causes are cleared from the saved FCSR before the signal, so restoring it later
            // does not raise the same exception again.
            next->thread.fpu.fcr31 = fcr31 & ~pending;
            force_fcr31_sig(pending, (void __user *)task_user_regs(next)->cp0_epc, next);
        }
    }

    // The DSP accumulators ac1 to ac3 (hi and lo of each) and DSPControl are saved into prev and
    // loaded from next.
    if (cpu_has_dsp) {
        unsigned long *acc = prev->thread.dsp_acc;
        __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                             "mfhi\t%0, $ac1\n\tmflo\t%1, $ac1\n\t"
                             "mfhi\t%2, $ac2\n\tmflo\t%3, $ac2\n\t"
                             "mfhi\t%4, $ac3\n\tmflo\t%5, $ac3\n\t"
                             "rddsp\t%6, 0x3f\n\t.set pop"
                             : "=r"(acc[0]), "=r"(acc[1]), "=r"(acc[2]), "=r"(acc[3]), "=r"(acc[4]),
                               "=r"(acc[5]), "=r"(prev->thread.dsp_control));
        acc = next->thread.dsp_acc;
        __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                             "mthi\t%0, $ac1\n\tmtlo\t%1, $ac1\n\t"
                             "mthi\t%2, $ac2\n\tmtlo\t%3, $ac2\n\t"
                             "mthi\t%4, $ac3\n\tmtlo\t%5, $ac3\n\t"
                             "wrdsp\t%6, 0x3f\n\t.set pop" ::"r"(acc[0]),
                             "r"(acc[1]), "r"(acc[2]), "r"(acc[3]), "r"(acc[4]), "r"(acc[5]),
                             "r"(next->thread.dsp_control));
    }

    // An SC after a switch must fail.
    if (cpu_has_rw_llb)
        __write_32bit_c0_register(17, 0, 0);
    else
        ll_bit = 0;

    // With cpu_has_userlocal, next's thread_pointer goes into coprocessor-0 register 4 select 2 at
    // every switch.
    if (cpu_has_userlocal)
        __write_32bit_c0_register(4, 2, task_thread_info(next)->thread_pointer);
}

// ---------------------------------------------------------------- new tasks

extern "C" int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg,
                           struct task_struct *p)
{
    struct thread_info *ti = task_thread_info(p);
    struct pt_regs *childregs = task_user_regs(p);

    p->set_child_tid = p->clear_child_tid = nullptr;
    // The child's kernel Status is the current one without CU1 and CU2, so no coprocessor access
    // carries over.
    p->thread.cp0_status = read_c0_status() & ~(ST0_CU2 | ST0_CU1);

    // For a kernel thread the user frame is zeroed with EXL set, usp and kthread_arg are parked in
    // the saved reg16 and reg17, and the child starts at ret_from_kernel_thread.
    if (unlikely(p->flags & PF_KTHREAD)) {
        memset(childregs, 0, sizeof(*childregs));
        ti->address_limit = KERNEL_DS;
        p->thread.reg16 = usp;
        p->thread.reg17 = kthread_arg;
        p->thread.reg29 = (unsigned long)childregs;
        p->thread.reg31 = (unsigned long)ret_from_kernel_thread;
        childregs->cp0_status = p->thread.cp0_status | ST0_EXL;
        return 0;
    }

    *childregs = *task_user_regs(current);
    // The child's registers 2 and 7 are zeroed, so its system call returns 0 with no error.
    childregs->regs[7] = 0;
    childregs->regs[2] = 0;
    // A usp of 0 keeps the parent's stack pointer.
    if (usp)
        childregs->regs[29] = usp;
    ti->address_limit = USER_DS;

    // reg29 and reg31 are the stack pointer and resume address, so the child first runs
    // ret_from_fork with its stack pointer at its own frame.
    p->thread.reg29 = (unsigned long)childregs;
    p->thread.reg31 = (unsigned long)ret_from_fork;

    // A new task starts without the FPU.
    childregs->cp0_status &= ~(ST0_CU2 | ST0_CU1);
    clear_tsk_flag(p, TIF_USEDFPU);
    clear_tsk_flag(p, TIF_USEDMSA);
    clear_tsk_flag(p, TIF_MSA_CTX_LIVE);
    atomic_set(&p->thread.dsemul_frame, DSEMUL_NO_FRAME);

    // The TLS value is read from the parent's frame because the child's copy of register 7 was
    // zeroed above.
    if (clone_flags & CLONE_SETTLS)
        ti->thread_pointer = task_user_regs(current)->regs[7];
    return 0;
}

extern "C" int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
    // FP and DSP state live in the hardware is flushed into current's thread record before the
    // copy, so the copy holds it.
    if (is_fpu_owner())
        _save_fp(current);
    if (cpu_has_dsp) {
        unsigned long *acc = current->thread.dsp_acc;
        __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                             "mfhi\t%0, $ac1\n\tmflo\t%1, $ac1\n\t"
                             "mfhi\t%2, $ac2\n\tmflo\t%3, $ac2\n\t"
                             "mfhi\t%4, $ac3\n\tmflo\t%5, $ac3\n\t"
                             "rddsp\t%6, 0x3f\n\t.set pop"
                             : "=r"(acc[0]), "=r"(acc[1]), "=r"(acc[2]), "=r"(acc[3]), "=r"(acc[4]),
                               "=r"(acc[5]), "=r"(current->thread.dsp_control));
    }
    *dst = *src;
    return 0;
}

extern "C" void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp)
{
    // Status loses CU0, CU1, FR and the KSU field, then gets user mode; FP, MSA, delay-slot
    // emulation and DSP state all start empty for the new program.
    unsigned long status = regs->cp0_status;
    status &= ~(unsigned long)(ST0_CU0 | ST0_CU1 | ST0_FR | ST0_KSU);
    status |= ST0_KSU_USER;
    regs->cp0_status = status;
    lose_fpu(0);
    clear_bit(TIF_MSA_CTX_LIVE, &current_thread_info()->flags);
    clear_used_math();
    atomic_set(&current->thread.dsemul_frame, DSEMUL_NO_FRAME);
    if (cpu_has_dsp) {
        memset(current->thread.dsp_acc, 0, sizeof(current->thread.dsp_acc));
        current->thread.dsp_control = 0;
    }
    regs->cp0_epc = pc;
    regs->regs[29] = sp;
}

extern "C" void exit_thread(struct task_struct *tsk)
{
    // Only tasks without PF_KTHREAD get dsemul_thread_cleanup.
    if (!(tsk->flags & PF_KTHREAD))
        dsemul_thread_cleanup(tsk);
}

// ---------------------------------------------------------------- FP register mode

extern "C" int mips_get_process_fp_mode(struct task_struct *task)
{
    // A task with neither flag reports FR, value 1; a task with 32-bit registers in hybrid mode
    // reports FRE alone, value 2.
    int value = 0;
    if (!test_tsk_flag(task, TIF_32BIT_FPREGS))
        value |= PR_FP_MODE_FR;
    if (test_tsk_flag(task, TIF_HYBRID_FPREGS))
        value |= PR_FP_MODE_FRE;
    return value;
}

// Each other CPU runs this; if its current task shares the mm that changes mode, it gives the FPU
// up, so the new mode applies when the FPU is granted again.
extern "C" void prepare_for_fp_mode_switch(void *info)
{
    if (current->mm == (struct mm_struct *)info)
        lose_fpu(1);
}

extern "C" int mips_set_process_fp_mode(struct task_struct *task, unsigned int value)
{
    const unsigned int known_bits = PR_FP_MODE_FR | PR_FP_MODE_FRE;

    // Unknown bits are rejected before any check of the hardware.
    if (value & ~known_bits)
        return -EOPNOTSUPP;
    // The emulator takes every mode; a hardware FPU only those it has.
    if (cpu_has_fpu) {
        // FR needs F64 in the FPU id and FRE needs cpu_has_fre, and an R6 core takes only FR set,
        // so value 0 there returns -EOPNOTSUPP.
        if ((value & PR_FP_MODE_FR) && !(boot_cpu_data.fpu_id & MIPS_FPIR_F64))
            return -EOPNOTSUPP;
        if ((value & PR_FP_MODE_FRE) && !cpu_has_fre)
            return -EOPNOTSUPP;
        if (!(value & PR_FP_MODE_FR) && cpu_has_mips_r6)
            return -EOPNOTSUPP;
    }

    struct mm_struct *mm = task->mm;
    if (mm == current->mm)
        lose_fpu(1);

    // FPU grants wait while the mark is up.
    if (mm) {
        // The first fence makes the mark visible before other CPUs are asked to drop the FPU; the
        // second makes the new flags visible before it falls.
        atomic_set(&mm->context.fp_mode_switching, 1);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // With one CPU online, the lose_fpu above covers the only CPU.
        if (num_online_cpus() > 1) {
            if (smp_call_function)
                smp_call_function(prepare_for_fp_mode_switch, mm, 1);
            else
                call_missing("smp_call_function: the FP mode switch of the other CPUs");
        }
    }

    // Without the thread-group code every task is its group's only thread.
    struct task_struct *t = task;
    // The do-while always updates the given task; without next_thread it stops after that one,
    // otherwise it walks the thread list until it comes back to the task.
    do {
        if (value & PR_FP_MODE_FR) {
            clear_tsk_flag(t, TIF_32BIT_FPREGS);
        } else {
            set_tsk_flag(t, TIF_32BIT_FPREGS);
            clear_tsk_flag(t, TIF_MSA_CTX_LIVE);
        }
        if (value & PR_FP_MODE_FRE)
            set_tsk_flag(t, TIF_HYBRID_FPREGS);
        else
            clear_tsk_flag(t, TIF_HYBRID_FPREGS);
    } while (next_thread && (t = next_thread(t)) != task);

    if (mm) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        atomic_set(&mm->context.fp_mode_switching, 0);
    }
    return 0;
}

// ---------------------------------------------------------------- the unwinder

struct mips_frame_info {
    // func is the start address, func_size the bytes before the pc to scan, frame_size the bytes
    // subtracted from sp, and pc_offset the word index of the saved ra, or -1.
    void *func;
    unsigned long func_size;
    int frame_size;
    int pc_offset;
};

// frame_info_init fills this once at start-up; thread_saved_pc and get_wchan read it.
static struct mips_frame_info schedule_mfi;

// Only j, jal, jr and jalr count as jumps; branches do not.
static bool is_jump_ins(unsigned int insn)
{
    unsigned int op = insn_opcode(insn);
    if (op == j_op || op == jal_op)
        return true;
    return op == spec_op && (insn_func(insn) == jr_op || insn_func(insn) == jalr_op);
}

static bool is_sp_move_ins(unsigned int insn)
{
    unsigned int op = insn_opcode(insn);
    return (op == addiu_op || op == daddiu_op) && insn_rs(insn) == 29 && insn_rt(insn) == 29;
}

static bool is_ra_save_ins(unsigned int insn)
{
    unsigned int op = insn_opcode(insn);
    return (op == sw_op || op == sd_op) && insn_rt(insn) == 31 && insn_rs(insn) == 29;
}

// 0 with the frame size and the saved-ra slot found, 1 for a leaf (a jump
// came first, or the scan ended), -1 without a function.
extern "C" int get_frame_info(struct mips_frame_info *info)
{
    info->pc_offset = -1;
    info->frame_size = 0;
    if (!info->func)
        return -1;

    const u32 *ip = (const u32 *)info->func;
    unsigned long max_insns = info->func_size / sizeof(u32);
    // The scan is capped at 128 instructions, 512 bytes of prologue.
    if (max_insns > 128)
        max_insns = 128;

    for (unsigned long i = 0; i < max_insns; i++) {
        u32 insn = ip[i];
        if (is_jump_ins(insn))
            return 1;
        // No ra store is looked for until sp is lowered; "addiu sp,sp,-32; sw ra,28(sp)" gives
        // frame_size 32 and, with 4-byte longs, pc_offset 7.
        if (!info->frame_size) {
            if (is_sp_move_ins(insn) && insn_simm(insn) < 0)
                info->frame_size = -insn_simm(insn);
            continue;
        }
        if (is_ra_save_ins(insn)) {
            info->pc_offset = insn_simm(insn) / (int)sizeof(long);
            return 0;
        }
    }
    return 1;
}

extern "C" unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp, unsigned long pc,
                                                 unsigned long *ra)
{
    const unsigned long stack_top = stack_page + THREAD_SIZE - 32;

    if (!stack_page)
        return 0;

    // An exception frame: continue in the interrupted kernel code.
    if (pc == (unsigned long)ret_from_irq || pc == (unsigned long)ret_from_exception) {
        // The saved frame must lie wholly between stack_page and stack_top before it is read.
        if (*sp >= stack_page && *sp + sizeof(struct pt_regs) <= stack_top) {
            struct pt_regs *regs = (struct pt_regs *)*sp;
            pc = regs->cp0_epc;
            if (!user_mode(regs) && __kernel_text_address(pc)) {
                *sp = regs->regs[29];
                *ra = regs->regs[31];
                return pc;
            }
        }
        return 0;
    }

    unsigned long size, ofs;
    if (!kallsyms_lookup_size_offset(pc, &size, &ofs))
        return 0;
    // At the first instruction nothing is on the stack yet: ra is the caller.
    if (unlikely(ofs == 0)) {
        pc = *ra;
        *ra = 0;
        return pc;
    }

    struct mips_frame_info info;
    info.func = (void *)(pc - ofs);
    // Only instructions before pc are scanned, so a frame the function has not yet set up is not
    // used.
    info.func_size = ofs;
    int leaf = get_frame_info(&info);
    if (leaf < 0)
        return 0;
    // The whole frame must fit on the stack before the saved-ra slot is read.
    if (*sp < stack_page || *sp + info.frame_size > stack_top)
        return 0;

    // In a leaf, ra still holds the caller, and pc equal to ra would repeat forever, so it ends
    // with 0; ra is cleared because the register value belongs only to the innermost frame.
    if (leaf)
        pc = (pc == *ra) ? 0 : *ra;
    else
        pc = ((unsigned long *)(*sp))[info.pc_offset];
    *sp += info.frame_size;
    *ra = 0;
    // Any pc outside kernel text ends the unwinding with 0.
    return __kernel_text_address(pc) ? pc : 0;
}

extern "C" unsigned long unwind_stack(struct task_struct *task, unsigned long *sp, unsigned long pc,
                                      unsigned long *ra)
{
    // No task (the boot thread before its task record exists): no stack page.
    return unwind_stack_by_address(task ? (unsigned long)task->stack : 0, sp, pc, ra);
}

static int __init frame_info_init(void)
{
    unsigned long size = 0, ofs;
    unsigned long func = kallsyms_lookup_name("__schedule");
    if (!func)
        func = (unsigned long)schedule;
    // No scheduler: no task is ever switched out, so none has a saved pc.
    if (!func) {
        schedule_mfi.pc_offset = -1;
        return 0;
    }
    schedule_mfi.func = (void *)func;
    // If the lookup fails, size stays 0, the scan reads nothing, pc_offset stays -1 and the
    // message below is printed.
    kallsyms_lookup_size_offset(func, &size, &ofs);
    schedule_mfi.func_size = size;
    get_frame_info(&schedule_mfi);
    if (schedule_mfi.pc_offset < 0)
        printk("Can't analyze schedule() prologue at %p\n", (void *)schedule);
    return 0;
}
arch_initcall(frame_info_init);

extern "C" unsigned long thread_saved_pc(struct task_struct *tsk)
{
    struct thread_struct *t = &tsk->thread;
    // A task that has never run still has ret_from_fork in reg31; any other task was switched out
    // inside the scheduler, whose frame at reg29 holds the saved ra.
    if (t->reg31 == (unsigned long)ret_from_fork)
        return t->reg31;
    if (schedule_mfi.pc_offset < 0)
        return 0;
    return ((unsigned long *)t->reg29)[schedule_mfi.pc_offset];
}

extern "C" unsigned long get_wchan(struct task_struct *task)
{
    if (!task || task == current || task->state == STATE_RUNNING || !task->stack)
        return 0;
    unsigned long pc = thread_saved_pc(task);
    // The unwinding starts just above the scheduler's frame and goes on while the pc is in
    // scheduler functions, so the result is the first caller outside them, or 0.
    unsigned long sp = task->thread.reg29 + schedule_mfi.frame_size;
    unsigned long ra = 0;
    while (in_sched_functions && in_sched_functions(pc))
        pc = unwind_stack(task, &sp, pc, &ra);
    return pc;
}

// ---------------------------------------------------------------- odds and ends

extern "C" unsigned long arch_align_stack(unsigned long sp)
{
    if (!(current->personality & ADDR_NO_RANDOMIZE) && &randomize_va_space && randomize_va_space) {
        if (get_random_int)
            sp -= get_random_int() & 0xfffu;
        else
            call_missing("get_random_int: the stack start is not randomised");
    }
    return sp & ~7ul;
}

extern "C" void arch_cpu_idle_dead(void)
{
    // Without the callin map only the boot CPU runs, and it never goes down.
    if (!&cpu_callin_map)
        return;
    // A CPU missing from the callin map is one that is going down.
    if (!cpumask_test_cpu(smp_processor_id(), &cpu_callin_map)) {
        if (play_dead)
            play_dead();
        else
            call_missing("play_dead: the CPU going down idles instead");
    }
}

static void arch_dump_stack(void *info)
{
    // Each target CPU runs this: it shows the current thread's recorded register frame when there
    // is one, then its own stack.
    struct pt_regs *regs = current_thread_info()->regs;
    if (regs)
        show_regs(regs);
    dump_stack();
}

extern "C" void arch_trigger_cpumask_backtrace(const struct cpumask *mask, bool exclude_self)
{
    int this_cpu = smp_processor_id();
    // This CPU dumps directly; the others are reached by a cross-CPU call only when some CPU in
    // the mask is online.
    if (cpumask_test_cpu(this_cpu, mask) && !exclude_self)
        dump_stack();
    if (!smp_other_cpus_online(mask))
        return;
    if (smp_call_function_many)
        smp_call_function_many(mask, arch_dump_stack, nullptr, true);
    else
        call_missing("smp_call_function_many: the other CPUs' back-traces");
}
