#pragma once
// Pages and memory as the rest of the kernel sees them: reference counts,
// kernel addresses of pages, compound pages and the memory totals.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/mm_types.h>
#include <karvo/mmzone.h>
#include <karvo/page-flags.h>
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
void __put_page(struct page *page) __weak;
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
int __pte_alloc_kernel(pgd_t *pmd, unsigned long address) __weak;
// Reports a bad directory entry and points it at the empty table again.
void pmd_clear_bad(pgd_t *pmd) __weak;
__END_DECLS

struct vm_area_struct;

// Fault flags and results of handle_mm_fault.
#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_ALLOW_RETRY 0x04
#define FAULT_FLAG_KILLABLE 0x10
#define FAULT_FLAG_TRIED 0x20
#define FAULT_FLAG_USER 0x40

#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#define VM_FAULT_SIGSEGV 0x0040
#define VM_FAULT_RETRY 0x0400
#define VM_FAULT_ERROR 0x0873

// The address-space code's, weak until it is linked in: a task has no
// address space (mm) without it, and the fault code tests for them.
__BEGIN_DECLS
// The first region ending above addr, or NULL.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) __weak;
// Grows a grows-down region to cover addr; 0 or a negative error.
int expand_stack(struct vm_area_struct *vma, unsigned long address) __weak;
int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags) __weak;
// Prints the file, start and size of the region holding ip.
void print_vma_addr(const char *prefix, unsigned long ip) __weak;
void pagefault_out_of_memory(void) __weak;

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
__END_DECLS
