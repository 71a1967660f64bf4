// The generated page routines: the sequences of this core, and what they
// do to whole pages.
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "../../kernel/tests/tfix.h"

extern "C" {
extern const u32 ref_clear_page_begin[], ref_clear_page_end[];
extern const u32 ref_copy_page_begin[], ref_copy_page_end[];
}

namespace {

// Compares the generated routine with the reference word for word, then requires every word from
// the sequence's end up to space_end to be zero, so a longer generation also fails. Only the first
// difference is logged, and the function returns after it.
void compare(struct ktest *t, const char *what, const u32 *code, const u32 *space_end, const u32 *ref,
             const u32 *ref_end)
{
    unsigned int n = ref_end - ref;
    for (unsigned int i = 0; i < n; i++) {
        if (code[i] != ref[i]) {
            KTEST_FAIL(t, what);
            ktest_log_str(t, "first difference at word ");
            ktest_log_u64(t, i);
            ktest_log_str(t, "\n");
            return;
        }
    }
    for (const u32 *p = code + n; p < space_end; p++) {
        if (*p) {
            KTEST_FAIL(t, what);
            ktest_log_str(t, "more code than the sequence\n");
            return;
        }
    }
}

TFIX_CASE(generated_sequences)
{
    // The reference lengths are fixed here, so a change to the reference sequences also fails, not
    // only a change to the generator.
    KTEST_EXPECT_EQ(t, (long)(ref_clear_page_end - ref_clear_page_begin), 43l);
    KTEST_EXPECT_EQ(t, (long)(ref_copy_page_end - ref_copy_page_begin), 119l);
    compare(t, "clear_page", (const u32 *)clear_page, __clear_page_end, ref_clear_page_begin, ref_clear_page_end);
    compare(t, "copy_page", (const u32 *)copy_page, __copy_page_end, ref_copy_page_begin, ref_copy_page_end);

    // A second generation changes nothing.
    static u32 before[338];
    // The snapshot is 338 words from copy_page's start, more than its 119-word sequence, so words
    // past the sequence are compared too.
    memcpy(before, (const void *)copy_page, sizeof(before));
    build_copy_page();
    build_clear_page();
    KTEST_EXPECT_MEMEQ(t, (const void *)copy_page, before, sizeof(before));
}

TFIX_CASE(pages_are_cleared_and_copied_whole)
{
    // Three pages each, so the neighbours of the one handled can be checked.
    static unsigned char a[3 * PAGE_SIZE] __aligned(PAGE_SIZE);
    static unsigned char b[3 * PAGE_SIZE] __aligned(PAGE_SIZE);
    // The pattern i * 31 + 7 differs from one byte to the next (i = 1 gives 38), and b starts as
    // 0xa5, so a misplaced or short copy shows up.
    for (unsigned int i = 0; i < sizeof(a); i++) {
        a[i] = (unsigned char)(i * 31 + 7);
        b[i] = 0xa5;
    }
    copy_page(b + PAGE_SIZE, a + PAGE_SIZE);
    KTEST_EXPECT_MEMEQ(t, b + PAGE_SIZE, a + PAGE_SIZE, PAGE_SIZE);
    // The bytes just before and just after b's middle page still hold 0xa5 only if the copy wrote
    // exactly one page.
    KTEST_EXPECT_EQ(t, b[PAGE_SIZE - 1], 0xa5);
    KTEST_EXPECT_EQ(t, b[2 * PAGE_SIZE], 0xa5);

    clear_page(a + PAGE_SIZE);
    // Counting zero bytes instead of stopping at the first non-zero one gives one total to check
    // against PAGE_SIZE.
    unsigned int zero = 0;
    for (unsigned int i = PAGE_SIZE; i < 2 * PAGE_SIZE; i++)
        zero += a[i] == 0;
    KTEST_EXPECT_EQ(t, zero, (unsigned int)PAGE_SIZE);
    // The neighbouring pages keep the fill pattern, truncated to a byte as it was when written.
    KTEST_EXPECT_EQ(t, a[PAGE_SIZE - 1], (unsigned char)((PAGE_SIZE - 1) * 31 + 7));
    KTEST_EXPECT_EQ(t, a[2 * PAGE_SIZE], (unsigned char)(2 * PAGE_SIZE * 31 + 7));
}

const struct ktest_case page_cases[] = {
    KTEST_CASE(generated_sequences),
    KTEST_CASE(pages_are_cleared_and_copied_whole),
    {},
};

} // namespace

KTEST_SUITE(page, page_cases);
