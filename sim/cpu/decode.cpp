// MIPS32 release 2 integer decoding.  Everything that is not an integer
// instruction of the release decodes to kRi; every coprocessor-1 encoding to
// kCpu1 (the core has no FPU), coprocessor 2 to kCpu2.
#include "cpu/insn.h"

namespace sim {

namespace {

// Writes to $0 are redirected to kSinkReg, so execution can store a result without testing for
// register 0. Source fields keep their raw numbers.
uint8_t dst(unsigned r) { return r ? (uint8_t)r : (uint8_t)kSinkReg; }

// Fills every field from the R-type bit positions whatever the format, and callers override the
// fields that mean something else. imm is the low half sign-extended, so 0xfffc becomes 0xfffffffc
// (-4).
Insn make(Op op, uint32_t w)
{
    Insn in{};
    in.op = op;
    in.rs = (w >> 21) & 31;
    in.rt = (w >> 16) & 31;
    in.rd = dst((w >> 11) & 31);
    in.sa = (w >> 6) & 31;
    in.imm = (uint32_t)(int32_t)(int16_t)(w & 0xffff);
    in.raw = w;
    return in;
}

// I-type: the destination is rt.
Insn itype(Op op, uint32_t w)
{
    Insn in = make(op, w);
    in.rd = dst((w >> 16) & 31);
    return in;
}

Insn branch(Op op, uint32_t w)
{
    Insn in = make(op, w);
    // Converts the word offset to bytes: a field of 0xffff becomes -4. The target is relative to
    // the delay-slot address, as disasm computes it from pc + 4.
    in.imm <<= 2;
    return in;
}

Insn special(uint32_t w)
{
    unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    switch (w & 63) {
    case 0x00:
        // The all-zero word has its own op, kZero, which zero_slide in cpu.cpp scans for. Any
        // other sll whose destination is $0 has no effect.
        if (w == 0)
            return make(kZero, w);
        if (rd == 0)
            return make(kNop, w);  // ssnop, ehb, pause and other writes to $0
        return make(kSll, w);
    case 0x01: return make(kCpu1, w);  // movf/movt
    // Bit 0 of the rs field selects rotr over srl. For the variable form (case 0x06), bit 0 of sa
    // selects rotrv.
    case 0x02: return make(rs & 1 ? kRotr : kSrl, w);
    case 0x03: return make(kSra, w);
    case 0x04: return make(kSllv, w);
    case 0x06: return make(sa & 1 ? kRotrv : kSrlv, w);
    case 0x07: return make(kSrav, w);
    case 0x08: return make(kJr, w);
    case 0x09: return make(kJalr, w);
    case 0x0a: return make(kMovz, w);
    case 0x0b: return make(kMovn, w);
    case 0x0c: {
        Insn in = make(kSyscall, w);
        // The 20-bit code field from bits 25:6 replaces the immediate.
        in.imm = (w >> 6) & 0xfffff;
        return in;
    }
    case 0x0d: {
        Insn in = make(kBreak, w);
        in.imm = (w >> 6) & 0xfffff;
        return in;
    }
    case 0x0f: return make(kSync, w);
    case 0x10: return make(kMfhi, w);
    case 0x11: return make(kMthi, w);
    case 0x12: return make(kMflo, w);
    case 0x13: return make(kMtlo, w);
    case 0x18: return make(kMult, w);
    case 0x19: return make(kMultu, w);
    case 0x1a: return make(kDiv, w);
    case 0x1b: return make(kDivu, w);
    case 0x20: return make(kAdd, w);
    case 0x21:
        // An addu or or with either source $0 becomes a move, and in.rs gets the other source.
        // Example: or $t0, $zero, $a0 decodes as move with rs 4. When both sources are $0, rs
        // stays 0.
        if (rt == 0 || rs == 0) {
            Insn in = make(kMove, w);
            in.rs = rt == 0 ? rs : rt;
            return in;
        }
        return make(kAddu, w);
    case 0x22: return make(kSub, w);
    case 0x23: return make(kSubu, w);
    case 0x24: return make(kAnd, w);
    case 0x25:
        if (rt == 0 || rs == 0) {
            Insn in = make(kMove, w);
            in.rs = rt == 0 ? rs : rt;
            return in;
        }
        return make(kOr, w);
    case 0x26: return make(kXor, w);
    case 0x27: return make(kNor, w);
    case 0x2a: return make(kSlt, w);
    case 0x2b: return make(kSltu, w);
    case 0x30: return make(kTge, w);
    case 0x31: return make(kTgeu, w);
    case 0x32: return make(kTlt, w);
    case 0x33: return make(kTltu, w);
    case 0x34: return make(kTeq, w);
    case 0x36: return make(kTne, w);
    }
    return make(kRi, w);
}

Insn regimm(uint32_t w)
{
    unsigned rs = (w >> 21) & 31;
    switch ((w >> 16) & 31) {
    case 0x00: return branch(kBltz, w);
    // bgez on $0 is always taken, so it becomes an unconditional kB.
    case 0x01: return branch(rs == 0 ? kB : kBgez, w);
    case 0x02: return branch(kBltzl, w);
    case 0x03: return branch(kBgezl, w);
    case 0x08: return make(kTgei, w);
    case 0x09: return make(kTgeiu, w);
    case 0x0a: return make(kTlti, w);
    case 0x0b: return make(kTltiu, w);
    case 0x0c: return make(kTeqi, w);
    case 0x0e: return make(kTnei, w);
    case 0x10: return branch(kBltzal, w);
    case 0x11: return branch(kBgezal, w);
    case 0x12: return branch(kBltzall, w);
    case 0x13: return branch(kBgezall, w);
    case 0x1f: return make(kSynci, w);
    }
    return make(kRi, w);
}

Insn cop0(uint32_t w)
{
    unsigned rs = (w >> 21) & 31;
    // When bit 25 (CO) is set, the function field names the operation: TLB ops, eret, deret or
    // wait.
    if (rs & 0x10) {
        switch (w & 63) {
        case 0x01: return make(kTlbr, w);
        case 0x02: return make(kTlbwi, w);
        case 0x06: return make(kTlbwr, w);
        case 0x08: return make(kTlbp, w);
        case 0x18: return make(kEret, w);
        case 0x1f: return make(kDeret, w);
        case 0x20: return make(kWait, w);
        }
        return make(kRi, w);
    }
    Insn in;
    switch (rs) {
    case 0x00:
        in = itype(kMfc0, w);
        in.sa = (w >> 11) & 31;
        in.aux = w & 7;
        return in;
    case 0x04:
        in = make(kMtc0, w);
        in.sa = (w >> 11) & 31;
        in.aux = w & 7;
        return in;
    case 0x0a:
        in = make(kRdpgpr, w);  // rd <- shadow rt; one register set only
        return in;
    case 0x0e:
        in = make(kWrpgpr, w);
        return in;
    case 0x0b:
        // Only the form with rd 12 and bits 10:6 and 4:0 clear is accepted. Bit 5 picks ei over
        // di, and rt receives the old value's destination.
        if (((w >> 11) & 31) == 12 && (w & 0x7df) == 0) {
            in = itype(w & 0x20 ? kEi : kDi, w);
            return in;
        }
        break;
    }
    return make(kRi, w);
}

Insn special2(uint32_t w)
{
    switch (w & 63) {
    case 0x00: return make(kMadd, w);
    case 0x01: return make(kMaddu, w);
    case 0x02: return make(kMul, w);
    case 0x04: return make(kMsub, w);
    case 0x05: return make(kMsubu, w);
    case 0x20: return make(kClz, w);
    case 0x21: return make(kClo, w);
    case 0x3f: {
        Insn in = make(kSdbbp, w);
        in.imm = (w >> 6) & 0xfffff;
        return in;
    }
    }
    return make(kRi, w);
}

Insn special3(uint32_t w)
{
    unsigned rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    Insn in;
    switch (w & 63) {
    case 0x00:  // ext: pos = sa, size = msbd + 1
        in = itype(kExt, w);
        // aux is the field size, msbd + 1, and pos + size may not exceed 32. Example: sa 28 with
        // rd 7 gives 28 + 8 = 36, so the word decodes to kRi.
        in.aux = (uint8_t)(rd + 1);
        if (sa + rd + 1 > 32)
            return make(kRi, w);
        return in;
    case 0x04:  // ins: lsb = sa, size = msb - lsb + 1
        // msb below lsb is rejected. Otherwise the size is msb - lsb + 1; for example, lsb 4 and
        // msb 11 give 8.
        if (rd < sa)
            return make(kRi, w);
        in = itype(kIns, w);
        in.aux = (uint8_t)(rd - sa + 1);
        return in;
    case 0x20:
        switch (sa) {
        case 0x02: return make(kWsbh, w);
        case 0x10: return make(kSeb, w);
        case 0x18: return make(kSeh, w);
        }
        break;
    case 0x3b:
        in = itype(kRdhwr, w);
        // The hardware register number from the rd field goes into sa, while rt stays the
        // destination.
        in.sa = (uint8_t)rd;
        return in;
    }
    return make(kRi, w);
}

} // namespace

bool has_delay_slot(unsigned op)
{
    // Lists every jump and branch, including the likely and linking forms. decode turns each of
    // them into one of these ops.
    switch (op) {
    case kJ: case kJal: case kJr: case kJalr: case kB: case kBeq: case kBne: case kBlez: case kBgtz:
    case kBltz: case kBgez: case kBltzal: case kBgezal: case kBeql: case kBnel: case kBlezl: case kBgtzl:
    case kBltzl: case kBgezl: case kBltzall: case kBgezall:
        return true;
    }
    return false;
}

Insn decode(uint32_t w)
{
    unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    switch (w >> 26) {
    case 0x00: return special(w);
    case 0x01: return regimm(w);
    case 0x02: case 0x03: {
        Insn in = make((w >> 26) == 2 ? kJ : kJal, w);
        // imm holds the 26-bit index in bytes. The top four address bits are added at use from the
        // delay-slot address.
        in.imm = (w & 0x3ffffff) << 2;
        return in;
    }
    // A beq comparing a register with itself always branches, so beq $0, $0 becomes kB.
    case 0x04: return branch(rs == rt ? kB : kBeq, w);
    case 0x05: return branch(kBne, w);
    case 0x06: return branch(kBlez, w);
    case 0x07: return branch(kBgtz, w);
    case 0x08: return itype(kAddi, w);
    case 0x09:
        // addiu from $0 becomes kLi carrying the sign-extended immediate.
        if (rs == 0)
            return itype(kLi, w);
        return itype(kAddiu, w);
    case 0x0a: return itype(kSlti, w);
    case 0x0b: return itype(kSltiu, w);
    // Logical immediates are zero-extended by masking off the sign-extension that make applied.
    case 0x0c: { Insn in = itype(kAndi, w); in.imm &= 0xffff; return in; }
    case 0x0d: {
        // ori from $0 is also kLi, but with the zero-extended value. kLi's result is always just
        // imm.
        Insn in = itype(rs == 0 ? kLi : kOri, w);
        in.imm &= 0xffff;
        return in;
    }
    case 0x0e: { Insn in = itype(kXori, w); in.imm &= 0xffff; return in; }
    // lui is kLi with the immediate pre-shifted, so 0x1234 gives 0x12340000.
    case 0x0f: { Insn in = itype(kLi, w); in.imm = (w & 0xffff) << 16; return in; }
    case 0x10: return cop0(w);
    case 0x11: return make(kCpu1, w);
    case 0x12: return make(kCpu2, w);
    case 0x13: return make(kCpu1, w);  // cop1x
    case 0x14: return branch(kBeql, w);
    case 0x15: return branch(kBnel, w);
    case 0x16: return branch(kBlezl, w);
    case 0x17: return branch(kBgtzl, w);
    case 0x1c: return special2(w);
    case 0x1f: return special3(w);
    case 0x20: return itype(kLb, w);
    case 0x21: return itype(kLh, w);
    case 0x22: return itype(kLwl, w);
    case 0x23: return itype(kLw, w);
    case 0x24: return itype(kLbu, w);
    case 0x25: return itype(kLhu, w);
    case 0x26: return itype(kLwr, w);
    case 0x28: return make(kSb, w);
    case 0x29: return make(kSh, w);
    case 0x2a: return make(kSwl, w);
    case 0x2b: return make(kSw, w);
    case 0x2e: return make(kSwr, w);
    // The cache operation number in the rt field is kept in aux.
    case 0x2f: { Insn in = make(kCache, w); in.aux = (uint8_t)rt; return in; }
    case 0x30: return itype(kLl, w);
    case 0x31: case 0x35: case 0x39: case 0x3d: return make(kCpu1, w);
    case 0x32: case 0x36: case 0x3a: case 0x3e: return make(kCpu2, w);
    case 0x33: return make(kPref, w);
    case 0x38: { Insn in = itype(kSc, w); return in; }
    }
    return make(kRi, w);
}

const char *op_name(unsigned op)
{
    static const char *const names[] = {
#define SIM_OP_NAME(n) #n,
        SIM_OPS(SIM_OP_NAME)
#undef SIM_OP_NAME
    };
    // The names are stringized from the same SIM_OPS list in order. Any op at or beyond kOpCount
    // yields "?".
    return op < kOpCount ? names[op] : "?";
}

} // namespace sim
