// Writing back a byte range of a file, waiting for the range's writeback to
// end, and reporting a write error once to the next caller that waits.
//
// A failed asynchronous write leaves MAPPING_EIO or MAPPING_ENOSPC in the
// mapping and the error bit in the page; each is cleared by the check that
// reports it, so one failure reaches one checker.  -EIO wins over -ENOSPC.
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/pagemap.h>
#include <karvo/pagevec.h>
#include <karvo/sched.h>
#include <karvo/writeback.h>

#include "filemap_internal.h"

#define WHOLE_FILE_END 0x7FFFFFFFFFFFFFFFLL

extern "C" {

int filemap_check_errors(struct address_space *mapping)
{
    int ret = 0;
    // A plain read first keeps the common clean case off the atomic.
    if (test_bit(MAPPING_ENOSPC, &mapping->m_flags) && test_and_clear_bit(MAPPING_ENOSPC, &mapping->m_flags))
        ret = -ENOSPC;
    if (test_bit(MAPPING_EIO, &mapping->m_flags) && test_and_clear_bit(MAPPING_EIO, &mapping->m_flags))
        ret = -EIO;
    return ret;
}

static int writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    return do_writepages(mapping, wbc);
}

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
    if (mapping_bdi_capabilities(mapping) & BDI_CAP_NO_WRITEBACK)
        return 0;
    struct writeback_control wbc = {};
    wbc.nr_to_write = 0x7FFFFFFF;
    wbc.range_start = start;
    wbc.range_end = end;
    wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
    return writepages(mapping, &wbc);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
    return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawrite(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, WHOLE_FILE_END, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, WHOLE_FILE_END, WB_SYNC_NONE);
}

// Waits for every page of the range tagged as under writeback; -EIO when
// one of them had failed (its error bit is cleared by this report).
static int __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    if (end_byte < start_byte)
        return 0;
    pgoff_t index = (pgoff_t)(start_byte >> PAGE_CACHE_SHIFT);
    pgoff_t end = (pgoff_t)(end_byte >> PAGE_CACHE_SHIFT);
    int ret = 0;
    struct pagevec pvec;
    pagevec_init(&pvec, 0);
    while (index <= end) {
        unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, TAG_WRITEBACK,
                                         (unsigned)min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            struct page *page = pvec.pages[i];
            if (page->index > end)
                continue;
            wait_on_page_writeback(page);
            if (TestClearPageError(page))
                ret = -EIO;
        }
        pagevec_release(&pvec);
        cond_resched();
        // The walk wrapped past the top index.
        if (index == 0)
            break;
    }
    return ret;
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    int werr = __filemap_fdatawait_range(mapping, start_byte, end_byte);
    int err = filemap_check_errors(mapping);
    return werr ? werr : err;
}

int filemap_fdatawait(struct address_space *mapping)
{
    loff_t i_size = i_size_read(mapping->m_host);
    if (i_size == 0)
        return 0;
    return filemap_fdatawait_range(mapping, 0, i_size - 1);
}

void filemap_fdatawait_keep_errors(struct address_space *mapping)
{
    loff_t i_size = i_size_read(mapping->m_host);
    if (i_size == 0)
        return;
    (void)__filemap_fdatawait_range(mapping, 0, i_size - 1);
}

int filemap_write_and_wait(struct address_space *mapping)
{
    if (!mapping->m_nr_pages)
        return filemap_check_errors(mapping);
    int err = filemap_fdatawrite(mapping);
    // An I/O error starting the writes leaves nothing to wait for.
    if (err == -EIO)
        return err;
    int err2 = filemap_fdatawait(mapping);
    return err ? err : err2;
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    if (!mapping->m_nr_pages)
        return filemap_check_errors(mapping);
    int err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
    if (err == -EIO)
        return err;
    int werr = __filemap_fdatawait_range(mapping, lstart, lend);
    int cerr = filemap_check_errors(mapping);
    if (err)
        return err;
    return werr ? werr : cerr;
}

} // extern "C"
