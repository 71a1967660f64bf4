#pragma once
// Pages and memory as the rest of the kernel sees them: reference counts,
// kernel addresses of pages, compound pages and the memory totals.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/mm_types.h>
#include <karvo/mmzone.h>
#include <karvo/page-flags.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>
#include <asm/page.h>

struct task_struct;
struct sysinfo;

__BEGIN_DECLS
// The task's argument strings, NUL-separated, at most buflen bytes; 0 for a
// task without an address space.
int get_cmdline(struct task_struct *task, char *buffer, int buflen) __weak;
// s itself when it lies in the kernel's read-only data, else a copy.
const char *kstrdup_const(const char *s, gfp_t gfp);
// Frees what kstrdup_const copied; leaves read-only data alone.
void kfree_const(const void *x);

extern struct page *mem_map;
extern unsigned long max_mapnr;
extern void *high_memory;
extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;

void prep_compound_page(struct page *page, unsigned int order);
void split_page(struct page *page, unsigned int order);
void post_alloc_hook(struct page *page);
void free_compound_page(struct page *page);

void adjust_managed_page_count(struct page *page, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void mem_init_print_info(const char *str);
void si_meminfo(struct sysinfo *val);
long si_mem_available(void);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
void show_free_areas(unsigned int flags);
bool skip_free_areas_node(unsigned int flags, int nid);

// The last reference of an ordinary page is dropped (the address-space code).
void __put_page(struct page *page);
// The report behind the bad-page message (the address-space code).
void __dump_page(struct page *page, const char *reason) __weak;
// The memory summary of the crash paths: the free areas, then RAM, high and
// reserved page counts.
void show_mem(unsigned int filter);
__END_DECLS

// Leave out nodes outside the current task's allowed memory nodes.
#define SHOW_MEM_FILTER_NODES 0x0001u

// ---------------------------------------------------------- reference counts
static inline int page_ref_count(const struct page *page)
{
    return atomic_read(&page->_refcount);
}

static inline int page_count(struct page *page);

static inline void set_page_count(struct page *page, int v)
{
    atomic_set(&page->_refcount, v);
}

static inline void set_page_refcounted(struct page *page)
{
    set_page_count(page, 1);
}

static inline void page_ref_add(struct page *page, int nr)
{
    atomic_add(nr, &page->_refcount);
}

static inline void page_ref_sub(struct page *page, int nr)
{
    atomic_sub(nr, &page->_refcount);
}

static inline int page_ref_sub_and_test(struct page *page, int nr)
{
    return atomic_sub_return(nr, &page->_refcount) == 0;
}

static inline int put_page_testzero(struct page *page)
{
    return atomic_dec_and_test(&page->_refcount);
}

static inline void page_ref_inc(struct page *page)
{
    atomic_inc(&page->_refcount);
}

static inline void get_page(struct page *page)
{
    page_ref_inc(compound_head(page));
}

static inline int page_count(struct page *page)
{
    return page_ref_count(compound_head(page));
}

static inline void put_page(struct page *page)
{
    page = compound_head(page);
    if (put_page_testzero(page))
        __put_page(page);
}

static inline int page_mapcount_value(const struct page *page)
{
    return atomic_read(&page->_mapcount);
}

static inline void page_mapcount_reset(struct page *page)
{
    atomic_set(&page->_mapcount, PAGE_MAPCOUNT_UNMAPPED);
}

static inline unsigned long page_private(const struct page *page)
{
    return page->private_data;
}

static inline void set_page_private(struct page *page, unsigned long value)
{
    page->private_data = value;
}

// A page just off the free lists: no order left in private, one reference.
// Inline for the allocator's fast path; post_alloc_hook is the same.
static inline void __post_alloc_hook(struct page *page)
{
    set_page_private(page, 0);
    set_page_count(page, 1);
}

// ------------------------------------------------------------ compound pages
// The first tail page keeps the destructor in the low and the order in the
// high half of its second link word, and the compound map count in mapping.
enum compound_dtor_id {
    NULL_COMPOUND_DTOR,
    COMPOUND_PAGE_DTOR,
    NR_COMPOUND_DTORS,
};

static inline void set_compound_page_dtor(struct page *page, enum compound_dtor_id dtor)
{
    unsigned long w = (unsigned long)page[1].lru.prev;
    page[1].lru.prev = (struct list_head *)((w & 0xFFFF0000UL) | (unsigned long)dtor);
}

static inline enum compound_dtor_id get_compound_page_dtor(struct page *page)
{
    return (enum compound_dtor_id)((unsigned long)page[1].lru.prev & 0xFFFF);
}

static inline void set_compound_order(struct page *page, unsigned int order)
{
    unsigned long w = (unsigned long)page[1].lru.prev;
    page[1].lru.prev = (struct list_head *)((w & 0xFFFFUL) | ((unsigned long)order << 16));
}

static inline unsigned int compound_order(struct page *page)
{
    if (!PageHead(page))
        return 0;
    return (unsigned int)((unsigned long)page[1].lru.prev >> 16);
}

static inline atomic_t *compound_mapcount_ptr(struct page *page)
{
    return (atomic_t *)&page[1].mapping;
}

// -------------------------------------------------------- kernel addresses
static inline void *page_address(const struct page *page)
{
    return __va(PFN_PHYS(page_to_pfn(page)));
}

static inline void *lowmem_page_address(const struct page *page)
{
    return page_address(page);
}

static inline struct page *virt_to_page(const void *kaddr)
{
    return pfn_to_page(virt_to_pfn(kaddr));
}

#define virt_to_head_page(kaddr) compound_head(virt_to_page(kaddr))
#define page_to_virt(page) page_address(page)
#define page_to_phys(page) PFN_PHYS(page_to_pfn(page))

static inline bool PageHighMem(const struct page *page)
{
    return false;
}

static inline void set_page_zone(struct page *page, enum zone_type zone)
{
    page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
    page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}

// A page taken while ignoring the watermarks carries all ones in index.
static inline bool page_is_pfmemalloc(const struct page *page)
{
    return page->index == ~0UL;
}

static inline void set_page_pfmemalloc(struct page *page)
{
    page->index = ~0UL;
}

static inline void clear_page_pfmemalloc(struct page *page)
{
    page->index = 0;
}

static inline unsigned long get_num_physpages(void)
{
    unsigned long phys_pages = 0;
    for (struct pglist_data *pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
        phys_pages += pgdat->node_present;
    return phys_pages;
}

static inline void free_reserved_page(struct page *page)
{
    __ClearPageReserved(page);
    set_page_count(page, 1);
    __free_pages(page, 0);
    adjust_managed_page_count(page, 1);
}

typedef unsigned long pgd_t;

// The address-space code's, weak until it is linked in; their callers test them.
__BEGIN_DECLS
// Installs a new kernel page table in an empty directory slot; 0, or
// non-zero when no page could be had.
int __pte_alloc_kernel(pgd_t *pmd, unsigned long address);
// Reports a bad directory entry and points it at the empty table again.
void pmd_clear_bad(pgd_t *pmd);
__END_DECLS

struct vm_area_struct;

// Request flags of a fault.
#define FF_WRITE 0x01
#define FF_MKWRITE 0x02
#define FF_ALLOW_RETRY 0x04
#define FF_RETRY_NOWAIT 0x08
#define FF_KILLABLE 0x10
#define FF_TRIED 0x20
#define FF_USER 0x40
#define FF_REMOTE 0x80

// Result bits of a fault.
#define FR_OOM 0x0001
#define FR_SIGBUS 0x0002
#define FR_MAJOR 0x0004
#define FR_WRITE 0x0008
#define FR_SIGSEGV 0x0040
#define FR_NOPAGE 0x0100
#define FR_LOCKED 0x0200
#define FR_RETRY 0x0400
#define FR_DONE_COW 0x1000
#define FR_ERROR 0x0873

#define RSS_FILE 0
#define RSS_ANON 1
#define RSS_SWAPENTS 2
#define RSS_SHMEM 3

// One fault, built on the stack by handle_mm_fault.
struct vm_fault {
    struct vm_area_struct *vma;
    unsigned int flags;           // FF_*
    gfp_t gfp_mask;
    unsigned long pgoff;
    unsigned long address;        // rounded down to its page
    pgd_t *pmd;
    pte_t orig_pte;               // the entry as the fault first saw it
    struct page *cow_page;
    struct mem_cgroup *memcg;
    struct page *page;
    pte_t *pte;                   // set while the table lock is held
    spinlock_t *ptl;
    pte_t *prealloc_pte;
};

// A free-range search request of the layout code.
struct vm_unmapped_area_info {
#define VM_UNMAPPED_AREA_TOPDOWN 1
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};

struct file;
struct vm_special_mapping;

__BEGIN_DECLS
extern unsigned long zero_pfn;
extern int randomize_va_space;
extern unsigned long fault_around_bytes;

// The first region ending above addr, or NULL.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end);
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
void vmacache_flush_all(struct mm_struct *mm);
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
                   struct rb_node *rb_parent);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff);
int __vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 struct vm_area_struct *insert, struct vm_area_struct *expand);
int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
void unlink_file_vma(struct vm_area_struct *vma);
struct vm_area_struct *find_mergeable_anon_vma(struct vm_area_struct *vma);
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
unsigned long vm_get_page_prot(unsigned long vm_flags);
unsigned long vm_pgprot_modify(unsigned long oldprot, unsigned long vm_flags);
int vma_wants_writenotify(struct vm_area_struct *vma, unsigned long vm_page_prot);
void vma_set_page_prot(struct vm_area_struct *vma);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages);
// Grows a grows-down region to cover addr; 0 or a negative error.
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *spec);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages);
bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm);
void exit_mmap(struct mm_struct *mm);

unsigned int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
int __pte_alloc(struct mm_struct *mm, pgd_t *pmd, unsigned long address);
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot);
int vm_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long prot);
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, u64 pfn);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
// The entry of addr with the page-table lock held (in *ptl), its table made
// if need be; none when no table page can be had.
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
// Called for every entry of a range with the page of its table.
typedef int (*pte_fn_t)(pte_t *pte, struct page *table, unsigned long addr, void *data);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
// Prints the file, start and size of the region holding ip.
void print_vma_addr(const char *prefix, unsigned long ip);
void pagefault_out_of_memory(void) __weak;
// Another task's address space, for a caller that may trace it in mode.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
__END_DECLS

__BEGIN_DECLS
// Whether user page tables map the page, and how often.
bool page_mapped(struct page *page);
int page_mapcount(struct page *page);
// The map count of one page of a compound page, the head's share included.
int __page_mapcount(struct page *page);
struct address_space *page_mapping(struct page *page);
// Whether a file's page cache has user mappings at all (the page cache's:
// weak until it is linked in, and without it no page has a file mapping).
int mapping_mapped(struct address_space *mapping) __weak;
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
// Marking a page dirty: through its mapping's operation, or the bit alone
// for a page without one.  1 when the page became dirty.
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int __set_page_dirty_no_writeback(struct page *page);
__END_DECLS
