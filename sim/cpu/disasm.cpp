/*
 * Formats one instruction word as a line of assembly text. decode classifies the word; most
 * operands are then read straight from the raw word's fields, and the lower-cased op_name supplies
 * the mnemonic. pc is used only to resolve branch and jump targets, and any op without a case of
 * its own prints as its bare mnemonic.
 */
#include "cpu/disasm.h"

#include "cpu/insn.h"

#include <cctype>
#include <cstdio>

namespace sim {

namespace {

// These are the conventional o32 register names, indexed by register number.
const char *const kRegs[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                               "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                               "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

std::string lower(const char *s)
{
    std::string r(s);
    // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
    for (char &c : r)
        c = (char)std::tolower((unsigned char)c);
    return r;
}

} // namespace

std::string disasm(uint32_t w, uint32_t pc)
{
    Insn in = decode(w);
    unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    int16_t simm = (int16_t)(w & 0xffff);
    const char *S = kRegs[rs], *T = kRegs[rt], *D = kRegs[rd];
    std::string name = lower(op_name(in.op));
    // Results are built in this buffer, and snprintf truncates anything longer than it.
    char b[96];
    switch (in.op) {
    case kZero: return "nop";
    // 0xc0 is sll $0, $0, 3 (ehb) and 0x40 is sll $0, $0, 1 (ssnop). Every other kNop prints as
    // nop.
    case kNop: return w == 0xc0 ? "ehb" : w == 0x40 ? "ssnop" : "nop";
    case kRi: std::snprintf(b, sizeof(b), ".word 0x%08x", w); return b;
    case kCpu1: std::snprintf(b, sizeof(b), "cop1 0x%08x", w); return b;
    case kCpu2: case kCpu3: std::snprintf(b, sizeof(b), "cop2 0x%08x", w); return b;
    case kSll: case kSrl: case kSra: case kRotr:
        std::snprintf(b, sizeof(b), "%s %s, %s, %u", name.c_str(), D, T, sa); return b;
    case kSllv: case kSrlv: case kSrav: case kRotrv:
        std::snprintf(b, sizeof(b), "%s %s, %s, %s", name.c_str(), D, T, S); return b;
    case kJr: std::snprintf(b, sizeof(b), "jr %s", S); return b;
    case kJalr: std::snprintf(b, sizeof(b), "jalr %s, %s", D, S); return b;
    case kSyscall: case kBreak: case kSdbbp:
        std::snprintf(b, sizeof(b), "%s 0x%x", name.c_str(), in.imm); return b;
    case kSync: return "sync";
    case kMfhi: case kMflo: std::snprintf(b, sizeof(b), "%s %s", name.c_str(), D); return b;
    case kMthi: case kMtlo: std::snprintf(b, sizeof(b), "%s %s", name.c_str(), S); return b;
    case kMult: case kMultu: case kDiv: case kDivu: case kMadd: case kMaddu: case kMsub: case kMsubu:
    case kTge: case kTgeu: case kTlt: case kTltu: case kTeq: case kTne:
        std::snprintf(b, sizeof(b), "%s %s, %s", name.c_str(), S, T); return b;
    case kMove:
        // in.rs holds the non-zero source chosen by decode, not the raw rs field.
        std::snprintf(b, sizeof(b), "move %s, %s", D, kRegs[in.rs]); return b;
    case kMovz: case kMovn: case kAdd: case kAddu: case kSub: case kSubu: case kAnd: case kOr: case kXor:
    case kNor: case kSlt: case kSltu: case kMul:
        std::snprintf(b, sizeof(b), "%s %s, %s, %s", name.c_str(), D, S, T); return b;
    case kClz: case kClo: std::snprintf(b, sizeof(b), "%s %s, %s", name.c_str(), D, S); return b;
    case kBltz: case kBgez: case kBltzl: case kBgezl: case kBltzal: case kBgezal: case kBltzall:
    case kBgezall: case kBlez: case kBgtz: case kBlezl: case kBgtzl:
        // The target is pc + 4 + offset * 4. Example: pc 0x80001000 with an offset of -1 prints
        // 0x80001000.
        std::snprintf(b, sizeof(b), "%s %s, 0x%08x", name.c_str(), S, pc + 4 + (uint32_t)(simm * 4)); return b;
    case kB: std::snprintf(b, sizeof(b), "b 0x%08x", pc + 4 + (uint32_t)(simm * 4)); return b;
    case kBeq: case kBne: case kBeql: case kBnel:
        std::snprintf(b, sizeof(b), "%s %s, %s, 0x%08x", name.c_str(), S, T, pc + 4 + (uint32_t)(simm * 4));
        return b;
    case kTgei: case kTgeiu: case kTlti: case kTltiu: case kTeqi: case kTnei:
        std::snprintf(b, sizeof(b), "%s %s, %d", name.c_str(), S, simm); return b;
    case kJ: case kJal:
        // The top four bits come from the delay-slot address. Example: pc 0x8ffffffc takes its
        // region from 0x90000000.
        std::snprintf(b, sizeof(b), "%s 0x%08x", name.c_str(), ((pc + 4) & 0xf0000000u) | in.imm); return b;
    case kLi:
        // kLi covers lui and both addiu and ori from $0. Only opcode 0x0f prints as lui with the
        // raw half-word; the others print the value decode stored, which is sign-extended for
        // addiu and zero-extended for ori.
        if ((w >> 26) == 0x0f)
            std::snprintf(b, sizeof(b), "lui %s, 0x%x", T, w & 0xffff);
        else
            std::snprintf(b, sizeof(b), "li %s, %d", T, (int32_t)in.imm);
        return b;
    case kAddi: case kAddiu: case kSlti: case kSltiu:
        std::snprintf(b, sizeof(b), "%s %s, %s, %d", name.c_str(), T, S, simm); return b;
    case kAndi: case kOri: case kXori:
        std::snprintf(b, sizeof(b), "%s %s, %s, 0x%x", name.c_str(), T, S, w & 0xffff); return b;
    case kExt: case kIns:
        // sa prints the position, and aux prints the size as decode computed it.
        std::snprintf(b, sizeof(b), "%s %s, %s, %u, %u", name.c_str(), T, S, sa, in.aux); return b;
    case kWsbh: case kSeb: case kSeh: std::snprintf(b, sizeof(b), "%s %s, %s", name.c_str(), D, T); return b;
    case kRdhwr: std::snprintf(b, sizeof(b), "rdhwr %s, $%u", T, rd); return b;
    case kLb: case kLh: case kLwl: case kLw: case kLbu: case kLhu: case kLwr: case kSb: case kSh: case kSwl:
    case kSw: case kSwr: case kLl: case kSc:
        std::snprintf(b, sizeof(b), "%s %s, %d(%s)", name.c_str(), T, simm, S); return b;
    case kCache: case kPref:
        std::snprintf(b, sizeof(b), "%s 0x%x, %d(%s)", name.c_str(), rt, simm, S); return b;
    case kSynci: std::snprintf(b, sizeof(b), "synci %d(%s)", simm, S); return b;
    case kMfc0: case kMtc0:
        std::snprintf(b, sizeof(b), "%s %s, $%u, %u", name.c_str(), T, rd, w & 7); return b;
    case kDi: case kEi: std::snprintf(b, sizeof(b), "%s %s", name.c_str(), T); return b;
    case kRdpgpr: case kWrpgpr: std::snprintf(b, sizeof(b), "%s %s, %s", name.c_str(), D, T); return b;
    }
    // Ops with no case of their own, such as tlbwi, eret or wait, print only their lower-cased
    // name.
    return name;
}

} // namespace sim
