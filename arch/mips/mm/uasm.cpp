// The micro-assembler.  Each instruction is its match word (opcode and
// function bits with the operands zero) plus the operand fields it takes;
// a builder looks its instruction up and ORs the encoded operands in.
#include <karvo/bug.h>
#include <karvo/compiler.h>
#include <karvo/init.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/stdarg.h>
#include <karvo/string.h>
#include <karvo/types.h>
#include <asm/uasm.h>

namespace {

// Bit flags naming the operands an instruction takes. build_insn tests them in a fixed order, so
// they decide both which variadic arguments are read and where each lands: the four register
// fields at bits 21, 16, 11 and 6; SIMM, UIMM and BIMM in the low 16 bits; JIMM in the low 26; SET
// in the low 3; SCIMM in bits 6 to 25.
enum fields : unsigned int {
    RS = 0x001,
    RT = 0x002,
    RD = 0x004,
    RE = 0x008,
    SIMM = 0x010,
    UIMM = 0x020,
    BIMM = 0x040,
    JIMM = 0x080,
    SET = 0x200,
    SCIMM = 0x400,
};

enum opcode : int {
    insn_invalid,
    insn_addiu, insn_daddiu, insn_sltiu, insn_andi, insn_ori, insn_xori,
    insn_addu, insn_and, insn_daddu, insn_dsubu, insn_mul, insn_or, insn_slt, insn_sltu,
    insn_subu, insn_xor, insn_lwx, insn_ldx,
    insn_sll, insn_srl, insn_sra, insn_rotr, insn_dsll, insn_dsll32, insn_dsra, insn_dsrl,
    insn_dsrl32, insn_drotr, insn_drotr32, insn_sllv, insn_srlv,
    insn_lb, insn_lh, insn_lw, insn_ld, insn_ll, insn_lld, insn_sc, insn_scd, insn_sw, insn_sd,
    insn_cache, insn_pref,
    insn_beq, insn_beql, insn_bne, insn_bbit0, insn_bbit1, insn_bgez, insn_bgezl, insn_bltz,
    insn_bltzl,
    insn_mfc0, insn_mtc0, insn_mfhc0, insn_mthc0, insn_dmfc0, insn_dmtc0, insn_cfc1, insn_ctc1,
    insn_jalr, insn_yield, insn_jr, insn_mthi, insn_mtlo, insn_mfhi, insn_mflo, insn_divu,
    insn_di, insn_lui, insn_j, insn_jal, insn_syscall, insn_wait, insn_sync,
    insn_eret, insn_rfe, insn_tlbp, insn_tlbr, insn_tlbwi, insn_tlbwr,
    insn_ext, insn_ins, insn_dins, insn_dinsm, insn_wsbh, insn_cfcmsa, insn_ctcmsa,
    insn_ldpte, insn_lddir,
};

// One table row: the instruction's id, its match word with every operand field zero, and the mask
// of fields that build_insn ORs in.
struct insn {
    int id;
    u32 match;
    unsigned int fields;
};

// Packs opcode, rs, rt, rd, shift and function fields into one word. For example, M(0x09, 0, 0, 0,
// 0, 0) is 0x09 << 26 = 0x24000000. Arguments are not masked, so each must already fit its field.
#define M(op, rs, rt, rd, re, func) \
    ((u32)(op) << 26 | (u32)(rs) << 21 | (u32)(rt) << 16 | (u32)(rd) << 11 | (u32)(re) << 6 | (u32)(func))

// Searched linearly by id and ended by the insn_invalid row, so that id can never be built. An id
// with no row reaches the panic in build_insn.
constexpr struct insn insn_table[] = {
    {insn_addiu, M(0x09, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_daddiu, M(0x19, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_sltiu, M(0x0b, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_andi, M(0x0c, 0, 0, 0, 0, 0), RS | RT | UIMM},
    {insn_ori, M(0x0d, 0, 0, 0, 0, 0), RS | RT | UIMM},
    {insn_xori, M(0x0e, 0, 0, 0, 0, 0), RS | RT | UIMM},
    {insn_addu, M(0, 0, 0, 0, 0, 0x21), RS | RT | RD},
    {insn_and, M(0, 0, 0, 0, 0, 0x24), RS | RT | RD},
    {insn_daddu, M(0, 0, 0, 0, 0, 0x2d), RS | RT | RD},
    {insn_dsubu, M(0, 0, 0, 0, 0, 0x2f), RS | RT | RD},
    {insn_mul, 0x70000002, RS | RT | RD},
    {insn_or, M(0, 0, 0, 0, 0, 0x25), RS | RT | RD},
    {insn_slt, M(0, 0, 0, 0, 0, 0x2a), RS | RT | RD},
    {insn_sltu, M(0, 0, 0, 0, 0, 0x2b), RS | RT | RD},
    {insn_subu, M(0, 0, 0, 0, 0, 0x23), RS | RT | RD},
    {insn_xor, M(0, 0, 0, 0, 0, 0x26), RS | RT | RD},
    {insn_lwx, 0x7c00000a, RS | RT | RD},
    {insn_ldx, 0x7c00020a, RS | RT | RD},
    {insn_sll, M(0, 0, 0, 0, 0, 0x00), RT | RD | RE},
    {insn_srl, M(0, 0, 0, 0, 0, 0x02), RT | RD | RE},
    {insn_sra, M(0, 0, 0, 0, 0, 0x03), RT | RD | RE},
    {insn_rotr, 0x00200002, RT | RD | RE},
    {insn_dsll, M(0, 0, 0, 0, 0, 0x38), RT | RD | RE},
    {insn_dsll32, M(0, 0, 0, 0, 0, 0x3c), RT | RD | RE},
    {insn_dsra, M(0, 0, 0, 0, 0, 0x3b), RT | RD | RE},
    {insn_dsrl, M(0, 0, 0, 0, 0, 0x3a), RT | RD | RE},
    {insn_dsrl32, M(0, 0, 0, 0, 0, 0x3e), RT | RD | RE},
    {insn_drotr, 0x0020003a, RT | RD | RE},
    {insn_drotr32, 0x0020003e, RT | RD | RE},
    {insn_sllv, M(0, 0, 0, 0, 0, 0x04), RS | RT | RD},
    {insn_srlv, M(0, 0, 0, 0, 0, 0x06), RS | RT | RD},
    {insn_lb, M(0x20, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_lh, M(0x21, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_lw, M(0x23, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_ld, M(0x37, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_ll, M(0x30, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_lld, M(0x34, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_sc, M(0x38, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_scd, M(0x3c, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_sw, M(0x2b, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_sd, M(0x3f, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_cache, M(0x2f, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_pref, M(0x33, 0, 0, 0, 0, 0), RS | RT | SIMM},
    {insn_beq, M(0x04, 0, 0, 0, 0, 0), RS | RT | BIMM},
    {insn_beql, M(0x14, 0, 0, 0, 0, 0), RS | RT | BIMM},
    {insn_bne, M(0x05, 0, 0, 0, 0, 0), RS | RT | BIMM},
    {insn_bbit0, 0xc8000000, RS | RT | BIMM},
    {insn_bbit1, 0xe8000000, RS | RT | BIMM},
    {insn_bgez, M(0x01, 0, 0x01, 0, 0, 0), RS | BIMM},
    {insn_bgezl, M(0x01, 0, 0x03, 0, 0, 0), RS | BIMM},
    {insn_bltz, M(0x01, 0, 0x00, 0, 0, 0), RS | BIMM},
    {insn_bltzl, M(0x01, 0, 0x02, 0, 0, 0), RS | BIMM},
    {insn_mfc0, M(0x10, 0x00, 0, 0, 0, 0), RT | RD | SET},
    {insn_mtc0, M(0x10, 0x04, 0, 0, 0, 0), RT | RD | SET},
    {insn_mfhc0, 0x40400000, RT | RD | SET},
    {insn_mthc0, 0x40c00000, RT | RD | SET},
    {insn_dmfc0, M(0x10, 0x01, 0, 0, 0, 0), RT | RD | SET},
    {insn_dmtc0, M(0x10, 0x05, 0, 0, 0, 0), RT | RD | SET},
    {insn_cfc1, M(0x11, 0x02, 0, 0, 0, 0), RT | RD},
    {insn_ctc1, M(0x11, 0x06, 0, 0, 0, 0), RT | RD},
    {insn_jalr, M(0, 0, 0, 0, 0, 0x09), RS | RD},
    {insn_yield, M(0x1f, 0, 0, 0, 0, 0x09), RS | RD},
    {insn_jr, M(0, 0, 0, 0, 0, 0x08), RS},
    {insn_mthi, M(0, 0, 0, 0, 0, 0x11), RS},
    {insn_mtlo, M(0, 0, 0, 0, 0, 0x13), RS},
    {insn_mfhi, M(0, 0, 0, 0, 0, 0x10), RD},
    {insn_mflo, M(0, 0, 0, 0, 0, 0x12), RD},
    {insn_divu, M(0, 0, 0, 0, 0, 0x1b), RS | RT},
    {insn_di, 0x41606000, RT},
    {insn_lui, M(0x0f, 0, 0, 0, 0, 0), RT | SIMM},
    {insn_j, M(0x02, 0, 0, 0, 0, 0), JIMM},
    {insn_jal, M(0x03, 0, 0, 0, 0, 0), JIMM},
    {insn_syscall, M(0, 0, 0, 0, 0, 0x0c), SCIMM},
    {insn_wait, M(0x10, 0x10, 0, 0, 0, 0x20), SCIMM},
    {insn_sync, M(0, 0, 0, 0, 0, 0x0f), RE},
    {insn_eret, M(0x10, 0x10, 0, 0, 0, 0x18), 0},
    {insn_rfe, M(0x10, 0x10, 0, 0, 0, 0x10), 0},
    {insn_tlbp, M(0x10, 0x10, 0, 0, 0, 0x08), 0},
    {insn_tlbr, M(0x10, 0x10, 0, 0, 0, 0x01), 0},
    {insn_tlbwi, M(0x10, 0x10, 0, 0, 0, 0x02), 0},
    {insn_tlbwr, M(0x10, 0x10, 0, 0, 0, 0x06), 0},
    {insn_ext, M(0x1f, 0, 0, 0, 0, 0x00), RS | RT | RD | RE},
    {insn_ins, M(0x1f, 0, 0, 0, 0, 0x04), RS | RT | RD | RE},
    {insn_dins, M(0x1f, 0, 0, 0, 0, 0x07), RS | RT | RD | RE},
    {insn_dinsm, M(0x1f, 0, 0, 0, 0, 0x05), RS | RT | RD | RE},
    {insn_wsbh, M(0x1f, 0, 0, 0, 0x02, 0x20), RT | RD},
    {insn_cfcmsa, 0x787e0019, RE | RD},
    {insn_ctcmsa, 0x783e0019, RE | RD},
    {insn_ldpte, 0xc80000d8, RS | RD},
    {insn_lddir, 0xc8000098, RS | RT | RD},
    {insn_invalid, 0, 0},
};

#undef M

// An operand outside its field is reported and encoded masked to the field.
u32 field(u32 arg, u32 mask)
{
    // For example, a register number of 32 with mask 0x1f warns and encodes as 0.
    WARN(arg & ~mask, KERN_WARNING "Micro-assembler field overflow\n");
    return arg & mask;
}

// Values from -32768 to 32767 pass, and the result is the two's-complement low half, so -1 encodes
// as 0xffff. An input of 0x8000 warns but still encodes as 0x8000.
u32 build_simm(s32 arg)
{
    WARN(arg > 0x7fff || arg < -0x8000, KERN_WARNING "Micro-assembler field overflow\n");
    return (u32)arg & 0xffff;
}

u32 build_uimm(u32 arg)
{
    // Only 0 to 0xffff pass; larger values warn and keep their low 16 bits.
    WARN(arg & ~0xffffu, KERN_WARNING "Micro-assembler field overflow\n");
    return arg & 0xffff;
}

// A byte offset from the instruction after the branch.
u32 build_bimm(s32 arg)
{
    // Accepts byte offsets from -131072 to 131071 and expects a multiple of 4. The word offset is
    // stored as 16-bit two's complement: -8 gives (u32)-8 >> 2 = 0x3ffffffe, masked to 0x7ffe, and
    // the sign bit makes 0xfffe, which is -2 words.
    WARN(arg > 0x1ffff || arg < -0x20000, KERN_WARNING "Micro-assembler field overflow\n");
    WARN(arg & 0x3, KERN_WARNING "Invalid micro-assembler branch target\n");
    return ((arg < 0) ? (1u << 15) : 0) | (((u32)arg >> 2) & 0x7fff);
}

u32 build_jimm(u32 arg)
{
    // The target must be word aligned and below 0x10000000, since only its word index within that
    // region is stored; 0x00400010 encodes as 0x00100004.
    WARN(arg & ~0x0ffffffcu, KERN_WARNING "Micro-assembler field overflow\n");
    return (arg >> 2) & 0x03ffffff;
}

// Operands come in field order: rs, rt, rd, re, immediate, select, code.
void build_insn(u32 **buf, int opc, ...)
{
    const struct insn *ip = nullptr;
    // The loop stops at the insn_invalid sentinel, so ip stays null for any id without a row.
    for (const struct insn *i = insn_table; i->id != insn_invalid; i++) {
        if (i->id == opc) {
            ip = i;
            break;
        }
    }
    if (!ip)
        panic("Unsupported Micro-assembler instruction %d", opc);

    u32 op = ip->match;
    va_list ap;
    va_start(ap, opc);
    // Each test consumes the next variadic argument only when the row has that field. A builder
    // must therefore pass exactly the operands its row names, in this order; a missing or extra
    // argument shifts every later operand.
    if (ip->fields & RS)
        op |= field(va_arg(ap, u32), 0x1f) << 21;
    if (ip->fields & RT)
        op |= field(va_arg(ap, u32), 0x1f) << 16;
    if (ip->fields & RD)
        op |= field(va_arg(ap, u32), 0x1f) << 11;
    if (ip->fields & RE)
        op |= field(va_arg(ap, u32), 0x1f) << 6;
    if (ip->fields & SIMM)
        op |= build_simm(va_arg(ap, s32));
    if (ip->fields & UIMM)
        op |= build_uimm(va_arg(ap, u32));
    if (ip->fields & BIMM)
        op |= build_bimm(va_arg(ap, s32));
    if (ip->fields & JIMM)
        op |= build_jimm(va_arg(ap, u32));
    if (ip->fields & SET)
        op |= field(va_arg(ap, u32), 0x7);
    if (ip->fields & SCIMM)
        op |= field(va_arg(ap, u32), 0xfffff) << 6;
    va_end(ap);

    **buf = op;
    (*buf)++;
}

} // namespace

// Each builder maps its call order onto the field order.
#define I_u1u2u3(op) Ip_u1u2u3(op) { build_insn(buf, insn##op, a, b, c); }
#define I_u2u1u3(op) Ip_u2u1u3(op) { build_insn(buf, insn##op, b, a, c); }
// Immediate arithmetic takes (rt, rs, imm) and passes rs, rt, imm. The addiu builder with 2, 4, -1
// yields 0x24000000 | 4 << 21 | 2 << 16 | 0xffff = 0x2482ffff.
#define I_u2u1s3(op) Ip_u2u1s3(op) { build_insn(buf, insn##op, b, a, c); }
#define I_u1u2s3(op) Ip_u1u2s3(op) { build_insn(buf, insn##op, a, b, c); }
// Three-register operations take (rd, rs, rt) and pass rs, rt, rd. With 2, 4, 5, RS gets 4, RT
// gets 5 and RD gets 2.
#define I_u3u1u2(op) Ip_u3u1u2(op) { build_insn(buf, insn##op, b, c, a); }
#define I_u3u2u1(op) Ip_u3u2u1(op) { build_insn(buf, insn##op, c, b, a); }
// Loads, stores, cache and pref take (rt, offset, base) and pass base, rt, offset, matching the
// RS, RT, SIMM order.
#define I_u2s3u1(op) Ip_u2s3u1(op) { build_insn(buf, insn##op, c, a, b); }
#define I_u1s2(op) Ip_u1s2(op) { build_insn(buf, insn##op, a, b); }
#define I_u2u1(op) Ip_u2u1(op) { build_insn(buf, insn##op, b, a); }
#define I_u1u2(op) Ip_u1u2(op) { build_insn(buf, insn##op, a, b); }
#define I_u1(op) Ip_u1(op) { build_insn(buf, insn##op, a); }
#define I_0(op) Ip_0(op) { build_insn(buf, insn##op); }
// rd, rt, shift amount: the amount goes into RE.
#define I_shift(op) Ip_u2u1s3(op) { build_insn(buf, insn##op, b, a, (unsigned int)c); }
// rt, rs, lowest bit, size.
#define I_ext(op) Ip_u2u1msbu3(op) { build_insn(buf, insn##op, b, a, d - 1, c); }
// The field's top bit, c + d - 1, goes into RD and its lowest bit into RE: inserting 8 bits at bit
// 4 gives 11 and 4. I_ext stores the size minus one instead, which is 7 for the same field.
#define I_ins(op) Ip_u2u1msbu3(op) { build_insn(buf, insn##op, b, a, c + d - 1, c); }
// Storing c + d - 33 keeps a top bit above 31 within five bits. A 40-bit field at bit 4 ends at
// bit 43 and stores 11, so c + d must lie in 33 to 64.
#define I_dinsm(op) Ip_u2u1msbu3(op) { build_insn(buf, insn##op, b, a, c + d - 33, c); }

extern "C" {

// Each line expands, through its Ip_ prototype, to one extern "C" builder; the one made from
// _addiu is the uasm_i_addiu that UASM_i_LA calls below.
I_u2u1s3(_addiu)
I_u2u1s3(_daddiu)
I_u2u1s3(_sltiu)
I_u2u1u3(_andi)
I_u2u1u3(_ori)
I_u2u1u3(_xori)
I_u3u1u2(_addu)
I_u3u1u2(_and)
I_u3u1u2(_daddu)
I_u3u1u2(_dsubu)
I_u3u1u2(_mul)
I_u3u1u2(_or)
I_u3u1u2(_slt)
I_u3u1u2(_sltu)
I_u3u1u2(_subu)
I_u3u1u2(_xor)
I_u3u1u2(_lwx)
I_u3u1u2(_ldx)
I_shift(_sll)
I_shift(_srl)
I_shift(_sra)
I_shift(_rotr)
I_shift(_dsll)
I_shift(_dsll32)
I_shift(_dsra)
I_shift(_dsrl)
I_shift(_dsrl32)
I_shift(_drotr)
I_shift(_drotr32)
I_u3u2u1(_sllv)
I_u3u2u1(_srlv)
I_u2s3u1(_lb)
I_u2s3u1(_lh)
I_u2s3u1(_lw)
I_u2s3u1(_ld)
I_u2s3u1(_ll)
I_u2s3u1(_lld)
I_u2s3u1(_sc)
I_u2s3u1(_scd)
I_u2s3u1(_sw)
I_u2s3u1(_sd)
I_u2s3u1(_cache)
I_u2s3u1(_pref)
I_u1u2s3(_beq)
I_u1u2s3(_beql)
I_u1u2s3(_bne)
I_u1u2s3(_bbit0)
I_u1u2s3(_bbit1)
I_u1s2(_bgez)
I_u1s2(_bgezl)
I_u1s2(_bltz)
I_u1s2(_bltzl)
I_u1u2u3(_mfc0)
I_u1u2u3(_mtc0)
I_u1u2u3(_mfhc0)
I_u1u2u3(_mthc0)
I_u1u2u3(_dmfc0)
I_u1u2u3(_dmtc0)
I_u1u2(_cfc1)
I_u1u2(_ctc1)
I_u2u1(_jalr)
I_u2u1(_yield)
I_u1(_jr)
I_u1(_mthi)
I_u1(_mtlo)
I_u1(_mfhi)
I_u1(_mflo)
I_u1u2(_divu)
I_u1(_di)
I_u1s2(_lui)
I_u1(_j)
I_u1(_jal)
I_u1(_syscall)
I_u1(_wait)
I_u1(_sync)
I_0(_eret)
I_0(_rfe)
I_0(_tlbp)
I_0(_tlbr)
I_0(_tlbwi)
I_0(_tlbwr)
I_ext(_ext)
I_ins(_ins)
I_ins(_dins)
I_dinsm(_dinsm)
I_u2u1(_wsbh)
I_u2u1(_cfcmsa)
I_u2u1(_ctcmsa)
I_u1u2(_ldpte)
I_u2u1u3(_lddir)

void uasm_build_label(struct uasm_label **lab, u32 *addr, int lid)
{
    (*lab)->addr = addr;
    (*lab)->lab = lid;
    (*lab)++;
}

// Fills the record the cursor points at and advances it, as uasm_build_label does for labels. The
// loops below stop at an entry whose lab is zero, so 0 cannot be a label id and each array must
// end with such an entry.
void uasm_r_mips_pc16(struct uasm_reloc **rel, u32 *addr, int lid)
{
    (*rel)->addr = addr;
    (*rel)->type = R_MIPS_PC16;
    (*rel)->lab = lid;
    (*rel)++;
}

// The offset counts from the instruction after the branch: a branch at 0x1000 to a label at 0x1010
// gets 0x1010 - 0x1004 = 12 bytes, stored as 3. The result is ORed in, so the branch must have
// been emitted with a zero offset, as the uasm_il_ helpers do.
static void resolve_one(struct uasm_reloc *rel, struct uasm_label *lab)
{
    if (rel->type != R_MIPS_PC16)
        panic("Unsupported Micro-assembler relocation %d", rel->type);
    long laddr = (long)lab->addr;
    *rel->addr |= build_bimm((s32)(laddr - ((long)rel->addr + 4)));
}

void uasm_resolve_relocs(struct uasm_reloc *rel, struct uasm_label *lab)
{
    // Pairs every relocation with every label of the same id. Two labels sharing an id, or a
    // second call, OR a second offset into the same word; a relocation with no matching label
    // keeps offset zero.
    for (; rel->lab; rel++)
        for (struct uasm_label *l = lab; l->lab; l++)
            if (rel->lab == l->lab)
                resolve_one(rel, l);
}

void uasm_move_relocs(struct uasm_reloc *rel, u32 *first, u32 *end, long off)
{
    // Moves, by off words, only entries whose address lies in [first, end); others keep their
    // addresses.
    for (; rel->lab; rel++)
        if (rel->addr >= first && rel->addr < end)
            rel->addr += off;
}

void uasm_move_labels(struct uasm_label *lab, u32 *first, u32 *end, long off)
{
    for (; lab->lab; lab++)
        if (lab->addr >= first && lab->addr < end)
            lab->addr += off;
}

void uasm_copy_handler(struct uasm_reloc *rel, struct uasm_label *lab, u32 *first, u32 *end, u32 *target)
{
    // off counts u32 words from first to target. The copy goes through memcpy, so the two ranges
    // must not overlap. Records are moved afterwards, so relocations resolved later patch the copy
    // rather than the source.
    long off = target - first;
    memcpy(target, first, (end - first) * sizeof(u32));
    uasm_move_relocs(rel, first, end, off);
    uasm_move_labels(lab, first, end, off);
}

int uasm_insn_has_bdelay(struct uasm_reloc *rel, u32 *addr)
{
    // Only instructions recorded as PC16 or R_MIPS_26 relocations count. A branch emitted without
    // a record gives 0.
    for (; rel->lab; rel++) {
        if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26))
            return 1;
    }
    return 0;
}

// Every kernel address of a 32-bit image is a lui plus a 16-bit displacement.
int uasm_in_compat_space_p(long addr)
{
    return 1;
}

int uasm_rel_hi(long val)
{
    // Adding 0x8000 before taking the top half lets the sign-extended low half restore val. For
    // 0x12348000 the low part is -32768 and the high part 0x1235, and 0x12350000 - 0x8000 =
    // 0x12348000. The s16 cast keeps a high half of 0x8000 or more within build_simm's range.
    return (int)(s16)((((unsigned long)val + 0x8000) >> 16) & 0xffff);
}

int uasm_rel_lo(long val)
{
    return (int)(s16)((unsigned long)val & 0xffff);
}

void UASM_i_LA_mostly(u32 **buf, unsigned int rs, long addr)
{
    // Emits only the lui of the high half. The caller supplies uasm_rel_lo(addr) as the
    // displacement of a following load, store or addiu.
    uasm_i_lui(buf, rs, uasm_rel_hi(addr));
}

void UASM_i_LA(u32 **buf, unsigned int rs, long addr)
{
    UASM_i_LA_mostly(buf, rs, addr);
    // The addiu is skipped when the low half is zero, so 0x80010000 takes one instruction and
    // 0x80010004 takes two.
    if (uasm_rel_lo(addr))
        uasm_i_addiu(buf, rs, rs, uasm_rel_lo(addr));
}

void uasm_il_b(u32 **p, struct uasm_reloc **r, int lid)
{
    // Each branch helper records the relocation at *p before emitting, so the record names the
    // branch itself. It emits offset 0 for uasm_resolve_relocs to OR into.
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_b(p, 0);
}

void uasm_il_beq(u32 **p, struct uasm_reloc **r, unsigned int r1, unsigned int r2, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beq(p, r1, r2, 0);
}

void uasm_il_beqz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beqz(p, reg, 0);
}

void uasm_il_beqzl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beqzl(p, reg, 0);
}

void uasm_il_bne(u32 **p, struct uasm_reloc **r, unsigned int reg1, unsigned int reg2, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bne(p, reg1, reg2, 0);
}

void uasm_il_bnez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bnez(p, reg, 0);
}

void uasm_il_bltz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bltz(p, reg, 0);
}

void uasm_il_bgez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bgez(p, reg, 0);
}

void uasm_il_bgezl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bgezl(p, reg, 0);
}

void uasm_il_bbit0(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bbit0(p, reg, bit, 0);
}

void uasm_il_bbit1(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bbit1(p, reg, bit, 0);
}

} // extern "C"
