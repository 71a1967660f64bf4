// Data iterators over user segments that run into an unmapped page: the
// copy stops at the fault with the exact bytes before it counted, and the
// iterator stands behind the last byte moved.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <karvo/uio.h>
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
    for (unsigned long a = TFIX_UDATA; a < HOLE; a++)
        *(unsigned char *)tfix_kaddr(a) = (unsigned char)(a * 5 + 1);
}

unsigned char pattern(unsigned long a)
{
    return (unsigned char)(a * 5 + 1);
}

struct seg {
    long before_hole; // segment start: HOLE - before_hole
    unsigned long len;
};

struct layout {
    const char *name;
    struct seg segs[3];
    unsigned int nsegs;
    size_t moved;          // bytes a whole copy moves
    unsigned int stop_seg; // where the iterator stands afterwards
    size_t stop_off;
};

const struct layout layouts[] = {
    {"fault in the third segment", {{8000, 100}, {7000, 0}, {30, 100}}, 3, 130, 2, 30},
    {"fault at a segment's first byte", {{4000, 64}, {0, 10}, {100, 10}}, 3, 64, 1, 0},
    {"no fault", {{8000, 16}, {7900, 4096}, {10, 10}}, 3, 4122, 3, 0},
    {"a page-boundary split before the fault", {{4100, 200}, {5, 40}, {3, 3}}, 3, 205, 1, 5},
};

void run_layouts(struct ktest *t, bool to_user)
{
    static unsigned char kbuf[8192];
    for (size_t k = 0; k < sizeof(kbuf); k++)
        kbuf[k] = (unsigned char)(k ^ 0x3c);
    for (const struct layout &l : layouts) {
        map_user();
        struct iovec v[3];
        size_t total = 0;
        for (unsigned int k = 0; k < l.nsegs; k++) {
            v[k].iov_base = (void __user *)(HOLE - l.segs[k].before_hole);
            v[k].iov_len = l.segs[k].len;
            total += l.segs[k].len;
        }
        struct iov_iter i;
        iov_iter_init(&i, to_user ? READ : WRITE, v, l.nsegs, total);
        KTEST_EXPECT_EQ(t, iov_iter_type(&i), (int)ITER_IOVEC);
        static unsigned char out[8192];
        memset(out, 0, sizeof(out));
        size_t n = to_user ? copy_to_iter(kbuf, total, &i) : copy_from_iter(out, total, &i);
        KTEST_EXPECT_EQ(t, n, l.moved);
        KTEST_EXPECT_EQ(t, i.iov - v, (long)l.stop_seg);
        KTEST_EXPECT_EQ(t, i.offset, l.stop_off);
        KTEST_EXPECT_EQ(t, i.count, total - l.moved);
        KTEST_EXPECT_EQ(t, i.nr_segs, (unsigned long)(l.nsegs - l.stop_seg));
        // The bytes moved are the right ones, segment by segment.
        bool ok = true;
        size_t done = 0;
        for (unsigned int k = 0; k < l.nsegs && done < l.moved; k++) {
            unsigned long a = (unsigned long)v[k].iov_base;
            for (size_t b = 0; b < v[k].iov_len && done < l.moved; b++, done++) {
                if (to_user)
                    ok &= *(unsigned char *)tfix_kaddr(a + b) == kbuf[done];
                else
                    ok &= out[done] == pattern(a + b);
            }
        }
        if (!ok || n != l.moved)
            KTEST_FAIL(t, l.name);
    }
}

TFIX_CASE(user_copies_stop_at_the_fault)
{
    unsigned long fs = get_fs();
    set_fs(USER_DS);
    run_layouts(t, true);
    run_layouts(t, false);
    set_fs(fs);
}

TFIX_CASE(user_full_forms_and_zero)
{
    unsigned long fs = get_fs();
    set_fs(USER_DS);
    map_user();
    struct iovec v[2] = {{(void __user *)(HOLE - 50), 40}, {(void __user *)(HOLE - 5), 20}};
    struct iov_iter i;
    iov_iter_init(&i, WRITE, v, 2, 60);
    struct iov_iter before = i;
    static unsigned char out[64];
    // All or nothing: a fault leaves the iterator untouched.
    KTEST_EXPECT_FALSE(t, copy_from_iter_full(out, 60, &i));
    KTEST_EXPECT_EQ(t, memcmp(&i, &before, sizeof(i)), 0);
    KTEST_EXPECT_TRUE(t, copy_from_iter_full(out, 42, &i));
    KTEST_EXPECT_EQ(t, i.iov, &v[1]);
    KTEST_EXPECT_EQ(t, i.offset, 2u);
    // The checksumming copy counts nothing of the piece that faults.
    __wsum sum = 0;
    KTEST_EXPECT_EQ(t, csum_and_copy_from_iter(out, 18, &sum, &i), 0u);
    KTEST_EXPECT_EQ(t, i.count, 18u);
    KTEST_EXPECT_EQ(t, iov_iter_fault_in_readable(&i, 3), 0);
    KTEST_EXPECT_EQ(t, iov_iter_fault_in_readable(&i, 4), -EFAULT);

    iov_iter_init(&i, READ, v, 2, 60);
    KTEST_EXPECT_EQ(t, iov_iter_zero(60, &i), 45u);
    KTEST_EXPECT_EQ(t, *(unsigned char *)tfix_kaddr(HOLE - 1), 0);
    KTEST_EXPECT_EQ(t, *(unsigned char *)tfix_kaddr(HOLE - 51), pattern(HOLE - 51));
    // A range past the address limit is refused before anything is built.
    struct iovec one;
    KTEST_EXPECT_EQ(t, import_single_range(READ, (void __user *)0x7ffff000ul, 0x2000, &one, &i), -EFAULT);
    KTEST_EXPECT_EQ(t, import_single_range(READ, (void __user *)TFIX_UDATA, 0x90000000ul, &one, &i), -EFAULT);
    KTEST_EXPECT_EQ(t, import_single_range(READ, (void __user *)TFIX_UDATA, 100, &one, &i), 0);
    KTEST_EXPECT_EQ(t, i.count, 100u);
    set_fs(fs);
    // Under the kernel's limit the same vectors are kernel vectors.
    iov_iter_init(&i, READ, v, 2, 60);
    KTEST_EXPECT_EQ(t, iov_iter_type(&i), (int)ITER_KVEC);
}

struct ktest_case iov_iter_user_cases[] = {
    KTEST_CASE(user_copies_stop_at_the_fault),
    KTEST_CASE(user_full_forms_and_zero),
    {},
};

} // namespace

KTEST_SUITE(iov_iter_user, iov_iter_user_cases);
