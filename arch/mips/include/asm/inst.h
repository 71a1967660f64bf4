/*
 * Constexpr extractors and opcode enums for decoding a 32-bit MIPS instruction word. Each
 * extractor pulls one field out by shift and mask, and the enums hold the values those fields are
 * compared against. A decoder switches on insn_opcode first, then on insn_func, insn_rt or
 * insn_rs, depending on the major opcode.
 */
#pragma once
// Fields and opcodes of the 32-bit MIPS instruction encoding.
#include <karvo/types.h>

// Each extractor shifts its field down to bit 0 and masks it: 31 keeps the five bits of a register
// number and 63 keeps the six function bits. The opcode needs no mask because the shift leaves
// only its six bits.
static constexpr unsigned int insn_opcode(u32 i) { return i >> 26; }
static constexpr unsigned int insn_rs(u32 i) { return (i >> 21) & 31; }
static constexpr unsigned int insn_rt(u32 i) { return (i >> 16) & 31; }
static constexpr unsigned int insn_rd(u32 i) { return (i >> 11) & 31; }
static constexpr unsigned int insn_re(u32 i) { return (i >> 6) & 31; }
static constexpr unsigned int insn_func(u32 i) { return i & 63; }
// The 16-bit immediate is sign-extended through s16, so a field of 0xfffc gives -4 and 0x0004
// gives 4.
static constexpr int insn_simm(u32 i) { return (s16)(i & 0xffff); }
// The low 26 bits are returned unshifted and are not combined with any bits of the PC.
static constexpr u32 insn_target(u32 i) { return i & 0x03ffffff; }

// Major opcodes.
enum major_op : unsigned int {
    // Values of insn_opcode, bits 26-31 of the word.
    spec_op = 0x00, bcond_op = 0x01, j_op = 0x02, jal_op = 0x03,
    beq_op = 0x04, bne_op = 0x05, blez_op = 0x06, bgtz_op = 0x07,
    addi_op = 0x08, addiu_op = 0x09, slti_op = 0x0a, sltiu_op = 0x0b,
    andi_op = 0x0c, ori_op = 0x0d, xori_op = 0x0e, lui_op = 0x0f,
    cop0_op = 0x10, cop1_op = 0x11, cop2_op = 0x12, cop1x_op = 0x13,
    beql_op = 0x14, bnel_op = 0x15, blezl_op = 0x16, bgtzl_op = 0x17,
    daddi_op = 0x18, daddiu_op = 0x19, ldl_op = 0x1a, ldr_op = 0x1b,
    spec2_op = 0x1c, jalx_op = 0x1d, spec3_op = 0x1f,
    lb_op = 0x20, lh_op = 0x21, lwl_op = 0x22, lw_op = 0x23,
    lbu_op = 0x24, lhu_op = 0x25, lwr_op = 0x26, lwu_op = 0x27,
    sb_op = 0x28, sh_op = 0x29, swl_op = 0x2a, sw_op = 0x2b,
    sdl_op = 0x2c, sdr_op = 0x2d, swr_op = 0x2e, cache_op = 0x2f,
    ll_op = 0x30, lwc1_op = 0x31, lwc2_op = 0x32, pref_op = 0x33,
    lld_op = 0x34, ldc1_op = 0x35, ldc2_op = 0x36, ld_op = 0x37,
    sc_op = 0x38, swc1_op = 0x39, swc2_op = 0x3a,
    scd_op = 0x3c, sdc1_op = 0x3d, sdc2_op = 0x3e, sd_op = 0x3f,
};

// SPECIAL functions.
enum spec_op_func : unsigned int {
    // Values of insn_func when insn_opcode is spec_op.
    sll_op = 0x00, srl_op = 0x02, sra_op = 0x03, sllv_op = 0x04, srlv_op = 0x06,
    jr_op = 0x08, jalr_op = 0x09, syscall_op = 0x0c, break_op = 0x0d, sync_op = 0x0f,
    mfhi_op = 0x10, mthi_op = 0x11, mflo_op = 0x12, mtlo_op = 0x13,
    divu_op = 0x1b, addu_op = 0x21, subu_op = 0x23, and_op = 0x24, or_op = 0x25,
    xor_op = 0x26, slt_op = 0x2a, sltu_op = 0x2b,
    tge_op = 0x30, tgeu_op = 0x31, tlt_op = 0x32, tltu_op = 0x33, teq_op = 0x34, tne_op = 0x36,
};

// REGIMM rt values.
enum rt_op : unsigned int {
    // Values of insn_rt when insn_opcode is bcond_op.
    bltz_op = 0x00, bgez_op = 0x01, bltzl_op = 0x02, bgezl_op = 0x03,
    tgei_op = 0x08, tgeiu_op = 0x09, tlti_op = 0x0a, tltiu_op = 0x0b, teqi_op = 0x0c, tnei_op = 0x0e,
    bltzal_op = 0x10, bgezal_op = 0x11, bltzall_op = 0x12, bgezall_op = 0x13,
    bposge32_op = 0x1c,
};

// COP1 rs values of the branches.
enum cop1_rs : unsigned int {
    // Values of insn_rs when insn_opcode is cop1_op.
    bc_op = 0x08, bc1eqz_op = 0x09, bc1nez_op = 0x0d,
};
