// Offsets and sizes that the assembly sources need, computed by the compiler
// from the records themselves.  This file is only compiled to assembly text;
// scripts/gen-asm-offsets.py turns its "->NAME value" strings into a header.
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/stddef.h>
#include <asm/cpu-info.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

// Each constant becomes a string directive the generator picks out.
#define DEFINE(sym, val) __asm__ __volatile__("\n.ascii \"->" #sym " %0\"" : : "i"(val))
// OFFSET is DEFINE given offsetof on struct str, so mem may be a nested member or an array element
// such as regs[3]. The "i" constraint needs a compile-time constant, so a value the compiler
// cannot fold stops the build rather than emitting a number.
#define OFFSET(sym, str, mem) DEFINE(sym, offsetof(struct str, mem))
// BLANK emits the bare marker with neither name nor value; each output function below ends with
// one, closing its group.
#define BLANK() __asm__ __volatile__("\n.ascii \"->\"")

// Each function exists only for its asm statements: compiled to assembly, its body leaves one
// directive per constant, in the order written.
extern "C" void output_ptreg_defines(void)
{
    // Byte offsets of the 32 general-register slots in the saved frame, so assembly reaches
    // register n as PT_Rn from the frame base; the PT_R0 slot is the one branch.cpp treats as
    // holding the system-call number.
    OFFSET(PT_R0, pt_regs, regs[0]);
    OFFSET(PT_R1, pt_regs, regs[1]);
    OFFSET(PT_R2, pt_regs, regs[2]);
    OFFSET(PT_R3, pt_regs, regs[3]);
    OFFSET(PT_R4, pt_regs, regs[4]);
    OFFSET(PT_R5, pt_regs, regs[5]);
    OFFSET(PT_R6, pt_regs, regs[6]);
    OFFSET(PT_R7, pt_regs, regs[7]);
    OFFSET(PT_R8, pt_regs, regs[8]);
    OFFSET(PT_R9, pt_regs, regs[9]);
    OFFSET(PT_R10, pt_regs, regs[10]);
    OFFSET(PT_R11, pt_regs, regs[11]);
    OFFSET(PT_R12, pt_regs, regs[12]);
    OFFSET(PT_R13, pt_regs, regs[13]);
    OFFSET(PT_R14, pt_regs, regs[14]);
    OFFSET(PT_R15, pt_regs, regs[15]);
    OFFSET(PT_R16, pt_regs, regs[16]);
    OFFSET(PT_R17, pt_regs, regs[17]);
    OFFSET(PT_R18, pt_regs, regs[18]);
    OFFSET(PT_R19, pt_regs, regs[19]);
    OFFSET(PT_R20, pt_regs, regs[20]);
    OFFSET(PT_R21, pt_regs, regs[21]);
    OFFSET(PT_R22, pt_regs, regs[22]);
    OFFSET(PT_R23, pt_regs, regs[23]);
    OFFSET(PT_R24, pt_regs, regs[24]);
    OFFSET(PT_R25, pt_regs, regs[25]);
    OFFSET(PT_R26, pt_regs, regs[26]);
    OFFSET(PT_R27, pt_regs, regs[27]);
    OFFSET(PT_R28, pt_regs, regs[28]);
    OFFSET(PT_R29, pt_regs, regs[29]);
    OFFSET(PT_R30, pt_regs, regs[30]);
    OFFSET(PT_R31, pt_regs, regs[31]);
    OFFSET(PT_STATUS, pt_regs, cp0_status);
    OFFSET(PT_HI, pt_regs, hi);
    OFFSET(PT_LO, pt_regs, lo);
    OFFSET(PT_BVADDR, pt_regs, cp0_badvaddr);
    OFFSET(PT_CAUSE, pt_regs, cp0_cause);
    OFFSET(PT_EPC, pt_regs, cp0_epc);
    // PT_SIZE gives assembly the full record size, for anything that must span one saved frame
    // rather than a single slot.
    DEFINE(PT_SIZE, sizeof(struct pt_regs));
    BLANK();
}

extern "C" void output_thread_info_defines(void)
{
    OFFSET(TI_TASK, thread_info, task);
    OFFSET(TI_FLAGS, thread_info, flags);
    OFFSET(TI_TP_VALUE, thread_info, thread_pointer);
    OFFSET(TI_CPU, thread_info, cpu);
    OFFSET(TI_PRE_COUNT, thread_info, preempt_count);
    OFFSET(TI_ADDR_LIMIT, thread_info, address_limit);
    OFFSET(TI_REGS, thread_info, regs);
    // Emitted under underscored names, which differ from the THREAD_SIZE and THREAD_MASK macros
    // used here as the values.
    DEFINE(_THREAD_SIZE, THREAD_SIZE);
    DEFINE(_THREAD_MASK, THREAD_MASK);
    BLANK();
}

extern "C" void output_thread_defines(void)
{
    OFFSET(TASK_STATE, task_struct, state);
    OFFSET(TASK_STACK, task_struct, stack);
    OFFSET(TASK_FLAGS, task_struct, flags);
    OFFSET(TASK_MM, task_struct, mm);
    // The saved-register slots of the thread record: 16 to 23 are s0 to s7, 29 is sp, 30 is fp and
    // 31 is ra, the registers the MIPS calling convention requires a callee to preserve.
    DEFINE(THREAD_REG16, offsetof(struct task_struct, thread.reg16));
    DEFINE(THREAD_REG17, offsetof(struct task_struct, thread.reg17));
    DEFINE(THREAD_REG18, offsetof(struct task_struct, thread.reg18));
    DEFINE(THREAD_REG19, offsetof(struct task_struct, thread.reg19));
    DEFINE(THREAD_REG20, offsetof(struct task_struct, thread.reg20));
    DEFINE(THREAD_REG21, offsetof(struct task_struct, thread.reg21));
    DEFINE(THREAD_REG22, offsetof(struct task_struct, thread.reg22));
    DEFINE(THREAD_REG23, offsetof(struct task_struct, thread.reg23));
    DEFINE(THREAD_REG29, offsetof(struct task_struct, thread.reg29));
    DEFINE(THREAD_REG30, offsetof(struct task_struct, thread.reg30));
    DEFINE(THREAD_REG31, offsetof(struct task_struct, thread.reg31));
    DEFINE(THREAD_STATUS, offsetof(struct task_struct, thread.cp0_status));
    DEFINE(THREAD_FPU, offsetof(struct task_struct, thread.fpu));
    // THREAD_FPR0 is the first FP register's offset inside the task record, beside the whole FPU
    // block and its control and status word FCR31.
    DEFINE(THREAD_FPR0, offsetof(struct task_struct, thread.fpu.fpr[0]));
    DEFINE(THREAD_FCR31, offsetof(struct task_struct, thread.fpu.fcr31));
    DEFINE(THREAD_BVADDR, offsetof(struct task_struct, thread.cp0_badvaddr));
    DEFINE(THREAD_BUADDR, offsetof(struct task_struct, thread.cp0_baduaddr));
    BLANK();
}

extern "C" void output_misc_defines(void)
{
    // CPUINFO_SIZE lets assembly index the cpu_data array by CPU number, and CPUINFO_ASID_CACHE
    // then picks that CPU's ASID cache within its record.
    OFFSET(CPUINFO_ASID_CACHE, cpuinfo_mips, asid_cache);
    DEFINE(CPUINFO_SIZE, sizeof(struct cpuinfo_mips));
    BLANK();
}
