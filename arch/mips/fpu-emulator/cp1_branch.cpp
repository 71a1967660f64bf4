// Branch decoding for instructions trapped in a delay slot: where does the
// thread go once the delay-slot instruction is done?
#include "cp1emu.h"

int isBranchInstr(struct pt_regs *regs, const struct thread_fpu *ctx, struct fpu_decoded_insn dec_insn,
                  unsigned long *contpc)
{
    u32 ir = dec_insn.insn;
    unsigned long epc = regs->cp0_epc;
    // The fall-through address skips the branch and its delay-slot instruction; with pc_inc and
    // next_pc_inc both 4, an EPC of 0x1000 gives 0x1008.
    unsigned long next = epc + dec_insn.pc_inc + dec_insn.next_pc_inc;
    // The signed 16-bit offset counts words from the delay slot: an offset of -2 at EPC 0x1000
    // gives 0x1004 - 8 = 0xffc.
    unsigned long target = epc + dec_insn.pc_inc + ((long)insn_simm(ir) << 2);
    long rs = (long)gpr(regs, insn_rs(ir)), rt = (long)gpr(regs, insn_rt(ir));
    // Release 6 removed the likely branches and reused several of these encodings, so the same
    // opcode can decode differently depending on this flag.
    bool r6 = cpu_has_isa(FPU_GATE_R6);
    u32 op = insn_op(ir);

    switch (op) {
    case OP_SPECIAL:
        switch (insn_func(ir)) {
        case FN_JALR:
            set_gpr(regs, insn_rd(ir), next);
            // The target is read after the link is written.
            *contpc = gpr(regs, insn_rs(ir));
            return 1;
        case FN_JR:
            if (r6)
                return 0;
            *contpc = rs;
            return 1;
        default:
            return 0;
        }

    case OP_REGIMM:
        switch (insn_rt(ir)) {
        case RT_BLTZL:
        case RT_BGEZL:
            if (r6)
                return 0;
            [[fallthrough]];
        case RT_BLTZ:
        case RT_BGEZ: {
            // The likely forms reach here only before release 6 and share the sign test of their
            // plain forms.
            bool lt = insn_rt(ir) == RT_BLTZ || insn_rt(ir) == RT_BLTZL;
            *contpc = (lt ? rs < 0 : rs >= 0) ? target : next;
            return 1;
        }
        case RT_BLTZAL:
        case RT_BLTZALL:
            if (r6) {
                // NAL: links, but is not a branch.
                if (insn_rs(ir) == 0 && insn_rt(ir) == RT_BLTZAL)
                    regs->regs[31] = next;
                return 0;
            }
            // The link is written whether or not the branch is taken.
            regs->regs[31] = next;
            *contpc = rs < 0 ? target : next;
            return 1;
        case RT_BGEZAL:
        case RT_BGEZALL:
            if (r6) {
                // Only BAL is left of this group; it always branches.
                if (insn_rs(ir) != 0 || insn_rt(ir) != RT_BGEZAL)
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

    case OP_JAL:
    case OP_JALX:
        regs->regs[31] = next;
        [[fallthrough]];
    case OP_J:
        *contpc = ((epc + dec_insn.pc_inc) & 0xf0000000ul) | ((ir & 0x03ffffffu) << 2);
        return 1;

    case OP_BEQL:
    case OP_BNEL:
        if (r6)
            return 0;
        [[fallthrough]];
    case OP_BEQ:
    case OP_BNE: {
        bool eq = rs == rt;
        *contpc = (op == OP_BEQ || op == OP_BEQL) == eq ? target : next;
        return 1;
    }

    case OP_BLEZ:
    case OP_BLEZL:
    case OP_BGTZ:
    case OP_BGTZL:
        if (r6 && insn_rt(ir) != 0) {
            // Release-6 compact branches: no delay slot to run.
            if ((op == OP_BLEZ || op == OP_BGTZ) &&
                (insn_rs(ir) == 0 || insn_rs(ir) == insn_rt(ir)))
                regs->regs[31] = epc + 4;
            *contpc = next;
            return 1;
        }
        // On release 6, with rt zero, only BLEZ and BGTZ remain branches here.
        if (r6 && (op == OP_BLEZL || op == OP_BGTZL))
            return 0;
        if (op == OP_BLEZ || op == OP_BLEZL)
            *contpc = rs <= 0 ? target : next;
        else
            *contpc = rs > 0 ? target : next;
        return 1;

    case OP_POP10:
    case OP_POP30:
        if (!r6)
            return 0;
        if (insn_rt(ir) != 0 && insn_rs(ir) == 0)
            regs->regs[31] = epc + 4;
        *contpc = next;
        return 1;

    case OP_COP0:
    case OP_COP1:
    case OP_COP2:
    case OP_COP1X:
        if (r6 && (op == OP_COP0 || op == OP_COP1) &&
            (insn_rs(ir) == RS_BC1EQZ || insn_rs(ir) == RS_BC1NEZ)) {
            // These branches test bit 0 of FPR rt rather than an FCSR condition code.
            bool bit = ctx->fpr[insn_rt(ir)] & 1;
            bool taken = insn_rs(ir) == RS_BC1NEZ ? bit : !bit;
            *contpc = taken ? target : next;
            return 1;
        }
        if (insn_rs(ir) == RS_BC1) {
            bool set = ctx->fcr31 & fpucondbit[insn_cc(ir)];
            *contpc = set == insn_tf(ir) ? target : next;
            return 1;
        }
        // Other coprocessor instructions are not branches, so the caller emulates them as they
        // stand.
        return 0;

    case OP_BC:
    case OP_POP66:
        if (!r6)
            return 0;
        *contpc = next;
        return 1;
    case OP_BALC:
        if (!r6)
            return 0;
        regs->regs[31] = epc + 4;
        *contpc = next;
        return 1;
    case OP_POP76:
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
