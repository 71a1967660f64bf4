#pragma once
#include <karvo/compiler.h>
#include <karvo/types.h>

struct task_struct;
struct page;

__BEGIN_DECLS
// The task's argument strings, NUL-separated, at most buflen bytes; 0 for a
// task without an address space.
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
// s itself when it lies in the kernel's read-only data, else a copy.
const char *kstrdup_const(const char *s, gfp_t gfp);
// Frees what kstrdup_const copied; leaves read-only data alone.
void kfree_const(const void *x);
// The page descriptor behind a kernel address, and whether the slab
// allocator owns it (weak until the memory code lands).
struct page *virt_to_head_page(const void *x) __weak;
int PageSlab(const struct page *page) __weak;
// The memory summary of the crash paths: the free areas, then RAM, high and
// reserved page counts.
void show_mem(unsigned int filter);
__END_DECLS

struct mm_struct;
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

__BEGIN_DECLS
// The first region ending above addr, or NULL.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
// Grows a grows-down region to cover addr; 0 or a negative error.
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
// Prints the file, start and size of the region holding ip.
void print_vma_addr(const char *prefix, unsigned long ip);
void pagefault_out_of_memory(void);
__END_DECLS

struct page;
struct address_space;

__BEGIN_DECLS
// Memory-map lookups of the page allocator.
struct page *pfn_to_page(unsigned long pfn);
int pfn_valid(unsigned long pfn);
void *page_address(const struct page *page);
void put_page(struct page *page);
// Whether user page tables map the page, and how often.
bool page_mapped(struct page *page);
int page_mapcount(struct page *page);
struct address_space *page_mapping(struct page *page);
// Whether a file's page cache has user mappings at all.
int mapping_mapped(struct address_space *mapping);
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
__END_DECLS
