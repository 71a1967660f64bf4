#pragma once
// Shared by the COP1 emulator's files: instruction fields, register views,
// the ISA gates and the statistics.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/types.h>
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/smp.h>

// Major opcodes.
enum {
    OP_SPECIAL = 0x00, OP_REGIMM = 0x01, OP_J = 0x02, OP_JAL = 0x03, OP_BEQ = 0x04, OP_BNE = 0x05,
    OP_BLEZ = 0x06, OP_BGTZ = 0x07, OP_POP10 = 0x08, OP_COP0 = 0x10, OP_COP1 = 0x11,
    OP_COP2 = 0x12, OP_COP1X = 0x13, OP_BEQL = 0x14, OP_BNEL = 0x15, OP_BLEZL = 0x16,
    OP_BGTZL = 0x17, OP_POP30 = 0x18, OP_JALX = 0x1d, OP_LWC1 = 0x31, OP_BC = 0x32,
    OP_LDC1 = 0x35, OP_POP66 = 0x36, OP_SWC1 = 0x39, OP_BALC = 0x3a, OP_SDC1 = 0x3d,
    OP_POP76 = 0x3e,
};

// SPECIAL functions used here.
enum { FN_MOVCI = 0x01, FN_JR = 0x08, FN_JALR = 0x09 };

// REGIMM rt values.
enum {
    RT_BLTZ = 0x00, RT_BGEZ = 0x01, RT_BLTZL = 0x02, RT_BGEZL = 0x03,
    RT_BLTZAL = 0x10, RT_BGEZAL = 0x11, RT_BLTZALL = 0x12, RT_BGEZALL = 0x13,
};

// COP1 rs values.
enum {
    RS_MFC1 = 0x00, RS_DMFC1 = 0x01, RS_CFC1 = 0x02, RS_MFHC1 = 0x03, RS_MTC1 = 0x04, RS_DMTC1 = 0x05,
    RS_CTC1 = 0x06, RS_MTHC1 = 0x07, RS_BC1 = 0x08, RS_BC1EQZ = 0x09, RS_BC1NEZ = 0x0d,
    RS_FMT_S = 0x10, RS_FMT_D = 0x11, RS_FMT_W = 0x14, RS_FMT_L = 0x15,
};

// FP control registers reachable with CFC1/CTC1.
enum { FCR_FIR = 0, FCR_FCCR = 25, FCR_FEXR = 26, FCR_FENR = 28, FCR_CSR = 31 };

static inline u32 insn_op(u32 ir) { return ir >> 26; }
static inline u32 insn_rs(u32 ir) { return (ir >> 21) & 31; }
static inline u32 insn_rt(u32 ir) { return (ir >> 16) & 31; }
static inline u32 insn_rd(u32 ir) { return (ir >> 11) & 31; }
static inline u32 insn_re(u32 ir) { return (ir >> 6) & 31; }
static inline u32 insn_func(u32 ir) { return ir & 63; }
static inline s32 insn_simm(u32 ir) { return (s16)(ir & 0xffff); }
// FP branches and MOVF/MOVT: condition code in bits 20..18, likely bit 17,
// true/false bit 16.
static inline u32 insn_cc(u32 ir) { return (ir >> 18) & 7; }
static inline bool insn_likely(u32 ir) { return ir & (1u << 17); }
static inline bool insn_tf(u32 ir) { return ir & (1u << 16); }

// The r0 slot of the frame is not always 0 (system calls keep their number
// there for restarts), so register 0 reads as 0 here.
static inline unsigned long gpr(const struct pt_regs *regs, u32 n)
{
    return n ? regs->regs[n] : 0;
}

static inline void set_gpr(struct pt_regs *regs, u32 n, unsigned long v)
{
    if (n)
        regs->regs[n] = v;
}

// Register views of the 32-bit register model.
static inline u32 get_fpr32(const struct thread_fpu *ctx, u32 n)
{
    u64 slot = ctx->fpr[n & ~1u];
    return (n & 1) ? (u32)(slot >> 32) : (u32)slot;
}

static inline void set_fpr32(struct thread_fpu *ctx, u32 n, u32 v)
{
    u64 *slot = &ctx->fpr[n & ~1u];
    if (n & 1)
        *slot = (*slot & 0xffffffffull) | ((u64)v << 32);
    else
        *slot = (*slot & ~0xffffffffull) | v;
}

static inline u64 get_fpr64(const struct thread_fpu *ctx, u32 n)
{
    return ctx->fpr[n & ~1u];
}

static inline void set_fpr64(struct thread_fpu *ctx, u32 n, u64 v)
{
    ctx->fpr[n & ~1u] = v;
}

// Instruction gates on the CPU record's ISA level.  The release-2 bits sit
// in every gate of an instruction that release 2 defines.
#define FPU_GATE_R6 (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)
#define FPU_GATE_R2 (MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2)
// MFHC1, MTHC1
#define FPU_GATE_HC1 (FPU_GATE_R6 | FPU_GATE_R2)
// COP1X, RECIP, RSQRT
#define FPU_GATE_COP1X (FPU_GATE_R6 | FPU_GATE_R2 | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V)
// the L format and its conversions
#define FPU_GATE_LFMT (FPU_GATE_COP1X | MIPS_CPU_ISA_III)
// DMFC1, DMTC1: 64-bit ISAs only
#define FPU_GATE_DMOV (MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M64R6)

// Both CPUs are the same core: the boot CPU's record answers for either.
static inline bool cpu_has_isa(u32 gate)
{
    return (u32)boot_cpu_data.isa_level & gate;
}

__BEGIN_DECLS

extern struct fpuemu_stats fpuemustats[NR_CPUS];

// One instruction, possibly with its delay slot: 0 or a signal number.
int cop1Emulate(struct pt_regs *xcp, struct thread_fpu *ctx, struct fpu_decoded_insn dec_insn,
                void __user **fault_addr);
// COP1 arithmetic of formats S, D, W and L.
int cop1_arith(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir);
// An FP load or store of the emulated program, counted in `loads` or
// `stores`: 0, SIGBUS outside user space or SIGSEGV when the access faults,
// with the address in *fault_addr.
int fpuemu_user_load(void *to, unsigned long va, unsigned long n, void __user **fault_addr);
int fpuemu_user_store(unsigned long va, const void *from, unsigned long n, void __user **fault_addr);
// COP1X: indexed loads and stores, multiply-adds, PREFX.
int cop1x_emulate(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir, void __user **fault_addr);

__END_DECLS

#define FPUEMU_COUNT(field)                                                     \
    do {                                                                                  \
        fpuemustats[raw_smp_processor_id()].field++;                                      \
    } while (0)
