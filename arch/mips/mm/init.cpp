// The architecture's memory set-up: the zones at paging_init, the hand-over
// and the zero page at mem_init, the release of the init sections, the
// memory attribute registers, and colour-matched temporary mappings of user
// pages for the copies that would otherwise alias in the data cache.
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/hazards.h>
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>
#include <asm/pgtable.h>
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/string.h>

extern "C" {

extern char __init_begin[], __init_end[];

// The cache maintenance slots: the cache code owns and fills them.
extern void (*flush_data_cache_page)(unsigned long addr) __weak;
extern void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn) __weak;

struct page *mem_map;
unsigned long max_mapnr;
void *high_memory;
unsigned long empty_zero_page;
unsigned long zero_page_mask;

// ------------------------------------------------------------------ boot
void __init paging_init(void)
{
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {};

    pagetable_init();
    max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
    free_area_init_nodes(max_zone_pfns);
}

// Cores with virtual coherency exceptions need a zero page of every colour.
#define CPU_OPT_VCE (1ull << 10)

void __init setup_zero_pages(void)
{
    unsigned int order = (boot_cpu_data.options & CPU_OPT_VCE) ? 3 : 0;

    empty_zero_page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
    if (!empty_zero_page)
        panic("Oh boy, that early out of memory?");

    struct page *page = virt_to_page((void *)empty_zero_page);
    split_page(page, order);
    for (unsigned int i = 0; i < (1u << order); i++, page++) {
        SetPageReserved(page);
        adjust_managed_page_count(page, -1);
    }
    zero_page_mask = ((PAGE_SIZE << order) - 1) & PAGE_MASK;
}

// ---------------------------------------------------- attribute registers
#define read_c0_maari() __read_32bit_c0_register(17, 2)
#define write_c0_maari(val) __write_32bit_c0_register(17, 2, val)
#define read_c0_maar() __read_32bit_c0_register(17, 1)
#define write_c0_maar(val) __write_32bit_c0_register(17, 1, val)

#define MIPS_MAAR_VALID 0x1u
#define MIPS_MAAR_S 0x2u
#define MIPS_MAAR_ADDR 0xfffff000u
#define MIPS_MAAR_ADDR_SHIFT 4

struct maar_config {
    phys_addr_t lower;
    phys_addr_t upper;
    unsigned int attrs;
};

// What the boot CPU programmed, for the other CPU to repeat.
static struct maar_config recorded_cfg[3];
static unsigned int num_recorded;

// Upper bound in the even register, lower in the odd one.
static void write_maar_pair(unsigned int idx, phys_addr_t lower, phys_addr_t upper, unsigned int attrs)
{
    write_c0_maari(idx << 1);
    back_to_back_c0_hazard();
    write_c0_maar(((upper >> MIPS_MAAR_ADDR_SHIFT) & MIPS_MAAR_ADDR) | attrs);
    back_to_back_c0_hazard();
    write_c0_maari((idx << 1) | 1);
    back_to_back_c0_hazard();
    write_c0_maar(((lower >> MIPS_MAAR_ADDR_SHIFT) & MIPS_MAAR_ADDR) | attrs);
    back_to_back_c0_hazard();
}

unsigned int platform_maar_init(unsigned int num_pairs)
{
    struct maar_config cfg[BOOT_MEM_MAP_MAX];
    unsigned int num_configured = 0, num_cfg = 0;

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry &e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM)
            continue;
        cfg[num_cfg].lower = ALIGN(e.addr, 0x10000);
        cfg[num_cfg].upper = ALIGN_DOWN(e.addr + e.size, 0x10000) - 1;
        cfg[num_cfg].attrs = MIPS_MAAR_S;
        num_cfg++;
    }
    for (unsigned int i = 0; i < num_cfg && num_configured < num_pairs; i++, num_configured++)
        write_maar_pair(num_configured, cfg[i].lower, cfg[i].upper, cfg[i].attrs | MIPS_MAAR_VALID);
    if (num_cfg > num_pairs)
        printk(KERN_WARNING "Not enough MAAR pairs (%u) for all bootmem regions (%u)\n", num_pairs, num_cfg);
    return num_configured;
}

void maar_init(void)
{
    if (!(boot_cpu_data.options & MIPS_CPU_MAAR))
        return;

    write_c0_maari(~0u);
    back_to_back_c0_hazard();
    unsigned int num_maars = read_c0_maari() + 1;
    WARN_ON(num_maars % 2);
    unsigned int num_pairs = num_maars / 2;
    unsigned int used;

    if (num_recorded) {
        for (unsigned int i = 0; i < num_recorded; i++)
            write_maar_pair(i, recorded_cfg[i].lower, recorded_cfg[i].upper,
                            recorded_cfg[i].attrs | MIPS_MAAR_VALID);
        used = num_recorded;
    } else {
        used = platform_maar_init(num_pairs);
    }

    for (unsigned int i = used * 2; i < num_maars; i++) {
        write_c0_maari(i);
        back_to_back_c0_hazard();
        write_c0_maar(0);
        back_to_back_c0_hazard();
    }

    if (num_recorded)
        return;
    printk(KERN_INFO "MAAR configuration:\n");
    for (unsigned int i = 0; i < num_pairs; i++) {
        write_c0_maari(i << 1);
        back_to_back_c0_hazard();
        u32 upper = read_c0_maar();
        write_c0_maari((i << 1) | 1);
        back_to_back_c0_hazard();
        u32 lower = read_c0_maar();
        printk(KERN_INFO "  [%d]: ", i);
        if (!(lower & MIPS_MAAR_VALID) || !(upper & MIPS_MAAR_VALID)) {
            printk(KERN_CONT "disabled\n");
            continue;
        }
        phys_addr_t lo = (phys_addr_t)(lower & MIPS_MAAR_ADDR) << MIPS_MAAR_ADDR_SHIFT;
        phys_addr_t hi = ((phys_addr_t)(upper & MIPS_MAAR_ADDR) << MIPS_MAAR_ADDR_SHIFT) | 0xffff;
        printk(KERN_CONT "%pa-%pa", &lo, &hi);
        if (lower & MIPS_MAAR_S)
            printk(KERN_CONT " speculate");
        printk(KERN_CONT "\n");
        // Recorded only when what was programmed fits the record.
        if (used <= 3 && num_recorded < used) {
            recorded_cfg[num_recorded].lower = lo;
            recorded_cfg[num_recorded].upper = hi;
            recorded_cfg[num_recorded].attrs = lower & MIPS_MAAR_S;
            num_recorded++;
        }
    }
}

void __init mem_init(void)
{
    max_mapnr = max_low_pfn;
    high_memory = __va(PFN_PHYS(max_low_pfn));
    maar_init();
    free_all_bootmem();
    setup_zero_pages();
    mem_init_print_info(nullptr);
}

// An optional release hook of the board for the init sections.
void (*free_init_pages_eva)(void *begin, void *end);

// The init sections proper: the per-CPU template after them stays, it is
// the copy the boot CPU works on when the per-CPU areas are not set up.
void free_initmem(void)
{
    prom_free_prom_memory();
    if (free_init_pages_eva)
        free_init_pages_eva((void *)__init_begin, (void *)__init_end);
    else
        free_reserved_area(__init_begin, __init_end, 0xcc, "unused kernel");
}

int page_is_ram(unsigned long pagenr)
{
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry &e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM)
            continue;
        unsigned long start = PFN_UP(e.addr);
        unsigned long end = (unsigned long)((e.addr + e.size) >> PAGE_SHIFT);
        if (pagenr >= start && pagenr < end)
            return 1;
    }
    return 0;
}

// ------------------------------------------------- coherent temporary maps
// The window's pages share address bits 12-14 (the cache colour) with the
// user address: eight colours, and eight more pages for interrupts, which
// may map while a task's mapping is active.
#define KMAP_COLOURS 8

static inline u32 unique_entryhi(unsigned int idx)
{
    return 0x80000000u + idx * 0x2000u;
}

unsigned long kmap_coherent_vaddr(unsigned long addr)
{
    unsigned long idx = (addr >> PAGE_SHIFT) & (KMAP_COLOURS - 1);
    if (in_interrupt())
        idx += KMAP_COLOURS;
    return KMAP_COHERENT_BASE + idx * PAGE_SIZE;
}

void *kmap_coherent(struct page *page, unsigned long addr)
{
    BUG_ON(PageDcacheDirty(page));

    struct task_struct *task = current;
    if (task)
        task->pagefault_disabled++;
    barrier();

    unsigned long vaddr = kmap_coherent_vaddr(addr);
    pte_t pte = pfn_pte(page_to_pfn(page), _page_cachable_default | _PAGE_KERNEL_BITS);
    u32 entrylo = (u32)pte_to_entrylo(pte, (boot_cpu_data.options & MIPS_CPU_RIXI) != 0);

    unsigned long flags = arch_local_irq_save();
    u32 old_ctx = read_c0_entryhi();
    write_c0_entryhi((u32)(vaddr & (PAGE_MASK << 1)));
    write_c0_entrylo0(entrylo);
    write_c0_entrylo1(entrylo);
    unsigned int tlbidx = read_c0_wired();
    write_c0_wired(tlbidx + 1);
    write_c0_index(tlbidx);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
    tlbw_use_hazard();
    write_c0_entryhi(old_ctx);
    arch_local_irq_restore(flags);

    return (void *)vaddr;
}

// Mappings nest like a stack: the last one made goes first.
void kunmap_coherent(void)
{
    unsigned long flags = arch_local_irq_save();
    u32 old_ctx = read_c0_entryhi();
    unsigned int wired = read_c0_wired() - 1;
    write_c0_wired(wired);
    write_c0_index(wired);
    write_c0_entryhi(unique_entryhi(wired));
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
    tlbw_use_hazard();
    write_c0_entryhi(old_ctx);
    arch_local_irq_restore(flags);

    barrier();
    struct task_struct *task = current;
    if (task) {
        task->pagefault_disabled--;
        WARN_ON(task->pagefault_disabled < 0);
    }
}

// A user mapping exists and the data cache holds nothing newer at the
// kernel address: the user-colour alias is the coherent way in.
static bool use_coherent_alias(struct page *page)
{
    return atomic_read(&page->_mapcount) >= 0 && !PageDcacheDirty(page);
}

void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr, struct vm_area_struct *vma)
{
    void *vto = page_address(to);

    if (use_coherent_alias(from)) {
        void *vfrom = kmap_coherent(from, vaddr);
        copy_page(vto, vfrom);
        kunmap_coherent();
    } else {
        copy_page(vto, page_address(from));
    }
    if (&flush_data_cache_page && flush_data_cache_page)
        flush_data_cache_page((unsigned long)vto);
    __asm__ __volatile__("sync" ::: "memory");
}

void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr, void *dst,
                       const void *src, unsigned long len)
{
    if (use_coherent_alias(page)) {
        void *vto = (char *)kmap_coherent(page, vaddr) + (vaddr & ~PAGE_MASK);
        memcpy(vto, src, len);
        kunmap_coherent();
    } else {
        memcpy(dst, src, len);
        SetPageDcacheDirty(page);
    }
    if ((vma->vm_flags & VM_EXEC) && &flush_cache_page && flush_cache_page)
        flush_cache_page(vma, vaddr, page_to_pfn(page));
}

void copy_from_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr, void *dst,
                         const void *src, unsigned long len)
{
    if (use_coherent_alias(page)) {
        void *vfrom = (char *)kmap_coherent(page, vaddr) + (vaddr & ~PAGE_MASK);
        memcpy(dst, vfrom, len);
        kunmap_coherent();
    } else {
        memcpy(dst, src, len);
        SetPageDcacheDirty(page);
    }
}

} // extern "C"
