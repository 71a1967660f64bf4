#pragma once
// The floating-point emulator: what the trap handlers, the thread record and
// the context switch need of it.  The cores have no FPU, so every COP1, COP1X
// and FP load/store of a user program ends up in fpu_emulator_cop1Handler.
#include <karvo/compiler.h>
#include <karvo/types.h>

// FCSR (FP control register 31).
#define FCSR_RM 0x00000003u       // rounding mode
#define FCSR_RN 0x0u              // to nearest, ties to even
#define FCSR_RZ 0x1u              // toward zero
#define FCSR_RU 0x2u              // toward +infinity
#define FCSR_RD 0x3u              // toward -infinity

// Exceptions in the order the flag, enable and cause fields share.
#define FPU_EXC_INEXACT 0x01u
#define FPU_EXC_UNDERFLOW 0x02u
#define FPU_EXC_OVERFLOW 0x04u
#define FPU_EXC_ZERODIV 0x08u
#define FPU_EXC_INVALID 0x10u
#define FPU_EXC_ALL 0x1fu

#define FCSR_FLAG_SHIFT 2
#define FCSR_ENABLE_SHIFT 7
#define FCSR_CAUSE_SHIFT 12
#define FCSR_ALL_FLAGS (FPU_EXC_ALL << FCSR_FLAG_SHIFT)       // 0x0000007c
#define FCSR_ALL_ENABLES (FPU_EXC_ALL << FCSR_ENABLE_SHIFT)   // 0x00000f80
#define FCSR_UNI_X 0x00020000u                                   // unimplemented operation
#define FCSR_ALL_CAUSES ((FPU_EXC_ALL << FCSR_CAUSE_SHIFT) | FCSR_UNI_X)  // 0x0003f000

#define FCSR_ENABLE_U (FPU_EXC_UNDERFLOW << FCSR_ENABLE_SHIFT)
#define FCSR_NAN2008 0x00040000u
#define FCSR_ABS2008 0x00080000u
#define FCSR_COND0 0x00800000u
#define FCSR_FS 0x01000000u       // flush denormals to zero
#define FCSR_CONDX 0xfe000000u    // condition codes 1..7 in bits 25..31
#define FCSR_ALL_CONDS (FCSR_COND0 | FCSR_CONDX)

// The cause bits of `fcr31` whose enable is set: these must raise SIGFPE.
// The unimplemented-operation cause has no enable and always counts.
static inline u32 fcr31_enabled_causes(u32 fcr31)
{
    return (((fcr31 << 5) & (FPU_EXC_ALL << FCSR_CAUSE_SHIFT)) | FCSR_UNI_X) & fcr31;
}

struct pt_regs;

__BEGIN_DECLS

// A thread's floating-point context.  Only the 32-bit register model exists:
// single register n is the low word of slot n (n even) or the high word of
// slot n - 1 (n odd); a double lives in the even slot.
struct thread_fpu {
    u64 fpr[32];   // slot n holds register n, low word at the lower address
    u32 fcr31;
};
static_assert(__builtin_offsetof(struct thread_fpu, fcr31) == 256, "thread_fpu layout");

// The FCSR bit of each condition code: cc0 is bit 23, cc1..cc7 are bits 25..31.
extern const unsigned int fpucondbit[8];

// Emulates the instruction at regs->cp0_epc and, when has_fpu is zero, as
// many floating-point instructions after it as it can.  Returns 0 or the
// signal to deliver (SIGILL, SIGFPE, SIGBUS, SIGSEGV); never sends it.  For a
// failed load or store *fault_addr receives the user address.
int fpu_emulator_cop1Handler(struct pt_regs *regs, struct thread_fpu *ctx, int has_fpu,
                             void __user **fault_addr);

// The instruction pair at a trapping EPC.  The lengths are always 4 on this
// core (there is no compressed mode); they are kept for the branch decoder.
struct fpu_decoded_insn {
    u32 insn;
    u32 next_insn;
    int pc_inc;
    int next_pc_inc;
    int compressed;
};

// Decodes the branch or jump at regs->cp0_epc: writes its link register and
// stores where execution continues once its delay slot has run.  1 for a
// branch, 0 otherwise.  The FP context supplies the condition codes and the
// registers of the FP branches.
int isBranchInstr(struct pt_regs *regs, const struct thread_fpu *ctx, struct fpu_decoded_insn dec_insn,
                  unsigned long *contpc);

// Per-CPU event counters, one debugfs file each; plain increments, wrapping.
struct fpuemu_stats {
    u32 emulated;
    u32 loads;
    u32 stores;
    u32 cp1ops;
    u32 cp1xops;
    u32 errors;
    u32 ieee754_inexact;
    u32 ieee754_underflow;
    u32 ieee754_overflow;
    u32 ieee754_zerodiv;
    u32 ieee754_invalidop;
    u32 ds_emul;
};

int fpuemu_stat_get(void *data, u64 *val);

__END_DECLS
