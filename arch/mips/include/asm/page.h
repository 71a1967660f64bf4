#pragma once
// Page size and the kernel's direct map.
//
// All memory the kernel manages lies in the direct map: a kernel address is
// the physical address plus PAGE_OFFSET (the cached kernel segment, widened by
// the board's windows up to the end of low memory).  There is no high memory.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

#define PAGE_OFFSET 0x80000000UL
// The start of low memory's physical space (the frame of physical 0).
#define PHYS_OFFSET 0UL
#define ARCH_PFN_OFFSET 0UL

#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

#define __pa(x) ((unsigned long)(x) - PAGE_OFFSET)
#define __va(x) ((void *)((unsigned long)(x) + PAGE_OFFSET))

#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))

#define pfn_to_kaddr(pfn) __va((unsigned long)(pfn) << PAGE_SHIFT)
#define virt_to_pfn(kaddr) PFN_DOWN(__pa(kaddr))
#define virt_addr_valid(kaddr) __virt_addr_valid((const volatile void *)(kaddr))

struct page;

__BEGIN_DECLS
// Whether a kernel address has a page descriptor behind it.
int __virt_addr_valid(const volatile void *kaddr);
// Whole-page clear and copy, generated at boot for the CPU's cache lines.
void clear_page(void *page);
void copy_page(void *to, void *from);
void build_clear_page(void);
void build_copy_page(void);
extern u32 __clear_page_end[], __copy_page_end[];
__END_DECLS

// The order of the smallest block of pages that holds size bytes.
static inline int get_order(unsigned long size)
{
    if (size <= PAGE_SIZE)
        return 0;
    return 32 - __builtin_clz((unsigned int)((size - 1) >> PAGE_SHIFT));
}
