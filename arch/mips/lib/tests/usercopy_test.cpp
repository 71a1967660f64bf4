// The user-memory routines at a page that faults: every routine reports
// exactly the bytes from the unmapped page on as not done, through the
// exception table, and never oopses.
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include "../../kernel/tests/tfix.h"

TFIX_PROG(u_break7);

extern "C" {
unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n);
__wsum csum_partial(const void *buf, int len, __wsum sum);
__wsum __csum_partial_copy_from_user(const void __user *src, void *dst, int len, __wsum sum, int *err);
}

namespace {

// User addresses at or past HOLE are expected to fault. Those from TFIX_UDATA up to HOLE hold the
// pattern after map_user.
const unsigned long HOLE = TFIX_UHOLE;

// The user pages of a run, filled with a pattern; the kernel thread reaches
// them through the user half of the fixture's address space.
void map_user(void)
{
    struct tfix_exit ex;
    TFIX_USER(u_break7, nullptr, &ex);
    // Each byte is written through its kernel alias with a * 7 + 3, the same formula pattern()
    // returns.
    for (unsigned long a = TFIX_UDATA; a < HOLE; a++)
        *(unsigned char *)tfix_kaddr(a) = (unsigned char)(a * 7 + 3);
}

unsigned char pattern(unsigned long a)
{
    return (unsigned char)(a * 7 + 3);
}

// Bytes from HOLE on are the ones not done. For example, addr = HOLE - 12 and n = 100 give 88, and
// a start at or past HOLE gives all n.
unsigned long not_done(unsigned long addr, unsigned long n)
{
    if (addr >= HOLE)
        return n;
    return addr + n > HOLE ? addr + n - HOLE : 0;
}

struct range {
    long before_hole;   // start of the user range: HOLE - before_hole
    unsigned long n;
    // Offset into the kernel buffer, so the kernel side is unaligned too. The test of copies to
    // user memory uses it on the source.
    unsigned int dst_off;
};

// Every path of the copy engine: bytes, the unaligned head, 32- and 16-byte
// blocks, words and the tail, with aligned and unaligned sources.
const struct range ranges[] = {
    {12, 100, 0}, {12, 100, 1}, {13, 100, 0}, {1, 2, 0}, {3, 3, 0}, {2, 4, 1},
    {40, 64, 0}, {40, 64, 2}, {41, 64, 0}, {33, 70, 3}, {17, 40, 0}, {16, 16, 0},
    {100, 100, 0}, {101, 99, 1}, {5, 9, 0}, {0, 8, 0}, {64, 200, 0}, {63, 200, 1},
};

TFIX_CASE(copy_from_user_stops_at_the_fault)
{
    // Large enough for 200 bytes plus the largest offset and a guard byte.
    static unsigned char dst[256 + 8];
    map_user();
    for (const struct range &r : ranges) {
        unsigned long src = HOLE - r.before_hole;
        unsigned char *d = dst + r.dst_off;
        // Refilled with 0xee for each range, so a write past n shows at d[n].
        memset(dst, 0xee, sizeof(dst));
        unsigned long left = copy_from_user(d, (const void __user *)src, r.n);
        unsigned long want = not_done(src, r.n);
        KTEST_EXPECT_EQ(t, left, want);
        unsigned long done = r.n - want;
        bool ok = true;
        for (unsigned long i = 0; i < done; i++)
            ok &= d[i] == pattern(src + i);
        // After the fault, copy_from_user must leave the rest of the n bytes zeroed.
        for (unsigned long i = done; i < r.n; i++)
            ok &= d[i] == 0;
        ok &= d[r.n] == 0xee;
        if (!ok || left != want) {
            KTEST_FAIL(t, "wrong destination for a copy from user memory:");
            ktest_log_s64(t, r.before_hole);
            ktest_log_str(t, " before the hole, ");
            ktest_log_u64(t, r.n);
            ktest_log_str(t, " bytes\n");
        }
    }
}

TFIX_CASE(copy_from_user_inatomic_leaves_the_rest)
{
    static unsigned char dst[128];
    map_user();
    unsigned long src = HOLE - 12;
    memset(dst, 0xee, sizeof(dst));
    // 100 bytes from HOLE - 12: 12 are copied and 88 are reported left.
    KTEST_EXPECT_EQ(t, __copy_from_user_inatomic(dst, (const void __user *)src, 100), 88ul);
    for (int i = 0; i < 12; i++)
        KTEST_EXPECT_EQ(t, dst[i], pattern(src + i));
    int untouched = 0;
    // Unlike copy_from_user, the bytes after the fault keep their 0xee.
    for (int i = 12; i < 100; i++)
        untouched += dst[i] == 0xee;
    KTEST_EXPECT_EQ(t, untouched, 88);
}

TFIX_CASE(copy_to_user_stops_at_the_fault)
{
    static unsigned char src[256 + 8];
    map_user();
    // A source pattern of i ^ 0x5a, distinct from the user pattern.
    for (unsigned int i = 0; i < sizeof(src); i++)
        src[i] = (unsigned char)(i ^ 0x5a);
    for (const struct range &r : ranges) {
        unsigned long dst = HOLE - r.before_hole;
        const unsigned char *s = src + r.dst_off;
        unsigned long left = copy_to_user((void __user *)dst, s, r.n);
        unsigned long want = not_done(dst, r.n);
        KTEST_EXPECT_EQ(t, left, want);
        bool ok = true;
        // Only bytes below the hole can be read back, so only those are checked.
        for (unsigned long i = 0; i < r.n - want; i++)
            ok &= *(unsigned char *)tfix_kaddr(dst + i) == s[i];
        if (!ok) {
            KTEST_FAIL(t, "wrong bytes before the fault of a copy to user memory:");
            ktest_log_s64(t, r.before_hole);
            ktest_log_str(t, "\n");
        }
    }
}

TFIX_CASE(clear_user_stops_at_the_fault)
{
    map_user();
    // {0, 2} starts at HOLE itself and {-1, 2} one byte past it, so both report all 2 bytes left.
    const struct range cases[] = {
        {12, 100, 0}, {12, 40, 0}, {1, 10, 0}, {0, 2, 0}, {-1, 2, 0}, {3, 3, 0}, {130, 200, 0}, {129, 200, 0},
    };
    for (const struct range &r : cases) {
        unsigned long addr = HOLE - r.before_hole;
        // Every case starts from 0xcc, so zeros left by an earlier case cannot pass as cleared.
        for (unsigned long a = TFIX_UDATA; a < HOLE; a++)
            *(unsigned char *)tfix_kaddr(a) = 0xcc;
        unsigned long left = clear_user((void __user *)addr, r.n);
        KTEST_EXPECT_EQ(t, left, not_done(addr, r.n));
        bool ok = true;
        for (unsigned long a = addr; a < addr + r.n && a < HOLE; a++)
            ok &= *(unsigned char *)tfix_kaddr(a) == 0;
        // The byte just below the range must keep its 0xcc. It is checked only when that byte is
        // in the mapped user data.
        if (addr > TFIX_UDATA && addr - 1 < HOLE)
            ok &= *(unsigned char *)tfix_kaddr(addr - 1) == 0xcc;
        if (!ok)
            KTEST_FAIL(t, "clear_user left bytes before the fault");
    }
}

TFIX_CASE(user_strings)
{
    map_user();
    char *k = (char *)tfix_kaddr(TFIX_UDATA);
    // "abc" and its terminator, 4 bytes.
    memcpy(k, "abc", 4);
    const char __user *u = (const char __user *)TFIX_UDATA;
    char buf[16];

    // The user limit applies from here until KERNEL_DS is set below.
    set_fs(USER_DS);
    // Results count the terminator, 4 for "abc". With a limit of 3 the result is still 4, larger
    // than the limit.
    KTEST_EXPECT_EQ(t, strnlen_user(u, 3), 4l);
    KTEST_EXPECT_EQ(t, strnlen_user(u, 10), 4l);
    KTEST_EXPECT_EQ(t, strlen_user(u), 4l);
    // The copy result leaves out the terminator, 3.
    KTEST_EXPECT_EQ(t, strncpy_from_user(buf, u, sizeof(buf)), 3l);
    KTEST_EXPECT_STREQ(t, buf, "abc");
    // Stopped by the count: no terminator is written.
    memset(buf, 'x', sizeof(buf));
    KTEST_EXPECT_EQ(t, strncpy_from_user(buf, u, 2), 2l);
    KTEST_EXPECT_EQ(t, buf[2], 'x');

    // Running into the hole, and a kernel address under the user limit.
    char *end = (char *)tfix_kaddr(HOLE - 3);
    memcpy(end, "xyz", 3);
    const char __user *tail = (const char __user *)(HOLE - 3);
    // A string that runs into the hole gives 0 from the length scans and -14 (-EFAULT) from the
    // copy. So does an address above the user limit.
    KTEST_EXPECT_EQ(t, strnlen_user(tail, 100), 0l);
    KTEST_EXPECT_EQ(t, strlen_user(tail), 0l);
    KTEST_EXPECT_EQ(t, strncpy_from_user(buf, tail, sizeof(buf)), -14l);
    KTEST_EXPECT_EQ(t, strnlen_user((const char __user *)0x80001000ul, 10), 0l);
    KTEST_EXPECT_EQ(t, strncpy_from_user(buf, (const char __user *)0x80001000ul, 10), -14l);
    set_fs(KERNEL_DS);

    // A scan from the user half into the kernel half.
    tfix_map(0x7ffff000, 0);
    char *last = (char *)tfix_kaddr(0x7ffffffe);
    last[0] = 'p';
    last[1] = 'q';
    KTEST_EXPECT_EQ(t, strncpy_from_user(buf, (const char __user *)0x7ffffffe, 2), -14l);
}

TFIX_CASE(limits_of_the_checked_copies)
{
    static unsigned char dst[32];
    set_fs(USER_DS);
    memset(dst, 0xee, sizeof(dst));
    // A source outside the limit copies nothing, returns all 32, and zeroes the destination that
    // was 0xee.
    KTEST_EXPECT_EQ(t, copy_from_user(dst, (const void __user *)0x80001000ul, 32), 32ul);
    KTEST_EXPECT_EQ(t, dst[0], 0);
    KTEST_EXPECT_EQ(t, dst[31], 0);
    // 0x7ffffff0 + 32 passes the top of user space, so all 32 bytes are left.
    KTEST_EXPECT_EQ(t, copy_to_user((void __user *)0x7ffffff0ul, dst, 32), 32ul);
    KTEST_EXPECT_EQ(t, clear_user((void __user *)0x80000000ul, 4), 4ul);
    // A range may not even end at the top of user space.
    KTEST_EXPECT_FALSE(t, access_ok((const void __user *)0x7ffffff0ul, 0x10));
    KTEST_EXPECT_TRUE(t, access_ok((const void __user *)0x7fffffefl, 0x10));
    int v = 0;
    KTEST_EXPECT_EQ(t, get_user(v, (int __user *)0x80000000ul), -14);
    set_fs(KERNEL_DS);
    // The same addresses with the kernel's limit are fine.
    KTEST_EXPECT_EQ(t, get_user(v, (int __user *)&dst[4]), 0);
}

TFIX_CASE(single_accesses_fault_to_efault)
{
    map_user();
    int v = 7;
    // A faulting read returns -14 and also sets v to 0, replacing the 7.
    KTEST_EXPECT_EQ(t, __get_user(v, (int __user *)HOLE), -14);
    KTEST_EXPECT_EQ(t, v, 0);
    KTEST_EXPECT_EQ(t, __put_user(5, (int __user *)(HOLE + 4)), -14);
    short s;
    *(short *)tfix_kaddr(TFIX_UDATA) = -2;
    // The short read keeps its sign: -2 comes back as -2.
    KTEST_EXPECT_EQ(t, __get_user(s, (short __user *)TFIX_UDATA), 0);
    KTEST_EXPECT_EQ(t, s, -2);
    unsigned char c;
    KTEST_EXPECT_EQ(t, __put_user((unsigned char)0x9a, (unsigned char __user *)(TFIX_UDATA + 3)), 0);
    KTEST_EXPECT_EQ(t, __get_user(c, (unsigned char __user *)(TFIX_UDATA + 3)), 0);
    KTEST_EXPECT_EQ(t, c, 0x9a);
}

// The 16-bit ones' complement fold of a 32-bit partial sum.
unsigned int fold(__wsum sum)
{
    // Two rounds are enough for 32 bits. The first leaves at most 0x1fffe and the second at most
    // 0xffff. Unlike the string test's fold, 0xffff is not turned into 0.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

TFIX_CASE(checksum_copy_from_user_fault)
{
    static unsigned char dst[128];
    map_user();
    unsigned long src = HOLE - 21;
    memset(dst, 0xee, sizeof(dst));
    int err = 0;
    // 50 bytes from HOLE - 21: 21 are copied before the fault and err becomes -14.
    __wsum sum = __csum_partial_copy_from_user((const void __user *)src, dst, 50, 0, &err);
    KTEST_EXPECT_EQ(t, err, -14);
    for (int i = 0; i < 21; i++)
        KTEST_EXPECT_EQ(t, dst[i], pattern(src + i));
    // The uncopied tail of the destination, bytes 21 to 49, is zeroed.
    KTEST_EXPECT_EQ(t, dst[21], 0);
    KTEST_EXPECT_EQ(t, dst[49], 0);
    // The sum of what was copied.
    KTEST_EXPECT_EQ(t, fold(sum), fold(csum_partial(dst, 21, 0)));

    err = 0;
    // Here the destination is the faulting side, and the expected sum is 0xffffffff with err -14.
    sum = __csum_partial_copy_from_user((const void __user *)TFIX_UDATA, (void *)(HOLE - 4), 16, 0, &err);
    KTEST_EXPECT_EQ(t, err, -14);
    KTEST_EXPECT_EQ(t, sum, 0xfffffffful);
}

const struct ktest_case usercopy_cases[] = {
    KTEST_CASE(copy_from_user_stops_at_the_fault),
    KTEST_CASE(copy_from_user_inatomic_leaves_the_rest),
    KTEST_CASE(copy_to_user_stops_at_the_fault),
    KTEST_CASE(clear_user_stops_at_the_fault),
    KTEST_CASE(user_strings),
    KTEST_CASE(limits_of_the_checked_copies),
    KTEST_CASE(single_accesses_fault_to_efault),
    KTEST_CASE(checksum_copy_from_user_fault),
    {},
};

} // namespace

KTEST_SUITE(usercopy, usercopy_cases);
