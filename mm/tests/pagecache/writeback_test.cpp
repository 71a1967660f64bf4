// Dirty pages in the booted kernel: the counters and tags as pages go
// dirty, clean and under writeback, the walk that writes a mapping's dirty
// pages, and backing devices (ratios, registration, congestion, the sysfs
// attributes), over a file of the suite's own whose device counts
// everything.
#include <asm/current.h>
#include <karvo/backing-dev.h>
#include <karvo/dcache.h>
#include <karvo/device.h>
#include <karvo/fs.h>
#include <karvo/jiffies.h>
#include <karvo/kstrtox.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/sysfs.h>
#include <karvo/vmstat.h>
#include <karvo/writeback.h>

#include <karvo/err.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>

#include "../../../fs/proc/tests/proc_fixture.h"
#include "pc_fixture.h"

using namespace pc_test;

extern "C" {
// Reaps the kernel thread started in an_exiting_dirtier_leaves_its_count_to_the_next and hands
// back its exit status, so the test knows the child has finished before it reads the child's count
// and the leak totals.
long SyS_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru);
// Per-CPU totals that the exit test sums before and after a dirtier exits, and then reads and
// changes on this CPU.
DECLARE_PER_CPU(int, dirty_throttle_leaks);
// Per-CPU counter that the exit test sets to 0 on this CPU before it calls
// balance_dirty_pages_ratelimited.
DECLARE_PER_CPU(int, bdp_ratelimits);
}

namespace {

// Size of the order array; writes past this many still succeed but are no longer recorded or
// counted in written.
constexpr unsigned kPages = 40;

// One allocation holds the device, superblock and inode, so container_of from the mapping's host
// finds the whole fixture; wbf_writepage records into order and written and reads fail_index.
struct wb_file {
    struct backing_dev_info bdi;
    struct super_block sb;
    struct inode inode;
    pgoff_t order[kPages]; // indexes in the order they were written
    // Number of recorded writes, never above kPages; the tests set it to 0 before each walk they
    // check.
    unsigned written;
    long fail_index;       // this page's write fails with -EIO (-1: none)
};

// The fixture that setup stores in t->priv.
wb_file *W(struct ktest *t)
{
    return static_cast<wb_file *>(t->priv);
}

// Valid only for the suite's own mapping, whose m_host setup points at the inode embedded in a
// wb_file.
wb_file *file_of(struct address_space *m)
{
    return container_of(m->m_host, wb_file, inode);
}

// Writes the page (nowhere) and completes it at once, as a fast device.
int wbf_writepage(struct page *page, struct writeback_control *wbc)
{
    wb_file *f = file_of(page->mapping);
    // The index is cast to long, so the -1 of fail_index matches none of the page indexes these
    // tests use.
    if ((long)page->index == f->fail_index) {
        // The device refused it: the write ends at once, with the error.
        set_page_writeback(page);
        unlock_page(page);
        SetPageError(page);
        end_page_writeback(page);
        return -EIO;
    }
    // Past kPages the write still succeeds; only the record is dropped.
    if (f->written < kPages)
        f->order[f->written++] = page->index;
    // Writeback is set before the unlock and ended at once, so on return the page is unlocked,
    // clean and off writeback, and the written counters have already moved.
    set_page_writeback(page);
    unlock_page(page);
    end_page_writeback(page);
    return 0;
}

const struct address_space_operations wbf_aops = {
    .writepage = wbf_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
};

int setup(struct ktest *t)
{
    // kzalloc leaves capabilities at 0, so dirty accounting is on; it also leaves written at 0 and
    // the order array empty.
    auto *f = static_cast<wb_file *>(kzalloc(sizeof(wb_file), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    // On failure bdi_exit still runs before the free, undoing whatever part of the init had
    // already been done.
    if (bdi_init(&f->bdi)) {
        bdi_exit(&f->bdi);
        kfree(f);
        return -ENOMEM;
    }
    f->bdi.name = "wbtest";
    // The chain inode to superblock to bdi is how the dirtying and writeback code finds the
    // counters this suite reads.
    f->sb.s_bdi = &f->bdi;
    f->inode.i_sb = &f->sb;
    f->inode.i_mode = S_IFREG | 0644;
    init_mapping(&f->inode.i_data, &wbf_aops);
    // file_of relies on m_host pointing back at the embedded inode.
    f->inode.i_data.m_host = &f->inode;
    f->inode.i_mapping = &f->inode.i_data;
    // -1 means that no page's write fails.
    f->fail_index = -1;
    t->priv = f;
    return 0;
}

void teardown(struct ktest *t)
{
    wb_file *f = W(t);
    // Truncation comes first so that any dirty page left by a test leaves the cache and the
    // counters before the device they count against is torn down.
    truncate_inode_pages(f->inode.i_mapping, 0);
    bdi_exit(&f->bdi);
    kfree(f);
}

// Pages 0..n-1 in the cache, up to date and dirty.
bool dirty_pages(wb_file *f, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        // grab_cache_page returns the page locked and with a reference; both are given back before
        // the next index is taken. If it fails, the pages already dirtied stay in the cache until
        // teardown truncates them.
        struct page *page = grab_cache_page(f->inode.i_mapping, i);
        if (!page)
            return false;
        SetPageUptodate(page);
        set_page_dirty(page);
        unlock_page(page);
        put_page(page);
    }
    return true;
}

s64 wb_count(wb_file *f, enum wb_stat_item item)
{
    // The sum takes in every CPU's unflushed batch, so a change of a single page shows in the
    // result.
    return percpu_counter_sum(&f->bdi.wb.stat[item]);
}

// With every CPU's pending difference (a single page moves no shared
// counter) and unclamped: other suites' hand-made writeback can leave a
// counter below 0, and only the difference matters here.
long node_count(enum node_stat_item item)
{
    // Only node 0's counters are read. The tests compare differences against a baseline they took
    // earlier, never absolute values.
    struct pglist_data *pgdat = NODE_DATA(0);
    long x = atomic_long_read(&pgdat->vm_stat[item]);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
    return x;
}

void dirtying_counts_once_and_writeback_moves_the_counts(struct ktest *t)
{
    wb_file *f = W(t);
    struct address_space *m = f->inode.i_mapping;
    // Baselines, because other suites also move these node-wide counters.
    long dirty0 = node_count(NR_FILE_DIRTY), dirtied0 = node_count(NR_DIRTIED);
    long wbk0 = node_count(NR_WRITEBACK), written0 = node_count(NR_WRITTEN);
    unsigned task0 = current->nr_dirtied;

    // The page stays locked from here until the unlock_page below. The clear-for-io and
    // set-writeback calls in between act on this locked page.
    struct page *page = grab_cache_page(m, 3);
    KTEST_ASSERT_NOT_NULL(t, page);
    SetPageUptodate(page);
    // The first dirtying returns 1 and counts once in the node, device and task counters.
    KTEST_EXPECT_EQ(t, set_page_dirty(page), 1);
    KTEST_EXPECT_EQ(t, set_page_dirty(page), 0); // already dirty: nothing moves
    KTEST_EXPECT_EQ(t, node_count(NR_FILE_DIRTY) - dirty0, 1l);
    KTEST_EXPECT_EQ(t, node_count(NR_DIRTIED) - dirtied0, 1l);
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_RECLAIMABLE), (s64)1);
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_DIRTIED), (s64)1);
    KTEST_EXPECT_EQ(t, current->nr_dirtied - task0, 1u);
    KTEST_EXPECT_TRUE(t, mapping_tagged(m, TAG_DIRTY));

    // A write that cannot happen now re-dirties without counting twice.
    struct writeback_control wbc = {};
    // Clearing for io drops the reclaimable count, but the dirtied counts stay as they are.
    KTEST_EXPECT_EQ(t, clear_page_dirty_for_io(page), 1);
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_RECLAIMABLE), (s64)0);
    // The redirty returns 1 and counts the page in pages_skipped. It restores the reclaimable
    // count but leaves all three dirtied counts at 1.
    KTEST_EXPECT_EQ(t, redirty_page_for_writepage(&wbc, page), 1);
    KTEST_EXPECT_EQ(t, wbc.pages_skipped, 1l);
    KTEST_EXPECT_EQ(t, node_count(NR_DIRTIED) - dirtied0, 1l);
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_DIRTIED), (s64)1);
    KTEST_EXPECT_EQ(t, current->nr_dirtied - task0, 1u);
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_RECLAIMABLE), (s64)1);

    // Clean for writing, then under writeback, then done.
    KTEST_EXPECT_EQ(t, clear_page_dirty_for_io(page), 1);
    KTEST_EXPECT_EQ(t, node_count(NR_FILE_DIRTY) - dirty0, 0l);
    // The first call returns 0 because the page was not under writeback. The second returns 1 and,
    // as the checks below show, adds no second count.
    KTEST_EXPECT_EQ(t, __test_set_page_writeback(page, false), 0);
    KTEST_EXPECT_EQ(t, __test_set_page_writeback(page, false), 1);
    KTEST_EXPECT_FALSE(t, mapping_tagged(m, TAG_DIRTY));
    KTEST_EXPECT_TRUE(t, mapping_tagged(m, TAG_WRITEBACK));
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_WRITEBACK), (s64)1);
    KTEST_EXPECT_EQ(t, node_count(NR_WRITEBACK) - wbk0, 1l);
    // The unlock comes before end_page_writeback, as in wbf_writepage.
    unlock_page(page);
    end_page_writeback(page);
    KTEST_EXPECT_FALSE(t, mapping_tagged(m, TAG_WRITEBACK));
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_WRITEBACK), (s64)0);
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_WRITTEN), (s64)1);
    KTEST_EXPECT_EQ(t, node_count(NR_WRITEBACK) - wbk0, 0l);
    KTEST_EXPECT_EQ(t, node_count(NR_WRITTEN) - written0, 1l);
    // The period timer of the writeout proportions now runs.
    KTEST_EXPECT_NE(t, global_wb_domain.period_end, 0ul);

    // Truncating a dirty page takes it out of the counts.
    lock_page(page);
    set_page_dirty(page);
    unlock_page(page);
    // The reference from grab_cache_page is dropped so that truncation can take the still-dirty
    // page out of the cache.
    put_page(page);
    truncate_inode_pages(m, 0);
    KTEST_EXPECT_EQ(t, node_count(NR_FILE_DIRTY) - dirty0, 0l);
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_RECLAIMABLE), (s64)0);

    // Nothing is counted for a device without dirty accounting.
    f->bdi.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
    page = grab_cache_page(m, 0);
    KTEST_ASSERT_NOT_NULL(t, page);
    SetPageUptodate(page);
    KTEST_EXPECT_EQ(t, set_page_dirty(page), 1);
    KTEST_EXPECT_TRUE(t, mapping_tagged(m, TAG_DIRTY));
    KTEST_EXPECT_EQ(t, node_count(NR_FILE_DIRTY) - dirty0, 0l);
    KTEST_EXPECT_EQ(t, wb_count(f, WB_STAT_DIRTIED), (s64)2); // the truncated page's dirtying stays counted
    unlock_page(page);
    put_page(page);
    truncate_inode_pages(m, 0);
    // Back to the 0 that kzalloc gave, so the later tests and teardown run with accounting on.
    f->bdi.capabilities = 0;
}

void the_walk_writes_in_order_and_resumes_where_it_stopped(struct ktest *t)
{
    wb_file *f = W(t);
    struct address_space *m = f->inode.i_mapping;
    KTEST_ASSERT_TRUE(t, dirty_pages(f, 20));

    // A budget of one writes one page; a cyclic walk remembers where.
    struct writeback_control wbc = {};
    // A cyclic walk starting at index 5 with a budget of one page.
    wbc.nr_to_write = 1;
    wbc.range_cyclic = 1;
    m->m_writeback_index = 5;
    // The capture-less lambda converts to the callback pointer, and it only forwards each page to
    // the mapping's writepage.
    KTEST_EXPECT_EQ(t, write_cache_pages(m, &wbc, [](struct page *p, struct writeback_control *w, void *) {
                        return p->mapping->m_ops->writepage(p, w);
                    }, nullptr), 0);
    KTEST_EXPECT_EQ(t, f->written, 1u);
    KTEST_EXPECT_EQ(t, f->order[0], 5ul);
    // The recorded index is that of the last page handed to writepage, not the one after it; the
    // next walk therefore starts at page 5 again.
    KTEST_EXPECT_EQ(t, m->m_writeback_index, 5ul);

    // From the middle to the end, then round from 0 to the old start - 1.
    f->written = 0;
    m->m_writeback_index = 12;
    wbc.nr_to_write = 100;
    // The walk goes 12..19, wraps to 0..11 and skips page 5, which is already clean: 8 + 12 − 1 =
    // 19 writes.
    KTEST_EXPECT_EQ(t, generic_writepages(m, &wbc), 0);
    KTEST_ASSERT_EQ(t, f->written, 19u);
    static const pgoff_t want[19] = {12, 13, 14, 15, 16, 17, 18, 19, 0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11};
    for (unsigned i = 0; i < 19; i++)
        KTEST_EXPECT_EQ(t, f->order[i], want[i]);
    KTEST_EXPECT_FALSE(t, mapping_tagged(m, TAG_DIRTY));

    // An error stops the walk and is kept for the next waiter; the next
    // cyclic walk begins after the failed page.
    KTEST_ASSERT_TRUE(t, dirty_pages(f, 20));
    f->written = 0;
    f->fail_index = 7;
    m->m_writeback_index = 0;
    wbc.nr_to_write = 100;
    KTEST_EXPECT_EQ(t, generic_writepages(m, &wbc), -EIO);
    // Pages 0..6 are written; page 7's failed write returns before it is recorded.
    KTEST_EXPECT_EQ(t, f->written, 7u);
    // The next cyclic walk begins at 8, one past the page that failed.
    KTEST_EXPECT_EQ(t, m->m_writeback_index, 8ul);
    // The error was stored in the mapping and is returned here to the waiter.
    KTEST_EXPECT_EQ(t, filemap_check_errors(m), -EIO);
    f->fail_index = -1;
    f->written = 0;
    // This walk starts at 8: pages 8..19 make 12 writes, and after the wrap pages 0..6 are already
    // clean.
    KTEST_EXPECT_EQ(t, generic_writepages(m, &wbc), 0);
    KTEST_EXPECT_EQ(t, f->order[0], 8ul);
    // Page 7 lost its dirty bit to the failed write: only 19 pages remain.
    KTEST_EXPECT_EQ(t, f->written, 12u);

    // A page under writeback is passed over by a best-effort walk.
    KTEST_ASSERT_TRUE(t, dirty_pages(f, 3));
    struct page *busy = find_lock_page(m, 1);
    KTEST_ASSERT_NOT_NULL(t, busy);
    // Only the flag is set here, without the writeback counters, so the flag alone is what makes
    // the walk pass over page 1.
    SetPageWriteback(busy);
    unlock_page(busy);
    f->written = 0;
    // Zeroed apart from budget and range, so range_cyclic is off and the walk covers index 0 up to
    // range_end.
    struct writeback_control none = {};
    none.nr_to_write = 100;
    // range_end is the largest signed 64-bit offset, which covers the whole file.
    none.range_end = 0x7FFFFFFFFFFFFFFFLL;
    KTEST_EXPECT_EQ(t, do_writepages(m, &none), 0);
    // The two writes are pages 0 and 2; page 1 stays dirty.
    KTEST_EXPECT_EQ(t, f->written, 2u);
    KTEST_EXPECT_TRUE(t, PageDirty(busy));
    // The flag is cleared by hand because nothing else would end this hand-set writeback.
    ClearPageWriteback(busy);
    // A whole-file integrity walk then writes it, and nothing is left.
    f->written = 0;
    struct writeback_control all = {};
    all.nr_to_write = 100;
    all.range_end = 0x7FFFFFFFFFFFFFFFLL;
    all.sync_mode = WB_SYNC_ALL;
    KTEST_EXPECT_EQ(t, do_writepages(m, &all), 0);
    KTEST_EXPECT_EQ(t, f->written, 1u);
    KTEST_EXPECT_FALSE(t, mapping_tagged(m, TAG_TOWRITE));
    // The reference taken by find_lock_page is dropped only after the walks are done with page 1.
    put_page(busy);
    // No budget: nothing at all.
    all.nr_to_write = 0;
    KTEST_EXPECT_EQ(t, do_writepages(m, &all), 0);
}

void device_ratios(struct ktest *t)
{
    wb_file *f = W(t);
    struct backing_dev_info other;
    // The second device holds 50 of the global minimum total, which limits the minimums this
    // device may take.
    KTEST_ASSERT_EQ(t, bdi_init(&other), 0);
    // bdi_min_ratio is the sum of all devices' minimums; its value here is the baseline to
    // restore.
    unsigned base = bdi_min_ratio;
    KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&other, 50), 0);
    struct ratio_case {
        bool min;
        unsigned value;
        int want;
    };
    // Cases run in order, and each depends on the state the earlier ones leave: 60 + 50 would
    // reach 100, max 30 is below min 40, 101 is out of range, and min 51 exceeds the max of 50.
    static const ratio_case cases[] = {
        {true, 60, -EINVAL},  // 50 + 60 would reach 100
        {true, 40, 0},
        {false, 30, -EINVAL}, // below the minimum of 40
        {false, 101, -EINVAL},
        {false, 100, 0},
        {false, 50, 0},
        {true, 51, -EINVAL},  // above the maximum
    };
    for (const ratio_case &c : cases)
        KTEST_EXPECT_EQ(t, c.min ? bdi_set_min_ratio(&f->bdi, c.value) : bdi_set_max_ratio(&f->bdi, c.value),
                        c.want);
    KTEST_EXPECT_EQ(t, f->bdi.min_ratio, 40u);
    KTEST_EXPECT_EQ(t, f->bdi.max_ratio, 50u);
    // A max_ratio of 50 gives 50 × 1024 / 100 = 512; at 100 it gives the full 1024.
    KTEST_EXPECT_EQ(t, f->bdi.max_share_frac, 512u);
    // 50 from the second device plus 40 from this one.
    KTEST_EXPECT_EQ(t, bdi_min_ratio - base, 90u);
    KTEST_EXPECT_EQ(t, bdi_set_max_ratio(&f->bdi, 100), 0);
    KTEST_EXPECT_EQ(t, f->bdi.max_share_frac, 1024u);
    // An idle device's share is its minimum.
    KTEST_EXPECT_EQ(t, wb_calc_thresh(&f->bdi.wb, 1000), 400ul);
    // Setting both minimums back to 0 brings the global total back to its baseline.
    KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&f->bdi, 0), 0);
    KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&other, 0), 0);
    KTEST_EXPECT_EQ(t, bdi_min_ratio, base);
    bdi_exit(&other);
}

ssize_t attr_io(struct backing_dev_info *bdi, const char *name, const char *in, char *out)
{
    // Only the first attribute group of the device's class is searched.
    const struct attribute_group *g = bdi->dev->class_->dev_groups[0];
    for (struct attribute **a = g->attrs; *a; a++) {
        if (strcmp((*a)->name, name))
            continue;
        auto *da = container_of(*a, struct device_attribute, attr);
        // A write passes strlen(in) as the count. An attribute with no store method gives -EACCES.
        // -ENOENT means the name was not found.
        if (in)
            return da->store ? da->store(bdi->dev, da, in, strlen(in)) : -EACCES;
        // out must be large enough for whatever the attribute's show method writes.
        return da->show(bdi->dev, da, out);
    }
    return -ENOENT;
}

void registration_names_and_attributes(struct ktest *t)
{
    wb_file *f = W(t);
    // Static, so the page-sized buffer and the two devices stay off the stack and start zeroed.
    static char buf[PAGE_SIZE];
    static struct backing_dev_info a, b;
    const char *name = "a-forty-character-name-for-a-backing-dev";
    int err = bdi_setup_and_register(&a, name);
    // -ENODEV means there is no device model to register with, so the test is skipped rather than
    // failed.
    if (err == -ENODEV) {
        ktest_skip(t, "no device model in this image");
        return;
    }
    KTEST_ASSERT_EQ(t, err, 0);
    KTEST_ASSERT_EQ(t, bdi_setup_and_register(&b, name), 0);
    const char *na = dev_name(a.dev), *nb = dev_name(b.dev);
    // The device name keeps the first 28 characters of the name, followed by '-' and a number;
    // registering the same name again gives a larger number.
    KTEST_EXPECT_EQ(t, strncmp(na, name, 28), 0);
    KTEST_EXPECT_EQ(t, na[28], '-');
    KTEST_EXPECT_NE(t, strcmp(na, nb), 0);
    KTEST_EXPECT_GT(t, simple_strtol(nb + 29, nullptr, 10), simple_strtol(na + 29, nullptr, 10));
    KTEST_EXPECT_TRUE(t, test_bit(WB_STATE_REGISTERED, &a.wb.state));
    // The device is already registered, so this call returns 0 and changes nothing.
    KTEST_EXPECT_EQ(t, bdi_register(&a, nullptr, "again"), 0); // already registered: nothing

    struct io_case {
        const char *attr;
        const char *in;
        ssize_t want;
        const char *reads;
    };
    // Cases run in order. "3" KiB is less than one page and reads back as 0. The "x" case is
    // refused and leaves the 0 in place. max 5 is below min 10 and is refused.
    // stable_pages_required has no store method.
    static const io_case cases[] = {
        {"read_ahead_kb", "256", 3, "256\n"},
        {"read_ahead_kb", "3", 1, "0\n"},
        {"read_ahead_kb", "x", -EINVAL, "0\n"},
        {"min_ratio", "10", 2, "10\n"},
        {"max_ratio", "5", -EINVAL, "100\n"},
        {"max_ratio", "60", 2, "60\n"},
        {"min_ratio", "0", 1, "0\n"},
        {"stable_pages_required", "1", -EACCES, "0\n"},
    };
    for (const io_case &c : cases) {
        KTEST_EXPECT_EQ(t, attr_io(&a, c.attr, c.in, nullptr), c.want);
        // Only the first 64 bytes are cleared, which is enough for the short values these
        // attributes print.
        memset(buf, 0, 64);
        KTEST_EXPECT_GT(t, attr_io(&a, c.attr, nullptr, buf), (ssize_t)0);
        KTEST_EXPECT_STREQ(t, buf, c.reads);
    }
    KTEST_EXPECT_EQ(t, a.readahead_pages, 0ul);
    // The attribute reads this capability bit, so setting the bit by hand changes what it shows.
    a.capabilities |= BDI_CAP_STABLE_WRITES;
    KTEST_EXPECT_GT(t, attr_io(&a, "stable_pages_required", nullptr, buf), (ssize_t)0);
    KTEST_EXPECT_STREQ(t, buf, "1\n");

    // After destruction the registered bit is clear and dev is NULL.
    bdi_destroy(&b);
    bdi_destroy(&a);
    KTEST_EXPECT_FALSE(t, test_bit(WB_STATE_REGISTERED, &a.wb.state));
    KTEST_EXPECT_NULL(t, a.dev);
    // The suite's own device was never registered: a wake-up queues nothing.
    wb_wakeup_delayed(&f->bdi.wb);
    KTEST_EXPECT_FALSE(t, delayed_work_pending(&f->bdi.wb.flush_work));
}

void congestion_counts_and_waits(struct ktest *t)
{
    wb_file *f = W(t);
    struct wb_congestion *c = f->bdi.congestion;
    // Index 0 counts async congestion and index 1 counts sync congestion; both are globals, so the
    // test works from baselines.
    int async0 = atomic_read(&nr_wb_congested[0]), sync0 = atomic_read(&nr_wb_congested[1]);
    clear_wb_congested(c, 0); // not congested: the count stays
    KTEST_EXPECT_EQ(t, atomic_read(&nr_wb_congested[0]), async0);
    // Setting async twice adds only one to its count.
    set_wb_congested(c, 0);
    set_wb_congested(c, 0);
    set_wb_congested(c, 1);
    KTEST_EXPECT_EQ(t, atomic_read(&nr_wb_congested[0]), async0 + 1);
    KTEST_EXPECT_EQ(t, atomic_read(&nr_wb_congested[1]), sync0 + 1);
    // The node is not marked congested: no sleep, the time-out unused.
    unsigned long j0 = jiffies;
    long left = wait_iff_congested(NODE_DATA(0), 0, 50);
    // Without sleeping, the remaining time is the full 50 less only the jiffies that passed during
    // the call.
    KTEST_EXPECT_GE(t, left, 50 - (long)(jiffies - j0));
    KTEST_EXPECT_LT(t, (long)(jiffies - j0), 50l);
    clear_wb_congested(c, 0);
    clear_wb_congested(c, 1);
    KTEST_EXPECT_EQ(t, atomic_read(&nr_wb_congested[0]), async0);
    KTEST_EXPECT_EQ(t, atomic_read(&nr_wb_congested[1]), sync0);
    // A timed wait with nobody to clear it runs out.
    KTEST_EXPECT_EQ(t, congestion_wait(0, 2), 0l);
}

void a_dirtier_below_the_free_run_ceiling_never_sleeps(struct ktest *t)
{
    wb_file *f = W(t);
    struct task_struct *tsk = current;
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    KTEST_ASSERT_GT(t, thresh, 64ul);
    unsigned long dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
    // The free-run ceiling is the midpoint of the background and hard limits; above it the call
    // could throttle and sleep.
    if (dirty > (thresh + bg) / 2) {
        ktest_skip(t, "the system is past its free-run ceiling");
        return;
    }
    // The count is set equal to the pause so that the ratelimited call balances now rather than
    // returning early.
    tsk->nr_dirtied = tsk->nr_dirtied_pause;
    unsigned long j0 = jiffies;
    balance_dirty_pages_ratelimited(f->inode.i_mapping);
    KTEST_EXPECT_LT(t, (long)(jiffies - j0), 5l);
    // Balancing resets the task's count to 0.
    KTEST_EXPECT_EQ(t, tsk->nr_dirtied, 0u);
    unsigned long pause = tsk->nr_dirtied_pause;
    KTEST_EXPECT_TRUE(t, pause && (pause & (pause - 1)) == 0);
    // The new pause is a power of two whose square fits in the headroom; for example, with 5000
    // pages of headroom a pause of 64 fits because 4096 ≤ 5000.
    KTEST_EXPECT_LE(t, pause * pause, thresh - dirty);
}

// The child writes its result into this struct through a pointer into the parent's frame; the
// parent waits for the child before reading it.
struct short_dirtier {
    wb_file *f;
    unsigned pages;
    // Recorded before exit, since the value asserted below is the count as it stands just before
    // do_exit.
    unsigned dirtied; // the child's own count just before it exits
};

int dirty_and_exit(void *data)
{
    auto *d = static_cast<short_dirtier *>(data);
    if (!dirty_pages(d->f, d->pages))
        do_exit(1 << 8);
    d->dirtied = current->nr_dirtied;
    do_exit(0);
}

long all_leaks()
{
    long sum = 0;
    unsigned int cpu;
    // All possible CPUs are summed, not only online ones, because the exiting child may have run
    // on any of them.
    for_each_possible_cpu(cpu)
        sum += per_cpu(dirty_throttle_leaks, cpu);
    return sum;
}

void an_exiting_dirtier_leaves_its_count_to_the_next(struct ktest *t)
{
    wb_file *f = W(t);
    short_dirtier d = {f, 5, 0};
    long leaks0 = all_leaks();
    long pid = kernel_thread(dirty_and_exit, &d, SIGCHLD);
    KTEST_ASSERT_GT(t, pid, 0l);
    int status = -1;
    KTEST_ASSERT_EQ(t, SyS_wait4((int)pid, (int __user *)&status, 0, nullptr), pid);
    KTEST_EXPECT_EQ(t, status, 0);
    KTEST_EXPECT_EQ(t, d.dirtied, 5u);
    // All five of the child's dirtied pages are left in the leak counters.
    KTEST_EXPECT_EQ(t, all_leaks() - leaks0, 5l);

    // The next dirtier on this CPU takes over what this CPU holds, up to
    // its own ratelimit, and is throttled once that is reached.
    struct task_struct *tsk = current;
    unsigned saved_dirtied = tsk->nr_dirtied, saved_pause = tsk->nr_dirtied_pause;
    // A reference to this CPU's slot, so the checks below read it after the call.
    int &here = *this_cpu_ptr(&dirty_throttle_leaks);
    int held = here;
    *this_cpu_ptr(&bdp_ratelimits) = 0;
    tsk->nr_dirtied = 0;
    tsk->nr_dirtied_pause = 1000;
    f->bdi.wb.over_dirty_limit = 0;
    balance_dirty_pages_ratelimited(f->inode.i_mapping);
    // The task takes the smaller of what the CPU holds and its pause of 1000. For example, 5 held
    // moves 5, 1200 held moves 1000, and nothing held (or less) moves 0.
    int moved = held > 0 ? (held < 1000 ? held : 1000) : 0;
    KTEST_EXPECT_EQ(t, (int)tsk->nr_dirtied, moved);
    KTEST_EXPECT_EQ(t, here, held - moved);
    // The task's real count and pause are restored for whatever runs next.
    tsk->nr_dirtied = saved_dirtied;
    tsk->nr_dirtied_pause = saved_pause;
}

// The vm tunables through their files under /proc/sys.
ssize_t sys_vm_io(const char *name, const char *write, char *out, size_t size)
{
    // Paths are resolved under the proc internal mount, for example "sys/vm/dirty_ratio".
    struct vfsmount *mnt = init_pid_ns.proc_internal_mount;
    struct path p;
    char path[64];
    snprintf(path, sizeof(path), "sys/vm/%s", name);
    int err = vfs_path_lookup(mnt->mnt_root, mnt, path, WALK_FOLLOW, &p);
    if (err)
        return err;
    // The file is opened by hand, read-only or write-only according to whether a write string was
    // passed.
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return PTR_ERR(f);
    }
    f->f_flags = write ? O_WRONLY : O_RDONLY;
    f->f_mode = write ? FMODE_WRITE : FMODE_READ;
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        put_filp(f);
        return err;
    }
    loff_t pos = 0;
    ssize_t n;
    {
        // The buffers passed to read and write are kernel memory, so the kernel_ds guard is held
        // around both calls.
        proc_test::kernel_ds ds;
        if (write) {
            n = f->f_op->write(f, write, strlen(write), &pos);
        } else {
            // One byte is kept back so that the result can always be terminated; on error the
            // buffer is left as an empty string.
            n = f->f_op->read(f, out, size - 1, &pos);
            out[n > 0 ? n : 0] = '\0';
        }
    }
    proc_test::close_file(f);
    // Returns the bytes read or written, or a negative error.
    return n;
}

void the_vm_tunables_replace_each_other(struct ktest *t)
{
    if (IS_ERR_OR_NULL(init_pid_ns.proc_internal_mount)) {
        ktest_skip(t, "proc has no internal mount in this image");
        return;
    }
    static char buf[64];
    int ratio0 = vm_dirty_ratio, bg_ratio0 = dirty_background_ratio;
    KTEST_ASSERT_EQ(t, sys_vm_io("dirty_ratio", nullptr, buf, sizeof(buf)), (ssize_t)3);
    KTEST_EXPECT_STREQ(t, buf, "20\n");
    // 8191 is refused, and dirty_bytes keeps its 0.
    KTEST_EXPECT_EQ(t, sys_vm_io("dirty_bytes", "8191", nullptr, 0), (ssize_t)-EINVAL);
    KTEST_EXPECT_EQ(t, vm_dirty_bytes, 0ul);
    // Setting a byte limit zeroes the ratio; the two tunables replace each other.
    KTEST_EXPECT_EQ(t, sys_vm_io("dirty_bytes", "8192", nullptr, 0), (ssize_t)4);
    KTEST_EXPECT_EQ(t, vm_dirty_ratio, 0);
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    // With 8192 bytes the hard limit comes out as 2 pages and the background limit as 1.
    KTEST_EXPECT_EQ(t, thresh, 2ul);
    KTEST_EXPECT_EQ(t, bg, 1ul);
    // Writing a ratio zeroes the byte limit in turn.
    KTEST_EXPECT_EQ(t, sys_vm_io("dirty_ratio", "20", nullptr, 0), (ssize_t)2);
    KTEST_EXPECT_EQ(t, vm_dirty_bytes, 0ul);
    KTEST_EXPECT_EQ(t, sys_vm_io("dirty_ratio", "101", nullptr, 0), (ssize_t)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_vm_io("dirty_background_bytes", "4096", nullptr, 0), (ssize_t)4);
    KTEST_EXPECT_EQ(t, dirty_background_ratio, 0);
    KTEST_EXPECT_EQ(t, sys_vm_io("dirty_background_ratio", "10", nullptr, 0), (ssize_t)2);
    KTEST_EXPECT_EQ(t, dirty_background_bytes, 0ul);
    KTEST_EXPECT_LT(t, sys_vm_io("dirty_writeback_centisecs", "x", nullptr, 0), (ssize_t)0);
    KTEST_EXPECT_EQ(t, sys_vm_io("nr_pdflush_threads", nullptr, buf, sizeof(buf)), (ssize_t)2);
    KTEST_EXPECT_STREQ(t, buf, "0\n");
    // Assigning the variables directly skips the handlers, so the ratelimit is recomputed by hand
    // afterwards.
    vm_dirty_ratio = ratio0;
    dirty_background_ratio = bg_ratio0;
    writeback_set_ratelimit();
    // The lookups leave unused dentries; other suites count the cache.
    shrink_dcache_sb(init_pid_ns.proc_internal_mount->mnt_sb);
}

// The list ends with an empty entry.
const struct ktest_case cases[] = {
    KTEST_CASE(dirtying_counts_once_and_writeback_moves_the_counts),
    KTEST_CASE(the_walk_writes_in_order_and_resumes_where_it_stopped),
    KTEST_CASE(device_ratios),
    KTEST_CASE(registration_names_and_attributes),
    KTEST_CASE(congestion_counts_and_waits),
    KTEST_CASE(a_dirtier_below_the_free_run_ceiling_never_sleeps),
    KTEST_CASE(an_exiting_dirtier_leaves_its_count_to_the_next),
    KTEST_CASE(the_vm_tunables_replace_each_other),
    {},
};

} // namespace

KTEST_SUITE_FULL(pagecache_writeback, cases, setup, teardown);
