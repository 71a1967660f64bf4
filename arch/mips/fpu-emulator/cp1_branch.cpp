// Branch decoding for instructions trapped in a delay slot: where does the
// thread go once the delay-slot instruction is done?
#include "cp1emu.h"

int isBranchInstr(struct pt_regs *regs, const struct thread_fpu *ctx, struct mm_decoded_insn dec_insn,
                  unsigned long *contpc)
{
    u32 ir = dec_insn.insn;
    unsigned long epc = regs->cp0_epc;
    unsigned long next = epc + dec_insn.pc_inc + dec_insn.next_pc_inc;
    unsigned long target = epc + dec_insn.pc_inc + ((long)insn_simm(ir) << 2);
    long rs = (long)gpr(regs, insn_rs(ir)), rt = (long)gpr(regs, insn_rt(ir));
    bool r6 = cpu_has_isa(FPU_GATE_R6);
    u32 op = insn_op(ir);

    switch (op) {
    case special_op:
        switch (insn_func(ir)) {
        case jalr_op:
            set_gpr(regs, insn_rd(ir), next);
            // The target is read after the link is written.
            *contpc = gpr(regs, insn_rs(ir));
            return 1;
        case jr_op:
            if (r6)
                return 0;
            *contpc = rs;
            return 1;
        default:
            return 0;
        }

    case bcond_op:
        switch (insn_rt(ir)) {
        case bltzl_op:
        case bgezl_op:
            if (r6)
                return 0;
            [[fallthrough]];
        case bltz_op:
        case bgez_op: {
            bool lt = insn_rt(ir) == bltz_op || insn_rt(ir) == bltzl_op;
            *contpc = (lt ? rs < 0 : rs >= 0) ? target : next;
            return 1;
        }
        case bltzal_op:
        case bltzall_op:
            if (r6) {
                // NAL: links, but is not a branch.
                if (insn_rs(ir) == 0 && insn_rt(ir) == bltzal_op)
                    regs->regs[31] = next;
                return 0;
            }
            regs->regs[31] = next;
            *contpc = rs < 0 ? target : next;
            return 1;
        case bgezal_op:
        case bgezall_op:
            if (r6) {
                // Only BAL is left of this group; it always branches.
                if (insn_rs(ir) != 0 || insn_rt(ir) != bgezal_op)
                    return 0;
                regs->regs[31] = next;
                *contpc = target;
                return 1;
            }
            regs->regs[31] = next;
            *contpc = rs >= 0 ? target : next;
            return 1;
        default:
            return 0;
        }

    case jal_op:
    case jalx_op:
        regs->regs[31] = next;
        [[fallthrough]];
    case j_op:
        *contpc = ((epc + dec_insn.pc_inc) & 0xf0000000ul) | ((ir & 0x03ffffffu) << 2);
        return 1;

    case beql_op:
    case bnel_op:
        if (r6)
            return 0;
        [[fallthrough]];
    case beq_op:
    case bne_op: {
        bool eq = rs == rt;
        *contpc = (op == beq_op || op == beql_op) == eq ? target : next;
        return 1;
    }

    case blez_op:
    case blezl_op:
    case bgtz_op:
    case bgtzl_op:
        if (r6 && insn_rt(ir) != 0) {
            // Release-6 compact branches: no delay slot to run.
            if ((op == blez_op || op == bgtz_op) &&
                (insn_rs(ir) == 0 || insn_rs(ir) == insn_rt(ir)))
                regs->regs[31] = epc + 4;
            *contpc = next;
            return 1;
        }
        if (r6 && (op == blezl_op || op == bgtzl_op))
            return 0;
        if (op == blez_op || op == blezl_op)
            *contpc = rs <= 0 ? target : next;
        else
            *contpc = rs > 0 ? target : next;
        return 1;

    case pop10_op:
    case pop30_op:
        if (!r6)
            return 0;
        if (insn_rt(ir) != 0 && insn_rs(ir) == 0)
            regs->regs[31] = epc + 4;
        *contpc = next;
        return 1;

    case cop0_op:
    case cop1_op:
    case cop2_op:
    case cop1x_op:
        if (r6 && (op == cop0_op || op == cop1_op) &&
            (insn_rs(ir) == bc1eqz_op || insn_rs(ir) == bc1nez_op)) {
            bool bit = ctx->fpr[insn_rt(ir)] & 1;
            bool taken = insn_rs(ir) == bc1nez_op ? bit : !bit;
            *contpc = taken ? target : next;
            return 1;
        }
        if (insn_rs(ir) == bc_op) {
            bool set = ctx->fcr31 & fpucondbit[insn_cc(ir)];
            *contpc = set == insn_tf(ir) ? target : next;
            return 1;
        }
        return 0;

    case bc6_op:
    case pop66_op:
        if (!r6)
            return 0;
        *contpc = next;
        return 1;
    case balc6_op:
        if (!r6)
            return 0;
        regs->regs[31] = epc + 4;
        *contpc = next;
        return 1;
    case pop76_op:
        if (!r6)
            return 0;
        if (insn_rs(ir) == 0)
            regs->regs[31] = epc + 4;
        *contpc = next;
        return 1;

    default:
        return 0;
    }
}
