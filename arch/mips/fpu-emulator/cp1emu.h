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
    special_op = 0x00, bcond_op = 0x01, j_op = 0x02, jal_op = 0x03, beq_op = 0x04, bne_op = 0x05,
    blez_op = 0x06, bgtz_op = 0x07, pop10_op = 0x08, cop0_op = 0x10, cop1_op = 0x11,
    cop2_op = 0x12, cop1x_op = 0x13, beql_op = 0x14, bnel_op = 0x15, blezl_op = 0x16,
    bgtzl_op = 0x17, pop30_op = 0x18, jalx_op = 0x1d, lwc1_op = 0x31, bc6_op = 0x32,
    ldc1_op = 0x35, pop66_op = 0x36, swc1_op = 0x39, balc6_op = 0x3a, sdc1_op = 0x3d,
    pop76_op = 0x3e,
};

// SPECIAL functions used here.
enum { movc_op = 0x01, jr_op = 0x08, jalr_op = 0x09 };

// REGIMM rt values.
enum {
    bltz_op = 0x00, bgez_op = 0x01, bltzl_op = 0x02, bgezl_op = 0x03,
    bltzal_op = 0x10, bgezal_op = 0x11, bltzall_op = 0x12, bgezall_op = 0x13,
};

// COP1 rs values.
enum {
    mfc_op = 0x00, dmfc_op = 0x01, cfc_op = 0x02, mfhc_op = 0x03, mtc_op = 0x04, dmtc_op = 0x05,
    ctc_op = 0x06, mthc_op = 0x07, bc_op = 0x08, bc1eqz_op = 0x09, bc1nez_op = 0x0d,
    fmt_s = 0x10, fmt_d = 0x11, fmt_w = 0x14, fmt_l = 0x15,
};

// FP control registers reachable with CFC1/CTC1.
enum { FPCREG_RID = 0, FPCREG_FCCR = 25, FPCREG_FEXR = 26, FPCREG_FENR = 28, FPCREG_CSR = 31 };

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

extern struct mips_fpu_emulator_stats fpuemustats[NR_CPUS];

// One instruction, possibly with its delay slot: 0 or a signal number.
int cop1Emulate(struct pt_regs *xcp, struct thread_fpu *ctx, struct mm_decoded_insn dec_insn,
                void __user **fault_addr);
// COP1 arithmetic of formats S, D, W and L.
int fpu_emu(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir);
// An FP load or store of the emulated program, counted in `loads` or
// `stores`: 0, SIGBUS outside user space or SIGSEGV when the access faults,
// with the address in *fault_addr.
int fpuemu_user_load(void *to, unsigned long va, unsigned long n, void __user **fault_addr);
int fpuemu_user_store(unsigned long va, const void *from, unsigned long n, void __user **fault_addr);
// COP1X: indexed loads and stores, multiply-adds, PREFX.
int fpux_emu(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir, void __user **fault_addr);

__END_DECLS

#define MIPS_FPU_EMU_INC_STATS(field)                                                     \
    do {                                                                                  \
        fpuemustats[raw_smp_processor_id()].field++;                                      \
    } while (0)
