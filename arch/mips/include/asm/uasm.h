#pragma once
// The micro-assembler: writes MIPS instructions into a buffer at run time,
// one word per call, with labels and branch relocations resolved once the
// labels are known.  Used at boot only, by one CPU at a time.
#include <karvo/compiler.h>
#include <karvo/types.h>

// A label: the instruction word it names.  The first entry whose lab is 0
// ends a list, so label ids start at 1.
struct uasm_label {
    u32 *addr;
    int lab;
};

// A branch whose offset field waits for a label.
struct uasm_reloc {
    u32 *addr;
    unsigned int type;
    int lab;
};

#define R_MIPS_26 4
#define R_MIPS_PC16 10

__BEGIN_DECLS

#define Ip_u1u2s3(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b, int c)
#define Ip_u2u1s3(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b, int c)
#define Ip_u2u1u3(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c)
#define Ip_u3u1u2(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c)
#define Ip_u3u2u1(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c)
#define Ip_u2s3u1(op) void uasm_i##op(u32 **buf, unsigned int a, int b, unsigned int c)
#define Ip_u1u2u3(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c)
#define Ip_u2u1msbu3(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c, unsigned int d)
#define Ip_u1s2(op) void uasm_i##op(u32 **buf, unsigned int a, int b)
#define Ip_u2u1(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b)
#define Ip_u1u2(op) void uasm_i##op(u32 **buf, unsigned int a, unsigned int b)
#define Ip_u1(op) void uasm_i##op(u32 **buf, unsigned int a)
#define Ip_0(op) void uasm_i##op(u32 **buf)

// rt, rs, signed immediate
Ip_u2u1s3(_addiu);
Ip_u2u1s3(_daddiu);
Ip_u2u1s3(_sltiu);
// rt, rs, unsigned immediate
Ip_u2u1u3(_andi);
Ip_u2u1u3(_ori);
Ip_u2u1u3(_xori);
// rd, rs, rt
Ip_u3u1u2(_addu);
Ip_u3u1u2(_and);
Ip_u3u1u2(_daddu);
Ip_u3u1u2(_dsubu);
Ip_u3u1u2(_mul);
Ip_u3u1u2(_or);
Ip_u3u1u2(_slt);
Ip_u3u1u2(_sltu);
Ip_u3u1u2(_subu);
Ip_u3u1u2(_xor);
Ip_u3u1u2(_lwx);
Ip_u3u1u2(_ldx);
// rd, rt, shift amount
Ip_u2u1s3(_sll);
Ip_u2u1s3(_srl);
Ip_u2u1s3(_sra);
Ip_u2u1s3(_rotr);
Ip_u2u1s3(_dsll);
Ip_u2u1s3(_dsll32);
Ip_u2u1s3(_dsra);
Ip_u2u1s3(_dsrl);
Ip_u2u1s3(_dsrl32);
Ip_u2u1s3(_drotr);
Ip_u2u1s3(_drotr32);
// rd, rt, rs
Ip_u3u2u1(_sllv);
Ip_u3u2u1(_srlv);
// rt, offset, base
Ip_u2s3u1(_lb);
Ip_u2s3u1(_lh);
Ip_u2s3u1(_lw);
Ip_u2s3u1(_ld);
Ip_u2s3u1(_ll);
Ip_u2s3u1(_lld);
Ip_u2s3u1(_sc);
Ip_u2s3u1(_scd);
Ip_u2s3u1(_sw);
Ip_u2s3u1(_sd);
Ip_u2s3u1(_cache);
Ip_u2s3u1(_pref);
// rs, rt, byte offset
Ip_u1u2s3(_beq);
Ip_u1u2s3(_beql);
Ip_u1u2s3(_bne);
Ip_u1u2s3(_bbit0);
Ip_u1u2s3(_bbit1);
// rs, byte offset
Ip_u1s2(_bgez);
Ip_u1s2(_bgezl);
Ip_u1s2(_bltz);
Ip_u1s2(_bltzl);
// rt, coprocessor register, select
Ip_u1u2u3(_mfc0);
Ip_u1u2u3(_mtc0);
Ip_u1u2u3(_mfhc0);
Ip_u1u2u3(_mthc0);
Ip_u1u2u3(_dmfc0);
Ip_u1u2u3(_dmtc0);
// rt, control register
Ip_u1u2(_cfc1);
Ip_u1u2(_ctc1);
// rd, rs
Ip_u2u1(_jalr);
Ip_u2u1(_yield);
// rs
Ip_u1(_jr);
Ip_u1(_mthi);
Ip_u1(_mtlo);
// rd
Ip_u1(_mfhi);
Ip_u1(_mflo);
// rs, rt
Ip_u1u2(_divu);
// rt
Ip_u1(_di);
// rt, signed upper half
Ip_u1s2(_lui);
// target
Ip_u1(_j);
Ip_u1(_jal);
// code
Ip_u1(_syscall);
Ip_u1(_wait);
Ip_u1(_sync);
Ip_0(_eret);
Ip_0(_rfe);
Ip_0(_tlbp);
Ip_0(_tlbr);
Ip_0(_tlbwi);
Ip_0(_tlbwr);
// rt, rs, lowest bit, size
Ip_u2u1msbu3(_ext);
Ip_u2u1msbu3(_ins);
Ip_u2u1msbu3(_dins);
Ip_u2u1msbu3(_dinsm);
Ip_u2u1(_wsbh);
Ip_u1u2(_cfcmsa);
Ip_u1u2(_ctcmsa);
Ip_u1u2(_ldpte);
Ip_u2u1u3(_lddir);

void uasm_build_label(struct uasm_label **lab, u32 *addr, int lid);
void uasm_r_mips_pc16(struct uasm_reloc **rel, u32 *addr, int lid);
void uasm_resolve_relocs(struct uasm_reloc *rel, struct uasm_label *lab);
void uasm_move_relocs(struct uasm_reloc *rel, u32 *first, u32 *end, long off);
void uasm_move_labels(struct uasm_label *lab, u32 *first, u32 *end, long off);
void uasm_copy_handler(struct uasm_reloc *rel, struct uasm_label *lab, u32 *first, u32 *end, u32 *target);
int uasm_insn_has_bdelay(struct uasm_reloc *rel, u32 *addr);

int uasm_in_compat_space_p(long addr);
int uasm_rel_hi(long val);
int uasm_rel_lo(long val);
void UASM_i_LA_mostly(u32 **buf, unsigned int rs, long addr);
void UASM_i_LA(u32 **buf, unsigned int rs, long addr);

// Branches to labels.
void uasm_il_b(u32 **p, struct uasm_reloc **r, int lid);
void uasm_il_beq(u32 **p, struct uasm_reloc **r, unsigned int r1, unsigned int r2, int lid);
void uasm_il_beqz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_beqzl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bne(u32 **p, struct uasm_reloc **r, unsigned int reg1, unsigned int reg2, int lid);
void uasm_il_bnez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bltz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bgez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bgezl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bbit0(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit, int lid);
void uasm_il_bbit1(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit, int lid);

__END_DECLS

// The derived forms.
#define uasm_i_nop(buf) uasm_i_sll(buf, 0, 0, 0)
#define uasm_i_ehb(buf) uasm_i_sll(buf, 0, 0, 3)
#define uasm_i_b(buf, off) uasm_i_beq(buf, 0, 0, off)
#define uasm_i_beqz(buf, rs, off) uasm_i_beq(buf, rs, 0, off)
#define uasm_i_beqzl(buf, rs, off) uasm_i_beql(buf, rs, 0, off)
#define uasm_i_bnez(buf, rs, off) uasm_i_bne(buf, rs, 0, off)
#define uasm_i_move(buf, a, b) uasm_i_addu(buf, a, 0, b)

// CP0 registers as (register, select) for the builders.
#define C0_INDEX 0, 0
#define C0_ENTRYLO0 2, 0
#define C0_ENTRYLO1 3, 0
#define C0_CONTEXT 4, 0
#define C0_PAGEMASK 5, 0
#define C0_PWBASE 5, 5
#define C0_PWFIELD 5, 6
#define C0_PWSIZE 5, 7
#define C0_PWCTL 6, 6
#define C0_BADVADDR 8, 0
#define C0_ENTRYHI 10, 0
#define C0_EPC 14, 0
#define C0_KSCRATCH(n) 31, (n)
