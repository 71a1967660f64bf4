// The micro-assembler against the assembler's own encodings, its field
// checks, labels, relocations and the moving of finished code.
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <asm/uasm.h>
#include "../../kernel/tests/tfix.h"

// The reference: the same instructions as the builders below, assembled.
__asm__(".pushsection .rodata.uasm_ref, \"a\"\n"
        ".set push\n.set noreorder\n.set noat\n"
        ".globl uasm_ref_begin, uasm_ref_end\n"
        "uasm_ref_begin:\n"
        "addiu $2, $2, -1\n"
        "sltiu $3, $4, 0x7fff\n"
        "andi $5, $6, 0xffff\n"
        "ori $7, $8, 0x1234\n"
        "xori $9, $10, 0x8000\n"
        "addu $11, $12, $13\n"
        "and $1, $2, $3\n"
        "or $4, $5, $6\n"
        "subu $7, $8, $9\n"
        "xor $10, $11, $12\n"
        "slt $13, $14, $15\n"
        "sltu $16, $17, $18\n"
        "mul $19, $20, $21\n"
        "sll $22, $23, 31\n"
        "srl $24, $25, 1\n"
        "sra $26, $27, 7\n"
        "rotr $1, $2, 2\n"
        "sllv $3, $4, $5\n"
        "srlv $6, $7, $8\n"
        "lb $9, -4($10)\n"
        "lh $11, 2($12)\n"
        "lw $13, -32768($14)\n"
        "ll $15, 16($16)\n"
        "sc $17, 20($18)\n"
        "sw $19, 32767($20)\n"
        "cache 0x15, 64($4)\n"
        "pref 30, 128($4)\n"
        "mfc0 $26, $4, 0\n"
        "mtc0 $27, $2, 0\n"
        "mfc0 $1, $31, 2\n"
        "jalr $31, $25\n"
        "jr $31\n"
        "mthi $5\n"
        "mtlo $6\n"
        "mfhi $7\n"
        "mflo $8\n"
        "divu $0, $9, $10\n"
        "lui $1, 0x7fff\n"
        "syscall 0x12345\n"
        "wait\n"
        "sync 3\n"
        "eret\n"
        "tlbp\n"
        "tlbr\n"
        "tlbwi\n"
        "tlbwr\n"
        "ext $2, $3, 4, 8\n"
        "ins $4, $5, 8, 16\n"
        "wsbh $6, $7\n"
        "di $8\n"
        "uasm_ref_end:\n"
        ".set pop\n.popsection\n");

// The two symbols bracket the assembled reference in its own section; as u32 arrays their
// difference is the instruction count, which is 50 for the block above.
extern "C" const u32 uasm_ref_begin[], uasm_ref_end[];

namespace {

// Emits the same instructions in the same order as the assembly block, one word each, so index i
// of the output must equal index i of the reference; any line added or moved must be mirrored on
// both sides. The named CP0 registers must come out as the same register and select as the numeric
// operands on the matching assembly line.
void build_reference(u32 **p)
{
    uasm_i_addiu(p, 2, 2, -1);
    uasm_i_sltiu(p, 3, 4, 0x7fff);
    uasm_i_andi(p, 5, 6, 0xffff);
    uasm_i_ori(p, 7, 8, 0x1234);
    uasm_i_xori(p, 9, 10, 0x8000);
    uasm_i_addu(p, 11, 12, 13);
    uasm_i_and(p, 1, 2, 3);
    uasm_i_or(p, 4, 5, 6);
    uasm_i_subu(p, 7, 8, 9);
    uasm_i_xor(p, 10, 11, 12);
    uasm_i_slt(p, 13, 14, 15);
    uasm_i_sltu(p, 16, 17, 18);
    uasm_i_mul(p, 19, 20, 21);
    uasm_i_sll(p, 22, 23, 31);
    uasm_i_srl(p, 24, 25, 1);
    uasm_i_sra(p, 26, 27, 7);
    uasm_i_rotr(p, 1, 2, 2);
    uasm_i_sllv(p, 3, 4, 5);
    uasm_i_srlv(p, 6, 7, 8);
    uasm_i_lb(p, 9, -4, 10);
    uasm_i_lh(p, 11, 2, 12);
    uasm_i_lw(p, 13, -32768, 14);
    uasm_i_ll(p, 15, 16, 16);
    uasm_i_sc(p, 17, 20, 18);
    uasm_i_sw(p, 19, 32767, 20);
    uasm_i_cache(p, 0x15, 64, 4);
    uasm_i_pref(p, 30, 128, 4);
    uasm_i_mfc0(p, 26, C0_CONTEXT);
    uasm_i_mtc0(p, 27, C0_ENTRYLO0);
    uasm_i_mfc0(p, 1, C0_KSCRATCH(2));
    uasm_i_jalr(p, 31, 25);
    uasm_i_jr(p, 31);
    uasm_i_mthi(p, 5);
    uasm_i_mtlo(p, 6);
    uasm_i_mfhi(p, 7);
    uasm_i_mflo(p, 8);
    // Takes only the two sources, while the reference spells out $0 as the destination; the
    // comparison asserts that both forms encode identically.
    uasm_i_divu(p, 9, 10);
    uasm_i_lui(p, 1, 0x7fff);
    uasm_i_syscall(p, 0x12345);
    uasm_i_wait(p, 0);
    uasm_i_sync(p, 3);
    uasm_i_eret(p);
    uasm_i_tlbp(p);
    uasm_i_tlbr(p);
    uasm_i_tlbwi(p);
    uasm_i_tlbwr(p);
    uasm_i_ext(p, 2, 3, 4, 8);
    uasm_i_ins(p, 4, 5, 8, 16);
    uasm_i_wsbh(p, 6, 7);
    uasm_i_di(p, 8);
}

TFIX_CASE(builders_encode_as_the_assembler)
{
    // 64 words leave room over the 50 reference instructions; builders write without a bound, so a
    // reference longer than 64 would overrun before the count check runs.
    static u32 buf[64];
    u32 *p = buf;
    build_reference(&p);
    unsigned int n = uasm_ref_end - uasm_ref_begin;
    // The count is compared before any word, so a missing or extra builder shows up as a count
    // mismatch rather than as every later word differing.
    KTEST_ASSERT_EQ(t, (unsigned int)(p - buf), n);
    // Every differing word is reported with its index and both encodings, not just the first.
    for (unsigned int i = 0; i < n; i++) {
        if (buf[i] != uasm_ref_begin[i]) {
            KTEST_FAIL(t, "instruction differs from the assembler's:");
            ktest_log_u64(t, i);
            ktest_log_str(t, " ");
            ktest_log_hex(t, buf[i]);
            ktest_log_str(t, " != ");
            ktest_log_hex(t, uasm_ref_begin[i]);
            ktest_log_str(t, "\n");
        }
    }
    // In-range operands must not raise a single field-overflow warning.
    KTEST_EXPECT_EQ(t, tfix_warnings(), 0u);
}

TFIX_CASE(out_of_range_operands_warn_and_mask)
{
    u32 buf[4];
    u32 *p = buf;
    // 0x8000 is one past the 0x7fff the reference uses with lui and counts as an overflow, yet the
    // low 16 bits still land in the word unchanged.
    uasm_i_lui(&p, 1, 0x8000);
    KTEST_EXPECT_EQ(t, buf[0], 0x3c018000u);
    KTEST_EXPECT_EQ(t, tfix_warnings(), 1u);
    KTEST_EXPECT_TRUE(t, tfix_log_contains("Micro-assembler field overflow"));
    // Register 33 does not fit a 5-bit field: 33 & 31 = 1, so rt reads 1 and the warning count
    // reaches 2.
    uasm_i_addiu(&p, 33, 2, 0);
    KTEST_EXPECT_EQ(t, (buf[1] >> 16) & 31, 1u);
    KTEST_EXPECT_EQ(t, tfix_warnings(), 2u);
    // Cleared so the next check can match only text from the branch.
    tfix_log_clear();
    uasm_i_beq(&p, 0, 0, 6);
    KTEST_EXPECT_TRUE(t, tfix_log_contains("Invalid micro-assembler branch target"));
    // A 6-byte offset is not a multiple of 4; it is reported, and 6 >> 2 = 1 still lands in the
    // immediate.
    KTEST_EXPECT_EQ(t, buf[2] & 0xffff, 1u);
}

TFIX_CASE(labels_and_relocations)
{
    u32 buf[16];
    memset(buf, 0, sizeof(buf));
    // Zero-filled with spare slots, so the entries after the last one built stay zero.
    struct uasm_label labels[4] = {}, *l = labels;
    struct uasm_reloc relocs[4] = {}, *r = relocs;
    u32 *p = buf;

    uasm_build_label(&l, p, 2);        // one instruction behind the second branch
    uasm_il_bnez(&p, &r, 5, 1);        // to label 1, four instructions ahead
    uasm_il_b(&p, &r, 2);
    uasm_i_nop(&p);
    uasm_i_nop(&p);
    uasm_build_label(&l, p, 1);
    uasm_i_nop(&p);

    // True for buf[1] because a branch relocation is recorded at that address; buf[2] is a nop
    // with no relocation.
    KTEST_EXPECT_TRUE(t, uasm_insn_has_bdelay(relocs, &buf[1]));
    KTEST_EXPECT_FALSE(t, uasm_insn_has_bdelay(relocs, &buf[2]));
    // Offsets count words from the delay slot: the bnez at buf[0] to label 1 at buf[4] gives 4 - 1
    // = 3; the b at buf[1] to label 2 at buf[0] gives 0 - 2 = -2, or 0xfffe in 16 bits.
    uasm_resolve_relocs(relocs, labels);
    KTEST_EXPECT_EQ(t, buf[0], 0x14a00003u);   // bne $5, $0, +3
    KTEST_EXPECT_EQ(t, buf[1], 0x1000fffeu);   // b -2: bit 15 set

    // Nothing happens with empty lists.
    u32 before = buf[0];
    struct uasm_label no_labels[1] = {};
    struct uasm_reloc no_relocs[1] = {};
    // A zeroed relocation list with real labels, then real relocations with a zeroed label list:
    // neither may touch buf[0].
    uasm_resolve_relocs(no_relocs, labels);
    uasm_resolve_relocs(relocs, no_labels);
    KTEST_EXPECT_EQ(t, buf[0], before);
}

TFIX_CASE(copied_handler_resolves_relative_to_the_copy)
{
    u32 src[8], dst[8];
    memset(src, 0, sizeof(src));
    struct uasm_label labels[4] = {}, *l = labels;
    struct uasm_reloc relocs[4] = {}, *r = relocs;
    u32 *p = src;
    uasm_il_b(&p, &r, 1);
    uasm_i_nop(&p);
    uasm_build_label(&l, p, 1);
    uasm_i_nop(&p);
    // An entry outside the copied range stays where it is.
    uasm_build_label(&l, &src[7], 2);

    // The three words from src up to p move to dst, and relocations and labels inside that range
    // move by the same distance; label 2 at src[7] lies past p and stays.
    uasm_copy_handler(relocs, labels, src, p, dst);
    KTEST_EXPECT_EQ(t, relocs[0].addr, &dst[0]);
    KTEST_EXPECT_EQ(t, labels[0].addr, &dst[2]);
    KTEST_EXPECT_EQ(t, labels[1].addr, &src[7]);
    // Resolved after the copy, the branch at dst[0] to the label at dst[2] gets 2 - 1 = 1; src[0]
    // keeps its unresolved zero offset because only dst is patched.
    uasm_resolve_relocs(relocs, labels);
    KTEST_EXPECT_EQ(t, dst[0], 0x10000001u);
    KTEST_EXPECT_EQ(t, src[0], 0x10000000u);
}

TFIX_CASE(address_loads)
{
    u32 buf[8];
    u32 *p = buf;
    UASM_i_LA(&p, 4, 0x80018000l);    // the low half sign-extends: lui of the next upper half
    KTEST_ASSERT_EQ(t, p - buf, 2l);
    // 0x8000 sign-extends to -0x8000, so the upper half is 0x8001 + 1 = 0x8002, and 0x80020000 -
    // 0x8000 = 0x80018000.
    KTEST_EXPECT_EQ(t, buf[0], 0x3c048002u);
    KTEST_EXPECT_EQ(t, buf[1], 0x24848000u);
    p = buf;
    UASM_i_LA(&p, 4, 0x80010000l);    // a zero low half: the lui alone
    KTEST_EXPECT_EQ(t, p - buf, 1l);
    KTEST_EXPECT_EQ(t, buf[0], 0x3c048001u);
    // The values sit on both sides of the low half's sign boundary: 0x80007fff keeps upper half
    // 0x8000, 0x80008000 needs 0x8001.
    static const long values[] = {(long)0x80007ffful, (long)0x80008000ul, 0x7fff8000l, 0x1234l, -4l};
    for (long v : values)
        KTEST_EXPECT_EQ(t, (long)uasm_rel_hi(v) * 65536 + uasm_rel_lo(v), v);
}

const struct ktest_case uasm_cases[] = {
    KTEST_CASE(builders_encode_as_the_assembler),
    KTEST_CASE(out_of_range_operands_warn_and_mask),
    KTEST_CASE(labels_and_relocations),
    KTEST_CASE(copied_handler_resolves_relative_to_the_copy),
    KTEST_CASE(address_loads),
    {},
};

} // namespace

KTEST_SUITE(uasm, uasm_cases);
