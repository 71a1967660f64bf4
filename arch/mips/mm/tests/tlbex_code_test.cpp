// The generated TLB handlers word for word against the sequences of this
// core, assembled in tlbex_ref.S.
#include <karvo/ktest.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <asm/mmu_context.h>
#include "../../kernel/tests/tfix.h"

extern "C" {
extern const u32 ref_refill_begin[], ref_refill_end[];
extern const u32 ref_setup_pgd_begin[], ref_setup_pgd_end[];
extern const u32 ref_tlbl_begin[], ref_tlbl_end[];
extern const u32 ref_tlbs_begin[], ref_tlbs_end[];
extern const u32 ref_tlbm_begin[], ref_tlbm_end[];
extern char handler_reg_save[];
}

namespace {

void compare(struct ktest *t, const char *what, const u32 *code, const u32 *space_end, const u32 *ref,
             const u32 *ref_end)
{
    unsigned int n = ref_end - ref;
    unsigned int bad = 0;
    for (unsigned int i = 0; i < n; i++) {
        if (code[i] != ref[i] && bad++ < 4) {
            KTEST_FAIL(t, what);
            ktest_log_str(t, "word ");
            ktest_log_u64(t, i);
            ktest_log_str(t, ": ");
            ktest_log_hex(t, code[i]);
            ktest_log_str(t, " instead of ");
            ktest_log_hex(t, ref[i]);
            ktest_log_str(t, "\n");
        }
    }
    // Nothing after the sequence.
    for (const u32 *p = code + n; p < space_end; p++) {
        if (*p) {
            KTEST_FAIL(t, what);
            ktest_log_str(t, "more code than the sequence\n");
            break;
        }
    }
}

TFIX_CASE(refill_is_the_24_instruction_sequence)
{
    KTEST_EXPECT_EQ(t, (long)(ref_refill_end - ref_refill_begin), 24l);
    KTEST_EXPECT_FALSE(t, fill_includes_sw_bits);
    KTEST_EXPECT_EQ(t, scratch_reg, -1);
    KTEST_EXPECT_EQ(t, pgd_reg, -1);
    compare(t, "refill", (const u32 *)ebase, (const u32 *)(ebase + 0x100), ref_refill_begin, ref_refill_end);
}

TFIX_CASE(setup_pgd_sequence)
{
    compare(t, "tlbmiss_handler_setup_pgd", (const u32 *)tlbmiss_handler_setup_pgd, tlbmiss_handler_setup_pgd_end,
            ref_setup_pgd_begin, ref_setup_pgd_end);
}

// The reference loads the save slots' address with lui and addiu.  Where
// the address's low half is zero the generator writes the lui alone; the
// words after it, branches and their targets included, are the same.
void compare_handler(struct ktest *t, const char *what, const u32 *code, const u32 *space_end, const u32 *ref,
                     const u32 *ref_end)
{
    static u32 expected[128];
    constexpr unsigned int addiu_at = 4;    // after mfc0, srl, sll and the lui
    unsigned int n = ref_end - ref;
    KTEST_ASSERT_LE(t, n, 128u);
    KTEST_ASSERT_EQ(t, ref[addiu_at] >> 16, 0x277bu);  // addiu $27, $27, %lo(handler_reg_save)
    unsigned int m = 0;
    for (unsigned int i = 0; i < n; i++)
        if (i != addiu_at || ((unsigned long)handler_reg_save & 0xffff))
            expected[m++] = ref[i];
    compare(t, what, code, space_end, expected, expected + m);
}

TFIX_CASE(load_store_modify_sequences)
{
    compare_handler(t, "handle_tlbl", (const u32 *)handle_tlbl, handle_tlbl_end, ref_tlbl_begin, ref_tlbl_end);
    compare_handler(t, "handle_tlbs", (const u32 *)handle_tlbs, handle_tlbs_end, ref_tlbs_begin, ref_tlbs_end);
    compare_handler(t, "handle_tlbm", (const u32 *)handle_tlbm, handle_tlbm_end, ref_tlbm_begin, ref_tlbm_end);
}

// The second CPU regenerates the refill handler with the same words.
TFIX_CASE(regeneration_writes_the_same_code)
{
    u32 before[64];
    for (int i = 0; i < 64; i++)
        before[i] = ((const u32 *)ebase)[i];
    build_tlb_refill_handler();
    KTEST_EXPECT_MEMEQ(t, (const void *)ebase, before, sizeof(before));
}

const struct ktest_case tlbex_code_cases[] = {
    KTEST_CASE(refill_is_the_24_instruction_sequence),
    KTEST_CASE(setup_pgd_sequence),
    KTEST_CASE(load_store_modify_sequences),
    KTEST_CASE(regeneration_writes_the_same_code),
    {},
};

} // namespace

KTEST_SUITE(tlbex_code, tlbex_code_cases);
