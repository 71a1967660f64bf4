#pragma once
// Virtually contiguous kernel memory and mappings in the vmalloc window.
//
// The window [VMALLOC_START, VMALLOC_END) is handed out in ranges (vmap_area);
// a range used by vmalloc, vmap, ioremap or a per-CPU chunk carries the
// vm_struct that describes it.  Every area but those made with AREA_NO_GUARD
// ends in an unmapped guard page, so an overrun faults.  Released ranges stay
// reserved until a lazy purge flushes the TLB for many of them at once.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/list.h>
#include <karvo/llist.h>
#include <karvo/rbtree.h>
#include <karvo/types.h>
#include <asm/page.h>
#include <asm/pgtable.h>

struct notifier_block;
struct page;
struct vm_area_struct;

#ifndef VMALLOC_START
#define VMALLOC_START 0xe0000000ul
#define VMALLOC_END 0xff1ed000ul
#endif
#define VMALLOC_TOTAL (VMALLOC_END - VMALLOC_START)

// Area flags of vm_struct.
#define AREA_IOREMAP 0x00000001  // device registers; read as zeros by vread
#define AREA_VMALLOC 0x00000002  // the area owns its pages
#define AREA_VMAP 0x00000004     // pages owned by someone else
#define AREA_USERMAP 0x00000008  // may be mapped into user space
#define AREA_UNINIT 0x00000020   // still being filled; cleared after a write barrier
#define AREA_NO_GUARD 0x00000040 // no guard page after the area

// Ranges placed by vm_map_ram: kept in per-CPU blocks up to this many pages.
#define VMAP_MAX_ALLOC 32

struct vm_struct {
    struct vm_struct *next; // the early list vmlist only
    void *addr;
    unsigned long size;     // guard page included unless AREA_NO_GUARD
    unsigned long flags;
    struct page **pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;  // ioremap areas: the device range
    const void *caller;
};
static_assert(sizeof(struct vm_struct) == 32, "the area record as vmallocinfo's readers see it");

// One busy range of the window.
struct vmap_area {
    unsigned long va_start;
    unsigned long va_end;   // guard page included
    unsigned long flags;    // VA_HAS_VM
    struct rb_node rb_node; // in vmap_area_root
    struct list_head list;  // in vmap_area_list, address order; read under RCU
    struct llist_node purge_list;
    struct vm_struct *vm;
    struct rcu_head rcu_head;
};

#define VA_HAS_VM 0x4

__BEGIN_DECLS

extern struct vm_struct *vmlist;
extern struct list_head vmap_area_list;

void vmalloc_init(void);

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags, int node,
                           const void *caller);
void vfree(const void *addr);
void vfree_atomic(const void *addr);

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr) __weak;

void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);

[[nodiscard]] int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                              unsigned long size);
[[nodiscard]] int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

// Weak for the I/O remapping of images that carry no vmalloc.
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags) __weak;
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller);
struct vm_struct *remove_vm_area(const void *addr) __weak;
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes);
void free_vm_area(struct vm_struct *area);
[[nodiscard]] int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page **pages);

// Page-table entries of kernel ranges; the caller flushes caches and TLB.
[[nodiscard]] int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot,
                                           struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);

struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_or_module_addr(const void *x);

long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);

int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);
void set_iounmap_nonlazy(void);
void vmalloc_sync_all(void);

void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
                                     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

__END_DECLS

static inline bool is_vmalloc_addr(const void *x)
{
    unsigned long addr = (unsigned long)x;
    return addr >= VMALLOC_START && addr < VMALLOC_END;
}

// The usable size: without the guard page.
static inline size_t get_vm_area_size(const struct vm_struct *area)
{
    if (!(area->flags & AREA_NO_GUARD))
        return area->size - PAGE_SIZE;
    return area->size;
}
