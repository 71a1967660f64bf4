// Byte, element and record rings: sizes, the two pieces of a wrapping copy,
// counts that wrap at 2^32, record headers and their limits, peeking, user
// copies from kernel buffers, and scatter lists prepared for DMA.
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/kfifo.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/scatterlist.h>
#include <karvo/slab.h>
#include <karvo/string.h>

#include "lib_env.h"

namespace {

void sizes_round_to_powers_of_two(struct ktest *t)
{
    lib_test_boot boot;
    struct kfifo f;

    KTEST_ASSERT_EQ(t, __kfifo_alloc(&f, 5, 4, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, f.mask, 7u);
    KTEST_EXPECT_EQ(t, f.esize, 4u);
    KTEST_EXPECT_EQ(t, kfifo_avail(&f), 8u);
    KTEST_EXPECT_GE(t, ksize(f.data), 32u);
    __kfifo_free(&f);
    KTEST_EXPECT_TRUE(t, f.data == nullptr && f.mask == 0 && f.esize == 0);

    static const unsigned int too_small[] = {0, 1};
    for (unsigned int size : too_small) {
        KTEST_EXPECT_EQ(t, __kfifo_alloc(&f, size, 4, GFP_KERNEL), -EINVAL);
        KTEST_EXPECT_TRUE(t, f.data == nullptr);
        KTEST_EXPECT_EQ(t, f.mask, 0u);
    }

    // A caller's buffer is never overrun: 100 bytes of 4-byte elements make
    // a ring of 16, not 32.
    static u32 buf[25];
    KTEST_EXPECT_EQ(t, __kfifo_init(&f, buf, sizeof(buf), 4), 0);
    KTEST_EXPECT_EQ(t, kfifo_size(&f), 16u);
    KTEST_EXPECT_EQ(t, __kfifo_init(&f, buf, 7, 4), -EINVAL);
}

void element_copies_wrap_in_two_pieces(struct ktest *t)
{
    lib_test_boot boot;
    static u32 ring[8];
    struct kfifo f;
    KTEST_ASSERT_EQ(t, __kfifo_init(&f, ring, sizeof(ring), 4), 0);

    // in at index 5: three elements to the end, three from the start.
    f.in = f.out = 5;
    memset(ring, 0, sizeof(ring));
    const u32 src[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    KTEST_EXPECT_EQ(t, __kfifo_in(&f, src, 6), 6u);
    const u32 expect[8] = {13, 14, 15, 0, 0, 10, 11, 12};
    KTEST_EXPECT_EQ(t, memcmp(ring, expect, sizeof(ring)), 0);
    // Only the free space is taken.
    KTEST_EXPECT_EQ(t, __kfifo_in(&f, src, 8), 2u);
    KTEST_EXPECT_TRUE(t, kfifo_is_full(&f));

    u32 out[8] = {};
    KTEST_EXPECT_EQ(t, __kfifo_out_peek(&f, out, 3), 3u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 8u);
    KTEST_EXPECT_EQ(t, __kfifo_out(&f, out, 8), 8u);
    const u32 order[8] = {10, 11, 12, 13, 14, 15, 10, 11};
    KTEST_EXPECT_EQ(t, memcmp(out, order, sizeof(out)), 0);
    KTEST_EXPECT_TRUE(t, kfifo_is_empty(&f));
    KTEST_EXPECT_EQ(t, __kfifo_out(&f, out, 1), 0u);

    // Counts that wrap at 2^32 keep fill and free right.
    f.in = f.out = 0xfffffffeu;
    KTEST_EXPECT_EQ(t, __kfifo_in(&f, src, 5), 5u);
    KTEST_EXPECT_EQ(t, f.in, 3u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 5u);
    KTEST_EXPECT_EQ(t, kfifo_avail(&f), 3u);
    memset(out, 0, sizeof(out));
    KTEST_EXPECT_EQ(t, __kfifo_out(&f, out, 8), 5u);
    KTEST_EXPECT_EQ(t, memcmp(out, src, 5 * sizeof(u32)), 0);

    // The typed front end counts in elements of its type.
    typed_kfifo<u16> words;
    KTEST_ASSERT_EQ(t, words.alloc(3, GFP_KERNEL), 0);
    const u16 w[5] = {1, 2, 3, 4, 5};
    KTEST_EXPECT_EQ(t, words.put(w, 5), 4u);
    u16 r[4];
    KTEST_EXPECT_EQ(t, words.get(r, 4), 4u);
    KTEST_EXPECT_EQ(t, r[3], 4);
    words.free();
}

void records_carry_their_lengths(struct ktest *t)
{
    lib_test_boot boot;
    static unsigned char ring[16];
    struct kfifo f;
    KTEST_ASSERT_EQ(t, __kfifo_init(&f, ring, sizeof(ring), 1), 0);

    KTEST_EXPECT_EQ(t, __kfifo_max_r(300, 1), 255u);
    KTEST_EXPECT_EQ(t, __kfifo_max_r(70000, 2), 65535u);
    KTEST_EXPECT_EQ(t, __kfifo_max_r(9, 2), 9u);

    // 6 bytes used, 10 free: a 9-byte record with a 2-byte header does not fit.
    KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, "abcd", 4, 2), 4u);
    KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, "123456789", 9, 2), 0u);
    KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, "12345678", 8, 2), 8u);
    KTEST_EXPECT_TRUE(t, kfifo_is_full(&f));
    KTEST_EXPECT_EQ(t, __kfifo_len_r(&f, 2), 4u);

    char buf[16] = {};
    KTEST_EXPECT_EQ(t, __kfifo_out_peek_r(&f, buf, 16, 2), 4u);
    KTEST_EXPECT_EQ(t, memcmp(buf, "abcd", 4), 0);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 16u);
    // A short buffer gets its length; the rest of the record is gone.
    KTEST_EXPECT_EQ(t, __kfifo_out_r(&f, buf, 2, 2), 2u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 10u);
    KTEST_EXPECT_EQ(t, __kfifo_len_r(&f, 2), 8u);

    // A header that wraps: in at index 15.
    KTEST_EXPECT_EQ(t, __kfifo_out_r(&f, buf, 16, 2), 8u);
    KTEST_EXPECT_EQ(t, memcmp(buf, "12345678", 8), 0);
    KTEST_EXPECT_EQ(t, __kfifo_out_r(&f, buf, 16, 2), 0u);
    f.in = f.out = 15;
    KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, "xyz", 3, 2), 3u);
    KTEST_EXPECT_EQ(t, ring[15], 3);
    KTEST_EXPECT_EQ(t, ring[0], 0);
    KTEST_EXPECT_EQ(t, __kfifo_len_r(&f, 2), 3u);
    __kfifo_skip_r(&f, 2);
    KTEST_EXPECT_TRUE(t, kfifo_is_empty(&f));

    // One-byte headers.
    KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, "hello", 5, 1), 5u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 6u);
    memset(buf, 0, sizeof(buf));
    KTEST_EXPECT_EQ(t, __kfifo_out_r(&f, buf, 16, 1), 5u);
    KTEST_EXPECT_STREQ(t, buf, "hello");
}

// Kernel buffers pass as user memory under the boot thread's limit.
void user_copies_from_kernel_buffers(struct ktest *t)
{
    lib_test_boot boot;
    static u32 ring[8];
    struct kfifo f;
    unsigned int copied = 0;
    KTEST_ASSERT_EQ(t, __kfifo_init(&f, ring, sizeof(ring), 4), 0);
    f.in = f.out = 6;

    const u32 src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // 14 bytes are 3 whole elements.
    KTEST_EXPECT_EQ(t, __kfifo_from_user(&f, (const void __user *)src, 14, &copied), 0);
    KTEST_EXPECT_EQ(t, copied, 12u);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 3u);
    u32 dst[8] = {};
    KTEST_EXPECT_EQ(t, __kfifo_to_user(&f, (void __user *)dst, 40, &copied), 0);
    KTEST_EXPECT_EQ(t, copied, 12u);
    KTEST_EXPECT_EQ(t, memcmp(dst, src, 12), 0);

    static unsigned char bytes[8];
    struct kfifo r;
    KTEST_ASSERT_EQ(t, __kfifo_init(&r, bytes, sizeof(bytes), 1), 0);
    KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&r, (const void __user *)"abcdefgh", 7, &copied, 1), 0);
    KTEST_EXPECT_EQ(t, copied, 7u);
    KTEST_EXPECT_EQ(t, kfifo_len(&r), 8u);
    // No room: nothing stored, and that is no fault.
    KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&r, (const void __user *)"x", 1, &copied, 1), 0);
    KTEST_EXPECT_EQ(t, copied, 0u);
    char out[8] = {};
    KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&r, (void __user *)out, 3, &copied, 1), 0);
    KTEST_EXPECT_EQ(t, copied, 3u);
    KTEST_EXPECT_EQ(t, memcmp(out, "abc", 3), 0);
    KTEST_EXPECT_TRUE(t, kfifo_is_empty(&r));
    KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&r, (void __user *)out, 3, &copied, 1), 0);
    KTEST_EXPECT_EQ(t, copied, 0u);
}

// The free part behind in, and the filled part from out, as entries; a
// wrapping range is two entries, and nents caps them.
void dma_preparation(struct ktest *t)
{
    lib_test_boot boot;
    struct kfifo f;
    KTEST_ASSERT_EQ(t, __kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
    struct scatterlist sgl[4];
    char *data = (char *)f.data;

    f.in = f.out = 60;
    sg_init_table(sgl, 4);
    KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sgl, 4, 10), 2u);
    KTEST_EXPECT_EQ(t, sgl[0].length, 4u);
    KTEST_EXPECT_EQ(t, (char *)page_address(sg_page(&sgl[0])) + sgl[0].offset, data + 60);
    KTEST_EXPECT_EQ(t, sgl[1].length, 6u);
    KTEST_EXPECT_EQ(t, (char *)page_address(sg_page(&sgl[1])) + sgl[1].offset, data);
    sg_init_table(sgl, 4);
    KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sgl, 1, 10), 1u);
    KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sgl, 0, 10), 0u);
    f.in += 10;

    sg_init_table(sgl, 4);
    KTEST_EXPECT_EQ(t, __kfifo_dma_out_prepare(&f, sgl, 4, 100), 2u);
    KTEST_EXPECT_EQ(t, sgl[0].length + sgl[1].length, 10u);

    // Records: the header is written at the finish, the data lands behind it.
    f.in = f.out = 0;
    sg_init_table(sgl, 4);
    KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&f, sgl, 4, 5, 2), 1u);
    KTEST_EXPECT_EQ(t, (char *)page_address(sg_page(&sgl[0])) + sgl[0].offset, data + 2);
    KTEST_EXPECT_EQ(t, sgl[0].length, 5u);
    memcpy(data + 2, "hello", 5);
    __kfifo_dma_in_finish_r(&f, 5, 2);
    KTEST_EXPECT_EQ(t, kfifo_len(&f), 7u);
    KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&f, sgl, 4, 60, 2), 0u);
    sg_init_table(sgl, 4);
    KTEST_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sgl, 4, 5, 2), 1u);
    KTEST_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sgl, 4, 6, 2), 0u);
    __kfifo_dma_out_finish_r(&f, 2);
    KTEST_EXPECT_TRUE(t, kfifo_is_empty(&f));
    __kfifo_free(&f);
}

// Physically adjacent pages make one entry across their boundary.
void dma_entries_follow_physical_runs(struct ktest *t)
{
    lib_test_boot boot;
    struct page *block = alloc_pages(GFP_KERNEL, 1);
    KTEST_ASSERT_TRUE(t, block != nullptr);
    struct kfifo f;
    KTEST_ASSERT_EQ(t, __kfifo_init(&f, page_address(block), 8192, 1), 0);
    struct scatterlist sgl[2];
    sg_init_table(sgl, 2);
    f.in = f.out = 4000;
    KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sgl, 2, 200), 1u);
    KTEST_EXPECT_EQ(t, sg_page(&sgl[0]), block);
    KTEST_EXPECT_EQ(t, sgl[0].offset, 4000u);
    KTEST_EXPECT_EQ(t, sgl[0].length, 200u);
    __free_pages(block, 1);
}

struct ktest_case kfifo_cases[] = {
    KTEST_CASE(sizes_round_to_powers_of_two),
    KTEST_CASE(element_copies_wrap_in_two_pieces),
    KTEST_CASE(records_carry_their_lengths),
    KTEST_CASE(user_copies_from_kernel_buffers),
    KTEST_CASE(dma_preparation),
    KTEST_CASE(dma_entries_follow_physical_runs),
    {},
};

} // namespace

KTEST_SUITE(kfifo, kfifo_cases);
