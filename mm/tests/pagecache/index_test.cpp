// The page cache index and the page-bit waits in the booted kernel: pages
// go in and out of a mapping with their counts, references and tags, the
// lock-free lookups stay right while another thread reshapes the index, and
// the page lock and writeback waits wake exactly their own waiters.
#include <karvo/ktest_kthread.h>
#include <karvo/mm_types.h>
#include <karvo/rwsem.h>
#include <karvo/signal.h>
#include <karvo/vmstat.h>

#include "pc_fixture.h"

using namespace pc_test;

namespace {

// Empty operations: the mapping has no callbacks.
const struct address_space_operations no_ops = {};
// The three tags a page slot can carry, set and checked together.
const unsigned all_tags[] = {TAG_DIRTY, TAG_WRITEBACK, TAG_TOWRITE};

// Removes every page and shadow entry the case left.
void empty_mapping(struct address_space *m)
{
    // Entries are taken 16 at a time until a lookup finds none.
    struct page *entries[16];
    pgoff_t indices[16];
    unsigned n;
    while ((n = find_get_entries(m, 0, 16, entries, indices)) != 0) {
        for (unsigned i = 0; i < n; i++) {
            struct page *page = entries[i];
            // A shadow entry holds no page and no reference, so it is deleted from the tree
            // directly under the tree lock and the shadow count drops.
            if (radix_tree_exceptional_entry(page)) {
                spin_lock_irq(&m->m_tree_lock);
                radix_tree_delete(&m->m_pages, indices[i]);
                m->m_nr_shadows--;
                spin_unlock_irq(&m->m_tree_lock);
                continue;
            }
            // The page is deleted under its own lock; a page that already left this mapping is
            // only unlocked and released.
            lock_page(page);
            if (page->mapping == m)
                delete_from_page_cache(page);
            unlock_page(page);
            // Drops the lookup's reference; deletion has already dropped the cache's own.
            put_page(page);
        }
    }
}

void insertion_and_removal_keep_counts_and_references(struct ktest *t)
{
    struct address_space m;
    init_mapping(&m, &no_ops);
    // The node counter is shared with the rest of the kernel, so the test compares against a
    // snapshot, not against zero.
    unsigned long file_pages = node_page_state_snapshot(NODE_DATA(0), NR_FILE_PAGES);

    struct page *pages[3];
    const pgoff_t at[3] = {0, 63, 4096}; // one leaf, its last slot, a taller tree
    for (int i = 0; i < 3; i++) {
        pages[i] = add_page(&m, at[i]);
        KTEST_ASSERT_TRUE(t, pages[i] != nullptr);
        KTEST_EXPECT_EQ(t, page_count(pages[i]), 1); // the cache's own reference
        KTEST_EXPECT_TRUE(t, pages[i]->mapping == &m);
        KTEST_EXPECT_EQ(t, pages[i]->index, at[i]);
    }
    KTEST_EXPECT_EQ(t, m.m_nr_pages, 3ul);
    KTEST_EXPECT_EQ(t, node_page_state_snapshot(NODE_DATA(0), NR_FILE_PAGES), file_pages + 3);

    // The lookup takes its own reference, so the count goes from 1 to 2.
    struct page *found = find_get_page(&m, 63);
    KTEST_EXPECT_TRUE(t, found == pages[1]);
    KTEST_EXPECT_EQ(t, page_count(pages[1]), 2);
    // No page was stored at 64.
    KTEST_EXPECT_TRUE(t, find_get_page(&m, 64) == nullptr);

    lock_page(found);
    // Deletion needs the page lock, held around it.
    delete_from_page_cache(found);
    unlock_page(found);
    // Out of the index: no mapping, the index kept, only our reference left.
    KTEST_EXPECT_TRUE(t, found->mapping == nullptr);
    KTEST_EXPECT_EQ(t, found->index, 63ul);
    KTEST_EXPECT_EQ(t, page_count(found), 1);
    KTEST_EXPECT_TRUE(t, find_get_page(&m, 63) == nullptr);
    KTEST_EXPECT_EQ(t, m.m_nr_pages, 2ul);
    // Drops the lookup's reference, the last one left.
    put_page(found);

    // The pages at 0 and 4096 go as well, leaving the node count at its snapshot and the tree
    // empty.
    empty_mapping(&m);
    KTEST_EXPECT_EQ(t, m.m_nr_pages, 0ul);
    KTEST_EXPECT_EQ(t, node_page_state_snapshot(NODE_DATA(0), NR_FILE_PAGES), file_pages);
    KTEST_EXPECT_TRUE(t, radix_tree_empty(&m.m_pages));
}

void insertion_over_a_page_or_a_shadow(struct ktest *t)
{
    struct address_space m;
    init_mapping(&m, &no_ops);
    struct page *first = add_page(&m, 5);
    KTEST_ASSERT_TRUE(t, first != nullptr);

    // Over a page: -EEXIST, and both pages as they were.
    struct page *second = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, second != nullptr);
    // Index 5 holds first, so the fresh page is refused and left as allocated: unlocked, unmapped
    // and with its single reference.
    KTEST_EXPECT_EQ(t, add_to_page_cache_lru(second, &m, 5, GFP_KERNEL), -EEXIST);
    KTEST_EXPECT_FALSE(t, PageLocked(second));
    KTEST_EXPECT_TRUE(t, second->mapping == nullptr);
    KTEST_EXPECT_EQ(t, page_count(second), 1);
    KTEST_EXPECT_EQ(t, page_count(first), 1);
    KTEST_EXPECT_EQ(t, m.m_nr_pages, 1ul);

    // Over a shadow: the lookup returns the entry itself, unreferenced, and a
    // creating lookup puts a new locked page in its place.
    void *shadow = shadow_value(0x1234);
    KTEST_ASSERT_EQ(t, store_shadow(&m, 9, shadow), 0);
    KTEST_EXPECT_TRUE(t, find_get_entry(&m, 9) == shadow);
    KTEST_EXPECT_TRUE(t, find_lock_entry(&m, 9) == shadow);
    KTEST_EXPECT_TRUE(t, find_get_page(&m, 9) == nullptr);
    // A locking, creating lookup over a shadow allocates a page in its place, so the shadow count
    // falls to 0 and the page count rises to 2.
    struct page *created = pagecache_get_page(&m, 9, FIND_LOCK | FIND_CREATE, GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, created != nullptr);
    KTEST_EXPECT_TRUE(t, PageLocked(created));
    KTEST_EXPECT_EQ(t, page_count(created), 2); // the cache's and ours
    KTEST_EXPECT_EQ(t, m.m_nr_shadows, 0ul);
    KTEST_EXPECT_EQ(t, m.m_nr_pages, 2ul);
    unlock_page(created);
    put_page(created);

    // A plain insertion over a shadow succeeds too.
    KTEST_ASSERT_EQ(t, store_shadow(&m, 10, shadow_value(7)), 0);
    // The page refused at index 5 goes in over the shadow at 10 and comes back locked, which the
    // unlock after it needs.
    KTEST_EXPECT_EQ(t, add_to_page_cache_lru(second, &m, 10, GFP_KERNEL), 0);
    KTEST_EXPECT_EQ(t, m.m_nr_shadows, 0ul);
    unlock_page(second);
    // Drops our reference; the cache keeps its own until the mapping is emptied.
    put_page(second);
    empty_mapping(&m);
}

void gang_lookups_and_holes(struct ktest *t)
{
    struct address_space m;
    init_mapping(&m, &no_ops);
    // Pages at 10, 11, 13 and 70 with a shadow at 12; the dirty tag lands on 11, 70 and the shadow
    // at 12.
    static const pgoff_t present[] = {10, 11, 13, 70};
    for (pgoff_t i : present)
        KTEST_ASSERT_TRUE(t, add_page(&m, i) != nullptr);
    KTEST_ASSERT_EQ(t, store_shadow(&m, 12, shadow_value(1)), 0);
    set_tag(&m, 11, TAG_DIRTY);
    set_tag(&m, 70, TAG_DIRTY);
    set_tag(&m, 12, TAG_DIRTY);

    struct page *pages[8];
    pgoff_t idx[8];
    // Counts are gathered first and checked after, so a mismatch logs which lookup it was.
    struct {
        const char *what;
        unsigned got, want;
    } counts[8];
    int nc = 0;
    // Only real pages carry a lookup reference; shadow entries returned among them are skipped.
    auto drop = [&](unsigned n) {
        for (unsigned i = 0; i < n; i++)
            if (!radix_tree_exceptional_entry(pages[i]))
                put_page(pages[i]);
    };

    // 10 and 11 are pages and 12 is a shadow, so the contiguous run stops after 2.
    unsigned n = find_get_pages_contig(&m, 10, 8, pages);
    counts[nc++] = {"contig from 10 stops at the shadow at 12", n, 2};
    drop(n);
    // Pages 10, 11, 13 and 70 in index order, so the fourth is 70.
    n = find_get_pages(&m, 0, 8, pages);
    counts[nc++] = {"pages skip the shadow", n, 4};
    KTEST_EXPECT_EQ(t, pages[3]->index, 70ul);
    drop(n);
    n = find_get_pages(&m, 0, 2, pages);
    counts[nc++] = {"at most the count asked for", n, 2};
    drop(n);
    // From 11: page 11, the shadow at 12, and pages 13 and 70.
    n = find_get_entries(&m, 11, 8, pages, idx);
    counts[nc++] = {"entries keep the shadow", n, 4};
    KTEST_EXPECT_EQ(t, idx[1], 12ul);
    KTEST_EXPECT_TRUE(t, radix_tree_exceptional_entry(pages[1]));
    drop(n);
    // The dirty entries are 11, the shadow at 12, and 70.
    n = find_get_entries_tag(&m, 0, TAG_DIRTY, 8, pages, idx);
    counts[nc++] = {"tagged entries keep the shadow", n, 3};
    drop(n);
    n = find_get_pages(&m, 0, 0, pages);
    counts[nc++] = {"a count of 0", n, 0};
    for (int i = 0; i < nc; i++) {
        if (counts[i].got != counts[i].want)
            ktest_log_str(t, counts[i].what);
        KTEST_EXPECT_EQ(t, counts[i].got, counts[i].want);
    }

    pgoff_t index = 0;
    // The shadow is skipped, so the dirty pages are 11 and 70, and the index moves to one past 70.
    n = find_get_pages_tag(&m, &index, TAG_DIRTY, 8, pages);
    KTEST_EXPECT_EQ(t, n, 2u);
    KTEST_EXPECT_EQ(t, index, 71ul); // past the last page stored
    drop(n);
    index = 71;
    KTEST_EXPECT_EQ(t, find_get_pages_tag(&m, &index, TAG_DIRTY, 8, pages), 0u);
    KTEST_EXPECT_EQ(t, index, 71ul); // unchanged when nothing was found

    // Holes: a scan stops at a hole or a shadow, at the scan limit, and at
    // the wrap of the index.
    KTEST_EXPECT_EQ(t, page_cache_next_hole(&m, 10, 100), 12ul);
    // A scan limit of 1 looks at 10 alone, and the index after it, 11, comes back.
    KTEST_EXPECT_EQ(t, page_cache_next_hole(&m, 10, 1), 11ul);
    // Backwards from 11: 11 and 10 hold pages, 9 is the hole.
    KTEST_EXPECT_EQ(t, page_cache_prev_hole(&m, 11, 100), 9ul);
    // 20 is itself empty, so the scan returns its own start.
    KTEST_EXPECT_EQ(t, page_cache_next_hole(&m, 20, 100), 20ul);
    empty_mapping(&m);
    // 0xFFFFFFFF is the last index, so a step from it wraps to 0, where a page also sits.
    KTEST_ASSERT_TRUE(t, add_page(&m, 0xFFFFFFFFul) != nullptr);
    KTEST_ASSERT_TRUE(t, add_page(&m, 0) != nullptr);
    // The scan stops at the wrap and returns 0 even though 0 holds a page.
    KTEST_EXPECT_EQ(t, page_cache_next_hole(&m, 0xFFFFFFFFul, 10), 0ul);
    // Backwards, the step from 0 wraps to 0xFFFFFFFF, and the scan stops there.
    KTEST_EXPECT_EQ(t, page_cache_prev_hole(&m, 0, 10), 0xFFFFFFFFul);
    empty_mapping(&m);
}

void removal_clears_the_tags(struct ktest *t)
{
    struct address_space m;
    init_mapping(&m, &no_ops);
    struct page *page = add_page(&m, 3);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    for (unsigned tag : all_tags)
        set_tag(&m, 3, tag);
    // The extra reference keeps the page alive after deletion drops the cache's, so it can be
    // inserted again.
    get_page(page);
    lock_page(page);
    delete_from_page_cache(page);
    unlock_page(page);
    // Not just slot 3: no tag remains anywhere in the tree.
    for (unsigned tag : all_tags)
        KTEST_EXPECT_FALSE(t, radix_tree_tagged(&m.m_pages, tag));
    // The same index again starts untagged.
    KTEST_EXPECT_EQ(t, add_to_page_cache_lru(page, &m, 3, GFP_KERNEL), 0);
    unlock_page(page);
    put_page(page);
    KTEST_EXPECT_FALSE(t, radix_tree_tag_get(&m.m_pages, 3, TAG_DIRTY));
    empty_mapping(&m);
}

void a_replacement_takes_the_old_pages_slot(struct ktest *t)
{
    struct address_space m;
    init_mapping(&m, &no_ops);
    struct page *old = add_page(&m, 7);
    KTEST_ASSERT_TRUE(t, old != nullptr);
    set_tag(&m, 7, TAG_DIRTY);
    struct page *fresh = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, fresh != nullptr);
    // The extra reference keeps the old page alive after the cache lets go of it.
    get_page(old);
    lock_page(old);
    // The test holds both pages locked across the replacement.
    KTEST_ASSERT_TRUE(t, trylock_page(fresh));
    KTEST_EXPECT_EQ(t, replace_page_cache_page(old, fresh, GFP_KERNEL), 0);
    // The lookup takes a reference, dropped on the next line.
    KTEST_EXPECT_TRUE(t, find_get_entry(&m, 7) == fresh);
    put_page(fresh); // the lookup's
    KTEST_EXPECT_TRUE(t, fresh->mapping == &m);
    KTEST_EXPECT_EQ(t, fresh->index, 7ul);
    // The cache's reference and the one from the allocation.
    KTEST_EXPECT_EQ(t, page_count(fresh), 2); // the cache's and ours
    KTEST_EXPECT_TRUE(t, old->mapping == nullptr);
    // The cache has dropped its reference to the old page, leaving only ours.
    KTEST_EXPECT_EQ(t, page_count(old), 1);
    KTEST_EXPECT_EQ(t, m.m_nr_pages, 1ul);
    // The slot's tags went with the old page.
    KTEST_EXPECT_FALSE(t, radix_tree_tagged(&m.m_pages, TAG_DIRTY));
    unlock_page(old);
    put_page(old);
    unlock_page(fresh);
    put_page(fresh);
    empty_mapping(&m);
}

void a_nowait_lookup_leaves_a_locked_page_alone(struct ktest *t)
{
    struct address_space m;
    init_mapping(&m, &no_ops);
    struct page *page = add_page(&m, 1);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    // The test holds the lock, so a lookup that may not wait cannot take it.
    KTEST_ASSERT_TRUE(t, trylock_page(page));
    // The lookup returns nullptr and leaves no reference behind.
    KTEST_EXPECT_TRUE(t, pagecache_get_page(&m, 1, FIND_LOCK | FIND_NOWAIT, 0) == nullptr);
    KTEST_EXPECT_EQ(t, page_count(page), 1);
    unlock_page(page);
    // With the page unlocked, the same lookup locks it and returns it with a reference.
    struct page *locked = pagecache_get_page(&m, 1, FIND_LOCK | FIND_NOWAIT, 0);
    KTEST_EXPECT_TRUE(t, locked == page);
    KTEST_EXPECT_TRUE(t, PageLocked(page));
    unlock_page(page);
    // Drops the lookup's reference; the cache keeps its own.
    put_page(page);
    empty_mapping(&m);
}

// ---------------------------------------------------- concurrent lookups

constexpr pgoff_t kSpan = 96;

// Shared by the test and the churning thread: the churner writes added, removed and done, the
// reader writes passes, and the churner sleeps on wq between rounds.
struct churn {
    struct address_space *m;
    int rounds;
    volatile int done;
    int added, removed;
    int passes; // the reader's, so that every round meets lookups
    struct wait_queue_head wq;
};

// Adds a fresh page where there is none and removes the one there is,
// tagging only even indices; every removed page is freed, so a reader that
// held a stale pointer would see it reused.
int churn_fn(void *arg)
{
    auto *c = static_cast<churn *>(arg);
    for (int r = 0; r < c->rounds; r++) {
        for (pgoff_t i = 0; i < kSpan; i++) {
            // A page comes back locked with a lookup reference; deletion drops the cache's and
            // put_page the lookup's, freeing the page.
            struct page *page = find_lock_page(c->m, i);
            if (page) {
                delete_from_page_cache(page);
                unlock_page(page);
                put_page(page);
                c->removed++;
            } else {
                page = alloc_page(GFP_KERNEL);
                // An allocation failure skips the index for this round.
                if (!page)
                    continue;
                // On success the page is locked and holds the cache's reference; the put_page
                // below drops the allocation's in every case, freeing the page if it was not
                // inserted.
                if (add_to_page_cache_lru(page, c->m, i, GFP_KERNEL) == 0) {
                    if (!(i & 1))
                        set_tag(c->m, i, TAG_DIRTY);
                    unlock_page(page);
                    c->added++;
                }
                put_page(page);
            }
            // The scheduler gets a chance every 16 indices.
            if ((i & 15) == 0)
                cond_resched();
        }
        // Sleep rather than yield: a fresh thread that yields is picked again
        // before the long-running reader.
        wait_event(c->wq, READ_ONCE(c->passes) > r);
    }
    // done tells the reader to stop; the thread then stays alive until kthread_stop, which the
    // test calls after seeing it.
    c->done = 1;
    ktest_sleep_until_stopped();
    return 0;
}

void lookups_race_insertion_removal_and_tags(struct ktest *t)
{
    struct address_space m;
    init_mapping(&m, &no_ops);
    // The churner runs 300 rounds over the 96 indices.
    churn c = {&m, 300, 0, 0, 0, 0, {}};
    init_waitqueue_head(&c.wq);
    // The thread does not run until wake_up_process, so it can be bound first.
    struct task_struct *k = kthread_create(churn_fn, &c, "pc-churn");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    // On the other CPU when there is one, so that the lookups really race.
    bool two_cpus = cpu_online(1);
    if (two_cpus)
        kthread_bind(k, smp_processor_id() ^ 1);
    wake_up_process(k);

    long lookups = 0, hits = 0, bad_index = 0, bad_tag = 0, bad_order = 0;
    struct page *pages[PAGEVEC_SIZE];
    while (!c.done) {
        for (pgoff_t i = 0; i < kSpan; i++) {
            struct page *page = find_get_page(&m, i);
            lookups++;
            if (!page)
                continue;
            hits++;
            // The reference pins the page: it is the one the slot held.
            if (page->index != i || page_count(page) < 1)
                bad_index++;
            put_page(page);
        }
        pgoff_t index = 0;
        // Only even indices are ever tagged, so an odd one here is a wrong result.
        unsigned n = find_get_pages_tag(&m, &index, TAG_DIRTY, PAGEVEC_SIZE, pages);
        for (unsigned j = 0; j < n; j++) {
            if (pages[j]->index & 1)
                bad_tag++;
            put_page(pages[j]);
        }
        // Results must come in rising index order.
        n = find_get_pages(&m, 0, PAGEVEC_SIZE, pages);
        for (unsigned j = 0; j < n; j++) {
            if (j && pages[j]->index <= pages[j - 1]->index)
                bad_order++;
            put_page(pages[j]);
        }
        // Each pass lets one waiting round of the churner go on.
        WRITE_ONCE(c.passes, c.passes + 1);
        wake_up(&c.wq);
        // Should the balancer move this task onto the churning CPU, the
        // tick's call to reschedule lets the churn run.
        if (!two_cpus)
            yield();
        else
            cond_resched();
    }
    // The churner is stopped, so what follows runs without it.
    kthread_stop(k);
    KTEST_EXPECT_EQ(t, bad_index, 0l);
    KTEST_EXPECT_EQ(t, bad_tag, 0l);
    KTEST_EXPECT_EQ(t, bad_order, 0l);
    // Without hits, the numbers are logged before the failing expectation.
    if (hits == 0) {
        ktest_log_str(t, "lookups, added, two CPUs: ");
        ktest_log_s64(t, lookups);
        ktest_log_str(t, " ");
        ktest_log_s64(t, c.added);
        ktest_log_str(t, " ");
        ktest_log_s64(t, two_cpus);
        ktest_log_str(t, "\n");
    }
    KTEST_EXPECT_GT(t, hits, 0l);
    // Some lookups must miss, so the churner really emptied slots.
    KTEST_EXPECT_GT(t, lookups, hits);
    // Single-threaded now: counts and tags agree with the pages present.
    unsigned long present = 0;
    for (pgoff_t i = 0; i < kSpan; i++) {
        struct page *page = find_get_page(&m, i);
        if (!page) {
            // An empty index carries no dirty tag.
            KTEST_EXPECT_FALSE(t, radix_tree_tag_get(&m.m_pages, i, TAG_DIRTY));
            continue;
        }
        present++;
        // A present page is dirty exactly when its index is even.
        KTEST_EXPECT_EQ(t, (bool)radix_tree_tag_get(&m.m_pages, i, TAG_DIRTY), !(i & 1));
        put_page(page);
    }
    KTEST_EXPECT_EQ(t, m.m_nr_pages, present);
    // What remains equals the pages added less those removed.
    KTEST_EXPECT_EQ(t, (long)present, (long)(c.added - c.removed));
    empty_mapping(&m);
}

// ------------------------------------------------------------ page locks

struct locker {
    // The page to lock; killable chooses lock_page_killable over lock_page.
    struct page *page;
    bool killable;
    // started and done are polled by the test from another thread.
    volatile int started, done;
    int result;
    // True when the thread got the lock.
    bool owned;
};

int locker_fn(void *arg)
{
    auto *l = static_cast<locker *>(arg);
    // A caught signal, unlike one whose default action kills, is no fatal
    // signal (the thread's signal actions are its own copy).
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGUSR1 - 1].sa.sa_handler = (__sighandler_t)0x400000;
    spin_unlock_irq(&current->sighand->siglock);
    l->started = 1;
    if (l->killable) {
        // 0 means the lock was taken; a fatal signal makes it give up with -EINTR.
        l->result = lock_page_killable(l->page);
    } else {
        lock_page(l->page);
        l->result = 0;
    }
    l->owned = l->result == 0;
    // The lock is dropped at once, so the page is free once done is set.
    if (l->owned)
        unlock_page(l->page);
    l->done = 1;
    return 0;
}

// Not running means the thread has gone to sleep, here in the wait for the page.
bool asleep(struct task_struct *k)
{
    return READ_ONCE(k->state) != STATE_RUNNING;
}

void unlocking_wakes_only_the_pages_own_waiters(struct ktest *t)
{
    // Two pages that hash to one queue.
    struct page *pool[96];
    int np = 0;
    struct page *a = nullptr, *b = nullptr;
    // After the inner break np still counts the page just stored, so it is freed too.
    for (; np < 96 && !b; np++) {
        pool[np] = alloc_page(GFP_KERNEL);
        KTEST_ASSERT_TRUE(t, pool[np] != nullptr);
        for (int j = 0; j < np; j++) {
            if (page_waitqueue(pool[j]) == page_waitqueue(pool[np])) {
                a = pool[j];
                b = pool[np];
                break;
            }
        }
    }
    if (!b) {
        for (int i = 0; i < np; i++)
            __free_page(pool[i]);
        ktest_skip(t, "no two pages of the pool share a wait queue");
        return;
    }
    // The test holds both locks, so both threads must sleep.
    KTEST_ASSERT_TRUE(t, trylock_page(a));
    KTEST_ASSERT_TRUE(t, trylock_page(b));
    locker la = {a, false, 0, 0, 0, false}, lb = {b, false, 0, 0, 0, false};
    struct task_struct *ka = kthread_run(locker_fn, &la, "pc-lock-a");
    struct task_struct *kb = kthread_run(locker_fn, &lb, "pc-lock-b");
    KTEST_ASSERT_FALSE(t, IS_ERR(ka));
    KTEST_ASSERT_FALSE(t, IS_ERR(kb));
    // The references keep each task readable after it exits, since its exit state is polled below.
    get_task_struct(ka);
    get_task_struct(kb);
    KTEST_EXPECT_TRUE(t, run_until([&] { return la.started && lb.started && asleep(ka) && asleep(kb); }));
    KTEST_EXPECT_TRUE(t, PageWaiters(a));
    KTEST_EXPECT_TRUE(t, PageWaiters(b));

    // The queue is shared, but only a's waiter may take a lock and finish.
    unlock_page(a);
    KTEST_EXPECT_TRUE(t, run_until([&] { return la.done != 0; }));
    KTEST_EXPECT_TRUE(t, la.owned);
    // b's waiter sleeps on, and its page still says it has one.
    KTEST_EXPECT_FALSE(t, lb.done);
    KTEST_EXPECT_TRUE(t, PageWaiters(b));
    KTEST_EXPECT_TRUE(t, PageLocked(b));

    unlock_page(b);
    KTEST_EXPECT_TRUE(t, run_until([&] { return lb.done != 0; }));
    KTEST_EXPECT_TRUE(t, lb.owned);
    KTEST_EXPECT_FALSE(t, PageLocked(a));
    KTEST_EXPECT_FALSE(t, PageLocked(b));
    // Both threads must have exited before their task references are dropped.
    run_until([&] { return READ_ONCE(ka->exit_state) != 0 && READ_ONCE(kb->exit_state) != 0; });
    put_task_struct(ka);
    put_task_struct(kb);
    for (int i = 0; i < np; i++)
        __free_page(pool[i]);
}

// A wait entry with its own wake function, recording how often it is called and for which page.
struct counting_waiter {
    struct wait_queue_entry wait;
    int calls;
    struct page *last_page;
};

// Returns 0 and leaves the entry queued; the key the wake passes is read as a page_bit_key.
int count_wake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    auto *w = container_of(wait, counting_waiter, wait);
    w->calls++;
    w->last_page = static_cast<struct page_bit_key *>(key)->page;
    return 0;
}

void an_uncontended_unlock_skips_the_wait_table(struct ktest *t)
{
    struct page *page = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    counting_waiter w = {};
    init_waitqueue_func_entry(&w.wait, count_wake);
    struct wait_queue_head *q = page_waitqueue(page);
    // Queued without the page's waiters bit: the unlock must not look.
    add_wait_queue(q, &w.wait);
    KTEST_ASSERT_TRUE(t, trylock_page(page));
    // No waiters bit, so the queue is not walked and the function is never called.
    unlock_page(page);
    KTEST_EXPECT_EQ(t, w.calls, 0);

    // With the bit the queue is walked; a waiter for no page of this one
    // makes the walk clear the bit.
    KTEST_ASSERT_TRUE(t, trylock_page(page));
    // The bit is set by hand, as no real waiter has set it.
    SetPageWaiters(page);
    unlock_page(page);
    KTEST_EXPECT_EQ(t, w.calls, 1);
    KTEST_EXPECT_TRUE(t, w.last_page == page);
    KTEST_EXPECT_FALSE(t, PageWaiters(page));
    remove_wait_queue(q, &w.wait);
    __free_page(page);
}

void a_killable_lock_gives_way_to_sigkill_only(struct ktest *t)
{
    struct page *page = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    KTEST_ASSERT_TRUE(t, trylock_page(page));
    // result starts at 1 so that a written -EINTR shows.
    locker l = {page, true, 0, 0, 1, false};
    struct task_struct *k = kthread_run(locker_fn, &l, "pc-killable");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    get_task_struct(k);
    KTEST_EXPECT_TRUE(t, run_until([&] { return l.started && asleep(k); }));

    // SIGUSR1 is caught, so it is not fatal and the killable wait goes on; 200 yields give the
    // thread time to react.
    send_sig(SIGUSR1, k, 1);
    for (int i = 0; i < 200; i++)
        yield();
    KTEST_EXPECT_FALSE(t, l.done);

    // SIGKILL is fatal, so the wait gives up with -EINTR without the lock.
    send_sig(SIGKILL, k, 1);
    KTEST_EXPECT_TRUE(t, run_until([&] { return l.done != 0; }));
    KTEST_EXPECT_EQ(t, l.result, -EINTR);
    KTEST_EXPECT_FALSE(t, l.owned);
    KTEST_EXPECT_TRUE(t, PageLocked(page)); // still ours
    unlock_page(page);
    run_until([&] { return READ_ONCE(k->exit_state) != 0; });
    put_task_struct(k);
    __free_page(page);
}

struct wb_waiter {
    struct page *page;
    volatile int started, done;
};

int wb_wait_fn(void *arg)
{
    auto *w = static_cast<wb_waiter *>(arg);
    w->started = 1;
    wait_on_page_writeback(w->page);
    w->done = 1;
    return 0;
}

void page_endio_sets_the_bits_and_wakes_writeback_waiters(struct ktest *t)
{
    struct address_space m;
    init_mapping(&m, &no_ops);
    // Each case names the I/O direction and its error, and the bits expected afterwards on the
    // page and the mapping.
    static const struct {
        bool write;
        int err;
        bool uptodate, error, mapping_eio, mapping_enospc;
    } cases[] = {
        {false, 0, true, false, false, false},
        {false, -EIO, false, true, false, false},
        {true, 0, false, false, false, false},
        {true, -EIO, false, true, true, false},
        {true, -ENOSPC, false, true, false, true},
        {true, -EROFS, false, true, true, false},
    };
    for (auto &c : cases) {
        // The mapping's error bits are cleared so each case sees only its own.
        m.m_flags = 0;
        struct page *page = add_page(&m, 0);
        KTEST_ASSERT_TRUE(t, page != nullptr);
        // Our own reference keeps the page for the checks; it is dropped before the mapping is
        // emptied.
        get_page(page);
        // A write completion needs the page under writeback and tagged; a read completion needs it
        // locked.
        if (c.write) {
            TestSetPageWriteback(page);
            set_tag(&m, 0, TAG_WRITEBACK);
        } else {
            KTEST_ASSERT_TRUE(t, trylock_page(page));
        }
        // A read unlocks the page and marks it up to date or in error; a write ends writeback, and
        // -EIO and -EROFS set MAPPING_EIO while -ENOSPC sets MAPPING_ENOSPC.
        page_endio(page, c.write, c.err);
        KTEST_EXPECT_FALSE(t, PageLocked(page));
        KTEST_EXPECT_FALSE(t, PageWriteback(page));
        KTEST_EXPECT_EQ(t, (bool)PageUptodate(page), c.uptodate);
        KTEST_EXPECT_EQ(t, (bool)PageError(page), c.error);
        KTEST_EXPECT_EQ(t, (bool)test_bit(MAPPING_EIO, &m.m_flags), c.mapping_eio);
        KTEST_EXPECT_EQ(t, (bool)test_bit(MAPPING_ENOSPC, &m.m_flags), c.mapping_enospc);
        KTEST_EXPECT_FALSE(t, radix_tree_tagged(&m.m_pages, TAG_WRITEBACK));
        ClearPageError(page);
        ClearPageUptodate(page);
        put_page(page);
        empty_mapping(&m);
    }

    // A writeback waiter sleeps until the completion.
    struct page *page = add_page(&m, 2);
    KTEST_ASSERT_TRUE(t, page != nullptr);
    TestSetPageWriteback(page);
    set_tag(&m, 2, TAG_WRITEBACK);
    wb_waiter w = {page, 0, 0};
    struct task_struct *k = kthread_run(wb_wait_fn, &w, "pc-wb-wait");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    get_task_struct(k);
    KTEST_EXPECT_TRUE(t, run_until([&] { return w.started && asleep(k); }));
    KTEST_EXPECT_FALSE(t, w.done);
    // Ending writeback clears the bit and wakes the sleeping waiter.
    end_page_writeback(page);
    KTEST_EXPECT_TRUE(t, run_until([&] { return w.done != 0; }));
    run_until([&] { return READ_ONCE(k->exit_state) != 0; });
    put_task_struct(k);
    empty_mapping(&m);
}

void lock_or_retry_follows_the_fault_flags(struct ktest *t)
{
    static struct mm_struct mm;
    // The semaphore is held for read around the calls below, as a fault would hold it.
    init_rwsem(&mm.mmap_sem);
    struct page *page = alloc_page(GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, page != nullptr);

    KTEST_ASSERT_TRUE(t, trylock_page(page));
    down_read(&mm.mmap_sem);
    // Retry without waiting: 0, and mmap_sem still held.
    KTEST_EXPECT_EQ(t, __lock_page_or_retry(page, &mm, 0x04 | 0x08), 0);
    KTEST_EXPECT_TRUE(t, rwsem_is_locked(&mm.mmap_sem));
    unlock_page(page);
    // Not locked by anyone: the lock is simply taken, whatever the flags.
    KTEST_EXPECT_EQ(t, lock_page_or_retry(page, &mm, 0x04 | 0x10), 1);
    KTEST_EXPECT_TRUE(t, PageLocked(page));
    KTEST_EXPECT_TRUE(t, rwsem_is_locked(&mm.mmap_sem));
    unlock_page(page);
    up_read(&mm.mmap_sem);
    __free_page(page);
}

// The empty entry at the end marks the end of the table.
const struct ktest_case cases[] = {
    KTEST_CASE(insertion_and_removal_keep_counts_and_references),
    KTEST_CASE(insertion_over_a_page_or_a_shadow),
    KTEST_CASE(gang_lookups_and_holes),
    KTEST_CASE(removal_clears_the_tags),
    KTEST_CASE(a_replacement_takes_the_old_pages_slot),
    KTEST_CASE(a_nowait_lookup_leaves_a_locked_page_alone),
    KTEST_CASE(lookups_race_insertion_removal_and_tags),
    KTEST_CASE(unlocking_wakes_only_the_pages_own_waiters),
    KTEST_CASE(an_uncontended_unlock_skips_the_wait_table),
    KTEST_CASE(a_killable_lock_gives_way_to_sigkill_only),
    KTEST_CASE(page_endio_sets_the_bits_and_wakes_writeback_waiters),
    KTEST_CASE(lock_or_retry_follows_the_fault_flags),
    {},
};

} // namespace

KTEST_SUITE(pagecache_index, cases);
