// The memory devices' reads and writes and the misc minors, called as the
// file layer would call them.
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/ktest.h>
#include <karvo/miscdevice.h>
#include <karvo/mm.h>
#include <karvo/string.h>
#include <asm/page.h>
#include <asm/uaccess.h>

extern "C" {
extern const struct file_operations mem_fops, null_fops, zero_fops, full_fops;
}

namespace {

// Holds the address limit saved by char_init so that char_exit can restore it.
unsigned long old_fs;

int char_init(struct ktest *t)
{
    old_fs = get_fs();
    // With the limit at KERNEL_DS, the devices' user copies accept the kernel buffers these cases
    // pass in.
    set_fs(KERNEL_DS);
    return 0;
}

void char_exit(struct ktest *t)
{
    set_fs(old_fs);
}

void null_zero_and_full(struct ktest *t)
{
    // Static so that the 5000 bytes stay off the kernel stack.
    static char buf[5000];
    struct file f = {};
    loff_t pos = 0;
    memset(buf, 0x5a, sizeof(buf));
    KTEST_EXPECT_EQ(t, null_fops.read(&f, buf, sizeof(buf), &pos), 0);
    KTEST_EXPECT_EQ(t, null_fops.write(&f, buf, 1234, &pos), 1234);
    KTEST_EXPECT_EQ(t, zero_fops.read(&f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
    for (char c : buf)
        KTEST_ASSERT_EQ(t, c, 0);
    memset(buf, 0x5a, sizeof(buf));
    // The full device zeroes only the 100 bytes asked for, so byte 100 keeps the 0x5a pattern.
    KTEST_EXPECT_EQ(t, full_fops.read(&f, buf, 100, &pos), 100);
    KTEST_EXPECT_EQ(t, buf[99], 0);
    KTEST_EXPECT_EQ(t, buf[100], 0x5a);
    // A write to the full device fails with -ENOSPC, while the zero device takes all 77 bytes.
    KTEST_EXPECT_EQ(t, full_fops.write(&f, buf, 1, &pos), -ENOSPC);
    KTEST_EXPECT_EQ(t, zero_fops.write(&f, buf, 77, &pos), 77);
}

void mem_reads_ram_at_physical_addresses(struct ktest *t)
{
    static char page_data[64] = "physical memory through the mem device";
    static char buf[64];
    struct file f = {};
    // In the linear map, a variable's physical address is its virtual address minus PAGE_OFFSET,
    // and that is the position the mem device reads from.
    loff_t pos = (loff_t)((unsigned long)page_data - PAGE_OFFSET);
    KTEST_EXPECT_EQ(t, mem_fops.read(&f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
    KTEST_EXPECT_MEMEQ(t, buf, page_data, sizeof(buf));
    // The position advances by the number of bytes read.
    KTEST_EXPECT_EQ(t, pos, (loff_t)((unsigned long)page_data - PAGE_OFFSET + sizeof(buf)));
    // Past low memory: a fault; a 64-bit position: nothing.
    pos = (loff_t)((unsigned long)high_memory - PAGE_OFFSET);
    KTEST_EXPECT_EQ(t, mem_fops.read(&f, buf, 1, &pos), -EFAULT);
    pos = 1ll << 32;
    KTEST_EXPECT_EQ(t, mem_fops.read(&f, buf, 1, &pos), 0);
    KTEST_EXPECT_EQ(t, mem_fops.write(&f, buf, 1, &pos), -EFBIG);
}

struct miscdevice dyn[3] = {
    {MISC_DYNAMIC_MINOR, "first"}, {MISC_DYNAMIC_MINOR, "second"}, {MISC_DYNAMIC_MINOR, "third"}};
struct miscdevice fixed = {HWRNG_MINOR, "hw_random"};
struct miscdevice clash = {HWRNG_MINOR, "clash"};

void misc_minors_come_from_63_down(struct ktest *t)
{
    char before[512];
    int before_len = misc_list_show(before, sizeof(before));
    for (auto &d : dyn)
        KTEST_ASSERT_EQ(t, misc_register(&d), 0);
    // Dynamic minors are handed out downward from 63.
    KTEST_EXPECT_EQ(t, dyn[0].minor, 63);
    KTEST_EXPECT_EQ(t, dyn[1].minor, 62);
    KTEST_EXPECT_EQ(t, dyn[2].minor, 61);
    KTEST_EXPECT_EQ(t, misc_register(&fixed), 0);
    // Registering a fixed minor that is already in use is refused.
    KTEST_EXPECT_EQ(t, misc_register(&clash), -EBUSY);

    char text[512];
    int n = misc_list_show(text, sizeof(text));
    // The listing puts the newest registration first, with minors right-aligned to three columns.
    // Only its head is compared, since devices registered earlier follow it.
    const char want[] = "183 hw_random\n 61 third\n 62 second\n 63 first\n";
    // The difference from before_len checks that exactly these four lines were added.
    KTEST_EXPECT_EQ(t, n - before_len, (int)sizeof(want) - 1);
    KTEST_EXPECT_MEMEQ(t, text, want, sizeof(want) - 1);

    // A freed minor is handed out again.
    misc_deregister(&dyn[1]);
    struct miscdevice again = {MISC_DYNAMIC_MINOR, "again"};
    KTEST_EXPECT_EQ(t, misc_register(&again), 0);
    // 62 is handed out again because 63 and 61 are still held.
    KTEST_EXPECT_EQ(t, again.minor, 62);
    misc_deregister(&again);
    misc_deregister(&dyn[0]);
    misc_deregister(&dyn[2]);
    misc_deregister(&fixed);
    // After every deregistration, the listing is back to its original length.
    KTEST_EXPECT_EQ(t, misc_list_show(text, sizeof(text)), before_len);
}

// The empty entry ends the case list.
const struct ktest_case char_cases[] = {
    KTEST_CASE(null_zero_and_full),
    KTEST_CASE(mem_reads_ram_at_physical_addresses),
    KTEST_CASE(misc_minors_come_from_63_down),
    {},
};

} // namespace

KTEST_SUITE_FULL(char_devices, char_cases, char_init, char_exit);
