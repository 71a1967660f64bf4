// The page cache index of a file and the page-bit waits: inserting pages
// into the index and removing them, the lock-free lookups, the page lock,
// waiting for writeback, and the completion of one page's I/O.
#include <asm/barrier.h>
#include <asm/current.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/memcontrol.h>
#include <karvo/missing.h>
#include <karvo/pagemap.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/radix-tree.h>
#include <karvo/rbtree.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/swap.h>
#include <karvo/vmstat.h>

#include "filemap_internal.h"

extern "C" {

// Page-bit waiters share a hashed table of wait queues, and PG_waiters tells wakers whether that
// queue needs to be searched at all. The page cache index is changed only under m_tree_lock with
// interrupts off, by insertion that may consume a shadow entry and by deletion that may leave one
// behind. Lookups instead run under RCU: they take a speculative reference and then check that the
// slot still holds that page. The page lock and the writeback wait both go through
// wait_on_page_bit_common, while unlock_page and end_page_writeback clear the bit and then wake
// through wake_up_page_bit.
struct wait_queue_head page_wait_table[PAGE_WAIT_TABLE_SIZE];

// A 32-bit multiplicative hash of the descriptor's address, top 8 bits.
struct wait_queue_head *page_waitqueue(struct page *page)
{
    // Only the low 32 bits of the address are hashed. The shift keeps PAGE_WAIT_TABLE_BITS bits,
    // so the index is always inside the table. Different pages can share a queue, which is why the
    // wake function filters by page.
    u32 p = (u32)(uintptr_t)page;
    return &page_wait_table[(u32)(p * 0x61C88647u) >> (32 - PAGE_WAIT_TABLE_BITS)];
}

void pagecache_init(void)
{
    // One lock class for all the queues: they are taken alike.
    for (auto &q : page_wait_table) {
        if (__init_waitqueue_head)
            __init_waitqueue_head(&q, "&page_wait_table[i]", nullptr);
        else
            init_waitqueue_head(&q);
    }
    // page_writeback_init runs once all the queues are initialised.
    page_writeback_init();
}

int mapping_mapped(struct address_space *mapping)
{
    // A mapping counts as mapped while its tree of memory areas is non-empty.
    return !RB_EMPTY_ROOT(&mapping->m_vma_tree);
}

// ------------------------------------------------------------------ insertion

// Under m_tree_lock.  A slot holding a page refuses the insertion; one holding
// an exceptional entry hands it to the caller.
static int page_cache_tree_insert(struct address_space *mapping, struct page *page, void **shadowp)
    __requires(mapping->m_tree_lock)
{
    struct radix_tree_node *node;
    void **slot;
    // Builds the path to the page's index, using nodes preloaded by the caller.
    int error = __radix_tree_create(&mapping->m_pages, page->index, 0, &node, &slot);
    if (error)
        return error;
    void *p = radix_tree_deref_slot_protected(slot);
    if (p) {
        if (!radix_tree_exceptional_entry(p))
            return -EEXIST;
        // The shadow is being overwritten, so it stops counting as one.
        mapping->m_nr_shadows--;
        if (shadowp)
            *shadowp = p;
    }
    __radix_tree_replace(&mapping->m_pages, node, slot, page, workingset_update_node, mapping);
    mapping->m_nr_pages++;
    return 0;
}

// The order is: charge the cgroup, preload tree nodes, set up the page, insert under the lock, and
// commit the charge. A failure undoes the steps already taken, in reverse. The caller must have
// locked the page.
static int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset,
                                      gfp_t gfp, void **shadowp)
{
    struct mem_cgroup *memcg = nullptr;
    BUG_ON(!PageLocked(page));

    if (mem_cgroup_try_charge) {
        int error = mem_cgroup_try_charge(page, current->mm, gfp, &memcg, false);
        if (error)
            return error;
    }
    // Node allocation uses the caller's flags without __GFP_HIGHMEM.
    int error = radix_tree_maybe_preload(gfp & ~__GFP_HIGHMEM);
    if (error) {
        if (mem_cgroup_cancel_charge)
            mem_cgroup_cancel_charge(page, memcg, false);
        return error;
    }

    // The cache's own reference, and mapping and index, are in place before the page becomes
    // visible in the tree.
    get_page(page);
    page->mapping = mapping;
    page->index = offset;

    spin_lock_irq(&mapping->m_tree_lock);
    error = page_cache_tree_insert(mapping, page, shadowp);
    // Ends the preload section on both success and failure.
    radix_tree_preload_end();
    if (unlikely(error)) {
        page->mapping = nullptr;
        spin_unlock_irq(&mapping->m_tree_lock);
        if (mem_cgroup_cancel_charge)
            mem_cgroup_cancel_charge(page, memcg, false);
        put_page(page);
        return error;
    }
    // The non-atomic counter update relies on the tree lock held with interrupts off.
    __inc_node_page_state(page, NR_FILE_PAGES);
    spin_unlock_irq(&mapping->m_tree_lock);
    if (mem_cgroup_commit_charge)
        mem_cgroup_commit_charge(page, memcg, false, false);
    return 0;
}

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp)
{
    return __add_to_page_cache_locked(page, mapping, offset, gfp, nullptr);
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp)
{
    void *shadow = nullptr;
    // Nobody else can see the page yet: a plain store locks it.
    __SetPageLocked(page);
    int ret = __add_to_page_cache_locked(page, mapping, offset, gfp, &shadow);
    if (unlikely(ret)) {
        __ClearPageLocked(page);
        return ret;
    }
    // A page that was evicted only just now starts on the active list.
    if (!(gfp & __GFP_WRITE) && shadow && workingset_refault && workingset_refault(shadow)) {
        SetPageActive(page);
        if (workingset_activation)
            workingset_activation(page);
    } else {
        ClearPageActive(page);
    }
    lru_cache_add(page);
    return 0;
}

// ------------------------------------------------------------------- removal

// Under m_tree_lock (taken by the caller of __delete_from_page_cache).
static void page_cache_tree_delete(struct address_space *mapping, struct page *page, void *shadow)
{
    struct radix_tree_node *node;
    void **slot;
    __radix_tree_lookup(&mapping->m_pages, page->index, &node, &slot);
    BUG_ON(!slot || radix_tree_deref_slot_protected(slot) != page);
    // Tags are cleared so the slot carries no stale tag once the shadow or null is stored.
    radix_tree_clear_tags(&mapping->m_pages, node, slot);
    __radix_tree_replace(&mapping->m_pages, node, slot, shadow, workingset_update_node, mapping);
    if (shadow) {
        mapping->m_nr_shadows++;
        // The final truncation reads the page count before the shadow
        // count: it must never see both at zero while this one is going in.
        smp_wmb();
    }
    mapping->m_nr_pages--;
}

// The caller holds m_tree_lock with interrupts off, and a null shadow leaves an empty slot.
void __delete_from_page_cache(struct page *page, void *shadow)
{
    struct address_space *mapping = page->mapping;

    if (unlikely(page_mapped(page))) {
        pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
        if (__dump_page)
            __dump_page(page, "still mapped when deleted");
        dump_stack();
        add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
        // An exiting inode's page left mapped would never be freed: drop the
        // mappings' references so that the page goes with the cache's.
        int mapcount = page_mapcount(page);
        // Dropping the mappings' references is done only when at least two references remain after
        // subtracting them, so the count cannot reach zero here.
        if (test_bit(MAPPING_EXITING, &mapping->m_flags) && page_count(page) >= mapcount + 2) {
            page_mapcount_reset(page);
            page_ref_sub(page, mapcount);
        }
    }

    page_cache_tree_delete(mapping, page, shadow);
    page->mapping = nullptr;
    // The index stays: truncation relies on it.
    __dec_node_page_state(page, NR_FILE_PAGES);
    if (PageSwapBacked(page))
        __dec_node_page_state(page, NR_SHMEM);

    // A page still dirty at removal triggers a warning, and its dirty accounting is undone.
    if (WARN_ON_ONCE(PageDirty(page)))
        pagecache_account_cleaned(page, mapping);
}

void delete_from_page_cache(struct page *page)
{
    struct address_space *mapping = page->mapping;
    BUG_ON(!PageLocked(page));
    // freepage is read before the deletion, because the deletion sets page->mapping to null.
    void (*freepage)(struct page *) = mapping->m_ops ? mapping->m_ops->freepage : nullptr;

    unsigned long flags;
    spin_lock_irqsave(&mapping->m_tree_lock, flags);
    __delete_from_page_cache(page, nullptr);
    spin_unlock_irqrestore(&mapping->m_tree_lock, flags);

    if (freepage)
        freepage(page);
    // Drops the reference the cache took at insertion.
    put_page(page);
}

int replace_page_cache_page(struct page *old, struct page *newpage, gfp_t gfp)
{
    BUG_ON(!PageLocked(old));
    BUG_ON(!PageLocked(newpage));
    BUG_ON(newpage->mapping);

    // Preloading happens before the lock, so the insertion under it does not allocate.
    int error = radix_tree_preload(gfp & ~__GFP_HIGHMEM);
    if (error)
        return error;
    struct address_space *mapping = old->mapping;
    void (*freepage)(struct page *) = mapping->m_ops ? mapping->m_ops->freepage : nullptr;
    pgoff_t offset = old->index;

    get_page(newpage);
    newpage->mapping = mapping;
    newpage->index = offset;

    unsigned long flags;
    spin_lock_irqsave(&mapping->m_tree_lock, flags);
    // Deletion and insertion happen in one hold of the lock. The slot was just emptied, so the
    // insertion cannot meet an occupant.
    __delete_from_page_cache(old, nullptr);
    error = page_cache_tree_insert(mapping, newpage, nullptr);
    BUG_ON(error);
    __inc_node_page_state(newpage, NR_FILE_PAGES);
    if (PageSwapBacked(newpage))
        __inc_node_page_state(newpage, NR_SHMEM);
    spin_unlock_irqrestore(&mapping->m_tree_lock, flags);
    radix_tree_preload_end();

    // Moves the old page's cgroup charge to the new page.
    if (mem_cgroup_migrate)
        mem_cgroup_migrate(old, newpage);
    if (freepage)
        freepage(old);
    put_page(old);
    return 0;
}

// ------------------------------------------------------------------- lookups

struct page *find_get_entry(struct address_space *mapping, pgoff_t offset)
{
    struct page *page;
    rcu_read_lock();
repeat:
    page = nullptr;
    void **pagep = radix_tree_lookup_slot(&mapping->m_pages, offset);
    if (pagep) {
        page = static_cast<struct page *>(radix_tree_deref_slot(pagep));
        if (unlikely(!page))
            goto out;
        if (radix_tree_exception(page)) {
            if (radix_tree_deref_retry(page))
                goto repeat;
            // A shadow or swap entry: returned as it is, with no reference.
            goto out;
        }
        // Fails when the count is already zero, meaning the page is being freed, so the slot is
        // read again.
        if (!page_cache_get_speculative(page))
            goto repeat;
        // The page may have been freed and reused between the read of the
        // slot and the reference: it must still be the slot's own page.
        if (unlikely(compound_head(page) != page || page != READ_ONCE(*pagep))) {
            put_page(page);
            goto repeat;
        }
    }
out:
    rcu_read_unlock();
    return page;
}

struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset)
{
    struct page *page;
repeat:
    page = find_get_entry(mapping, offset);
    if (page && !radix_tree_exception(page)) {
        lock_page(page);
        // The page may have been truncated while the lock was awaited, so the lookup is repeated.
        if (unlikely(page->mapping != mapping)) {
            unlock_page(page);
            put_page(page);
            goto repeat;
        }
    }
    return page;
}

struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags, gfp_t gfp)
{
    struct page *page;
repeat:
    page = find_get_entry(mapping, offset);
    // A shadow is treated as absent, so FIND_CREATE can put a new page in its slot.
    if (radix_tree_exceptional_entry(page))
        page = nullptr;
    if (page) {
        if (fgp_flags & FIND_LOCK) {
            if (fgp_flags & FIND_NOWAIT) {
                if (!trylock_page(page)) {
                    put_page(page);
                    return nullptr;
                }
            } else {
                lock_page(page);
            }
            if (unlikely(page->mapping != mapping)) {
                unlock_page(page);
                put_page(page);
                goto repeat;
            }
        }
        if (fgp_flags & FIND_ACCESSED)
            mark_page_accessed(page);
        return page;
    }

    if (!(fgp_flags & FIND_CREATE))
        return nullptr;
    // The new page is tagged __GFP_WRITE unless the backing device does not account dirty pages.
    if ((fgp_flags & FIND_WRITE) && !(mapping_bdi_capabilities(mapping) & BDI_CAP_NO_DIRTY_ACCOUNTING))
        gfp |= __GFP_WRITE;
    if (fgp_flags & FIND_NOFS)
        gfp &= ~__GFP_FS;

    page = alloc_pages(gfp, 0);
    if (!page)
        return nullptr;
    // add_to_page_cache_lru returns the page locked, so FIND_LOCK is forced to match what the
    // caller gets.
    if (WARN_ON_ONCE(!(fgp_flags & FIND_LOCK)))
        fgp_flags |= FIND_LOCK;
    if (fgp_flags & FIND_ACCESSED)
        __SetPageReferenced(page);

    int err = add_to_page_cache_lru(page, mapping, offset, gfp & GFP_RECLAIM_MASK);
    if (unlikely(err)) {
        put_page(page);
        // Another task inserted a page at this index first, so the lookup is repeated to return
        // that page.
        if (err == -EEXIST)
            goto repeat;
        return nullptr;
    }
    return page;
}

enum class gang_kind { entries, pages, contig, tagged_pages, tagged_entries };

// One walk serves every gang lookup; they differ in which slots they visit
// and in what they do with exceptional entries.
static unsigned gang_lookup(struct address_space *mapping, pgoff_t start, unsigned nr, struct page **out,
                            pgoff_t *indices, gang_kind kind, int tag, pgoff_t *last_index)
{
    unsigned ret = 0;
    if (unlikely(!nr))
        return 0;
    unsigned flags = 0;
    if (kind == gang_kind::contig)
        flags = RADIX_TREE_ITER_CONTIG;
    else if (kind == gang_kind::tagged_pages || kind == gang_kind::tagged_entries)
        flags = RADIX_TREE_ITER_TAGGED | (unsigned)tag;
    bool keep_exceptional = kind == gang_kind::entries || kind == gang_kind::tagged_entries;

    struct radix_tree_iter iter;
    void **slot;
    rcu_read_lock();
    for (slot = radix_tree_iter_init(&iter, start); slot || (slot = radix_tree_next_chunk(&mapping->m_pages, &iter, flags));
         slot = radix_tree_next_slot(slot, &iter, flags)) {
        struct page *page;
    repeat:
        page = static_cast<struct page *>(radix_tree_deref_slot(slot));
        if (unlikely(!page)) {
            if (kind == gang_kind::contig)
                break;
            continue;
        }
        if (radix_tree_exception(page)) {
            if (radix_tree_deref_retry(page)) {
                // The chunk is re-read from the tree, and the next pass sees the same index again.
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
            if (kind == gang_kind::contig)
                break;
            if (!keep_exceptional)
                continue;
            // Exceptional entries are stored without taking a reference.
            goto export_entry;
        }
        if (!page_cache_get_speculative(page))
            goto repeat;
        if (unlikely(compound_head(page) != page || page != READ_ONCE(*slot))) {
            put_page(page);
            goto repeat;
        }
        // A contiguous run ends at a page that left the cache or moved.
        if (kind == gang_kind::contig && (page->mapping == nullptr || page_index(page) != iter.index)) {
            put_page(page);
            break;
        }
    export_entry:
        if (indices)
            indices[ret] = iter.index;
        out[ret] = page;
        if (++ret == nr)
            break;
    }
    rcu_read_unlock();
    // For the tagged page lookup, *index moves to just past the last page returned, so the next
    // call resumes there; with no results it stays put.
    if (last_index && ret)
        *last_index = out[ret - 1]->index + 1;
    return ret;
}

unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned nr_entries,
                          struct page **entries, pgoff_t *indices)
{
    return gang_lookup(mapping, start, nr_entries, entries, indices, gang_kind::entries, 0, nullptr);
}

unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned nr_pages, struct page **pages)
{
    return gang_lookup(mapping, start, nr_pages, pages, nullptr, gang_kind::pages, 0, nullptr);
}

unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned nr_pages,
                               struct page **pages)
{
    return gang_lookup(mapping, index, nr_pages, pages, nullptr, gang_kind::contig, 0, nullptr);
}

unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned nr_pages,
                            struct page **pages)
{
    return gang_lookup(mapping, *index, nr_pages, pages, nullptr, gang_kind::tagged_pages, tag, index);
}

unsigned find_get_entries_tag(struct address_space *mapping, pgoff_t start, int tag, unsigned nr_entries,
                              struct page **entries, pgoff_t *indices)
{
    return gang_lookup(mapping, start, nr_entries, entries, indices, gang_kind::tagged_entries, tag, nullptr);
}

pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
    // An exceptional entry counts as a hole. For example, with pages at 5 and 6 and none at 7, a
    // scan from 5 returns 7. When max_scan runs out, the index after the last page scanned is
    // returned.
    for (unsigned long i = 0; i < max_scan; i++) {
        void *page = radix_tree_lookup(&mapping->m_pages, index);
        if (!page || radix_tree_exceptional_entry(page))
            break;
        index++;
        // Wrapping past the last index stops the scan at 0.
        if (index == 0)
            break;
    }
    return index;
}

pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        void *page = radix_tree_lookup(&mapping->m_pages, index);
        if (!page || radix_tree_exceptional_entry(page))
            break;
        index--;
        // Wrapping below 0 stops the scan at the highest index.
        if (index == ~(pgoff_t)0)
            break;
    }
    return index;
}

// --------------------------------------------------------- page-bit waits

int wake_page_function(struct wait_queue_entry *wait, unsigned mode, int sync, void *arg)
{
    auto *key = static_cast<struct page_bit_key *>(arg);
    struct page_bit_waiter *w = container_of(wait, struct page_bit_waiter, wait);
    // Returning 0 leaves this waiter asleep. page_match records that some waiter of this page was
    // seen, even one waiting on another bit.
    if (w->page != key->page)
        return 0;
    key->page_match = 1;
    if (w->bit_nr != key->bit_nr)
        return 0;
    // Somebody took the bit again before this waiter ran: keep sleeping.
    if (test_bit((unsigned long)key->bit_nr, &key->page->flags))
        return 0;
    // Wakes the task and takes its entry off the queue. The queue then stops after the first
    // exclusive waiter it wakes, so one lock waiter is woken per unlock.
    return autoremove_wake_function(wait, mode, sync, key);
}

void wake_up_page_bit(struct page *page, int bit_nr)
{
    struct wait_queue_head *q = page_waitqueue(page);
    struct page_bit_key key = {page, bit_nr, 0};
    unsigned long flags;

    spin_lock_irqsave(&q->lock, flags);
    __wake_up_locked_key(q, TASK_NORMAL, &key);
    // The bit stays while a waiter of this page was seen, even one that was
    // just woken: the next wake-up finds none and clears it then.
    if (!waitqueue_active(q) || !key.page_match)
        ClearPageWaiters(page);
    spin_unlock_irqrestore(&q->lock, flags);
}

static inline void wake_up_page(struct page *page, int bit)
{
    // Without PG_waiters nobody is queued, and the queue lock is never taken.
    if (!PageWaiters(page))
        return;
    wake_up_page_bit(page, bit);
}

static int wait_on_page_bit_common(struct wait_queue_head *q, struct page *page, int bit_nr, long state,
                                   bool lock)
{
    struct page_bit_waiter w;
    w.page = page;
    w.bit_nr = bit_nr;
    // Lock waiters are exclusive and queue at the tail. Other waiters go at the head and are all
    // woken.
    w.wait.flags = lock ? WAIT_FLAG_EXCLUSIVE : 0;
    w.wait.private_data = current;
    w.wait.wake_fn = wake_page_function;
    INIT_LIST_HEAD(&w.wait.node);
    int ret = 0;

    for (;;) {
        spin_lock_irq(&q->lock);
        // A wake-up removes the entry, so each pass re-adds it and sets PG_waiters under the queue
        // lock, where the waker reads it.
        if (likely(list_empty(&w.wait.node))) {
            if (lock)
                __add_wait_queue_entry_tail(q, &w.wait);
            else
                __add_wait_queue(q, &w.wait);
            SetPageWaiters(page);
        }
        // The task state is set before the bit is tested, so a wake-up that comes between the test
        // and the sleep is not lost.
        set_current_state(state);
        spin_unlock_irq(&q->lock);

        if (likely(test_bit((unsigned long)bit_nr, &page->flags))) {
            io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
            if (unlikely((state & STATE_WAKEKILL) && fatal_signal_pending(current))) {
                ret = -EINTR;
                break;
            }
        }
        if (lock) {
            // A woken lock waiter must still win the bit, because another task may take it first.
            if (!test_and_set_bit_lock((unsigned long)bit_nr, &page->flags))
                break;
        } else if (!test_bit((unsigned long)bit_nr, &page->flags)) {
            break;
        }
    }
    // Removes the entry if no wake-up already did.
    finish_wait(q, &w.wait);
    return ret;
}

void wait_on_page_bit(struct page *page, int bit_nr)
{
    (void)wait_on_page_bit_common(page_waitqueue(page), page, bit_nr, STATE_UNINTERRUPTIBLE, false);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
    return wait_on_page_bit_common(page_waitqueue(page), page, bit_nr, STATE_KILLABLE, false);
}

void add_page_wait_queue(struct page *page, struct wait_queue_entry *waiter)
{
    struct wait_queue_head *q = page_waitqueue(page);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue(q, waiter);
    // PG_waiters is set so that wake_up_page does not skip this page's queue.
    SetPageWaiters(page);
    spin_unlock_irqrestore(&q->lock, flags);
}

void __lock_page(struct page *__page)
{
    // Locks are taken and waited on through the head page.
    struct page *page = compound_head(__page);
    (void)wait_on_page_bit_common(page_waitqueue(page), page, PG_locked, STATE_UNINTERRUPTIBLE, true);
}

int __lock_page_killable(struct page *__page)
{
    struct page *page = compound_head(__page);
    return wait_on_page_bit_common(page_waitqueue(page), page, PG_locked, STATE_KILLABLE, true);
}

void unlock_page(struct page *page)
{
    page = compound_head(page);
    BUG_ON(!PageLocked(page));
    // The atomic read-modify-write orders the clear before the waiters test.
    clear_bit_unlock(PG_locked, &page->flags);
    smp_mb__after_atomic();
    // The wake-up happens only if PG_waiters is set.
    wake_up_page(page, PG_locked);
}

void end_page_writeback(struct page *page)
{
    // A page flagged for reclaim while under writeback is rotated by rotate_reclaimable_page once
    // the write ends.
    if (PageReclaim(page)) {
        ClearPageReclaim(page);
        rotate_reclaimable_page(page);
    }
    // Ending writeback on a page that had no writeback bit is fatal.
    if (!pagecache_test_clear_writeback(page))
        BUG();
    smp_mb__after_atomic();
    wake_up_page(page, PG_writeback);
}

void page_endio(struct page *page, bool is_write, int err)
{
    if (!is_write) {
        if (!err) {
            // The read data is ordered before Uptodate, so anyone who sees the flag also sees the
            // data.
            smp_wmb();
            SetPageUptodate(page);
        } else {
            ClearPageUptodate(page);
            SetPageError(page);
        }
        unlock_page(page);
        return;
    }
    if (err) {
        SetPageError(page);
        struct address_space *mapping = page_mapping(page);
        if (mapping)
            set_bit(err == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO, &mapping->m_flags);
    }
    end_page_writeback(page);
}

// Called with mmap_sem held for reading; returns without it whenever it
// returns 0 after waiting.
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags) __no_thread_safety_analysis
{
    if (flags & FF_ALLOW_RETRY) {
        // The caller must return the retry result and not touch mm again.
        if (flags & FF_RETRY_NOWAIT)
            return 0;
        // In retry mode the page is never locked: the semaphore is dropped and the caller only
        // waits for the unlock.
        up_read(&mm->mmap_sem);
        if (flags & FF_KILLABLE)
            (void)wait_on_page_locked_killable(page);
        else
            wait_on_page_locked(page);
        return 0;
    }
    if (flags & FF_KILLABLE) {
        if (__lock_page_killable(page)) {
            up_read(&mm->mmap_sem);
            return 0;
        }
    } else {
        __lock_page(page);
    }
    return 1;
}

} // extern "C"
