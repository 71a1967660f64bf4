// Device registers mapped through the kernel page tables, for ranges the
// board has no fixed alias for.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/mm.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/vmalloc.h>

extern "C" {

// A kernel page table for a directory slot (the address-space code).
int __pte_alloc_kernel(pgd_t *pgd, unsigned long address) __weak;
// The cache and TLB maintenance of the exception and cache code.
extern void (*flush_cache_all)(void) __weak;
// Empty slots of the kernel page directory get their page table from __pte_alloc_kernel; without
// it (or if it fails) remap_area_pages returns -ENOMEM.
void flush_tlb_all(void) __weak;

} // extern "C"

// Fills successive entries of one page table with successive frames from phys_addr, one page per
// entry.
static void remap_area_pte(pte_t *pte, unsigned long address, unsigned long size, phys_addr_t phys_addr,
                           unsigned long flags)
{
    // Only the offset inside the directory slot is kept, so capping end at PGDIR_SIZE stops the
    // walk at the end of this page table.
    address &= ~PGDIR_MASK;
    unsigned long end = address + size;
    if (end > PGDIR_SIZE)
        end = PGDIR_SIZE;
    BUG_ON(address >= end);

    unsigned long pfn = phys_addr >> PAGE_SHIFT;
    do {
        // An entry already in use means the range overlaps a live mapping, which is fatal here.
        if (!pte_none(*pte)) {
            printk("remap_area_pte: page already exists\n");
            BUG();
        }
        set_pte(pte, pfn_pte(pfn, flags | _PAGE_KERNEL_BITS));
        address += PAGE_SIZE;
        pfn++;
        pte++;
    } while (address && address < end);
}

static int remap_area_pages(unsigned long address, phys_addr_t phys_addr, unsigned long size,
                            unsigned long flags)
{
    unsigned long end = address + size;
    int error = 0;

    // phys_addr now holds physical minus virtual, so adding any virtual address of the range back
    // gives its physical address.
    phys_addr -= address;
    if (&flush_cache_all && flush_cache_all)
        flush_cache_all();
    BUG_ON(address >= end);

    pgd_t *dir = pgd_offset_k(address);
    do {
        if (pgd_none(*dir) && (!__pte_alloc_kernel || __pte_alloc_kernel(dir, address))) {
            error = -ENOMEM;
            break;
        }
        remap_area_pte(pte_offset(dir, address), address, end - address, address + phys_addr, flags);
        // Steps to the next slot boundary; a wrap to zero ends the loop.
        address = (address + PGDIR_SIZE) & PGDIR_MASK;
        dir++;
    } while (address && address < end);
    if (flush_tlb_all)
        flush_tlb_all();
    return error;
}

extern "C" {

void __iomem *__ioremap(phys_addr_t phys_addr, phys_addr_t size, unsigned long flags)
{
    phys_addr_t last_addr = phys_addr + size - 1;
    // last_addr below phys_addr means the range wraps past the top of the address space.
    if (!size || last_addr < phys_addr)
        return nullptr;

    // RAM in use may not be remapped: only pages set aside as reserved.
    if (high_memory && phys_addr < __pa(high_memory)) {
        // Only RAM below high_memory is checked: every valid frame in the range must be reserved.
        for (unsigned long pfn = PFN_DOWN(phys_addr); pfn <= PFN_DOWN(last_addr); pfn++)
            if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn)))
                return nullptr;
    }

    phys_addr_t offset = phys_addr & ~PAGE_MASK;
    phys_addr &= PAGE_MASK;
    // Example: phys 0x1f000ff0, size 0x20 gives base 0x1f000000, offset 0xff0, size 0x2000, so
    // both touched pages are mapped.
    size = PAGE_ALIGN(last_addr + 1) - phys_addr;

    struct vm_struct *area = get_vm_area ? get_vm_area(size, AREA_IOREMAP) : nullptr;
    if (!area)
        return nullptr;
    area->phys_addr = phys_addr;
    unsigned long addr = (unsigned long)area->addr;
    if (remap_area_pages(addr, phys_addr, size, flags)) {
        vunmap((void *)addr);
        return nullptr;
    }
    return (void __iomem *)(addr + offset);
}

void __iounmap(const volatile void __iomem *addr)
{
    unsigned long a = (unsigned long)addr;
    // Addresses in this range are returned without any lookup.
    if (a >= 0x80000000ul && a <= 0x9ffffffful)
        return;
    struct vm_struct *p = remove_vm_area ? remove_vm_area((void *)(a & PAGE_MASK)) : nullptr;
    if (!p) {
        printk(KERN_ERR "iounmap: bad address %p\n", (void *)a);
        return;
    }
    kfree(p);
}

} // extern "C"
