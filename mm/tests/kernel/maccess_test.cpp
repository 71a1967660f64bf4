// Copies from and to kernel addresses that may not be mapped, inside the
// booted kernel: a bad address gives -EFAULT, not an oops, and leaves the
// caller's address limit and fault state as they were.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

namespace {

// Kernel addresses that nothing maps: the invalid odd half of the wired
// pair that shows upper memory at 0xC0000000, unmapped without it too.
const void *const kUnmapped = (const void *)0xD0000000u;

alignas(4096) char page[2 * 4096];

void probing_reads_fail_on_unmapped_addresses(struct ktest *t)
{
    unsigned long fs = get_fs();
    int faults_off = current->pagefault_disabled;
    memset(page, 'k', 64);
    char dst[64];

    memset(dst, 0, sizeof(dst));
    KTEST_EXPECT_EQ(t, probe_kernel_read(dst, page, sizeof(dst)), 0);
    KTEST_EXPECT_MEMEQ(t, dst, page, sizeof(dst));

    memset(dst, '-', sizeof(dst));
    KTEST_EXPECT_EQ(t, probe_kernel_read(dst, kUnmapped, sizeof(dst)), -EFAULT);
    KTEST_EXPECT_EQ(t, probe_kernel_read_partial(dst, kUnmapped, sizeof(dst)), sizeof(dst));
    // What could not be read is left alone, not filled in.
    KTEST_EXPECT_EQ(t, dst[0], '-');
    KTEST_EXPECT_EQ(t, dst[63], '-');

    KTEST_EXPECT_EQ(t, probe_kernel_write((void *)kUnmapped, page, 16), -EFAULT);
    KTEST_EXPECT_EQ(t, probe_kernel_write(page + 4096, "written", 8), 0);
    KTEST_EXPECT_STREQ(t, page + 4096, "written");

    KTEST_EXPECT_EQ(t, get_fs(), fs);
    KTEST_EXPECT_EQ(t, current->pagefault_disabled, faults_off);
}

void unsafe_strings_stop_at_the_nul_the_count_or_a_fault(struct ktest *t)
{
    static const char src[] = "kernel";
    struct {
        const void *from;
        long count;
        long result;
        const char *stored;
    } const cases[] = {
        {src, 0, 0, nullptr},
        {src, -3, 0, nullptr},
        {src, 1, 1, ""},
        {src, 4, 4, "ker"},
        {src, 7, 7, "kernel"},
        {src, 32, 7, "kernel"},
        {kUnmapped, 8, -EFAULT, ""},
    };
    for (const auto &c : cases) {
        char dst[32];
        memset(dst, 'x', sizeof(dst));
        KTEST_EXPECT_EQ(t, strncpy_from_unsafe(dst, c.from, c.count), c.result);
        if (c.stored)
            KTEST_EXPECT_STREQ(t, dst, c.stored);
        else
            KTEST_EXPECT_EQ(t, dst[0], 'x');
    }
}

const struct ktest_case maccess_cases[] = {
    KTEST_CASE(probing_reads_fail_on_unmapped_addresses),
    KTEST_CASE(unsafe_strings_stop_at_the_nul_the_count_or_a_fault),
    {},
};

} // namespace

KTEST_SUITE(maccess, maccess_cases);
