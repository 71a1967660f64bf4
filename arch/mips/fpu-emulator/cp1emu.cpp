// The COP1 instruction emulator: the emulation loop, the moves between
// general and FP registers, the control registers, FP loads and stores and
// the FP branches.  The arithmetic is in cp1_arith.cpp.
#include <karvo/sched.h>
#include <karvo/uaccess.h>
#include <asm/dsemul.h>

#include "cp1emu.h"

const unsigned int fpucondbit[8] = {
    FCSR_COND0, 1u << 25, 1u << 26, 1u << 27, 1u << 28, 1u << 29, 1u << 30, 1u << 31,
};

int fpuemu_user_load(void *to, unsigned long va, unsigned long n, void __user **fault_addr)
{
    void __user *p = (void __user *)va;
    FPUEMU_COUNT(loads);
    if (!access_ok(p, n)) {
        FPUEMU_COUNT(errors);
        *fault_addr = p;
        return SIGBUS;
    }
    if (copy_from_user(to, p, n)) {
        FPUEMU_COUNT(errors);
        *fault_addr = p;
        return SIGSEGV;
    }
    return 0;
}

int fpuemu_user_store(unsigned long va, const void *from, unsigned long n, void __user **fault_addr)
{
    void __user *p = (void __user *)va;
    FPUEMU_COUNT(stores);
    if (!access_ok(p, n)) {
        FPUEMU_COUNT(errors);
        *fault_addr = p;
        return SIGBUS;
    }
    if (copy_to_user(p, from, n)) {
        FPUEMU_COUNT(errors);
        *fault_addr = p;
        return SIGSEGV;
    }
    return 0;
}

namespace {

bool fetch_insn(unsigned long va, u32 *ir)
{
    const void __user *p = (const void __user *)va;
    return access_ok(p, 4) && !copy_from_user(ir, p, 4);
}

bool fcc_set(const struct thread_fpu *ctx, u32 cc)
{
    return ctx->fcr31 & fpucondbit[cc];
}

u32 read_fcr(const struct thread_fpu *ctx, u32 reg)
{
    u32 fcr31 = ctx->fcr31;
    switch (reg) {
    case FCR_FIR:
        return boot_cpu_data.fpu_id;
    case FCR_FCCR:
        return ((fcr31 >> 24) & 0xfe) | ((fcr31 >> 23) & 1);
    case FCR_FEXR:
        return fcr31 & (FCSR_ALL_CAUSES | FCSR_ALL_FLAGS);
    case FCR_FENR:
        return (fcr31 & (FCSR_ALL_ENABLES | FCSR_RM)) | ((fcr31 & FCSR_FS) >> 22);
    case FCR_CSR:
        return fcr31;
    default:
        return 0;
    }
}

void write_fcr(struct thread_fpu *ctx, u32 reg, u32 value)
{
    u32 fcr31 = ctx->fcr31, mask;
    switch (reg) {
    case FCR_FCCR:
        mask = FCSR_ALL_CONDS;
        value = ((value & 0xfe) << 24) | ((value & 1) << 23);
        break;
    case FCR_FEXR:
        mask = FCSR_ALL_CAUSES | FCSR_ALL_FLAGS;
        break;
    case FCR_FENR:
        mask = FCSR_ALL_ENABLES | FCSR_RM | FCSR_FS;
        value = (value & (FCSR_ALL_ENABLES | FCSR_RM)) | ((value & 0x4) << 22);
        break;
    case FCR_CSR:
        mask = ~boot_cpu_data.fpu_msk31;
        break;
    default:
        return;   // FIR is read only; other numbers ignore writes
    }
    ctx->fcr31 = (fcr31 & ~mask) | (value & mask);
}

int cop1_dispatch(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir, u32 next_ir, unsigned long *contpc,
                  void __user **fault_addr);

// The FP branches: BC1F/BC1T and their likely forms, and on release 6
// BC1EQZ/BC1NEZ.
int fp_branch(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir, u32 delay_ir, unsigned long *contpc,
              void __user **fault_addr)
{
    // A branch in a delay slot is left to the hardware's rules: not ours.
    if (xcp->cp0_cause & CAUSEF_BD)
        return SIGILL;

    bool taken, likely = false;
    u32 rs = insn_rs(ir);
    if (rs == RS_BC1) {
        taken = fcc_set(ctx, insn_cc(ir)) == insn_tf(ir);
        likely = insn_likely(ir);
    } else {
        bool bit = ctx->fpr[insn_rt(ir)] & 1;
        taken = rs == RS_BC1NEZ ? bit : !bit;
    }

    xcp->cp0_cause |= CAUSEF_BD;
    if (!taken) {
        // A not-taken likely branch annuls its delay slot.
        if (likely)
            *contpc += 4;
        return 0;
    }

    unsigned long bcpc = xcp->cp0_epc;
    xcp->cp0_epc += 4;
    *contpc = xcp->cp0_epc + ((long)insn_simm(ir) << 2);

    bool fp_slot;
    switch (insn_op(delay_ir)) {
    case OP_COP1:
    case OP_LWC1:
    case OP_LDC1:
    case OP_SWC1:
    case OP_SDC1:
        fp_slot = true;
        break;
    case OP_SPECIAL:
        fp_slot = insn_func(delay_ir) == FN_MOVCI;
        break;
    case OP_COP1X:
        if (!cpu_has_isa(FPU_GATE_COP1X)) {
            xcp->cp0_epc = bcpc;
            return SIGILL;
        }
        fp_slot = true;
        break;
    default:
        fp_slot = false;
        break;
    }

    if (fp_slot) {
        // The delay-slot instruction cannot be a branch of ours: with the
        // delay bit now set, an FP branch there is refused.
        int sig = cop1_dispatch(xcp, ctx, delay_ir, 0, contpc, fault_addr);
        // Like the hardware, a fault in the delay slot is reported at the
        // branch, so that a restart runs the branch again.
        if (sig)
            xcp->cp0_epc = bcpc;
        return sig;
    }

    int sig = mips_dsemul(xcp, delay_ir, bcpc, *contpc);
    if (sig < 0)
        return 0;   // a NOP: the branch completes here
    if (sig) {
        xcp->cp0_epc = bcpc;
        return sig;
    }
    // The thread now runs from its frame; SIGILL ends the emulation loop,
    // which turns it into 0 because EPC has moved.
    return SIGILL;
}

int cop1_dispatch(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir, u32 next_ir, unsigned long *contpc,
                  void __user **fault_addr)
{
    FPUEMU_COUNT(emulated);

    switch (insn_op(ir)) {
    case OP_LDC1: {
        u64 v;
        int sig = fpuemu_user_load(&v, gpr(xcp, insn_rs(ir)) + insn_simm(ir), 8, fault_addr);
        if (sig)
            return sig;
        set_fpr64(ctx, insn_rt(ir), v);
        return 0;
    }
    case OP_LWC1: {
        u32 v;
        int sig = fpuemu_user_load(&v, gpr(xcp, insn_rs(ir)) + insn_simm(ir), 4, fault_addr);
        if (sig)
            return sig;
        set_fpr32(ctx, insn_rt(ir), v);
        return 0;
    }
    case OP_SDC1: {
        u64 v = get_fpr64(ctx, insn_rt(ir));
        return fpuemu_user_store(gpr(xcp, insn_rs(ir)) + insn_simm(ir), &v, 8, fault_addr);
    }
    case OP_SWC1: {
        u32 v = get_fpr32(ctx, insn_rt(ir));
        return fpuemu_user_store(gpr(xcp, insn_rs(ir)) + insn_simm(ir), &v, 4, fault_addr);
    }
    case OP_COP1X:
        if (!cpu_has_isa(FPU_GATE_COP1X))
            return SIGILL;
        return cop1x_emulate(xcp, ctx, ir, fault_addr);
    case OP_SPECIAL:
        if (insn_func(ir) != FN_MOVCI)
            return SIGILL;
        if (fcc_set(ctx, insn_cc(ir)) == insn_tf(ir))
            set_gpr(xcp, insn_rd(ir), gpr(xcp, insn_rs(ir)));
        return 0;
    case OP_COP1:
        break;
    default:
        return SIGILL;
    }

    u32 rs = insn_rs(ir), rt = insn_rt(ir), fs = insn_rd(ir);
    switch (rs) {
    case RS_MFC1:
        set_gpr(xcp, rt, get_fpr32(ctx, fs));
        return 0;
    case RS_DMFC1:
        if (!cpu_has_isa(FPU_GATE_DMOV))
            return SIGILL;
        set_gpr(xcp, rt, (u32)get_fpr64(ctx, fs));
        return 0;
    case RS_CFC1:
        set_gpr(xcp, rt, read_fcr(ctx, fs));
        return 0;
    case RS_MFHC1:
        if (!cpu_has_isa(FPU_GATE_HC1))
            return SIGILL;
        set_gpr(xcp, rt, (u32)(ctx->fpr[fs] >> 32));
        return 0;
    case RS_MTC1:
        set_fpr32(ctx, fs, gpr(xcp, rt));
        return 0;
    case RS_DMTC1:
        if (!cpu_has_isa(FPU_GATE_DMOV))
            return SIGILL;
        set_fpr64(ctx, fs, (u32)gpr(xcp, rt));
        return 0;
    case RS_CTC1:
        write_fcr(ctx, fs, gpr(xcp, rt));
        // An enabled cause written by the program traps at the CTC1 itself.
        if ((ctx->fcr31 >> 5) & ctx->fcr31 & FCSR_ALL_ENABLES)
            return SIGFPE;
        return 0;
    case RS_MTHC1:
        if (!cpu_has_isa(FPU_GATE_HC1))
            return SIGILL;
        ctx->fpr[fs] = (ctx->fpr[fs] & 0xffffffffull) | ((u64)(u32)gpr(xcp, rt) << 32);
        return 0;
    case RS_BC1EQZ:
    case RS_BC1NEZ:
        if (!cpu_has_isa(FPU_GATE_R6))
            return SIGILL;
        return fp_branch(xcp, ctx, ir, next_ir, contpc, fault_addr);
    case RS_BC1:
        return fp_branch(xcp, ctx, ir, next_ir, contpc, fault_addr);
    default:
        if (rs < RS_FMT_S)
            return SIGILL;
        FPUEMU_COUNT(cp1ops);
        if (rs != RS_FMT_S && rs != RS_FMT_D && rs != RS_FMT_W && rs != RS_FMT_L)
            return SIGILL;
        return cop1_arith(xcp, ctx, ir);
    }
}

} // namespace

int cop1Emulate(struct pt_regs *xcp, struct thread_fpu *ctx, struct fpu_decoded_insn dec_insn,
                void __user **fault_addr)
{
    unsigned long contpc = xcp->cp0_epc + dec_insn.pc_inc;
    u32 ir = dec_insn.insn, next_ir = dec_insn.next_insn;

    // Trapped in a delay slot: the branch at EPC decides where to go on, and
    // the instruction to emulate is the one after it.
    if (xcp->cp0_cause & CAUSEF_BD) {
        if (isBranchInstr(xcp, ctx, dec_insn, &contpc)) {
            ir = dec_insn.next_insn;
            next_ir = 0;
        } else {
            xcp->cp0_cause &= ~CAUSEF_BD;
        }
    }

    int sig = cop1_dispatch(xcp, ctx, ir, next_ir, &contpc, fault_addr);
    if (sig)
        return sig;
    xcp->cp0_epc = contpc;
    xcp->cp0_cause &= ~CAUSEF_BD;
    return 0;
}

int fpu_emulator_cop1Handler(struct pt_regs *xcp, struct thread_fpu *ctx, int has_fpu,
                             void __user **fault_addr)
{
    unsigned long oldepc = xcp->cp0_epc, prevepc;
    struct fpu_decoded_insn dec_insn = {0, 0, 4, 4, 0};
    int sig = 0;

    do {
        prevepc = xcp->cp0_epc;
        if (!fetch_insn(xcp->cp0_epc, &dec_insn.insn) ||
            !fetch_insn(xcp->cp0_epc + dec_insn.pc_inc, &dec_insn.next_insn)) {
            FPUEMU_COUNT(errors);
            return SIGBUS;
        }
        if (!dec_insn.insn) {
            xcp->cp0_epc += dec_insn.pc_inc;
        } else {
            sig = cop1Emulate(xcp, ctx, dec_insn, fault_addr);
            if (sig)
                break;
        }
        if (has_fpu)
            break;
        _cond_resched();
        // A backward branch or jump ends the run: the loop it closes runs natively.
    } while (xcp->cp0_epc > prevepc);

    // Something was emulated before the first non-FP instruction: let it
    // run natively rather than kill the program.
    if (sig == SIGILL && xcp->cp0_epc != oldepc)
        sig = 0;
    return sig;
}
