// Data iterators over kernel vectors, page vectors and a pipe: a table of
// segment layouts copied both ways and advanced, the pieces of page
// vectors, the pipe's slots as copies, lent pages and advances leave them,
// and checksums folded at odd positions.
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/uio.h>
#include <asm/current.h>

#include "lib_env.h"

extern "C" __wsum csum_partial(const void *buf, int len, __wsum sum);

#ifdef KARVO_BARE
// The pipe code's two kinds of slot, as the pipe code will give them: both
// drop the slot's page reference on release (through the page allocator,
// which frees the page with its last reference).
namespace {
int released;
void fixture_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
    released++;
    __free_page(buf->page);
}
} // namespace
extern "C" const struct pipe_buf_operations default_pipe_buf_ops = {1, nullptr, fixture_release, nullptr, nullptr};
extern "C" const struct pipe_buf_operations page_cache_pipe_buf_ops = {0, nullptr, fixture_release, nullptr,
                                                                      nullptr};
#endif

namespace {

unsigned char pattern(size_t k)
{
    return (unsigned char)(k * 13 + 7);
}

struct layout {
    const char *name;
    unsigned int lens[6];
    unsigned int nsegs;
    unsigned int first;   // bytes moved by the first step
};

// Empty segments at the start, middle and end; steps that end on a segment's
// end, inside one, and across several.
const struct layout layouts[] = {
    {"one segment", {100}, 1, 40},
    {"empty segments between", {10, 0, 0, 20, 0, 5}, 6, 10},
    {"empty segment first", {0, 7, 9}, 3, 3},
    {"step ends on a segment end", {16, 16, 16}, 3, 32},
    {"step spans segments", {3, 1, 1, 4096, 2}, 5, 4099},
    {"whole vector at once", {5, 6, 7}, 3, 18},
};

unsigned int total(const struct layout &l)
{
    unsigned int n = 0;
    for (unsigned int k = 0; k < l.nsegs; k++)
        n += l.lens[k];
    return n;
}

// Where a walk of n bytes over the layout must stand.
void expect_position(struct ktest *t, const struct layout &l, const struct kvec *v, const struct iov_iter *i,
                     size_t n)
{
    unsigned int seg = 0;
    size_t off = n;
    while (seg < l.nsegs && off >= l.lens[seg]) {
        off -= l.lens[seg];
        seg++;
        // Stepping over the segment the walk ended on only, not the empty
        // ones behind it: those are skipped by the next walk.
        if (off == 0)
            break;
    }
    KTEST_EXPECT_EQ(t, i->kvec - v, (long)seg);
    KTEST_EXPECT_EQ(t, i->offset, off);
    KTEST_EXPECT_EQ(t, i->nr_segs, (unsigned long)(l.nsegs - seg));
    KTEST_EXPECT_EQ(t, i->count, (size_t)total(l) - n);
}

void kernel_vectors_by_layout(struct ktest *t)
{
    static unsigned char store[6][4200];
    static unsigned char src[8400], dst[8400];
    for (size_t k = 0; k < sizeof(src); k++)
        src[k] = pattern(k);
    for (const struct layout &l : layouts) {
        struct kvec v[6];
        for (unsigned int k = 0; k < l.nsegs; k++) {
            v[k].iov_base = store[k];
            v[k].iov_len = l.lens[k];
        }
        memset(store, 0, sizeof(store));
        struct iov_iter i;
        iov_iter_kvec(&i, ITER_KVEC | READ, v, l.nsegs, total(l));
        KTEST_EXPECT_EQ(t, copy_to_iter(src, l.first, &i), (size_t)l.first);
        expect_position(t, l, v, &i, l.first);
        // The rest, asked for more than there is: cut to count.
        size_t rest = total(l) - l.first;
        KTEST_EXPECT_EQ(t, copy_to_iter(src + l.first, sizeof(src), &i), rest);
        KTEST_EXPECT_EQ(t, i.count, 0u);
        KTEST_EXPECT_EQ(t, copy_to_iter(src, 10, &i), 0u);
        size_t k = 0;
        bool ok = true;
        for (unsigned int s = 0; s < l.nsegs; s++)
            for (unsigned int b = 0; b < l.lens[s]; b++)
                ok &= store[s][b] == pattern(k++);
        if (!ok)
            KTEST_FAIL(t, l.name);

        // Back out, in two steps, and advance over the first part instead.
        iov_iter_kvec(&i, ITER_KVEC | WRITE, v, l.nsegs, total(l));
        memset(dst, 0, sizeof(dst));
        iov_iter_advance(&i, l.first);
        expect_position(t, l, v, &i, l.first);
        KTEST_EXPECT_EQ(t, copy_from_iter(dst, sizeof(dst), &i), rest);
        if (memcmp(dst, src + l.first, rest))
            KTEST_FAIL(t, l.name);
    }
}

void full_forms_and_empty_iterators(struct ktest *t)
{
    static unsigned char a[10], b[10], out[32];
    struct kvec v[2] = {{a, 10}, {b, 10}};
    struct iov_iter i;
    iov_iter_kvec(&i, ITER_KVEC | WRITE, v, 2, 20);
    struct iov_iter before = i;
    KTEST_EXPECT_FALSE(t, copy_from_iter_full(out, 21, &i));
    KTEST_EXPECT_EQ(t, memcmp(&i, &before, sizeof(i)), 0);
    KTEST_EXPECT_TRUE(t, copy_from_iter_full(out, 12, &i));
    KTEST_EXPECT_EQ(t, i.kvec, &v[1]);
    KTEST_EXPECT_EQ(t, i.offset, 2u);
    KTEST_EXPECT_EQ(t, iov_iter_single_seg_count(&i), 8u);

    iov_iter_kvec(&i, ITER_KVEC | WRITE, v, 2, 0);
    before = i;
    KTEST_EXPECT_EQ(t, copy_from_iter(out, 5, &i), 0u);
    KTEST_EXPECT_EQ(t, iov_iter_zero(5, &i), 0u);
    iov_iter_advance(&i, 5);
    KTEST_EXPECT_EQ(t, memcmp(&i, &before, sizeof(i)), 0);
    KTEST_EXPECT_EQ(t, iov_iter_alignment(&i), 0ul);
    KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 16), 0);

    // Kernel vectors have no pages to pin.
    iov_iter_kvec(&i, ITER_KVEC | WRITE, v, 2, 20);
    struct page *pages[2];
    size_t start;
    KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 20, 2, &start), (ssize_t)-EFAULT);
}

void queries_over_kernel_vectors(struct ktest *t)
{
    static char buf[3 * 4096] __aligned(4096);
    struct kvec v[3] = {{buf + 100, 4000}, {buf + 4096, 0}, {buf + 8192, 8}};
    struct iov_iter i;
    iov_iter_kvec(&i, ITER_KVEC | READ, v, 3, 4008);
    // Pages from first to last byte of each piece: 100..4099 touches two.
    KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 16), 3);
    KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 2), 2);
    unsigned long base = (unsigned long)buf;
    KTEST_EXPECT_EQ(t, iov_iter_alignment(&i), (base + 100) | 4000 | (base + 8192) | 8);
    // Every piece but the first by its start; the first is shorter than what remains.
    KTEST_EXPECT_EQ(t, iov_iter_gap_alignment(&i), (base + 8192) | 4008);
    iov_iter_advance(&i, 4000);
    KTEST_EXPECT_EQ(t, i.kvec, &v[1]);
    KTEST_EXPECT_EQ(t, iov_iter_single_seg_count(&i), 0u);
    static char out[8];
    KTEST_EXPECT_EQ(t, copy_from_iter(out, 8, &i), 8u);
    KTEST_EXPECT_EQ(t, i.nr_segs, 0ul);
}

void page_vectors(struct ktest *t)
{
    lib_test_boot boot;
    struct page *p0 = alloc_page(GFP_KERNEL), *p1 = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, p0 && p1);
    unsigned char *k0 = (unsigned char *)page_address(p0), *k1 = (unsigned char *)page_address(p1);
    memset(k0, 0, 4096);
    memset(k1, 0, 4096);
    // The tail of one page, an empty piece, the head of another.
    struct bio_vec bv[3] = {{p0, 96, 4000}, {p1, 0, 0}, {p1, 200, 0}};
    static unsigned char src[296], dst[296];
    for (int k = 0; k < 296; k++)
        src[k] = pattern(k);
    struct iov_iter i;
    iov_iter_bvec(&i, ITER_BVEC | READ, bv, 3, 296);
    // The empty piece is stepped over, not counted.
    KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 8), 2);
    KTEST_EXPECT_EQ(t, copy_to_iter(src, 96, &i), 96u);
    KTEST_EXPECT_EQ(t, i.bvec, &bv[1]);
    KTEST_EXPECT_EQ(t, i.offset, 0u);
    KTEST_EXPECT_EQ(t, copy_to_iter(src + 96, 300, &i), 200u);
    KTEST_EXPECT_EQ(t, memcmp(k0 + 4000, src, 96), 0);
    KTEST_EXPECT_EQ(t, memcmp(k1, src + 96, 200), 0);
    KTEST_EXPECT_EQ(t, current->pagefault_disabled, 0);

    iov_iter_bvec(&i, ITER_BVEC | WRITE, bv, 3, 296);
    iov_iter_advance(&i, 90);
    // Pinning sees only the rest of the first segment and does not advance.
    struct page *pages[2];
    size_t start;
    int refs = page_count(p0);
    KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 1000, 2, &start), (ssize_t)6);
    KTEST_EXPECT_EQ(t, start, 4090u);
    KTEST_EXPECT_EQ(t, pages[0], p0);
    KTEST_EXPECT_EQ(t, page_count(p0), refs + 1);
    put_page(p0);
    KTEST_EXPECT_EQ(t, i.count, 206u);
    KTEST_EXPECT_EQ(t, copy_from_iter(dst, 296, &i), 206u);
    KTEST_EXPECT_EQ(t, memcmp(dst, src + 90, 206), 0);

    // Into a page from the iterator without advancing it.
    iov_iter_bvec(&i, ITER_BVEC | WRITE, bv, 3, 296);
    struct page *p2 = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, p2);
    KTEST_EXPECT_EQ(t, iov_iter_copy_from_user_atomic(p2, &i, 10, 150), 150u);
    KTEST_EXPECT_EQ(t, i.count, 296u);
    KTEST_EXPECT_EQ(t, memcmp((char *)page_address(p2) + 10, src, 150), 0);

    iov_iter_bvec(&i, ITER_BVEC | READ, bv, 3, 296);
    KTEST_EXPECT_EQ(t, iov_iter_zero(100, &i), 100u);
    KTEST_EXPECT_EQ(t, k0[4095], 0);
    KTEST_EXPECT_EQ(t, k1[3], 0);
    KTEST_EXPECT_EQ(t, k1[4], src[100]);
    __free_page(p0);
    __free_page(p1);
    __free_page(p2);
}

// The pieces' sums folded at odd positions equal the sum in one piece.
void checksums_of_split_copies(struct ktest *t)
{
    static unsigned char src[1000], a[333], b[1], c[666], out[1000];
    for (int k = 0; k < 1000; k++)
        src[k] = pattern(k * 3);
    __wsum whole = csum_partial(src, 1000, 0);
    struct kvec v[3] = {{a, 333}, {b, 1}, {c, 666}};
    struct iov_iter i;
    iov_iter_kvec(&i, ITER_KVEC | READ, v, 3, 1000);
    __wsum sum = 0;
    KTEST_EXPECT_EQ(t, csum_and_copy_to_iter(src, 1000, &sum, &i), 1000u);
    // Equal once folded to 16 bits.
    auto fold = [](u32 s) {
        s = (s & 0xffff) + (s >> 16);
        s = (s & 0xffff) + (s >> 16);
        return s;
    };
    KTEST_EXPECT_EQ(t, fold(sum), fold(whole));
    iov_iter_kvec(&i, ITER_KVEC | WRITE, v, 3, 1000);
    sum = 0;
    KTEST_EXPECT_TRUE(t, csum_and_copy_from_iter_full(out, 1000, &sum, &i));
    KTEST_EXPECT_EQ(t, fold(sum), fold(whole));
    KTEST_EXPECT_EQ(t, memcmp(out, src, 1000), 0);
    iov_iter_kvec(&i, ITER_KVEC | WRITE, v, 3, 1000);
    sum = 5;
    KTEST_EXPECT_FALSE(t, csum_and_copy_from_iter_full(out, 1001, &sum, &i));
    KTEST_EXPECT_EQ(t, sum, 5u);
}

#ifdef KARVO_BARE
struct test_pipe {
    struct pipe_buffer bufs[4];
    struct pipe_inode_info pipe;
    test_pipe()
    {
        memset(bufs, 0, sizeof(bufs));
        pipe.nrbufs = 0;
        pipe.curbuf = 0;
        pipe.buffers = 4;
        pipe.bufs = bufs;
    }
    void drain()
    {
        while (pipe.nrbufs) {
            pipe_buf_release(&pipe, &bufs[pipe.curbuf]);
            pipe.curbuf = (pipe.curbuf + 1) & 3;
            pipe.nrbufs--;
        }
    }
};

void pipe_copies_fill_slots(struct ktest *t)
{
    lib_test_boot boot;
    static unsigned char src[20000];
    for (size_t k = 0; k < sizeof(src); k++)
        src[k] = pattern(k);
    test_pipe tp;
    struct iov_iter i;
    iov_iter_pipe(&i, ITER_PIPE, &tp.pipe, 100000);
    KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 16), 4);
    KTEST_EXPECT_EQ(t, copy_to_iter(src, 6000, &i), 6000u);
    KTEST_EXPECT_EQ(t, tp.pipe.nrbufs, 2u);
    KTEST_EXPECT_EQ(t, tp.bufs[0].len, 4096u);
    KTEST_EXPECT_EQ(t, tp.bufs[1].len, 1904u);
    KTEST_EXPECT_EQ(t, i.idx, 1);
    KTEST_EXPECT_EQ(t, i.offset, 1904u);
    KTEST_EXPECT_EQ(t, memcmp(page_address(tp.bufs[1].page), src + 4096, 1904), 0);
    // More goes on in the same own page first.
    KTEST_EXPECT_EQ(t, iov_iter_zero(100, &i), 100u);
    KTEST_EXPECT_EQ(t, tp.bufs[1].len, 2004u);
    KTEST_EXPECT_EQ(t, ((unsigned char *)page_address(tp.bufs[1].page))[2003], 0);
    // The ring fills at four slots: room is short.
    KTEST_EXPECT_EQ(t, copy_to_iter(src, 20000, &i), (size_t)(4 * 4096 - 6100));
    KTEST_EXPECT_EQ(t, tp.pipe.nrbufs, 4u);
    KTEST_EXPECT_EQ(t, i.count, (size_t)(100000 - 4 * 4096));
    KTEST_EXPECT_EQ(t, copy_to_iter(src, 10, &i), 0u);
    static char out[8];
    KTEST_EXPECT_EQ(t, copy_from_iter(out, 8, &i), 0u);
    tp.drain();

    // A full pipe warns and still sets up; nothing goes in.
    for (int k = 0; k < 4; k++) {
        tp.bufs[k].page = alloc_page(GFP_KERNEL);
        tp.bufs[k].ops = &default_pipe_buf_ops;
        tp.bufs[k].offset = 0;
        tp.bufs[k].len = 4096;
    }
    tp.pipe.nrbufs = 4;
    tp.pipe.curbuf = 2;
    unsigned int warned = mm_warnings();
    iov_iter_pipe(&i, ITER_PIPE, &tp.pipe, 100);
    KTEST_EXPECT_EQ(t, mm_warnings(), warned + 1);
    KTEST_EXPECT_EQ(t, copy_to_iter(src, 10, &i), 0u);
    tp.drain();
}

void pipe_lends_pages_and_advance_discards(struct ktest *t)
{
    lib_test_boot boot;
    test_pipe tp;
    struct page *page = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, page);
    int refs = page_count(page);
    struct iov_iter i;
    iov_iter_pipe(&i, ITER_PIPE, &tp.pipe, 10000);
    // Consecutive ranges of one page share a slot.
    KTEST_EXPECT_EQ(t, copy_page_to_iter(page, 100, 50, &i), 50u);
    KTEST_EXPECT_EQ(t, copy_page_to_iter(page, 150, 70, &i), 70u);
    KTEST_EXPECT_EQ(t, tp.pipe.nrbufs, 1u);
    KTEST_EXPECT_EQ(t, tp.bufs[0].len, 120u);
    KTEST_EXPECT_EQ(t, i.offset, 220u);
    KTEST_EXPECT_EQ(t, page_count(page), refs + 1);
    // A lent page is never written: a copy starts a slot of its own.
    static unsigned char src[5000];
    KTEST_EXPECT_EQ(t, copy_to_iter(src, 5000, &i), 5000u);
    KTEST_EXPECT_EQ(t, tp.pipe.nrbufs, 3u);
    KTEST_EXPECT_EQ(t, i.idx, 2);
    KTEST_EXPECT_EQ(t, i.count, 10000u - 5120u);

    // Pinning makes room without advancing; a smaller advance then keeps only
    // what was filled.
    struct page *pages[4];
    size_t start;
    ssize_t got = iov_iter_get_pages(&i, pages, 10000, 4, &start);
    // From 904 bytes into the third slot's own page, over the fourth slot:
    // cut to count.
    KTEST_EXPECT_EQ(t, start, 904u);
    KTEST_EXPECT_EQ(t, got, (ssize_t)4880);
    KTEST_EXPECT_EQ(t, tp.bufs[3].len, 1688u);
    KTEST_EXPECT_EQ(t, tp.pipe.nrbufs, 4u);
    put_page(pages[0]);
    put_page(pages[1]);
    KTEST_EXPECT_EQ(t, i.count, 10000u - 5120u);
    released = 0;
    iov_iter_advance(&i, 96);
    KTEST_EXPECT_EQ(t, tp.pipe.nrbufs, 3u);
    KTEST_EXPECT_EQ(t, released, 1);
    KTEST_EXPECT_EQ(t, tp.bufs[2].len, 1000u);
    KTEST_EXPECT_EQ(t, i.offset, 1000u);

    // Back to the middle of the first slot by a fresh iterator's zero advance:
    // everything behind its start goes.
    struct iov_iter j = i;
    j.idx = 0;
    j.offset = 150;
    released = 0;
    iov_iter_advance(&j, 0);
    KTEST_EXPECT_EQ(t, tp.pipe.nrbufs, 1u);
    KTEST_EXPECT_EQ(t, released, 2);
    KTEST_EXPECT_EQ(t, tp.bufs[0].len, 50u);
    tp.drain();
    KTEST_EXPECT_EQ(t, page_count(page), refs);
    __free_page(page);
}

void pipe_inconsistency_is_reported(struct ktest *t)
{
    lib_test_boot boot;
    test_pipe tp;
    struct iov_iter i;
    iov_iter_pipe(&i, ITER_PIPE, &tp.pipe, 100);
    i.offset = 7; // no slot in use, yet an offset
    mm_log_clear();
    unsigned int warned = mm_warnings();
    static char src[10];
    KTEST_EXPECT_EQ(t, copy_to_iter(src, 10, &i), 0u);
    KTEST_EXPECT_EQ(t, mm_warnings(), warned + 1);
    KTEST_EXPECT_TRUE(t, mm_log_contains("idx = 0, offset = 7"));
    KTEST_EXPECT_TRUE(t, mm_log_contains("curbuf = 0, nrbufs = 0, buffers = 4"));
    struct page *pages[1];
    size_t start;
    KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 10, 1, &start), (ssize_t)-EFAULT);
    KTEST_EXPECT_EQ(t, iov_iter_gap_alignment(&i), ~0ul);
}
#endif

struct ktest_case iov_iter_cases[] = {
    KTEST_CASE(kernel_vectors_by_layout),
    KTEST_CASE(full_forms_and_empty_iterators),
    KTEST_CASE(queries_over_kernel_vectors),
    KTEST_CASE(page_vectors),
    KTEST_CASE(checksums_of_split_copies),
#ifdef KARVO_BARE
    KTEST_CASE(pipe_copies_fill_slots),
    KTEST_CASE(pipe_lends_pages_and_advance_discards),
    KTEST_CASE(pipe_inconsistency_is_reported),
#endif
    {},
};

} // namespace

KTEST_SUITE(iov_iter, iov_iter_cases);
