#pragma once
// Pre-decoded instructions.  The instruction cache of the model holds decoded
// words rather than bytes: a line that is not in the cache holds kFill
// entries, and executing one fills the line from memory as the core would.
#include <cstdint>

namespace sim {

// clang-format off
#define SIM_OPS(X) \
    X(Fill) X(Zero) X(Nop) X(Ri) X(Cpu1) X(Cpu2) X(Cpu3) \
    X(Sll) X(Srl) X(Sra) X(Rotr) X(Sllv) X(Srlv) X(Srav) X(Rotrv) \
    X(Jr) X(Jalr) X(Movz) X(Movn) X(Syscall) X(Break) X(Sync) \
    X(Mfhi) X(Mthi) X(Mflo) X(Mtlo) X(Mult) X(Multu) X(Div) X(Divu) \
    X(Add) X(Addu) X(Sub) X(Subu) X(And) X(Or) X(Xor) X(Nor) X(Slt) X(Sltu) \
    X(Tge) X(Tgeu) X(Tlt) X(Tltu) X(Teq) X(Tne) \
    X(Bltz) X(Bgez) X(Bltzl) X(Bgezl) X(Bltzal) X(Bgezal) X(Bltzall) X(Bgezall) \
    X(Tgei) X(Tgeiu) X(Tlti) X(Tltiu) X(Teqi) X(Tnei) X(Synci) \
    X(J) X(Jal) X(Beq) X(Bne) X(Blez) X(Bgtz) X(Beql) X(Bnel) X(Blezl) X(Bgtzl) X(B) \
    X(Addi) X(Addiu) X(Slti) X(Sltiu) X(Andi) X(Ori) X(Xori) X(Lui) X(Li) X(Move) \
    X(Madd) X(Maddu) X(Mul) X(Msub) X(Msubu) X(Clz) X(Clo) X(Sdbbp) \
    X(Ext) X(Ins) X(Wsbh) X(Seb) X(Seh) X(Rdhwr) \
    X(Lb) X(Lh) X(Lwl) X(Lw) X(Lbu) X(Lhu) X(Lwr) X(Sb) X(Sh) X(Swl) X(Sw) X(Swr) \
    X(Cache) X(Ll) X(Pref) X(Sc) \
    X(Mfc0) X(Mtc0) X(Tlbr) X(Tlbwi) X(Tlbwr) X(Tlbp) X(Eret) X(Deret) X(Wait) X(Di) X(Ei) \
    X(Rdpgpr) X(Wrpgpr)
// clang-format on

enum Op : uint8_t {
#define SIM_OP_ENUM(n) k##n,
    SIM_OPS(SIM_OP_ENUM)
#undef SIM_OP_ENUM
    kOpCount
};

// Destination register numbers are remapped at decode time: a write to $0
// goes to the sink slot 32, so no instruction needs to test for it.
constexpr unsigned kSinkReg = 32;

struct Insn {
    uint8_t op;
    uint8_t rs, rt, rd;  // rd: destination (rt for I-type), already remapped
    uint32_t imm;        // sign-extended immediate, branch offset in bytes, jump index, ...
    uint8_t sa, aux;     // shift amount; ext/ins size, cp0 select, cache op
    // Instructions from this one to the end of its basic block in the page:
    // the block ends with the delay slot of the first branch or jump, before
    // a line not in the instruction cache, or at the end of the page.  A
    // kFill entry is a block of one.  Kept by the cache model (relink).
    uint16_t run;
    uint32_t raw;
};
static_assert(sizeof(Insn) == 16);

constexpr unsigned kPageShift = 12, kPageSize = 1u << kPageShift;
constexpr unsigned kLineShift = 6, kLineSize = 1u << kLineShift;
constexpr unsigned kInsnPerPage = kPageSize / 4, kInsnPerLine = kLineSize / 4;

// The decoded view of one 4 KiB page of memory (by memory offset).
struct CodePage {
    Insn insn[kInsnPerPage];
};

Insn decode(uint32_t word);
// Whether the op has a delay slot (branches and jumps).
bool has_delay_slot(unsigned op);
const char *op_name(unsigned op);

} // namespace sim
