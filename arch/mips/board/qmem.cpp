// Reserved memory for the media hardware: regions withheld from the page
// allocator at boot, published as I/O memory, found by drivers by address,
// and pinned for the user programs that map them.  By default the first
// controller's low memory above 64 MB is reserved; the boot option qmem
// chooses other regions or none.
#include <asm/orvnstb.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <karvo/bootmem.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/ioport.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>

#define MAX_QMEM_REGIONS 4

struct qmem_region {
    u32 addr;
    u32 size;
    int valid; // really withheld from the boot allocator
};

extern "C" {

struct qmem_region qmem_regions[MAX_QMEM_REGIONS];
unsigned int n_qmem_regions;
int qmem_disabled;
int qmem_defaults_set;

static unsigned long lower_memory_mb(void)
{
    return orvn_dram0_size_mb > 256 ? 256 : orvn_dram0_size_mb;
}

// Always 0: the option is taken, bad values are only warned about.
int __init qmem_setup(char *str)
{
    if (!str)
        return 0;
    char *p = str;
    unsigned long long size = memparse(p, &p);
    unsigned long long start = 0;
    bool has_start = *p == '@';
    bool in_range = size <= 0x40000000ull;
    if (has_start) {
        start = memparse(p + 1, &p);
        if (start > 0x80000000ull)
            in_range = false;
    }
    if (!in_range) {
        printk(KERN_WARNING "qmem: argument '%s' is out of range, ignoring\n", str);
        return 0;
    }
    if (size == 0) {
        printk(KERN_INFO "qmem: disabling reserved memory\n");
        qmem_disabled = 1;
        return 0;
    }
    if ((size & (PAGE_SIZE - 1)) || (start & (PAGE_SIZE - 1))) {
        printk(KERN_WARNING "qmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
        return 0;
    }
    if (!has_start) {
        unsigned long long lower = (unsigned long long)lower_memory_mb() << 20;
        if (size >= lower) {
            printk(KERN_WARNING "qmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str,
                   orvn_dram0_size_mb);
            return 0;
        }
        // At the top of lower memory.
        start = lower - size;
    }
    if (n_qmem_regions == MAX_QMEM_REGIONS) {
        printk(KERN_WARNING "qmem: too many regions, ignoring extras\n");
        return 0;
    }
    qmem_regions[n_qmem_regions].addr = (u32)start;
    qmem_regions[n_qmem_regions].size = (u32)size;
    qmem_regions[n_qmem_regions].valid = 0;
    n_qmem_regions++;
    return 0;
}

static void __init qmem_apply_defaults(void)
{
    qmem_defaults_set = 1;
    if (qmem_disabled) {
        n_qmem_regions = 0;
        return;
    }
    if (n_qmem_regions || orvn_dram0_size_mb <= 64)
        return;
    unsigned long size_mb = orvn_dram0_size_mb <= 256 ? orvn_dram0_size_mb - 64 : 192;
    qmem_regions[0].addr = 64u << 20;
    qmem_regions[0].size = (u32)(size_mb << 20);
    qmem_regions[0].valid = 0;
    n_qmem_regions = 1;
}

// Frees a low RAM range to the boot allocator except the regions wholly
// inside it, which become valid.  A region that straddles the range's edge
// stays invalid and its RAM is freed.
void __init orvn_free_bootmem(unsigned long start, unsigned long size)
{
    if (!qmem_defaults_set)
        qmem_apply_defaults();

    while (size) {
        int best = -1;
        for (unsigned int i = 0; i < n_qmem_regions; i++) {
            const struct qmem_region &r = qmem_regions[i];
            if (r.addr < start || (unsigned long long)r.addr + r.size > (unsigned long long)start + size)
                continue;
            if (best < 0 || r.addr < qmem_regions[best].addr)
                best = (int)i;
        }

        if (best >= 0 && qmem_regions[best].addr == start) {
            struct qmem_region &r = qmem_regions[best];
            printk(KERN_INFO "qmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
                   (unsigned long)r.size >> 20, (unsigned long)r.addr >> 20, (unsigned long)r.size,
                   (unsigned long)r.addr);
            r.valid = 1;
            start += r.size;
            size -= r.size;
            continue;
        }

        unsigned long chunk = best >= 0 ? qmem_regions[best].addr - start : size;
        printk(KERN_DEBUG "qmem: adding %lu MB KARVO region at %lu MB (0x%08lx@0x%08lx)\n", chunk >> 20,
               start >> 20, chunk, start);
        free_bootmem(start, chunk);
        start += chunk;
        size -= chunk;
    }
}

// The second controller, or what the first has beyond 1 GB.
static int __init orvn_memc1_qmem(void)
{
    if (!orvn_dram1_size_mb || orvn_dram1_karvo_mb >= orvn_dram1_size_mb ||
        n_qmem_regions >= MAX_QMEM_REGIONS)
        return 0;
    u32 start = (u32)(orvn_dram1_start + (orvn_dram1_karvo_mb << 20));
    u32 size = (u32)((orvn_dram1_size_mb - orvn_dram1_karvo_mb) << 20);
    struct qmem_region &r = qmem_regions[n_qmem_regions++];
    r.addr = start;
    r.size = size;
    r.valid = 1;
    printk(KERN_INFO "qmem: adding extra %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
           (unsigned long)size >> 20, (unsigned long)start >> 20, (unsigned long)size, (unsigned long)start);
    return 0;
}

// Failures are silent: the regions stay reserved either way.
static int __init qmem_region_setup(void)
{
    if (!slab_is_available || !slab_is_available())
        return 0;
    int n = 0;
    for (unsigned int i = 0; i < n_qmem_regions; i++) {
        const struct qmem_region &q = qmem_regions[i];
        if (!q.valid)
            continue;
        struct resource *r = (struct resource *)kzalloc(sizeof(*r), GFP_KERNEL);
        char *name = (char *)kzalloc(128, GFP_KERNEL);
        if (!r || !name) {
            kfree(r);
            kfree(name);
            break;
        }
        snprintf(name, 128, "qmem.%d", n);
        r->name = name;
        r->start = q.addr;
        r->end = q.addr + q.size - 1;
        r->flags = IORESOURCE_MEM;
        insert_resource(&iomem_resource, r);
        n++;
    }
    return 0;
}

int qmem_find_region(unsigned long addr, unsigned long size)
{
    int n = 0;
    for (unsigned int i = 0; i < n_qmem_regions; i++) {
        const struct qmem_region &r = qmem_regions[i];
        if (!r.valid)
            continue;
        if (r.addr <= addr && (unsigned long long)addr + size <= (unsigned long long)r.addr + r.size)
            return n;
        n++;
    }
    return -ENOENT;
}

int qmem_region_info(int idx, unsigned long *addr, unsigned long *size)
{
    int n = 0;
    for (unsigned int i = 0; i < n_qmem_regions; i++) {
        const struct qmem_region &r = qmem_regions[i];
        if (!r.valid)
            continue;
        if (n++ == idx) {
            *addr = r.addr;
            *size = r.size;
            return 0;
        }
    }
    return -ENOENT;
}

// The pinning hook for mappings of reserved memory: only pages that lie in
// a valid region are handed out.
int qmem_get_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start, struct page **page)
{
    if (!mm || !mm->pgd)
        return -EFAULT;
    pgd_t *pgd = pgd_offset(mm->pgd, start);
    if (pgd_none(*pgd))
        return -EFAULT;
    pte_t pte = *pte_offset(pgd, start);
    if (pte_none(pte))
        return -EFAULT;
    unsigned long pfn = pte_pfn(pte);
    if (!pfn_valid(pfn))
        return -EFAULT;
    if (qmem_find_region(PFN_PHYS(pfn), PAGE_SIZE) < 0)
        return -EFAULT;
    *page = pfn_to_page(pfn);
    get_page(*page);
    return 0;
}

} // extern "C"

early_param("qmem", qmem_setup);
core_initcall(orvn_memc1_qmem);
arch_initcall(qmem_region_setup);
