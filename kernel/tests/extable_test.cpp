// Kernel text and data checks against the image's own sections, and the
// exception-table search.
#include <karvo/extable.h>
#include <karvo/init.h>
#include <karvo/ktest.h>
#include <karvo/sections.h>
#include <bare/thread.h>

static void __init some_init_code(void) {}
static int some_data = 1;

static void text_checks_follow_the_sections(struct ktest *t)
{
    unsigned long core = (unsigned long)&text_checks_follow_the_sections;
    unsigned long init = (unsigned long)&some_init_code;
    enum system_states saved = system_state;

    system_state = SYSTEM_BOOTING;
    KTEST_EXPECT_TRUE(t, core_kernel_text(core));
    KTEST_EXPECT_TRUE(t, core_kernel_text(init));
    KTEST_EXPECT_TRUE(t, core_kernel_text((unsigned long)_stext));

    system_state = SYSTEM_RUNNING;
    KTEST_EXPECT_TRUE(t, core_kernel_text(core));
    KTEST_EXPECT_FALSE(t, core_kernel_text(init));
    KTEST_EXPECT_FALSE(t, kernel_text_address(init));
    // _etext is not core text here (the symbol lookups count it in).
    KTEST_EXPECT_TRUE(t, core_kernel_text((unsigned long)_etext - 4));
    KTEST_EXPECT_FALSE(t, core_kernel_text((unsigned long)_etext));
    // A stack trace may still hold init addresses.
    KTEST_EXPECT_TRUE(t, __kernel_text_address(init));
    KTEST_EXPECT_TRUE(t, func_ptr_is_kernel_text((void *)&text_checks_follow_the_sections));
    KTEST_EXPECT_FALSE(t, kernel_text_address((unsigned long)&some_data));
    system_state = saved;

    KTEST_EXPECT_TRUE(t, core_kernel_data((unsigned long)&some_data));
    KTEST_EXPECT_FALSE(t, core_kernel_data(core));
    KTEST_EXPECT_FALSE(t, core_kernel_data((unsigned long)_edata));
}

// Two accesses that may fault, with their fix-ups, in this image's table.
extern "C" char extable_probe_a[], extable_probe_b[], extable_fixup[];
__asm__(".pushsection .text\n"
        "extable_probe_a: nop\n"
        "extable_probe_b: nop\n"
        "extable_fixup: nop\n"
        ".popsection\n"
        ".pushsection __ex_table, \"a\"\n"
        ".balign 4\n"
        ".word extable_probe_b, extable_fixup\n"
        ".word extable_probe_a, extable_fixup\n"
        ".popsection\n");

static void search_finds_listed_instructions_only(struct ktest *t)
{
    bare_thread th; // the sort notice is printed
    // The bare image's table is not post-processed: start-up sorts it.
    KTEST_EXPECT_EQ(t, main_extable_sort_needed, 1u);
    sort_main_extable();
    const struct exception_table_entry *e = search_exception_tables((unsigned long)extable_probe_a);
    KTEST_ASSERT_NOT_NULL(t, e);
    KTEST_EXPECT_EQ(t, e->fixup, (u32)(unsigned long)extable_fixup);
    e = search_exception_tables((unsigned long)extable_probe_b);
    KTEST_ASSERT_NOT_NULL(t, e);
    KTEST_EXPECT_EQ(t, e->insn, (u32)(unsigned long)extable_probe_b);
    KTEST_EXPECT_NULL(t, search_exception_tables((unsigned long)extable_fixup));
    KTEST_EXPECT_LE(t, __start___ex_table[0].insn, __start___ex_table[1].insn);
}

static const struct ktest_case extable_cases[] = {
    KTEST_CASE(text_checks_follow_the_sections),
    KTEST_CASE(search_finds_listed_instructions_only),
    {},
};
KTEST_SUITE(extable, extable_cases);
