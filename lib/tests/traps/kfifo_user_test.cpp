// Rings copied to and from user memory that runs into an unmapped page: the
// elements moved before the fault count, the rest of the copy is lost, and
// record copies are all or nothing.
#include <karvo/errno.h>
#include <karvo/kfifo.h>
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include "../../../arch/mips/kernel/tests/tfix.h"

TFIX_PROG(u_break7);

namespace {

const unsigned long HOLE = TFIX_UHOLE;

void map_user(void)
{
    struct tfix_exit ex;
    TFIX_USER(u_break7, nullptr, &ex);
}

void __user *user_at(unsigned long before_hole)
{
    return (void __user *)(HOLE - before_hole);
}

} // namespace

TFIX_CASE(element_copies_stop_at_the_fault)
{
    unsigned long fs = get_fs();
    set_fs(USER_DS);
    map_user();
    static u32 ring[8];
    struct kfifo f;
    unsigned int copied = 99;
    KTEST_ASSERT_EQ(t, __kfifo_init(&f, ring, sizeof(ring), 4), 0);

    // Five elements out, room for three before the hole.
    const u32 five[5] = {1, 2, 3, 4, 5};
    KTEST_EXPECT_EQ(t, __kfifo_in(&f, five, 5), 5u);
    KTEST_EXPECT_EQ(t, __kfifo_to_user(&f, user_at(12), 20, &copied), -EFAULT);
    KTEST_EXPECT_EQ(t, copied, 12u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 2u);
    KTEST_EXPECT_EQ(t, memcmp(tfix_kaddr(HOLE - 12), five, 12), 0);

    // In from user memory: 10 of 16 bytes readable make two whole elements.
    kfifo_reset(&f);
    memset(tfix_kaddr(HOLE - 10), 0x11, 10);
    KTEST_EXPECT_EQ(t, __kfifo_from_user(&f, user_at(10), 16, &copied), -EFAULT);
    KTEST_EXPECT_EQ(t, copied, 8u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 2u);

    // A fault in the first piece of a wrapping copy loses the second too.
    f.in = f.out = 6;
    KTEST_EXPECT_EQ(t, __kfifo_from_user(&f, user_at(4), 16, &copied), -EFAULT);
    KTEST_EXPECT_EQ(t, copied, 4u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 1u);
    set_fs(fs);
}

TFIX_CASE(record_copies_are_all_or_nothing)
{
    unsigned long fs = get_fs();
    set_fs(USER_DS);
    map_user();
    static unsigned char bytes[32];
    struct kfifo f;
    unsigned int copied = 99;
    KTEST_ASSERT_EQ(t, __kfifo_init(&f, bytes, sizeof(bytes), 1), 0);

    KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&f, user_at(5), 9, &copied, 1), -EFAULT);
    KTEST_EXPECT_EQ(t, copied, 0u);
    KTEST_EXPECT_TRUE(t, kfifo_is_empty(&f));

    KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, "abcdefgh", 8, 1), 8u);
    KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&f, user_at(5), 8, &copied, 1), -EFAULT);
    KTEST_EXPECT_EQ(t, copied, 0u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 9u);
    KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&f, user_at(100), 8, &copied, 1), 0);
    KTEST_EXPECT_EQ(t, copied, 8u);
    KTEST_EXPECT_TRUE(t, kfifo_is_empty(&f));
    KTEST_EXPECT_EQ(t, memcmp(tfix_kaddr(HOLE - 100), "abcdefgh", 8), 0);
    set_fs(fs);
}

static struct ktest_case kfifo_user_cases[] = {
    KTEST_CASE(element_copies_stop_at_the_fault),
    KTEST_CASE(record_copies_are_all_or_nothing),
    {},
};

KTEST_SUITE(kfifo_user, kfifo_user_cases);
