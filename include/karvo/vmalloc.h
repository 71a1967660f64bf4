#pragma once
// Virtually contiguous kernel memory and mappings in the vmalloc window.
// Only what is used so far is declared here; the calls are weak until the
// virtual-area allocator is linked in.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>
#include <asm/page.h>

struct page;

// Area flags of vm_struct.
#define AREA_IOREMAP 0x00000001  // device registers; read as zeros by vread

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

__BEGIN_DECLS
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags) __weak;
struct vm_struct *remove_vm_area(const void *addr) __weak;
void vunmap(const void *addr) __weak;
__END_DECLS
