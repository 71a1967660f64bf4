// Buffered reads and writes, the write limits, truncation and invalidation,
// and write-back error reporting, over the suites' small filesystem in the
// booted kernel.
#include <asm/current.h>
#include <karvo/resource.h>
#include <karvo/signal.h>

#include "memfile.h"

using namespace pc_test;

// The host's benchmark stops here before and after the cached reads of the
// case below, and counts the guest instructions between.
extern "C" noinline void pagecache_bench_mark(int phase)
{
    __asm__ __volatile__("" ::"r"(phase) : "memory");
}

namespace {

// Buffers larger than a page, physically contiguous.
struct big_buffer {
    size_t size;
    unsigned char *p;
    explicit big_buffer(size_t n) : size(n), p(static_cast<unsigned char *>(alloc_pages_exact(n, GFP_KERNEL))) {}
    ~big_buffer()
    {
        if (p)
            free_pages_exact(p, size);
    }
};

int setup(struct ktest *t)
{
    auto *f = static_cast<memfile *>(alloc_pages_exact(sizeof(memfile), GFP_KERNEL));
    if (!f) {
        ktest_log_str(t, "no memory for the test file\n");
        return -ENOMEM;
    }
    memfile_init(f);
    t->priv = f;
    return 0;
}

void teardown(struct ktest *t)
{
    auto *f = static_cast<memfile *>(t->priv);
    memfile_reset(f);
    free_pages_exact(f, sizeof(memfile));
}

memfile *F(struct ktest *t)
{
    return static_cast<memfile *>(t->priv);
}

unsigned char pattern_byte(size_t i)
{
    return (unsigned char)(i * 7 + (i >> 9) + 1);
}

void fill_pattern(unsigned char *buf, size_t len, size_t base)
{
    for (size_t i = 0; i < len; i++)
        buf[i] = pattern_byte(base + i);
}

bool all_bytes(const unsigned char *p, size_t len, unsigned char v)
{
    for (size_t i = 0; i < len; i++)
        if (p[i] != v)
            return false;
    return true;
}

unsigned char *page_bytes(memfile *f, pgoff_t index)
{
    struct page *page = find_get_page(f->inode.i_mapping, index);
    if (!page)
        return nullptr;
    put_page(page); // the cache's reference keeps it for the case
    return static_cast<unsigned char *>(page_address(page));
}

void writes_and_reads_cross_page_boundaries(struct ktest *t)
{
    memfile *f = F(t);
    big_buffer bb(16384), bk(16384);
    unsigned char *buf = bb.p, *back = bk.p;
    KTEST_ASSERT_TRUE(t, buf && back);
    fill_pattern(buf, 10000, 0);
    KTEST_EXPECT_EQ(t, memfile_write(f, 3000, buf, 10000), (ssize_t)10000);
    KTEST_EXPECT_EQ(t, i_size_read(&f->inode), (loff_t)13000);
    KTEST_EXPECT_EQ(t, f->inode.i_data.m_nr_pages, 4ul);
    KTEST_EXPECT_TRUE(t, radix_tree_tagged(&f->inode.i_data.m_pages, TAG_DIRTY));

    // Inside the data, at and across the end of the file, and the part of
    // page 0 before the data.
    static const struct {
        loff_t pos;
        size_t len;
        ssize_t want;
    } reads[] = {
        {4000, 9000, 9000}, {3000, 10000, 10000}, {12990, 100, 10}, {13000, 10, 0}, {20000, 10, 0}, {0, 0, 0},
    };
    for (auto &r : reads) {
        memset(back, 0xEE, r.len);
        ssize_t got = memfile_read(f, r.pos, back, r.len);
        KTEST_EXPECT_EQ(t, got, r.want);
        if (got > 0) {
            unsigned char want[1];
            bool same = true;
            for (ssize_t i = 0; i < got && same; i++) {
                want[0] = pattern_byte((size_t)(r.pos - 3000 + i));
                same = back[i] == want[0];
            }
            KTEST_EXPECT_TRUE(t, same);
        }
    }
    KTEST_EXPECT_EQ(t, memfile_read(f, 0, back, 3000), (ssize_t)3000);
    KTEST_EXPECT_TRUE(t, all_bytes(back, 3000, 0));

    // Written back and dropped, the data comes back through readpage.
    KTEST_EXPECT_EQ(t, filemap_write_and_wait(f->inode.i_mapping), 0);
    KTEST_EXPECT_EQ(t, f->pages_written, 4);
    KTEST_EXPECT_FALSE(t, radix_tree_tagged(&f->inode.i_data.m_pages, TAG_DIRTY));
    truncate_inode_pages(f->inode.i_mapping, 0);
    KTEST_EXPECT_EQ(t, f->inode.i_data.m_nr_pages, 0ul);
    memset(back, 0, 10000);
    KTEST_EXPECT_EQ(t, memfile_read(f, 3000, back, 10000), (ssize_t)10000);
    KTEST_EXPECT_EQ(t, memcmp(back, buf, 10000), 0);
    KTEST_EXPECT_EQ(t, f->inode.i_data.m_nr_pages, 4ul);
}

void appending_writes_start_at_the_size(struct ktest *t)
{
    memfile *f = F(t);
    unsigned char buf[200];
    fill_pattern(buf, 200, 0);
    KTEST_ASSERT_EQ(t, memfile_write(f, 0, buf, 100), (ssize_t)100);
    KTEST_EXPECT_EQ(t, memfile_write(f, 0, buf + 100, 100, IOCB_APPEND), (ssize_t)100);
    unsigned char back[200];
    KTEST_EXPECT_EQ(t, memfile_read(f, 0, back, 200), (ssize_t)200);
    KTEST_EXPECT_EQ(t, memcmp(back, buf, 200), 0);
}

// The write limits in the order the checks take them.
void the_size_limits_cut_or_refuse_a_write(struct ktest *t)
{
    memfile *f = F(t);
    struct rlimit saved = current->signal->rlim[RLIMIT_FSIZE];
    sigset_t saved_blocked = current->blocked;
    static const struct {
        unsigned long fsize;  // RLIMIT_FSIZE soft limit
        bool largefile;
        loff_t maxbytes;
        loff_t pos;
        size_t len;
        ssize_t want;
        bool sigxfsz;
    } cases[] = {
        {4096, true, 0x7FFFFFFFFFFFFFFFLL, 4090, 10, 6, false},
        {4096, true, 0x7FFFFFFFFFFFFFFFLL, 4096, 10, -EFBIG, true},
        {4096, true, 0x7FFFFFFFFFFFFFFFLL, 9000, 10, -EFBIG, true},
        {0x7FFFFFFF, false, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFF, 1, -EFBIG, false},
        {0x7FFFFFFF, false, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFF0, 100, 15, false},
        {0x7FFFFFFF, true, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFF0, 100, 100, false},
        {0x7FFFFFFF, true, 8192, 8190, 10, 2, false},
        {0x7FFFFFFF, true, 8192, 8192, 1, -EFBIG, false},
    };
    unsigned char buf[100];
    fill_pattern(buf, sizeof(buf), 0);
    for (auto &c : cases) {
        current->signal->rlim[RLIMIT_FSIZE].rlim_cur = c.fsize;
        f->file.f_flags = c.largefile ? (O_LARGEFILE | O_NOATIME) : O_NOATIME;
        f->sb.s_maxbytes = c.maxbytes;
        // Blocked, the signal stays pending where the case can see it.
        sigaddset(&current->blocked, SIGXFSZ);
        KTEST_EXPECT_EQ(t, memfile_write(f, c.pos, buf, c.len), c.want);
        bool raised = sigismember(&current->pending.signal, SIGXFSZ) ||
                      sigismember(&current->signal->shared_pending.signal, SIGXFSZ);
        KTEST_EXPECT_EQ(t, raised, c.sigxfsz);
        flush_signals(current);
        current->blocked = saved_blocked;
        if (c.want > 0)
            KTEST_EXPECT_EQ(t, i_size_read(&f->inode), c.pos + c.want);
        memfile_reset(f);
    }
    current->signal->rlim[RLIMIT_FSIZE] = saved;
    recalc_sigpending();
}

void truncation_zeroes_the_partial_page(struct ktest *t)
{
    memfile *f = F(t);
    big_buffer bb(6 * 4096);
    unsigned char *buf = bb.p;
    KTEST_ASSERT_TRUE(t, buf != nullptr);
    memset(buf, 0xAA, 6 * 4096);
    struct address_space *m = f->inode.i_mapping;

    KTEST_ASSERT_EQ(t, memfile_write(f, 0, buf, 6 * 4096), (ssize_t)(6 * 4096));
    truncate_setsize(&f->inode, 5000);
    KTEST_EXPECT_EQ(t, i_size_read(&f->inode), (loff_t)5000);
    KTEST_EXPECT_EQ(t, m->m_nr_pages, 2ul);
    unsigned char *p1 = page_bytes(f, 1);
    KTEST_ASSERT_TRUE(t, p1 != nullptr);
    KTEST_EXPECT_TRUE(t, all_bytes(p1, 904, 0xAA));
    KTEST_EXPECT_TRUE(t, all_bytes(p1 + 904, 4096 - 904, 0));
    KTEST_EXPECT_TRUE(t, find_get_page(m, 2) == nullptr);
    // Growing the file again shows zeros past the old end.
    unsigned char back[200];
    i_size_write(&f->inode, 8192);
    KTEST_EXPECT_EQ(t, memfile_read(f, 4990, back, 20), (ssize_t)20);
    KTEST_EXPECT_TRUE(t, all_bytes(back, 10, 0xAA));
    KTEST_EXPECT_TRUE(t, all_bytes(back + 10, 10, 0));
    memfile_reset(f);

    // Punched ranges over a file of six cached pages.
    static const struct {
        loff_t first, last;
        unsigned long pages_left;
        pgoff_t gone_first, gone_last; // pages removed (gone_first > gone_last: none)
        pgoff_t zero_page;
        unsigned zero_from, zero_to;   // zeroed bytes of zero_page (from == to: none)
    } punches[] = {
        {100, 200, 6, 1, 0, 0, 100, 201},
        {4096, 8191, 5, 1, 1, 0, 0, 0},
        {0, 12287, 3, 0, 2, 3, 0, 0},
        {6000, 8191, 6, 1, 0, 1, 1904, 4096},
    };
    for (auto &pc : punches) {
        KTEST_ASSERT_EQ(t, memfile_write(f, 0, buf, 6 * 4096), (ssize_t)(6 * 4096));
        truncate_inode_pages_range(m, pc.first, pc.last);
        KTEST_EXPECT_EQ(t, m->m_nr_pages, pc.pages_left);
        for (pgoff_t i = 0; i < 6; i++) {
            bool gone = pc.gone_first <= pc.gone_last && i >= pc.gone_first && i <= pc.gone_last;
            unsigned char *p = page_bytes(f, i);
            KTEST_EXPECT_EQ(t, p == nullptr, gone);
            if (!p)
                continue;
            if (i == pc.zero_page && pc.zero_from != pc.zero_to) {
                KTEST_EXPECT_TRUE(t, all_bytes(p, pc.zero_from, 0xAA));
                KTEST_EXPECT_TRUE(t, all_bytes(p + pc.zero_from, pc.zero_to - pc.zero_from, 0));
                KTEST_EXPECT_TRUE(t, all_bytes(p + pc.zero_to, 4096 - pc.zero_to, 0xAA));
            } else {
                KTEST_EXPECT_TRUE(t, all_bytes(p, 4096, 0xAA));
            }
        }
        memfile_reset(f);
    }

    // The final truncation of an empty mapping only marks it.
    truncate_inode_pages_final(m);
    KTEST_EXPECT_TRUE(t, test_bit(MAPPING_EXITING, &m->m_flags));
}

void invalidation_keeps_what_it_may_not_drop(struct ktest *t)
{
    memfile *f = F(t);
    struct address_space *m = f->inode.i_mapping;
    big_buffer bb(4096 * 3);
    unsigned char *buf = bb.p;
    KTEST_ASSERT_TRUE(t, buf != nullptr);
    memset(buf, 0x5A, bb.size);
    KTEST_ASSERT_EQ(t, memfile_write(f, 0, buf, bb.size), (ssize_t)bb.size);
    KTEST_ASSERT_EQ(t, filemap_write_and_wait(m), 0);
    // Page 1 dirty again: the weak invalidation leaves it and counts the rest.
    KTEST_ASSERT_EQ(t, memfile_write(f, 4096, buf, 10), (ssize_t)10);
    KTEST_EXPECT_EQ(t, invalidate_mapping_pages(m, 0, ~(pgoff_t)0), 2ul);
    KTEST_EXPECT_EQ(t, m->m_nr_pages, 1ul);
    KTEST_EXPECT_TRUE(t, page_bytes(f, 1) != nullptr);

    // Without launder_page a dirty page cannot be invalidated.
    KTEST_EXPECT_EQ(t, invalidate_inode_pages2_range(m, 0, 5), -EBUSY);
    KTEST_EXPECT_EQ(t, m->m_nr_pages, 1ul);
    // With it the page is written first and then goes.
    f->inode.i_data.m_ops = &memfile_aops_launder;
    KTEST_EXPECT_EQ(t, invalidate_inode_pages2(m), 0);
    KTEST_EXPECT_EQ(t, f->launders, 1);
    KTEST_EXPECT_EQ(t, m->m_nr_pages, 0ul);
    f->inode.i_data.m_ops = &memfile_aops;
    unsigned char back[10];
    KTEST_EXPECT_EQ(t, memfile_read(f, 4096, back, 10), (ssize_t)10);
    KTEST_EXPECT_TRUE(t, all_bytes(back, 10, 0x5A));

    // A memory error on a directory's page is not a file's to drop.
    struct page *page = find_lock_page(m, 1);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    f->inode.i_mode = S_IFDIR | 0755;
    KTEST_EXPECT_EQ(t, generic_error_remove_page(m, page), -EIO);
    f->inode.i_mode = S_IFREG | 0644;
    KTEST_EXPECT_EQ(t, generic_error_remove_page(m, page), 0);
    KTEST_EXPECT_TRUE(t, page->mapping == nullptr);
    unlock_page(page);
    put_page(page);

    // A page at the last index that must stay ends the walks instead of
    // sending them round to index 0 for ever.
    KTEST_ASSERT_EQ(t, m->m_nr_pages, 0ul);
    struct page *last = add_page(m, ~(pgoff_t)0);
    KTEST_ASSERT_TRUE(t, last != nullptr);
    SetPageDirty(last);
    KTEST_EXPECT_EQ(t, invalidate_mapping_pages(m, 0, ~(pgoff_t)0), 0ul);
    KTEST_EXPECT_EQ(t, invalidate_inode_pages2(m), -EBUSY);
    ClearPageDirty(last);
    KTEST_EXPECT_EQ(t, invalidate_inode_pages2(m), 0);
    KTEST_EXPECT_EQ(t, m->m_nr_pages, 0ul);
}

void a_failed_read_reports_eio_and_shrinks_readahead(struct ktest *t)
{
    memfile *f = F(t);
    memset(f->disk[0], 0x11, 4096);
    memset(f->disk[1], 0x22, 4096);
    i_size_write(&f->inode, 8192);
    f->fail_read_index = 1;
    big_buffer bk(8192);
    unsigned char *back = bk.p;
    KTEST_ASSERT_TRUE(t, back != nullptr);
    // Nothing copied before the failure: the error.
    KTEST_EXPECT_EQ(t, memfile_read(f, 4096, back, 100), (ssize_t)-EIO);
    KTEST_EXPECT_EQ(t, f->file.f_ra.win_max, 8u);
    // Page 0 copied first: its bytes instead of the error.
    KTEST_EXPECT_EQ(t, memfile_read(f, 0, back, 8192), (ssize_t)4096);
    KTEST_EXPECT_TRUE(t, all_bytes(back, 4096, 0x11));
    KTEST_EXPECT_EQ(t, f->file.f_ra.win_max, 2u);
    f->fail_read_index = -1;
    KTEST_EXPECT_EQ(t, memfile_read(f, 0, back, 8192), (ssize_t)8192);
    KTEST_EXPECT_TRUE(t, all_bytes(back + 4096, 4096, 0x22));
}

void a_synchronous_page_read_waits_for_the_data(struct ktest *t)
{
    memfile *f = F(t);
    struct address_space *m = f->inode.i_mapping;
    memset(f->disk[3], 0x44, 4096);
    struct page *page = read_cache_page_gfp(m, 3, GFP_KERNEL);
    KTEST_ASSERT_FALSE(t, IS_ERR(page));
    KTEST_EXPECT_TRUE(t, PageUptodate(page));
    KTEST_EXPECT_FALSE(t, PageLocked(page));
    KTEST_EXPECT_TRUE(t, all_bytes(static_cast<unsigned char *>(page_address(page)), 4096, 0x44));
    // Cached now: the same page again, without a read.
    f->fail_read_index = 3;
    struct page *again = read_cache_page_gfp(m, 3, GFP_KERNEL);
    KTEST_EXPECT_TRUE(t, again == page);
    if (!IS_ERR(again))
        put_page(again);
    put_page(page);
    // A read that fails is an error, and the page is not handed out.
    f->fail_read_index = 5;
    struct page *bad = read_cache_page_gfp(m, 5, GFP_KERNEL);
    KTEST_EXPECT_TRUE(t, IS_ERR(bad));
    if (IS_ERR(bad))
        KTEST_EXPECT_EQ(t, PTR_ERR(bad), (long)-EIO);
    else
        put_page(bad);
    f->fail_read_index = -1;
}

void direct_io_keeps_the_cache_coherent(struct ktest *t)
{
    memfile *f = F(t);
    struct address_space *m = f->inode.i_mapping;
    m->m_ops = &memfile_aops_direct;
    big_buffer bb(8192), bk(8192);
    unsigned char *buf = bb.p, *back = bk.p;
    KTEST_ASSERT_TRUE(t, buf && back);

    // Dirty cached pages are written first and then leave the cache, so a
    // buffered read after the direct write sees the new bytes.
    memset(buf, 0x61, 8192);
    KTEST_ASSERT_EQ(t, memfile_write(f, 0, buf, 8192), (ssize_t)8192);
    memset(buf, 0x62, 4096);
    KTEST_EXPECT_EQ(t, memfile_write(f, 0, buf, 4096, IOCB_DIRECT), (ssize_t)4096);
    KTEST_EXPECT_TRUE(t, find_get_page(m, 0) == nullptr);
    KTEST_EXPECT_TRUE(t, all_bytes(f->disk[0], 4096, 0x62));
    // Outside the range: still cached and dirty.
    struct page *p1 = find_get_page(m, 1);
    KTEST_ASSERT_TRUE(t, p1 != nullptr);
    KTEST_EXPECT_TRUE(t, PageDirty(p1));
    put_page(p1);
    KTEST_EXPECT_EQ(t, memfile_read(f, 0, back, 8192), (ssize_t)8192);
    KTEST_EXPECT_TRUE(t, all_bytes(back, 4096, 0x62));
    KTEST_EXPECT_TRUE(t, all_bytes(back + 4096, 4096, 0x61));

    // Past the end, a direct write extends the file.
    KTEST_EXPECT_EQ(t, memfile_write(f, 12288, buf, 100, IOCB_DIRECT), (ssize_t)100);
    KTEST_EXPECT_EQ(t, i_size_read(&f->inode), (loff_t)12388);

    // A short direct read before the end goes on through the cache.
    f->direct_read_limit = 1000;
    memset(back, 0, 8192);
    KTEST_EXPECT_EQ(t, memfile_read(f, 0, back, 6000, IOCB_DIRECT), (ssize_t)6000);
    KTEST_EXPECT_TRUE(t, all_bytes(back, 4096, 0x62));
    KTEST_EXPECT_TRUE(t, all_bytes(back + 4096, 6000 - 4096, 0x61));
    f->direct_read_limit = ~(size_t)0;

    // A cached page that cannot be dropped turns the direct write into a
    // buffered one, written through to the device all the same.
    struct page *page = find_lock_page(m, 1);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    SetPagePrivate(page);
    unlock_page(page);
    put_page(page);
    memset(buf, 0x63, 4096);
    KTEST_EXPECT_EQ(t, memfile_write(f, 4096, buf, 4096, IOCB_DIRECT), (ssize_t)4096);
    KTEST_EXPECT_TRUE(t, find_get_page(m, 1) == page);
    put_page(page);
    KTEST_EXPECT_TRUE(t, all_bytes(f->disk[1], 4096, 0x63));
    KTEST_EXPECT_FALSE(t, PageDirty(page));
}

void a_write_error_is_reported_once_and_eio_wins(struct ktest *t)
{
    memfile *f = F(t);
    struct address_space *m = f->inode.i_mapping;
    big_buffer bb(4096 * 3);
    unsigned char *buf = bb.p;
    KTEST_ASSERT_TRUE(t, buf != nullptr);
    memset(buf, 0x33, bb.size);
    static const struct {
        int err0, err2;
        int want;
    } cases[] = {
        {-ENOSPC, -EIO, -EIO},
        {-ENOSPC, 0, -ENOSPC},
        {0, -EROFS, -EIO},
        {0, 0, 0},
    };
    for (auto &c : cases) {
        KTEST_ASSERT_EQ(t, memfile_write(f, 0, buf, bb.size), (ssize_t)bb.size);
        f->fail_write_index[0] = 0;
        f->fail_write_error[0] = c.err0;
        f->fail_write_index[1] = 2;
        f->fail_write_error[1] = c.err2;
        KTEST_EXPECT_EQ(t, filemap_write_and_wait_range(m, 0, (loff_t)bb.size - 1), c.want);
        // Reported: the next check finds nothing.
        KTEST_EXPECT_EQ(t, filemap_write_and_wait_range(m, 0, (loff_t)bb.size - 1), 0);
        KTEST_EXPECT_EQ(t, filemap_check_errors(m), 0);
        f->fail_write_index[0] = f->fail_write_index[1] = -1;
        memfile_reset(f);
    }

    // Both bits at once: -EIO, and both are cleared.
    set_bit(MAPPING_EIO, &m->m_flags);
    set_bit(MAPPING_ENOSPC, &m->m_flags);
    KTEST_EXPECT_EQ(t, filemap_check_errors(m), -EIO);
    KTEST_EXPECT_EQ(t, m->m_flags & 3ul, 0ul);
    // An empty file waits for nothing and leaves the bit for later.
    set_bit(MAPPING_EIO, &m->m_flags);
    KTEST_EXPECT_EQ(t, filemap_fdatawait(m), 0);
    KTEST_EXPECT_TRUE(t, test_bit(MAPPING_EIO, &m->m_flags));
    // A mapping without pages reports the pending bits.
    KTEST_EXPECT_EQ(t, filemap_write_and_wait(m), -EIO);
    KTEST_EXPECT_EQ(t, filemap_write_and_wait(m), 0);
    // An empty range only checks the bits.
    set_bit(MAPPING_ENOSPC, &m->m_flags);
    KTEST_EXPECT_EQ(t, filemap_fdatawait_range(m, 10, 9), -ENOSPC);

    // The range's last byte decides which pages are waited for: page 1
    // carries the writeback tag and a failed write's error bit.
    KTEST_ASSERT_EQ(t, memfile_write(f, 0, buf, 8192), (ssize_t)8192);
    struct page *p1 = find_get_page(m, 1);
    KTEST_ASSERT_TRUE(t, p1 != nullptr);
    set_tag(m, 1, TAG_WRITEBACK);
    SetPageError(p1);
    KTEST_EXPECT_EQ(t, filemap_fdatawait_range(m, 0, 4095), 0);
    KTEST_EXPECT_TRUE(t, PageError(p1));
    KTEST_EXPECT_EQ(t, filemap_fdatawait_range(m, 0, 4096), -EIO);
    KTEST_EXPECT_FALSE(t, PageError(p1));
    spin_lock_irq(&m->m_tree_lock);
    radix_tree_tag_clear(&m->m_pages, 1, TAG_WRITEBACK);
    spin_unlock_irq(&m->m_tree_lock);
    put_page(p1);
}

// One 4 KiB buffered read of a cached page, a hundred times.
void cached_page_reads(struct ktest *t)
{
    memfile *f = F(t);
    static unsigned char buf[4096];
    memset(buf, 0x77, sizeof(buf));
    KTEST_ASSERT_EQ(t, memfile_write(f, 0, buf, 4096), (ssize_t)4096);
    KTEST_ASSERT_EQ(t, memfile_read(f, 0, buf, 4096), (ssize_t)4096);
    ssize_t total = 0;
    pagecache_bench_mark(0);
    for (int i = 0; i < 100; i++)
        total += memfile_read(f, 0, buf, 4096);
    pagecache_bench_mark(1);
    KTEST_EXPECT_EQ(t, total, (ssize_t)409600);
    KTEST_EXPECT_TRUE(t, all_bytes(buf, 4096, 0x77));
}

const struct ktest_case cases[] = {
    KTEST_CASE(writes_and_reads_cross_page_boundaries),
    KTEST_CASE(appending_writes_start_at_the_size),
    KTEST_CASE(the_size_limits_cut_or_refuse_a_write),
    KTEST_CASE(truncation_zeroes_the_partial_page),
    KTEST_CASE(invalidation_keeps_what_it_may_not_drop),
    KTEST_CASE(a_failed_read_reports_eio_and_shrinks_readahead),
    KTEST_CASE(a_synchronous_page_read_waits_for_the_data),
    KTEST_CASE(direct_io_keeps_the_cache_coherent),
    KTEST_CASE(a_write_error_is_reported_once_and_eio_wins),
    KTEST_CASE(cached_page_reads),
    {},
};

} // namespace

KTEST_SUITE_FULL(pagecache_rw, cases, setup, teardown);
