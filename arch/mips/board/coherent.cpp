// Uncached aliases for coherent DMA buffers, the board's per-CPU TLB set-up
// with the wired upper-memory entry, and the caching of mappings of the
// memory device.
//
// Coherent buffers come from ordinary pages whose cached kernel address is
// in the direct map; a second, uncached mapping of the same pages is made in
// a 4 MB pool of kernel addresses with one page table of its own.
#include <asm/cpu-info.h>
#include <asm/hazards.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>

#define CONSISTENT_BASE 0xff400000ul
#define CONSISTENT_END 0xff800000ul

// Synchronous opens of the memory device get uncached mappings.
#define O_DSYNC_FLAG 0x0010u

struct device;

extern "C" {

extern unsigned long uppermem_mappings[4];

// The exception code's TLB set-up and refill-handler generator, and its
// TLB flush of a kernel range on every CPU (weak until they are linked in).
void tlb_init(void) __weak;
void build_tlb_refill_handler(void) __weak;
void flush_tlb_kernel_range(unsigned long start, unsigned long end) __weak;
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end) __weak;
int __pte_alloc_kernel(pgd_t *pgd, unsigned long address) __weak;

} // extern "C"

// One used range of the pool; the list head stands for the pool itself.
struct consistent_region {
    struct list_head list;
    unsigned long start;
    unsigned long end;
    void *cac_va;   // the cached kernel address of the first page
    int active;
};

extern "C" {

struct consistent_region consistent_head = {LIST_HEAD_INIT(consistent_head.list), CONSISTENT_BASE,
                                            CONSISTENT_END, nullptr, 0};
DEFINE_SPINLOCK(consistent_lock);
pte_t *consistent_pte;

// ----------------------------------------------------------------- TLB
static void write_wired_upper_entry(unsigned int index)
{
    write_c0_index(index);
    write_c0_entrylo0(uppermem_mappings[0]);
    write_c0_entrylo1(uppermem_mappings[1]);
    write_c0_entryhi(uppermem_mappings[2]);
    write_c0_pagemask(uppermem_mappings[3]);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
    tlbw_use_hazard();
    write_c0_pagemask(PM_4K);
}

// The second CPU shares the boot CPU's TLB geometry and its wired entry,
// written by its reset path.
void orvn_tlb_init(void)
{
    unsigned int cpu = (unsigned int)smp_processor_id();
    if (cpu == 0) {
        if (tlb_init)
            tlb_init();
        unsigned int wired = read_c0_wired();
        write_c0_wired(wired + 1);
        write_wired_upper_entry(wired);
        return;
    }
    cpu_data[cpu].tlbsize = cpu_data[0].tlbsize;
    if (build_tlb_refill_handler)
        build_tlb_refill_handler();
}

// ----------------------------------------------------- the memory device
int __uncached_access(struct file *file, unsigned long addr)
{
    if (file->f_flags & O_DSYNC_FLAG)
        return 1;
    return (addr >= 0x10000000ul && addr < 0x20000000ul) || addr > 0x9ffffffful;
}

// ------------------------------------------------------------ the pool
static int __init consistent_init(void)
{
    pgd_t *pgd = pgd_offset_k(CONSISTENT_BASE);
    if (pgd_none(*pgd) && (!__pte_alloc_kernel || __pte_alloc_kernel(pgd, CONSISTENT_BASE))) {
        printk(KERN_ERR "%s: no pte tables\n", __func__);
        return -ENOMEM;
    }
    consistent_pte = pte_offset(pgd, CONSISTENT_BASE);
    return 0;
}

int orvn_map_coherent(struct device *dev, void *cac_va, size_t size, void **uncac_va, gfp_t gfp)
{
    if (!consistent_pte)
        return -EINVAL;
    size = PAGE_ALIGN(size);
    if (!size || size > CONSISTENT_END - CONSISTENT_BASE)
        return -EINVAL;

    struct consistent_region *n = (struct consistent_region *)kmalloc(sizeof(*n), gfp);
    if (!n)
        return -EINVAL;

    // First fit in address order: the gaps are before each used range and
    // after the last one.
    unsigned long flags;
    spin_lock_irqsave(&consistent_lock, flags);
    unsigned long addr = consistent_head.start;
    struct list_head *next = &consistent_head.list;
    bool found = false;
    struct consistent_region *c;
    list_for_each_entry(c, &consistent_head.list, list) {
        if (addr + size <= c->start) {
            next = &c->list;
            found = true;
            break;
        }
        addr = c->end;
    }
    if (!found && addr + size <= consistent_head.end)
        found = true;
    if (!found) {
        spin_unlock_irqrestore(&consistent_lock, flags);
        kfree(n);
        return -EINVAL;
    }
    n->start = addr;
    n->end = addr + size;
    n->cac_va = cac_va;
    n->active = 1;
    list_add_tail(&n->list, next);
    spin_unlock_irqrestore(&consistent_lock, flags);

    // The range is ours now: its entries are written outside the lock.
    pte_t *pte = consistent_pte + ((addr - CONSISTENT_BASE) >> PAGE_SHIFT);
    unsigned long pfn = __pa(cac_va) >> PAGE_SHIFT;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE, pte++, pfn++) {
        BUG_ON(!pte_none(*pte));
        set_pte(pte, pfn_pte(pfn, _PAGE_KERNEL_BITS | _CACHE_UNCACHED));
    }
    *uncac_va = (void *)addr;
    return 0;
}

// The hardware page-table walker must not see a half-cleared pair.
static unsigned int htw_stop_count[NR_CPUS];

static void htw_stop(void)
{
    if (!(boot_cpu_data.options & MIPS_CPU_HTW))
        return;
    unsigned int cpu = (unsigned int)smp_processor_id();
    if (htw_stop_count[cpu]++ == 0) {
        write_c0_pwctl(read_c0_pwctl() & ~(1u << 31));
        back_to_back_c0_hazard();
    }
}

static void htw_start(void)
{
    if (!(boot_cpu_data.options & MIPS_CPU_HTW))
        return;
    unsigned int cpu = (unsigned int)smp_processor_id();
    if (--htw_stop_count[cpu] == 0) {
        write_c0_pwctl(read_c0_pwctl() | (1u << 31));
        back_to_back_c0_hazard();
    }
}

void orvn_unmap_coherent(void *uncac_va)
{
    unsigned long va = (unsigned long)uncac_va;
    struct consistent_region *c, *found = nullptr;
    unsigned long flags;

    spin_lock_irqsave(&consistent_lock, flags);
    list_for_each_entry(c, &consistent_head.list, list) {
        if (c->active && c->start == va) {
            found = c;
            break;
        }
    }
    if (!found) {
        spin_unlock_irqrestore(&consistent_lock, flags);
        printk(KERN_ERR "%s: invalid VA %p\n", __func__, uncac_va);
        return;
    }
    found->active = 0;
    spin_unlock_irqrestore(&consistent_lock, flags);

    pte_t *pte = consistent_pte + ((found->start - CONSISTENT_BASE) >> PAGE_SHIFT);
    for (unsigned long a = found->start; a < found->end; a += PAGE_SIZE, pte++) {
        htw_stop();
        pte_clear(pte);
        htw_start();
    }
    if (flush_tlb_kernel_range)
        flush_tlb_kernel_range(found->start, found->end);
    else if (local_flush_tlb_kernel_range)
        local_flush_tlb_kernel_range(found->start, found->end);

    spin_lock_irqsave(&consistent_lock, flags);
    list_del(&found->list);
    spin_unlock_irqrestore(&consistent_lock, flags);
    kfree(found);
}

} // extern "C"

core_initcall(consistent_init);
