// The vmalloc window: ranges (vmap_area) in an address-ordered tree and list,
// the vm_struct areas of vmalloc, vmap, ioremap and the per-CPU chunks on top
// of them, and the per-CPU blocks that serve small vm_map_ram mappings.
//
// A released range keeps its place in the tree, without page-table entries,
// until a purge flushes the TLB once over every range released since the
// last one.  Lock order: vmap_purge_lock, then vmap_area_lock; a block's lock
// before its CPU queue's lock.  The list and the block queues are read under
// RCU, so their records are freed after a grace period.
#include "vmalloc-internal.h"

#include <karvo/atomic.h>
#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/llist.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/notifier.h>
#include <karvo/percpu.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/proc_fs.h>
#include <karvo/radix-tree.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/workqueue.h>
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>

#include "boot_mutex.h"

// The page-table code's; weak so that images of the allocators alone can
// stand in for them.
extern "C" int __pte_alloc_kernel(pgd_t *pmd, unsigned long address) __weak;
extern "C" void pmd_clear_bad(pgd_t *pmd) __weak;

// What an allocation made on behalf of another keeps of its caller's flags.
#define GFP_RECLAIM_MASK                                                                         \
    (__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_REPEAT | __GFP_NOFAIL | \
     __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_ATOMIC)
// Pins the mask's numeric value, so a change in any of the flag definitions it combines fails the
// build instead of quietly changing what nested allocations inherit.
static_assert(GFP_RECLAIM_MASK == 0x1493EE0u);

// ioremap areas are aligned to their size, between a page and 512 KiB.
#define IOREMAP_MAX_ORDER 19
// The colouring unit of user-mappable areas.
#define SHMLBA 0x40000

#ifndef offset_in_page
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#endif
#ifndef PAGE_ALIGNED
#define PAGE_ALIGNED(addr) IS_ALIGNED((unsigned long)(addr), PAGE_SIZE)
#endif

// Zero is rejected along with any value that has more than one bit set; alloc_vmap_area and
// pcpu_get_vm_areas use it on alignments, which the ALIGN and mask arithmetic there assume are
// powers of two.
static bool is_power_of_two(unsigned long n)
{
    return n && !(n & (n - 1));
}

// kmalloc for what fits a page, vmalloc beyond.
static void vmap_kvfree(const void *addr)
{
    if (is_vmalloc_addr(addr))
        vfree(addr);
    else
        kfree(addr);
}

static void vmap_free_rcu(void *obj, struct rcu_head *head)
{
    // Puts the head's offset within obj where a callback would go, the kfree_rcu convention: after
    // a grace period the RCU layer subtracts the offset and kfrees the enclosing record, so RCU
    // readers of the range list or a block queue can still touch it until then.
    kfree_call_rcu(head, (rcu_callback_t)(unsigned long)((char *)head - (char *)obj));
}

// ================================================================ page tables

// A table address that is not page aligned cannot be a table.
static bool vmap_dir_bad(pgd_t dir)
{
    // Only ever applied to directory entries that are not empty, while unmapping.
    return dir & ~PAGE_MASK;
}

// The next 4 MiB directory boundary after addr, or end.
static unsigned long vmap_dir_end(unsigned long addr, unsigned long end)
{
    // Rounds up past addr to the next multiple of PGDIR_SIZE; with a 4 MiB directory, addr
    // 0x00401000 gives 0x00800000.
    unsigned long boundary = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    // Subtracting one before comparing makes a boundary that wrapped to 0 at the top of the
    // address space, or an end of 0, compare as the largest value, so the walk still stops at end;
    // end 0x00600000 against boundary 0x00800000 returns end.
    return boundary - 1 < end - 1 ? boundary : end;
}

// The page table under a directory entry of the window, made when missing:
// 0, or -ENOMEM when none can be had.
static int vmap_pte_table(pgd_t *dir, unsigned long addr)
{
    // An existing table is reused as it is; only an empty directory entry leads to an allocation.
    if (!pgd_none(*dir))
        return 0;
    // The hook is weak, so its address is null when no page-table code is linked in.
    if (!__pte_alloc_kernel) {
        call_missing("__pte_alloc_kernel: a kernel page table for vmap");
        return -ENOMEM;
    }
    return __pte_alloc_kernel(dir, addr) ? -ENOMEM : 0;
}

// Writes the entries of [start, end) for pages[]; answers the number of
// pages mapped, or -ENOMEM when a table cannot be had, an entry is busy or a
// page is missing (the entries written so far stay for the caller's unmap).
static int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot,
                                   struct page **pages)
{
    // The loops below compare with != and would run past end on an empty or reversed range, so one
    // stops here.
    BUG_ON(start >= end);
    unsigned long addr = start;
    int nr = 0;

    while (addr != end) {
        // Each directory entry covers one page table, so each outer step handles one table while
        // nr keeps indexing pages[] across tables.
        unsigned long next = vmap_dir_end(addr, end);
        pgd_t *dir = pgd_offset_k(addr);
        if (vmap_pte_table(dir, addr))
            return -ENOMEM;

        pte_t *pte = pte_offset(dir, addr);
        for (; addr != next; addr += PAGE_SIZE, pte++) {
            struct page *page = pages[nr];
            // An entry that is already set stops the walk; the caller's unmap clears the entries
            // written before this point.
            if (WARN_ON(!pte_none(*pte)))
                return -ENOMEM;
            if (WARN_ON(!page))
                return -ENOMEM;
            pte_t entry = pfn_pte(page_to_pfn(page), prot);
            // The cache hook is called only for entries that hardware will see as present.
            if (prot & _PAGE_PRESENT)
                __update_cache(addr, entry);
            set_pte(pte, entry);
            nr++;
        }
    }
    // nr both indexes pages[] and is the count returned, so pages[] needs one entry per page of
    // [start, end).
    return nr;
}

static int vmap_page_range(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages)
{
    int ret = vmap_page_range_noflush(start, end, prot, pages);
    // The cache is flushed even when mapping stopped part way, covering whatever entries were
    // written.
    flush_cache_vmap(start, end);
    return ret;
}

// Clears the entries of [addr, end); the caller flushes caches and the TLB.
static void vunmap_page_range(unsigned long addr, unsigned long end)
{
    BUG_ON(addr >= end);

    while (addr != end) {
        unsigned long next = vmap_dir_end(addr, end);
        pgd_t *dir = pgd_offset_k(addr);
        if (pgd_none(*dir)) {
            addr = next;
            continue;
        }
        // A bad entry is cleared, when the hook exists, rather than walked, since its table
        // address cannot be used.
        if (unlikely(vmap_dir_bad(*dir))) {
            if (pmd_clear_bad)
                pmd_clear_bad(dir);
            else
                call_missing("pmd_clear_bad: a bad kernel directory entry is left as it is");
            addr = next;
            continue;
        }

        pte_t *pte = pte_offset(dir, addr);
        for (; addr != next; addr += PAGE_SIZE, pte++) {
            pte_t old = *pte;
            pte_clear(pte);
            // A non-empty entry that was not present is reported after the clear, so the entry is
            // gone either way.
            WARN_ON(!pte_none(old) && !pte_present(old));
        }
    }
}

int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot, struct page **pages)
{
    return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
    vunmap_page_range(addr, addr + size);
}

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
    unsigned long end = addr + size;

    // Caches are written back while the mapping still exists, the entries cleared next, and the
    // TLB flushed last so no CPU keeps a translation into the cleared range.
    flush_cache_vunmap(addr, end);
    vunmap_page_range(addr, end);
    flush_tlb_kernel_range(addr, end);
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
    unsigned long addr = (unsigned long)vmalloc_addr;
    pgd_t *dir = pgd_offset_k(addr);

    if (pgd_none(*dir))
        return nullptr;
    // READ_ONCE takes one snapshot of the entry, so the present test and the frame number come
    // from the same value.
    pte_t pte = READ_ONCE(*pte_offset(dir, addr));
    if (!pte_present(pte))
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
    return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}

// Modules are loaded into the window too.
bool is_vmalloc_or_module_addr(const void *x)
{
    return is_vmalloc_addr(x);
}

// ============================================================= the ranges

extern "C" {
// Guards the range tree, the list (whose writers use the RCU list primitives), the search cache
// fields, vmap_area_pcpu_hole and each range's vm and flags.
DEFINE_SPINLOCK(vmap_area_lock);
LIST_HEAD(vmap_area_list);
struct rb_root vmap_area_root = RB_ROOT;
// Ranges released by free_vmap_area_noflush wait here, still in the tree, until
// __purge_vmap_area_lazy takes the whole list at once.
LLIST_HEAD(vmap_purge_list);

// The search cache: where the last search ended and what it asked for.
struct rb_node *free_vmap_cache;
// The largest gap found below free_vmap_cache by the searches that reached it; a smaller request
// might fit lower, so it bypasses the cache.
unsigned long cached_hole_size;
unsigned long cached_vstart;
unsigned long cached_align;

// Start of the last per-CPU placement, raised when a range ending inside the window is freed;
// pcpu_get_vm_areas searches downwards from it.
unsigned long vmap_area_pcpu_hole;
// Pages held by ranges on vmap_purge_list; compared with lazy_max_pages to decide when a purge is
// due.
atomic_t vmap_lazy_nr;
DEFINE_MUTEX(vmap_purge_lock);
BLOCKING_NOTIFIER_HEAD(vmap_notify_list);
// Set at the end of vmalloc_init; before that vm_area_add_early may still extend vmlist and
// vm_unmap_aliases returns at once.
bool vmap_initialized;

// Areas registered before vmalloc_init, kept sorted by address; vmalloc_init turns each into a
// range.
struct vm_struct *vmlist;
}

// Binary descent over non-overlapping ranges with the caller holding vmap_area_lock; returns the
// range whose [va_start, va_end) contains addr, not only one that starts there.
static struct vmap_area *__find_vmap_area(unsigned long addr)
{
    struct rb_node *n = vmap_area_root.node;

    while (n) {
        struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
        if (addr < va->va_start)
            n = n->left;
        else if (addr >= va->va_end)
            n = n->right;
        else
            return va;
    }
    return nullptr;
}

struct vmap_area *find_vmap_area(unsigned long addr)
{
    spin_lock(&vmap_area_lock);
    struct vmap_area *va = __find_vmap_area(addr);
    // The range is handed back after the lock is dropped, so the caller has to keep it from being
    // freed in the meantime.
    spin_unlock(&vmap_area_lock);
    return va;
}

// Links a range into the tree and, behind its tree predecessor, into the
// list.  Ranges never overlap: one that would is a corrupt state.
void __insert_vmap_area(struct vmap_area *va)
{
    struct rb_node **p = &vmap_area_root.node;
    struct rb_node *parent = nullptr;

    while (*p) {
        parent = *p;
        struct vmap_area *tmp = rb_entry(parent, struct vmap_area, rb_node);
        // Ends are exclusive, so a range ending exactly where another starts is ordered before it,
        // not overlapping it.
        if (va->va_end <= tmp->va_start)
            p = &(*p)->left;
        else if (va->va_start >= tmp->va_end)
            p = &(*p)->right;
        else
            BUG();
    }
    rb_link_node(&va->rb_node, parent, p);
    rb_insert_color(&va->rb_node, &vmap_area_root);

    // The tree predecessor gives the list position, which keeps the list in address order for
    // alloc_vmap_area's forward walk and for vmap_copy.
    struct rb_node *prev = rb_prev(&va->rb_node);
    if (prev)
        list_add_rcu(&va->list, &rb_entry(prev, struct vmap_area, rb_node)->list);
    else
        list_add_rcu(&va->list, &vmap_area_list);
}

static void purge_vmap_area_lazy(void);

// First fit from the bottom of [vstart, vend), continuing after the last
// range made when a request repeats the last one's bounds and alignment.
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                  unsigned long vend, gfp_t gfp_mask) __no_thread_safety_analysis
{
    struct vmap_area *first;
    unsigned long addr;
    bool purged = false;

    BUG_ON(!size);
    BUG_ON(!is_power_of_two(align));

    // The record itself inherits only the reclaim-related bits of the caller's flags.
    struct vmap_area *va = (struct vmap_area *)kmalloc(sizeof(*va), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!va))
        return (struct vmap_area *)ERR_PTR(-ENOMEM);

retry:
    spin_lock(&vmap_area_lock);
    // A smaller request than a hole known below the cache, a lower start or
    // a looser alignment may fit below it: search from the bottom.
    if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) {
    // Also reached from the cached branch below when the cached range lies under vstart.
    nocache:
        cached_hole_size = 0;
        free_vmap_cache = nullptr;
    }
    // Recorded even when the cache was kept, so the next request is compared against this one's
    // start and alignment.
    cached_vstart = vstart;
    cached_align = align;

    if (free_vmap_cache) {
        first = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
        // Continues just past the cached range: a cached range ending at 0x5000 with align 0x4000
        // gives addr 0x8000.
        addr = ALIGN(first->va_end, align);
        if (addr < vstart)
            goto nocache;
        // A candidate whose end wraps past the top of the address space cannot fit.
        if (addr + size < addr)
            goto overflow;
    } else {
        addr = ALIGN(vstart, align);
        if (addr + size < addr)
            goto overflow;

        // Finds the lowest range ending at or above addr; if it also starts at or below addr it
        // contains addr and the descent stops. With no such range everything above addr is free.
        struct rb_node *n = vmap_area_root.node;
        first = nullptr;
        while (n) {
            struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
            if (tmp->va_end >= addr) {
                first = tmp;
                if (tmp->va_start <= addr)
                    break;
                n = n->left;
            } else {
                n = n->right;
            }
        }
        if (!first)
            goto found;
    }

    // Steps over each range the candidate overlaps, moving addr just past it. Example: vstart
    // 0x1000, size 0x2000, align 0x1000, ranges [0x1000,0x2000) and [0x4000,0x5000): addr moves
    // from 0x1000 to 0x2000, and [0x2000,0x4000) ends at the second range's start, so it is taken.
    while (addr + size > first->va_start && addr + size <= vend) {
        // Records the gap before first when it is larger than any seen so far, so a later smaller
        // request knows a hole lies below the cache.
        if (addr + cached_hole_size < first->va_start)
            cached_hole_size = first->va_start - addr;
        addr = ALIGN(first->va_end, align);
        if (addr + size < addr)
            goto overflow;
        // Past the last range, everything up to vend is free.
        if (list_is_last(&first->list, &vmap_area_list))
            goto found;
        first = list_next_entry(first, list);
    }

found:
    // Also catches a loop left because the candidate ran beyond vend.
    if (addr + size > vend)
        goto overflow;

    va->va_start = addr;
    va->va_end = addr + size;
    va->flags = 0;
    va->vm = nullptr;
    __insert_vmap_area(va);
    // The new range becomes the cache, so a repeat of this request starts after it.
    free_vmap_cache = &va->rb_node;
    spin_unlock(&vmap_area_lock);

    // The checks run after the lock is dropped, on a range that is already linked.
    BUG_ON(!IS_ALIGNED(va->va_start, align));
    BUG_ON(va->va_start < vstart);
    BUG_ON(va->va_end > vend);
    return va;

overflow:
    spin_unlock(&vmap_area_lock);
    // The first failure purges the lazily freed ranges, which still occupy the tree, and searches
    // again.
    if (!purged) {
        purge_vmap_area_lazy();
        purged = true;
        goto retry;
    }
    // Once a purge has not helped, callers that may block ask the notifier chain to give up
    // address space; any reported progress earns another purge-and-search round.
    if (gfpflags_allow_blocking(gfp_mask)) {
        unsigned long freed = 0;
        blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
        if (freed > 0) {
            purged = false;
            goto retry;
        }
    }
    if (!(gfp_mask & __GFP_NOWARN) || true) {
        if (printk_ratelimit())
            pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
    }
    // Only the record allocated above is freed; -EBUSY tells a full window apart from the -ENOMEM
    // of a failed record allocation.
    kfree(va);
    return (struct vmap_area *)ERR_PTR(-EBUSY);
}

void __free_vmap_area(struct vmap_area *va) __requires(vmap_area_lock)
{
    // The range must still be linked in the tree; freeing the same record twice stops here.
    BUG_ON(RB_EMPTY_NODE(&va->rb_node));

    // The cache is adjusted before rb_erase because rb_prev below needs the node still in the
    // tree.
    if (free_vmap_cache) {
        // A freed range ending below the last search's start empties the cache, so the next search
        // starts from the bottom.
        if (va->va_end < cached_vstart) {
            free_vmap_cache = nullptr;
        } else {
            struct vmap_area *cache = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
            // A range at or below the cached one leaves a hole a continued search would skip, so
            // the cache moves back to the freed range's predecessor; with none it becomes null,
            // forcing a bottom search.
            if (va->va_start <= cache->va_start)
                free_vmap_cache = rb_prev(&va->rb_node);
        }
    }
    rb_erase(&va->rb_node, &vmap_area_root);
    RB_CLEAR_NODE(&va->rb_node);
    list_del_rcu(&va->list);

    // The per-CPU chunks grow downwards from the top: a range given back
    // there lets the next placement start higher.
    if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
        vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);

    // Freed only after a grace period because RCU readers of the list may still hold it.
    vmap_free_rcu(va, &va->rcu_head);
}

static void free_vmap_area(struct vmap_area *va)
{
    spin_lock(&vmap_area_lock);
    __free_vmap_area(va);
    spin_unlock(&vmap_area_lock);
}

// 32 MiB of address space per step of the logarithm of the online CPUs.
unsigned long lazy_max_pages(void)
{
    // fls gives the position of the highest set bit: 4 online CPUs give 3, so with 4 KiB pages the
    // limit is 3 * 8192 = 24576 pages.
    return fls(num_online_cpus()) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

void set_iounmap_nonlazy(void)
{
    // Pushes the count past the limit so the next free_vmap_area_noflush tries a purge at once.
    atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1);
}

// Frees every range on the purge list after one TLB flush over their span,
// widened to [start, end); false when there was nothing to free (and no
// flush).  The caller holds vmap_purge_lock.
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
    // Takes the whole list atomically; ranges added while this purge runs wait for the next one.
    struct llist_node *valist = llist_del_all(&vmap_purge_list);
    struct vmap_area *va, *n_va;
    bool do_free = false;

    llist_for_each_entry(va, valist, purge_list) {
        start = min(start, va->va_start);
        end = max(end, va->va_end);
        do_free = true;
    }
    if (!do_free)
        return false;

    // One flush over the combined span, before any range is freed, so an address cannot be handed
    // out again while a CPU may hold a stale translation to it.
    flush_tlb_kernel_range(start, end);

    spin_lock(&vmap_area_lock);
    // The safe iterator reads the next link before __free_vmap_area hands the record to RCU.
    llist_for_each_entry_safe(va, n_va, valist, purge_list) {
        int nr = (int)((va->va_end - va->va_start) >> PAGE_SHIFT);
        __free_vmap_area(va);
        // The lazy count drops range by range as each leaves the tree.
        atomic_sub(nr, &vmap_lazy_nr);
        // When the hook exists, the lock may be given up between ranges if rescheduling is due, so
        // a long list does not hold other users off.
        if (__cond_resched_lock)
            __cond_resched_lock(&vmap_area_lock);
    }
    spin_unlock(&vmap_area_lock);
    return true;
}

void purge_fragmented_blocks(int cpu);

static void purge_fragmented_blocks_allcpus(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        purge_fragmented_blocks((int)cpu);
}

static void purge_vmap_area_lazy(void)
{
    mm_mutex_lock(&vmap_purge_lock);
    // Fragmented blocks go first: freeing them puts their ranges on the purge list, so the same
    // flush covers them.
    purge_fragmented_blocks_allcpus();
    __purge_vmap_area_lazy(ULONG_MAX, 0);
    mm_mutex_unlock(&vmap_purge_lock);
}

// A purge already under way will see the range too.
static void try_purge_vmap_area_lazy(void)
{
    // Only tries the lock, so the freeing path does not wait behind a purge in progress.
    if (mm_mutex_trylock(&vmap_purge_lock)) {
        __purge_vmap_area_lazy(ULONG_MAX, 0);
        mm_mutex_unlock(&vmap_purge_lock);
    }
}

// Releases a range whose entries are already cleared; it stays reserved
// until a purge.  Touches only atomics and the lock-free list.
void free_vmap_area_noflush(struct vmap_area *va)
{
    // Counted before being listed, so a purge that takes the range subtracts pages that were
    // already added.
    int nr_lazy = atomic_add_return((int)((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);

    llist_add(&va->purge_list, &vmap_purge_list);
    if (unlikely((unsigned long)nr_lazy > lazy_max_pages()))
        try_purge_vmap_area_lazy();
}

static void free_unmap_vmap_area(struct vmap_area *va)
{
    // Cache written back and entries cleared now; the TLB flush waits for the purge.
    flush_cache_vunmap(va->va_start, va->va_end);
    vunmap_page_range(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
}

int register_vmap_purge_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

void vmalloc_sync_all(void)
{
}

// ========================================================= per-CPU blocks

#define VMAP_BLOCK_SIZE (4UL * 1024 * 1024)
// One unit of free and dirty per page of a block: 1024 with 4 KiB pages.
#define VMAP_BBMAP_BITS (VMAP_BLOCK_SIZE / PAGE_SIZE)

// One per CPU, holding that CPU's blocks that still have pages to hand out; lock serialises adding
// and removing blocks, while readers walk free under RCU.
struct vmap_block_queue {
    spinlock_t lock;
    struct list_head free; // blocks with free pages, under RCU
};

// A VMAP_BLOCK_SIZE range carved into small vm_map_ram mappings; its lock covers free, dirty and
// the dirty span.
struct vmap_block {
    spinlock_t lock;
    struct vmap_area *va;
    unsigned long free;  // always the block's last pages
    unsigned long dirty; // handed out and given back
    // Page offsets bounding the pages given back but not yet flushed; dirty_min starts at
    // VMAP_BBMAP_BITS and dirty_max at 0, so the first vb_free sets both.
    unsigned long dirty_min, dirty_max;
    // Link on the CPU queue, walked under RCU.
    struct list_head free_list;
    struct rcu_head rcu_head;
    // A separate link for purge_fragmented_blocks' private list, since RCU readers may still
    // follow free_list after the block leaves its queue.
    struct list_head purge;
};

extern "C" {
DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);
DEFINE_SPINLOCK(vmap_block_tree_lock);
// Maps a block index to its record, so vb_free finds a block from a mapped address alone.
RADIX_TREE(vmap_block_tree, GFP_ATOMIC);
}

// Blocks are aligned to VMAP_BLOCK_SIZE, so every address inside one gives the same index.
static unsigned long addr_to_vb_idx(unsigned long addr)
{
    return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE;
}

static void *vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
    return (void *)(va_start + (pages_off << PAGE_SHIFT));
}

// A new block for this CPU whose first 2^order pages are handed out.
static void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
    struct vmap_block *vb = (struct vmap_block *)kmalloc(sizeof(*vb), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!vb))
        return ERR_PTR(-ENOMEM);

    // Aligned to the block size, so addr_to_vb_idx and the offset mask in vb_free work from any
    // address inside the block.
    struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, gfp_mask);
    if (IS_ERR(va)) {
        kfree(vb);
        return ERR_CAST(va);
    }

    // Preloading allocates tree nodes before vmap_block_tree_lock is taken, so the insert below
    // does not allocate under the spinlock; on failure the range goes straight back through
    // free_vmap_area since nothing was mapped in it.
    int err = radix_tree_preload(gfp_mask);
    if (unlikely(err)) {
        kfree(vb);
        free_vmap_area(va);
        return ERR_PTR(err);
    }

    spin_lock_init(&vb->lock);
    vb->va = va;
    // A request as large as the whole block cannot come from a block.
    BUG_ON(VMAP_BBMAP_BITS <= (1UL << order));
    // The first 2^order pages go to the caller now: order 2 in a 1024-page block leaves 1020 free.
    vb->free = VMAP_BBMAP_BITS - (1UL << order);
    vb->dirty = 0;
    vb->dirty_min = VMAP_BBMAP_BITS;
    vb->dirty_max = 0;
    INIT_LIST_HEAD(&vb->free_list);

    spin_lock(&vmap_block_tree_lock);
    err = radix_tree_insert(&vmap_block_tree, addr_to_vb_idx(va->va_start), vb);
    spin_unlock(&vmap_block_tree_lock);
    // The range was just allocated, so its index cannot already be in the tree.
    BUG_ON(err);
    radix_tree_preload_end();

    struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
    spin_lock(&vbq->lock);
    // Only this CPU's queue receives the block; vb_alloc on other CPUs does not see it.
    list_add_tail_rcu(&vb->free_list, &vbq->free);
    spin_unlock(&vbq->lock);

    return vmap_block_vaddr(va->va_start, 0);
}

static void free_vmap_block(struct vmap_block *vb)
{
    spin_lock(&vmap_block_tree_lock);
    // Removed from the tree first, so vb_free can no longer find the block.
    struct vmap_block *tmp = (struct vmap_block *)radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb->va->va_start));
    spin_unlock(&vmap_block_tree_lock);
    BUG_ON(tmp != vb);

    // The range goes to the lazy purge list; stale TLB entries for it are flushed when it is
    // purged.
    free_vmap_area_noflush(vb->va);
    vmap_free_rcu(vb, &vb->rcu_head);
}

// Frees the CPU's blocks that hold no live mapping but were never used up.
void purge_fragmented_blocks(int cpu)
{
    LIST_HEAD(purge);
    struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);

    rcu_read_lock();
    for (struct vmap_block *vb : list_entries(&vbq->free, &vmap_block::free_list)) {
        // Unlocked first test: no live mapping, since every page is free or given back, and not
        // fully given back, which vb_free handles itself. It is repeated under the lock below.
        if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
            continue;

        spin_lock(&vb->lock);
        if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
            // Marking the block fully dirty with nothing free keeps vb_alloc from using it and the
            // test above from picking it again.
            vb->free = 0;
            vb->dirty = VMAP_BBMAP_BITS;
            vb->dirty_min = 0;
            vb->dirty_max = VMAP_BBMAP_BITS;
            spin_lock(&vbq->lock);
            list_del_rcu(&vb->free_list);
            spin_unlock(&vbq->lock);
            spin_unlock(&vb->lock);
            // Collected through its own link and freed after the RCU read section ends.
            list_add_tail(&vb->purge, &purge);
        } else {
            spin_unlock(&vb->lock);
        }
    }
    rcu_read_unlock();

    for (struct vmap_block *vb : list_entries_safe(&purge, &vmap_block::purge)) {
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
    void *vaddr = nullptr;

    // Size must be whole pages, at most VMAP_MAX_ALLOC of them.
    BUG_ON(offset_in_page(size));
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    if (WARN_ON(size == 0))
        return nullptr;
    // Rounded up to a power-of-two page count: 3 pages give order 2 and take 4 pages of a block.
    unsigned int order = (unsigned int)get_order(size);

    rcu_read_lock();
    struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
    for (struct vmap_block *vb : list_entries(&vbq->free, &vmap_block::free_list)) {
        spin_lock(&vb->lock);
        // A block without enough free pages is skipped; nothing inside it is searched, since its
        // free pages are only the tail.
        if (vb->free < (1UL << order)) {
            spin_unlock(&vb->lock);
            continue;
        }
        // The first page after what was handed out: a 1024-page block with 1000 free gives offset
        // 24.
        unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
        vaddr = vmap_block_vaddr(vb->va->va_start, pages_off);
        vb->free -= 1UL << order;
        // A block with nothing left leaves the queue; it is freed once every page has been given
        // back.
        if (vb->free == 0) {
            spin_lock(&vbq->lock);
            list_del_rcu(&vb->free_list);
            spin_unlock(&vbq->lock);
        }
        spin_unlock(&vb->lock);
        break;
    }
    rcu_read_unlock();

    // No block on this CPU had room; a new block answers with its first pages, or an error
    // pointer.
    if (!vaddr)
        vaddr = new_vmap_block(order, gfp_mask);
    return vaddr;
}

static void vb_free(const void *addr, unsigned long size)
{
    BUG_ON(offset_in_page(size));
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);

    // Cache written back before the entries are cleared below.
    flush_cache_vunmap((unsigned long)addr, (unsigned long)addr + size);

    unsigned int order = (unsigned int)get_order(size);
    // Page offset within the block, recorded in the dirty span.
    unsigned long offset = ((unsigned long)addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;

    rcu_read_lock();
    // The record is used after the read section; a block is freed only once all its pages, these
    // included, are given back.
    struct vmap_block *vb =
        (struct vmap_block *)radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx((unsigned long)addr));
    rcu_read_unlock();
    BUG_ON(!vb);

    // No TLB flush here: the dirty span tells vm_unmap_aliases what to flush, and a freed block's
    // range goes through the lazy purge.
    vunmap_page_range((unsigned long)addr, (unsigned long)addr + size);

    spin_lock(&vb->lock);
    vb->dirty_min = min(vb->dirty_min, offset);
    vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
    vb->dirty += 1UL << order;
    // Every page given back: the block has nothing live and nothing to hand out, so it is freed
    // now.
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

void vm_unmap_aliases(void)
{
    // An empty span that the min and max below widen.
    unsigned long start = ULONG_MAX, end = 0;
    bool flush = false;
    unsigned int cpu;

    // The per-CPU queues are only set up by vmalloc_init.
    if (unlikely(!vmap_initialized))
        return;

    // Collects, over all CPUs, the span of given-back pages of blocks still on the queues.
    for_each_possible_cpu(cpu) {
        struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);

        rcu_read_lock();
        for (struct vmap_block *vb : list_entries(&vbq->free, &vmap_block::free_list)) {
            spin_lock(&vb->lock);
            if (vb->dirty) {
                unsigned long va_start = vb->va->va_start;
                start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
                end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
                flush = true;
            }
            spin_unlock(&vb->lock);
        }
        rcu_read_unlock();
    }

    mm_mutex_lock(&vmap_purge_lock);
    purge_fragmented_blocks_allcpus();
    // A purge that flushed has already covered [start, end), having widened its own span by it;
    // otherwise a flush is needed only if some block had dirty pages.
    if (!__purge_vmap_area_lazy(start, end) && flush)
        flush_tlb_kernel_range(start, end);
    mm_mutex_unlock(&vmap_purge_lock);
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr = (unsigned long)mem;

    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr > VMALLOC_END);
    BUG_ON(!PAGE_ALIGNED(addr));

    // The same size test as in vm_map_ram sends the mapping back the way it came: small counts to
    // their block, larger ones to their own range.
    if (likely(count <= VMAP_MAX_ALLOC)) {
        vb_free(mem, size);
        return;
    }

    // Large mappings are cleared now and their range freed lazily.
    struct vmap_area *va = find_vmap_area(addr);
    BUG_ON(!va);
    free_unmap_vmap_area(va);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr;
    void *mem;

    // Small mappings come from this CPU's blocks; an error pointer and null both mean failure.
    if (likely(count <= VMAP_MAX_ALLOC)) {
        mem = vb_alloc(size, GFP_KERNEL);
        if (IS_ERR_OR_NULL(mem))
            return nullptr;
        addr = (unsigned long)mem;
    } else {
        // Larger ones get a range of their own, page aligned and without a guard page.
        struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        addr = va->va_start;
        mem = (void *)addr;
    }
    // On failure the entries written so far are cleared and the address space given back through
    // the same path as an unmap.
    if (vmap_page_range(addr, addr + size, prot, pages) < 0) {
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}

// ================================================================ areas

struct vfree_deferred {
    // Addresses waiting to be freed, each linked through its own first word.
    struct llist_head list;
    // Drains list through free_work.
    struct work_struct wq;
};

extern "C" {
DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);
}

static void __vunmap(const void *addr, bool deallocate_pages);

// Frees the addresses deferred on one CPU; their first word was the link.
void free_work(struct work_struct *w)
{
    // The work item sits inside the per-CPU record, so container_of recovers the list it belongs
    // to.
    struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
    struct llist_node *t, *llnode;

    // Each node is the start address passed to vfree, so __vunmap receives it unchanged.
    llist_for_each_safe(llnode, t, llist_del_all(&p->list))
        __vunmap((void *)llnode, true);
}

void __init vm_area_add_early(struct vm_struct *vm)
{
    struct vm_struct *tmp, **p;

    // vmalloc_init reads vmlist once; areas added afterwards would never become ranges.
    BUG_ON(vmap_initialized);
    // Keeps vmlist sorted by address, stopping at the first area at or above the new one.
    for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
        if (tmp->addr >= vm->addr) {
            // The following area must start at or after the new one's end, and each earlier one
            // must end at or before its start.
            BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
            break;
        }
        BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
    }
    vm->next = *p;
    *p = vm;
}

void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
    // Offset from VMALLOC_START of the next free address, carried across calls during boot.
    static size_t vm_init_off __initdata;

    // With 4 KiB pages, offset 0x3000, align 0x2000 and a window start aligned to 0x2000, addr is
    // the start plus 0x4000; a size of 0x1800 then moves the offset to 0x6000 after page rounding.
    unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
    vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_START;
    vm->addr = (void *)addr;
    vm_area_add_early(vm);
}

void __init vmalloc_init(void)
{
    unsigned int cpu;

    for_each_possible_cpu(cpu) {
        struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
        spin_lock_init(&vbq->lock);
        INIT_LIST_HEAD(&vbq->free);

        struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
        init_llist_head(&p->list);
        INIT_WORK(&p->wq, free_work);
    }

    // Each early area becomes a range marked as carrying its area, so find_vm_area, vread and the
    // proc file see it; the allocation cannot sleep here and a failure stops boot.
    for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
        struct vmap_area *va = (struct vmap_area *)kmalloc(sizeof(*va), GFP_NOWAIT | __GFP_ZERO);
        BUG_ON(!va);
        va->flags = VA_HAS_VM;
        va->va_start = (unsigned long)tmp->addr;
        va->va_end = va->va_start + tmp->size;
        va->vm = tmp;
        __insert_vmap_area(va);
    }

    // Per-CPU placement starts searching downwards from the top of the window.
    vmap_area_pcpu_hole = VMALLOC_END;
    vmap_initialized = true;
}

static void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags, const void *caller)
{
    // Filled under the lock so a list walker that sees VA_HAS_VM also sees the area's fields.
    spin_lock(&vmap_area_lock);
    vm->flags = flags;
    vm->addr = (void *)va->va_start;
    vm->size = va->va_end - va->va_start;
    vm->caller = caller;
    va->vm = vm;
    va->flags |= VA_HAS_VM;
    spin_unlock(&vmap_area_lock);
}

// The array's readers see it complete once the flag is clear.
static void clear_vm_uninitialized_flag(struct vm_struct *vm)
{
    smp_wmb();
    vm->flags &= ~AREA_UNINIT;
}

static struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                            unsigned long start, unsigned long end, int node,
                                            gfp_t gfp_mask, const void *caller)
{
    // The range allocation can purge, which takes a mutex.
    BUG_ON(in_interrupt());
    // Rounded to whole pages; a size that rounds to zero fails here.
    size = PAGE_ALIGN(size);
    if (unlikely(!size))
        return nullptr;

    // ioremap areas are aligned to their size: 0x3000 gives count order 14 and so a 16 KiB
    // alignment, while 1 MiB gives 20, clamped to 19.
    if (flags & AREA_IOREMAP)
        align = 1UL << clamp_t(int, get_count_order(size), PAGE_SHIFT, IOREMAP_MAX_ORDER);

    // Zeroed so nr_pages, pages and phys_addr start empty.
    struct vm_struct *area = (struct vm_struct *)kmalloc(sizeof(*area), (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO);
    if (unlikely(!area))
        return nullptr;

    // One more page after the area, left unmapped, counted in the range and in the area's size.
    if (!(flags & AREA_NO_GUARD))
        size += PAGE_SIZE;

    struct vmap_area *va = alloc_vmap_area(size, align, start, end, gfp_mask);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    // The area describes the whole range, guard page included, and the range points back to it.
    setup_vmalloc_vm(area, va, flags, caller);
    return area;
}

struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end)
{
    // The caller recorded, shown in /proc/vmallocinfo, is whoever called this function.
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
                              __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
    struct vmap_area *va = find_vmap_area((unsigned long)addr);
    // Ranges from vm_map_ram, blocks and per-CPU placements before setup carry no area and are not
    // found.
    if (va && (va->flags & VA_HAS_VM))
        return va->vm;
    return nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
    struct vmap_area *va = find_vmap_area((unsigned long)addr);
    if (!va || !(va->flags & VA_HAS_VM))
        return nullptr;

    // Detached under the lock so list walkers stop seeing the area before the range is released.
    spin_lock(&vmap_area_lock);
    struct vm_struct *vm = va->vm;
    va->vm = nullptr;
    va->flags &= ~VA_HAS_VM;
    spin_unlock(&vmap_area_lock);

    // Entries cleared now; the range stays reserved until a purge flushes the TLB.
    free_unmap_vmap_area(va);
    return vm;
}

void free_vm_area(struct vm_struct *area)
{
    // The area must be the one found at its own address; anything else stops here.
    struct vm_struct *ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

static void __vunmap(const void *addr, bool deallocate_pages)
{
    if (!addr)
        return;
    // Only page-aligned addresses can be the start of an area.
    if (WARN(!PAGE_ALIGNED(addr), "Trying to vfree() bad address (%p)\n", addr))
        return;

    struct vm_struct *area = remove_vm_area(addr);
    if (unlikely(!area)) {
        WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }

    // Pages were obtained one at a time, so they are freed one at a time; the array goes back the
    // way __vmalloc_area_node allocated it.
    if (deallocate_pages) {
        for (unsigned int i = 0; i < area->nr_pages; i++) {
            struct page *page = area->pages[i];
            BUG_ON(!page);
            __free_pages(page, 0);
        }
        vmap_kvfree(area->pages);
    }
    kfree(area);
}

// The address's own first word links it: deferring allocates nothing.
static void __vfree_deferred(const void *addr)
{
    // The current CPU's list is used; its work item frees the area later in process context.
    struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);
    // Without the work queues the addresses wait on the list.
    if (llist_add((struct llist_node *)addr, &p->list) && queue_work_on)
        schedule_work(&p->wq);
}

void vfree_atomic(const void *addr)
{
    // The lock-free list push is not used from NMI.
    BUG_ON(in_nmi());
    if (!addr)
        return;
    __vfree_deferred(addr);
}

void vfree(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    // From interrupt context the free is only queued; otherwise __vunmap runs here.
    if (unlikely(in_interrupt()))
        __vfree_deferred(addr);
    else
        __vunmap(addr, true);
}

void vunmap(const void *addr)
{
    // Unmaps and releases the area record but leaves the pages to the caller.
    BUG_ON(in_interrupt());
    if (addr)
        __vunmap(addr, false);
}

int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page **pages)
{
    unsigned long addr = (unsigned long)area->addr;
    unsigned long end = addr + get_vm_area_size(area);

    int err = vmap_page_range(addr, end, prot, pages);
    // vmap_page_range answers a page count on success, so any positive value becomes 0.
    return err > 0 ? 0 : err;
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
    // A request for more pages than the machine has is refused up front.
    if (count > totalram_pages)
        return nullptr;

    struct vm_struct *area =
        get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags, __builtin_return_address(0));
    if (!area)
        return nullptr;
    // vunmap clears any partial entries and releases the area.
    if (map_vm_area(area, prot, pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}

// Address space for a caller that fills the entries itself: the page tables
// over the range exist on return, and ptes (when given) receives where each
// page's entry lies.
struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes)
{
    // Marked ioremap, so the area gets size alignment and vread and vwrite copy nothing from it.
    struct vm_struct *area = get_vm_area_caller(size, AREA_IOREMAP, __builtin_return_address(0));
    if (!area)
        return nullptr;

    unsigned long addr = (unsigned long)area->addr;
    // Tables are made only over the requested pages, rounded up.
    unsigned long end = addr + PAGE_ALIGN(size);
    while (addr != end) {
        unsigned long next = vmap_dir_end(addr, end);
        pgd_t *dir = pgd_offset_k(addr);
        // On failure the area is released; tables made for earlier directories stay.
        if (vmap_pte_table(dir, addr)) {
            free_vm_area(area);
            return nullptr;
        }
        pte_t *pte = pte_offset(dir, addr);
        // One pointer per page in address order, so ptes needs room for PAGE_ALIGN(size) /
        // PAGE_SIZE entries.
        for (; addr != next; addr += PAGE_SIZE, pte++)
            if (ptes)
                *ptes++ = pte;
    }
    return area;
}

// Inserting a kernel page into a user mapping is the address-space code's;
// until it is in the image, user mappings of vmalloc areas are refused.
extern "C" int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page) __weak;

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size)
{
    if (!PAGE_ALIGNED(uaddr) || !PAGE_ALIGNED(kaddr))
        return -EINVAL;
    struct vm_struct *area = find_vm_area(kaddr);
    // Only areas marked by vmalloc_user or vmalloc_32_user can go into a user mapping.
    if (!area || !(area->flags & AREA_USERMAP))
        return -EINVAL;
    unsigned long start = (unsigned long)kaddr;
    unsigned long len = PAGE_ALIGN(size);
    unsigned long area_end = (unsigned long)area->addr + get_vm_area_size(area);
    // len < size catches a size whose rounding wrapped; the second test a span wrapping the
    // address space; the third a span past the area's end.
    if (len < size || start + len < start || start + len > area_end)
        return -EINVAL;

    if (!vm_insert_page) {
        call_missing("vm_insert_page: user mappings of vmalloc areas");
        return -ENOSYS;
    }
    // Each page is found through its kernel mapping and inserted on its own; the first error is
    // returned.
    for (unsigned long off = 0; off < len; off += PAGE_SIZE) {
        int ret = vm_insert_page(vma, uaddr + off, vmalloc_to_page((void *)(start + off)));
        if (ret)
            return ret;
    }
    // Marks the user mapping so it cannot grow and is left out of core dumps.
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
    // Keeps pgoff << PAGE_SHIFT from overflowing.
    if (pgoff > (~0UL >> PAGE_SHIFT))
        return -EINVAL;
    return remap_vmalloc_range_partial(vma, vma->vm_start, (char *)addr + (pgoff << PAGE_SHIFT),
                                       vma->vm_end - vma->vm_start);
}

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
                            const void *caller);

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
    // The pages array inherits only the reclaim bits and is zeroed.
    const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
    // Page failures are reported once by warn_alloc below rather than by the page allocator.
    const gfp_t alloc_mask = gfp_mask | __GFP_NOWARN;
    unsigned int nr_pages = (unsigned int)(get_vm_area_size(area) >> PAGE_SHIFT);
    unsigned int array_size = nr_pages * sizeof(struct page *);
    struct page **pages;

    area->nr_pages = nr_pages;
    // With 4 KiB pages and 8-byte pointers, 512 pages need 4096 bytes and use kmalloc, while 513
    // need 4104 and use a nested vmalloc; vmap_kvfree tells the two apart when freeing.
    if (array_size > PAGE_SIZE)
        pages = (struct page **)__vmalloc_node(array_size, 1, nested_gfp | __GFP_HIGHMEM, PAGE_KERNEL, node,
                                               area->caller);
    else
        pages = (struct page **)kmalloc(array_size, nested_gfp);
    area->pages = pages;
    // No pages exist yet, so the area is unlinked and freed directly.
    if (!area->pages) {
        remove_vm_area(area->addr);
        kfree(area);
        return nullptr;
    }

    for (unsigned int i = 0; i < area->nr_pages; i++) {
        struct page *page = alloc_pages(alloc_mask, 0);
        if (unlikely(!page)) {
            // nr_pages shrinks to the pages obtained, so the free path releases only those.
            area->nr_pages = i;
            goto fail;
        }
        area->pages[i] = page;
        if (gfpflags_allow_blocking(gfp_mask))
            cond_resched();
    }

    if (map_vm_area(area, prot, pages))
        goto fail;
    return area->addr;

fail:
    warn_alloc(gfp_mask, "vmalloc: allocation failure, allocated %ld of %ld bytes",
               (long)(area->nr_pages * PAGE_SIZE), (long)area->size);
    // Unmaps whatever was written, frees the pages obtained, the array and the area.
    vfree(area->addr);
    return nullptr;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags, int node, const void *caller)
{
    unsigned long real_size = size;

    size = PAGE_ALIGN(size);
    // Zero sizes and more pages than the machine has fail before any address space is taken.
    if (!size || (size >> PAGE_SHIFT) > totalram_pages)
        goto fail;

    {
        // AREA_UNINIT stays set until the pages array is complete.
        struct vm_struct *area = __get_vm_area_node(size, align, AREA_VMALLOC | AREA_UNINIT | vm_flags, start, end,
                                                    node, gfp_mask, caller);
        if (!area)
            goto fail;

        void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
        // __vmalloc_area_node has already warned and released everything.
        if (!addr)
            return nullptr;

        clear_vm_uninitialized_flag(area);
        return addr;
    }

fail:
    warn_alloc(gfp_mask, "vmalloc: allocation failure: %lu bytes", real_size);
    return nullptr;
}

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
                            const void *caller)
{
    return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0, node, caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
    return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

// One memory node: the node only travels along.
void *vmalloc_node(unsigned long size, int node)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, node,
                          __builtin_return_address(0));
}

void *vmalloc_exec(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

void *vmalloc_32(unsigned long size)
{
    // Without __GFP_HIGHMEM the pages come only from memory the kernel maps directly.
    return __vmalloc_node(size, 1, GFP_KERNEL, PAGE_KERNEL, NUMA_NO_NODE, __builtin_return_address(0));
}

static void *vmalloc_usermap(unsigned long size, unsigned long align, gfp_t gfp_mask, const void *caller)
{
    void *ret = __vmalloc_node(size, align, gfp_mask, PAGE_KERNEL, NUMA_NO_NODE, caller);
    if (ret) {
        struct vm_struct *area = find_vm_area(ret);
        // ret is the start of a new area, so the lookup finds it; remap_vmalloc_range_partial
        // checks this flag.
        area->flags |= AREA_USERMAP;
    }
    return ret;
}

void *vmalloc_user(unsigned long size)
{
    // Aligned to SHMLBA and zeroed, since the pages may later be mapped into user space.
    return vmalloc_usermap(size, SHMLBA, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size)
{
    return vmalloc_usermap(size, 1, GFP_KERNEL | __GFP_ZERO, __builtin_return_address(0));
}

// ============================================================ vread, vwrite

// Copies count bytes from mapped pages of the window, zeros for the rest.
static void aligned_vread(char *buf, char *addr, unsigned long count)
{
    while (count) {
        unsigned long offset = offset_in_page(addr);
        // Stops at each page boundary: offset 0xF00 in a 4 KiB page with count 0x300 copies 0x100
        // bytes, then 0x200 from the next page.
        unsigned long length = min(PAGE_SIZE - offset, count);
        struct page *p = vmalloc_to_page(addr);

        // The page is reached through its kernel mapping; an unmapped page reads as zeros.
        if (p)
            memcpy(buf, (char *)page_address(p) + offset, length);
        else
            memset(buf, 0, length);
        addr += length;
        buf += length;
        count -= length;
    }
}

static void aligned_vwrite(char *buf, char *addr, unsigned long count)
{
    while (count) {
        unsigned long offset = offset_in_page(addr);
        unsigned long length = min(PAGE_SIZE - offset, count);
        struct page *p = vmalloc_to_page(addr);

        // Writes that fall on unmapped pages are dropped.
        if (p)
            memcpy((char *)page_address(p) + offset, buf, length);
        addr += length;
        buf += length;
        count -= length;
    }
}

// Walks the areas that [addr, addr + count) meets, in address order, copying
// between them and buf: out of them for a read, which puts zeros where there
// is a hole or an ioremap window; into them for a write, which skips both.
// Returns how far into buf the walk came; *copied says whether an area was
// reached whose pages could be copied.
static unsigned long vmap_copy(char *buf, char *addr, unsigned long count, bool write, bool *copied)
{
    char *buf_start = buf;

    *copied = false;
    // Held across the walk so no area is freed or changed while it is copied.
    spin_lock(&vmap_area_lock);
    for (struct vmap_area *va : list_entries(&vmap_area_list, &vmap_area::list)) {
        if (!count)
            break;
        // Ranges without an area are passed over and their bytes treated like the hole before the
        // next area.
        if (!(va->flags & VA_HAS_VM))
            continue;

        struct vm_struct *vm = va->vm;
        char *vaddr = (char *)vm->addr;
        // Areas wholly below addr are passed over.
        if (addr >= vaddr + get_vm_area_size(vm))
            continue;
        // Bytes before this area are a hole: zeroed in buf for a read, skipped for a write, one at
        // a time.
        while (addr < vaddr) {
            if (count == 0)
                goto finished;
            if (!write)
                *buf = '\0';
            buf++;
            addr++;
            count--;
        }
        unsigned long n = min((unsigned long)(vaddr + get_vm_area_size(vm) - addr), count);
        // ioremap areas are device memory: read as zeros and never written.
        if (!(vm->flags & AREA_IOREMAP)) {
            if (write)
                aligned_vwrite(buf, addr, n);
            else
                aligned_vread(buf, addr, n);
            *copied = true;
        } else if (!write) {
            memset(buf, 0, n);
        }
        buf += n;
        addr += n;
        count -= n;
    }
finished:
    spin_unlock(&vmap_area_lock);
    // The bytes walked, ending at the last area met; a read zero-fills beyond that itself.
    return (unsigned long)(buf - buf_start);
}

long vread(char *buf, char *addr, unsigned long count)
{
    bool copied;

    // A span that wraps is cut at the top of the address space: addr ULONG_MAX - 0xFFF with count
    // 0x2000 becomes count 0x1000.
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;

    unsigned long done = vmap_copy(buf, addr, count, false, &copied);
    // A walk that met no area reports nothing read.
    if (!done)
        return 0;
    // The part after the last area is a hole, zeroed.
    if (done != count)
        memset(buf + done, 0, count - done);
    return (long)count;
}

long vwrite(char *buf, char *addr, unsigned long count)
{
    bool copied;

    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;

    vmap_copy(buf, addr, count, true, &copied);
    // A write reports the full count if it reached any area with pages, else 0.
    return copied ? (long)count : 0;
}

// ================================================ per-CPU allocator's areas

static struct vmap_area *node_to_va(struct rb_node *n)
{
    // Accepts the null that rb_prev and rb_next give at either end of the tree.
    return n ? rb_entry(n, struct vmap_area, rb_node) : nullptr;
}

// The first range that ends above end (next) and the one before it (prev);
// false when there is no range at all.
static bool pvm_find_next_prev(unsigned long end, struct vmap_area **pnext, struct vmap_area **pprev)
{
    struct rb_node *n = vmap_area_root.node;
    struct vmap_area *va = nullptr;

    // Descends toward a range ending at end; the last node visited is next to end in address
    // order.
    while (n) {
        va = rb_entry(n, struct vmap_area, rb_node);
        if (end < va->va_end)
            n = n->left;
        else if (end > va->va_end)
            n = n->right;
        else
            break;
    }
    if (!va)
        return false;

    // With ranges ending at 0x5000 and 0x9000 and end 0x7000, whichever of the two the descent
    // stops on, next is the one ending at 0x9000 and prev the one at 0x5000.
    if (va->va_end > end) {
        *pnext = va;
        *pprev = node_to_va(rb_prev(&va->rb_node));
    } else {
        *pprev = va;
        *pnext = node_to_va(rb_next(&va->rb_node));
    }
    return true;
}

// The highest aligned end below next that no range before it passes,
// stepping next and prev down as needed.
static unsigned long pvm_determine_end(struct vmap_area **pnext, struct vmap_area **pprev, unsigned long align)
{
    // The top of the window rounded down to the alignment.
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    unsigned long addr;

    // The candidate end: next's start rounded down to the alignment, capped at the window top.
    if (*pnext)
        addr = min((*pnext)->va_start & ~(align - 1), vmalloc_end);
    else
        addr = vmalloc_end;

    // Steps down past ranges ending above the candidate, so on return prev, if any, ends at or
    // below it and next is the lowest range ending above it.
    while (*pprev && (*pprev)->va_end > addr) {
        *pnext = *pprev;
        *pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
    }
    return addr;
}

// Places nr_vms ranges at the given distances from one base, as high in the
// window as they fit below the previous placement.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
    __no_thread_safety_analysis
{
    const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    struct vmap_area **vas, *prev, *next;
    struct vm_struct **vms;
    int area, area2, last_area, term_area;
    unsigned long base, start, end, last_end;
    bool purged = false;

    // align must be whole pages and a power of two.
    BUG_ON(offset_in_page(align) || !is_power_of_two(align));

    last_area = 0;
    for (area = 0; area < nr_vms; area++) {
        start = offsets[area];
        end = start + sizes[area];
        BUG_ON(!IS_ALIGNED(offsets[area], align));
        BUG_ON(!IS_ALIGNED(sizes[area], align));
        // last_area is the group with the highest offset; its end bounds the whole placement.
        if (start > offsets[last_area])
            last_area = area;
        for (area2 = 0; area2 < nr_vms; area2++) {
            unsigned long start2 = offsets[area2];
            unsigned long end2 = start2 + sizes[area2];
            if (area2 == area)
                continue;
            // Any overlap between two groups is a caller error.
            BUG_ON(start2 >= start && start2 < end);
            BUG_ON(end2 <= end && end2 > start);
        }
    }
    // The span from the base to the end of the highest group.
    last_end = offsets[last_area] + sizes[last_area];

    // A span larger than the aligned window cannot be placed.
    if (vmalloc_end - vmalloc_start < last_end) {
        WARN_ON(true);
        return nullptr;
    }

    // Zeroed so the error path can kfree every slot, filled or not.
    vms = (struct vm_struct **)kmalloc(nr_vms * sizeof(vms[0]), GFP_KERNEL | __GFP_ZERO);
    vas = (struct vmap_area **)kmalloc(nr_vms * sizeof(vas[0]), GFP_KERNEL | __GFP_ZERO);
    if (!vas || !vms)
        goto err_free2;

    for (area = 0; area < nr_vms; area++) {
        vas[area] = (struct vmap_area *)kmalloc(sizeof(struct vmap_area), GFP_KERNEL | __GFP_ZERO);
        vms[area] = (struct vm_struct *)kmalloc(sizeof(struct vm_struct), GFP_KERNEL | __GFP_ZERO);
        if (!vas[area] || !vms[area])
            goto err_free;
    }

retry:
    spin_lock(&vmap_area_lock);

    // Placement starts with the highest group, searching down from the previous placement.
    area = term_area = last_area;
    start = offsets[area];
    end = start + sizes[area];

    // An empty tree: everything goes at the top of the window.
    if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
        base = vmalloc_end - last_end;
        goto found;
    }
    // base puts the highest group's end at the highest aligned address free below next.
    base = pvm_determine_end(&next, &prev, align) - end;

    for (;;) {
        // The search keeps next ending above, and prev at or below, the current group's end.
        BUG_ON(next && next->va_end <= base + end);
        BUG_ON(prev && prev->va_end > base + end);

        // Below the window; compared with last_end added to survive the
        // wrap-around of base.
        if (base + last_end < vmalloc_start + last_end) {
            spin_unlock(&vmap_area_lock);
            if (!purged) {
                purge_vmap_area_lazy();
                purged = true;
                goto retry;
            }
            goto err_free;
        }

        // The group runs into next: base moves below next, and this group becomes the one the
        // round must come back to, so every group is checked against the new base.
        if (next && next->va_start < base + end) {
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }

        // The group starts below prev's end: base moves below prev and the round restarts from
        // this group.
        if (prev && prev->va_end > base + start) {
            next = prev;
            prev = node_to_va(rb_prev(&next->rb_node));
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }

        // This group fits: check the others against the same base.
        area = (area + nr_vms - 1) % nr_vms;
        // Every group has been checked against the current base since it last moved.
        if (area == term_area)
            break;
        start = offsets[area];
        end = start + sizes[area];
        // Neighbours of the next group at the same base.
        pvm_find_next_prev(base + end, &next, &prev);
    }

found:
    // All groups are inserted under one hold of the lock, as ranges without areas yet.
    for (area = 0; area < nr_vms; area++) {
        struct vmap_area *va = vas[area];
        va->va_start = base + offsets[area];
        va->va_end = va->va_start + sizes[area];
        __insert_vmap_area(va);
    }
    // The next placement searches down from the highest group's start.
    vmap_area_pcpu_hole = base + offsets[last_area];
    spin_unlock(&vmap_area_lock);

    // setup_vmalloc_vm takes the lock itself; the recorded caller is this function.
    for (area = 0; area < nr_vms; area++)
        setup_vmalloc_vm(vms[area], vas[area], AREA_VMALLOC, (const void *)pcpu_get_vm_areas);

    // The range records now belong to the tree; only their array is freed.
    kfree(vas);
    return vms;

// Every slot is freed, including empty ones, which the zeroed arrays leave null.
err_free:
    for (area = 0; area < nr_vms; area++) {
        kfree(vas[area]);
        kfree(vms[area]);
    }
err_free2:
    kfree(vas);
    kfree(vms);
    return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
    // Each area is removed and freed, then the array.
    for (int i = 0; i < nr_vms; i++)
        free_vm_area(vms[i]);
    kfree(vms);
}

// ===================================================== /proc/vmallocinfo

static void *s_start(struct seq_file *m, loff_t *pos) __no_thread_safety_analysis
{
    // The lock is held from s_start to s_stop, across every s_next and s_show of one read.
    spin_lock(&vmap_area_lock);
    return seq_list_start(&vmap_area_list, *pos);
}

static void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
    return seq_list_next(p, &vmap_area_list, pos);
}

static void s_stop(struct seq_file *m, void *p) __no_thread_safety_analysis
{
    spin_unlock(&vmap_area_lock);
}

// One line per range with an area; lazily freed ranges, vm_map_ram
// mappings and blocks print nothing.
static int s_show(struct seq_file *m, void *p)
{
    struct vmap_area *va = list_entry((struct list_head *)p, struct vmap_area, list);

    if (!(va->flags & VA_HAS_VM))
        return 0;

    struct vm_struct *v = va->vm;
    // The size printed is the whole range, as the area records it.
    seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
    if (v->caller)
        seq_printf(m, " %pS", v->caller);
    if (v->nr_pages)
        seq_printf(m, " pages=%d", v->nr_pages);
    if (v->phys_addr)
        seq_printf(m, " phys=%llx", (unsigned long long)v->phys_addr);
    if (v->flags & AREA_IOREMAP)
        seq_puts(m, " ioremap");
    if (v->flags & AREA_VMALLOC)
        seq_puts(m, " vmalloc");
    if (v->flags & AREA_VMAP)
        seq_puts(m, " vmap");
    if (v->flags & AREA_USERMAP)
        seq_puts(m, " user");
    // Marks an area whose pages array itself lives in the vmalloc window.
    if (is_vmalloc_addr(v->pages))
        seq_puts(m, " vpages");
    seq_putc(m, '\n');
    return 0;
}

extern "C" {
// The sequence operations behind the /proc/vmallocinfo file.
const struct seq_operations vmalloc_op = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};
}

static int vmalloc_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &vmalloc_op);
}

extern "C" {
// A read-only sequence file; release frees the sequence state.
const struct file_operations proc_vmalloc_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = nullptr,
    .open = vmalloc_open,
    .release = seq_release_private,
};
}

// Without procfs in the image there is no file to make.
static int __init proc_vmalloc_init(void)
{
    // Mode 0400 makes the file readable by its owner only, at the top of /proc.
    if (proc_create)
        proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
    return 0;
}
device_initcall(proc_vmalloc_init);
