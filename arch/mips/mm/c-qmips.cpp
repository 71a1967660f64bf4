// The QMIPS core's primary caches: virtually indexed instruction and data
// caches with 64-byte lines and no secondary cache.  The data cache can
// alias (a way is larger than a page), the instruction cache does not fetch
// from the data cache and DMA does not snoop, so code written by the kernel
// and buffers handed to devices need explicit maintenance.  The two hardware
// threads share the caches, so no operation has to reach the other CPU.
#include <karvo/bug.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/panic.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/r4kcache.h>
#include <asm/traps.h>

extern "C" {
// Both sizes are in bytes and are set by probe_pcache from Config1. The flush routines switch to a
// whole-cache walk once a range reaches these sizes. r4k_cache_init leaves scache_size at zero.
unsigned long icache_size, dcache_size, scache_size;
// Mask of the address bits that pick a data-cache colour; pages_do_alias in cache.cpp compares two
// addresses under it. It starts at the page mask, so no two page-aligned addresses alias until
// r4k_cache_init widens it.
unsigned long shm_align_mask = PAGE_SIZE - 1;
// The cache attribute in PTE position, set by coherency_setup. setup_protection_map ORs it into
// every protection entry, so it must be set first; cpu_cache_init keeps that order.
unsigned long _page_cachable_default;
int get_option(char **str, int *pint);
// The SMP support's; until it is in the image only the boot CPU runs, and
// it has no foreign CPU.
extern struct cpumask cpu_foreign_map[NR_CPUS] __weak;
}

// -1 means no "cca=" option was given. coherency_setup treats any value outside 0..7 as unset and
// keeps the K0 field already in Config.
static int cca = -1;

static int __init cca_setup(char *str)
{
    get_option(&str, &cca);
    return 0;
}
early_param("cca", cca_setup);

// ---------------------------------------------------------------- primitives

static void blast_dcache64(void)
{
    // Writes back and invalidates every data-cache line by index. The outer loop selects each way
    // by setting the bits from waybit up, and the inner loop covers one way at 32 lines (2 KiB)
    // per unrolled call. For a 32 KiB 4-way cache, waysize is 8 KiB and waybit is 13, so ws takes
    // 0, 8K, 16K and 24K, with four calls per way.
    unsigned long start = INDEX_BASE;
    unsigned long end = start + current_cpu_data.dcache.waysize;
    unsigned long ws_inc = 1ul << current_cpu_data.dcache.waybit;
    unsigned long ws_end = (unsigned long)current_cpu_data.dcache.ways << current_cpu_data.dcache.waybit;
    for (unsigned long ws = 0; ws < ws_end; ws += ws_inc)
        for (unsigned long addr = start; addr < end; addr += 64 * 32)
            cache64_unroll32(addr | ws, Index_Writeback_Inv_D);
}

static void blast_icache64(void)
{
    // The same index walk over the instruction cache, invalidate only, since that cache holds no
    // dirty data.
    unsigned long start = INDEX_BASE;
    unsigned long end = start + current_cpu_data.icache.waysize;
    unsigned long ws_inc = 1ul << current_cpu_data.icache.waybit;
    unsigned long ws_end = (unsigned long)current_cpu_data.icache.ways << current_cpu_data.icache.waybit;
    for (unsigned long ws = 0; ws < ws_end; ws += ws_inc)
        for (unsigned long addr = start; addr < end; addr += 64 * 32)
            cache64_unroll32(addr | ws, Index_Invalidate_I);
}

static void r4k_blast_dcache_page_dc64(unsigned long page)
{
    // Hit operations touch only lines cached for this virtual address, so page must be mapped
    // where the call runs. PAGE_SIZE / 2048 unrolled calls cover the page.
    for (unsigned long start = page; start < page + PAGE_SIZE; start += 64 * 32)
        cache64_unroll32(start, Hit_Writeback_Inv_D);
}

static void blast_icache64_page(unsigned long page)
{
    for (unsigned long start = page; start < page + PAGE_SIZE; start += 64 * 32)
        cache64_unroll32(start, Hit_Invalidate_I);
}

// Stands in for the secondary-cache hooks and for flush_cache_all.
static void cache_noop(void)
{
}

static void cache_noop_page(unsigned long page)
{
}

// Every line from the one holding start to the one holding end - 1.
#define BUILD_RANGE(name, op, cacheop)                                    \
    static void name(unsigned long start, unsigned long end)              \
    {                                                                      \
        if (start >= end)                                                  \
            return;                                                        \
        unsigned long addr = start & ~63ul;                                \
        unsigned long aend = (end - 1) & ~63ul;                            \
        for (;;) {                                                         \
            op(cacheop, addr);                                             \
            if (addr == aend)                                              \
                break;                                                     \
            addr += 64;                                                    \
        }                                                                  \
    }

// The loop stops on equality rather than on addr < end, so a range ending at the top of the
// address space cannot wrap. For example, start 0x1030 and end 0x1050 give addr 0x1000 and aend
// 0x1040: two lines. The protected variants use protected_cache_op for user addresses that may not
// be mapped.
BUILD_RANGE(blast_dcache_range, cache_op, Hit_Writeback_Inv_D)
BUILD_RANGE(blast_inv_dcache_range, cache_op, Hit_Invalidate_D)
BUILD_RANGE(blast_icache_range, cache_op, Hit_Invalidate_I)
BUILD_RANGE(protected_blast_dcache_range, protected_cache_op, Hit_Writeback_Inv_D)
BUILD_RANGE(protected_blast_icache_range, protected_cache_op, Hit_Invalidate_I)

extern "C" {
// These hooks are null until r4k_cache_init fills them, so no cache entry point may run before
// cpu_cache_init.
void (*r4k_blast_dcache)(void);
void (*r4k_blast_icache)(void);
void (*r4k_blast_scache)(void);
void (*r4k_blast_dcache_page)(unsigned long page);
void (*r4k_blast_icache_page)(unsigned long page);
void (*r4k_blast_scache_page)(unsigned long page);

void (*flush_cache_all)(void);
void (*__flush_cache_all)(void);
void (*flush_cache_mm)(struct mm_struct *mm);
void (*flush_cache_range)(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
void (*flush_icache_range)(unsigned long start, unsigned long end);
void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void (*__flush_icache_user_range)(unsigned long start, unsigned long end);
void (*__local_flush_icache_user_range)(unsigned long start, unsigned long end);
void (*__flush_cache_vmap)(void);
void (*__flush_cache_vunmap)(void);
void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
void (*flush_cache_sigtramp)(unsigned long addr);
void (*flush_icache_all)(void);
void (*local_flush_data_cache_page)(void *addr);
void (*flush_data_cache_page)(unsigned long addr);
}

// ---------------------------------------------------------------- cross-CPU rule

// Only a CPU with caches of its own needs to be told; on this SoC the two
// threads share theirs, so the foreign mask is empty and all runs here.
static bool r4k_op_needs_ipi(void)
{
    // A weak symbol that is never defined has a null address, which means the SMP support is
    // absent and there is no foreign CPU.
    if (!&cpu_foreign_map)
        return false;
    // Any nonzero word in this CPU's foreign mask names a CPU that does not share its caches.
    const struct cpumask *foreign = &cpu_foreign_map[smp_processor_id()];
    for (unsigned int i = 0; i < BITS_TO_LONGS(NR_CPUS); i++)
        if (cpumask_bits(foreign)[i])
            return true;
    return false;
}

// Runs func on the foreign CPUs first, then always on this CPU. Passing true makes the call wait,
// so argument structs on the caller's stack stay valid until every CPU is done.
static void r4k_on_each_cpu(void (*func)(void *info), void *info)
{
    if (r4k_op_needs_ipi()) {
        if (smp_call_function_many)
            smp_call_function_many(&cpu_foreign_map[smp_processor_id()], func, info, true);
        else
            call_missing("smp_call_function_many: a cache operation on the foreign CPUs");
    }
    func(info);
}

// An address space with no ASID on any CPU cannot have lines in the cache.
static bool has_valid_asid(const struct mm_struct *mm)
{
    // An ASID of zero on every CPU means the address space has never run, so no early return is
    // taken for one that has.
    for (int i = 0; i < NR_CPUS; i++)
        if (mm->context.asid[i])
            return true;
    return false;
}

// ---------------------------------------------------------------- entry points

static void local_r4k___flush_cache_all(void *args)
{
    // The data cache is written back before the instruction cache is dropped, so instruction
    // refetches read the newly written code from memory.
    r4k_blast_dcache();
    r4k_blast_icache();
}

static void r4k___flush_cache_all(void)
{
    // This is the real whole-cache flush; flush_cache_all is wired to cache_noop.
    r4k_on_each_cpu(local_r4k___flush_cache_all, nullptr);
}

static void local_r4k_flush_cache_mm(void *args)
{
    // The whole data cache, because the space's lines could sit at any virtual index. mm is not
    // used and the instruction cache is left alone.
    r4k_blast_dcache();
}

static void r4k_flush_cache_mm(struct mm_struct *mm)
{
    if (!has_valid_asid(mm))
        return;
    r4k_on_each_cpu(local_r4k_flush_cache_mm, mm);
}

static void local_r4k_flush_cache_range(void *args)
{
    struct vm_area_struct *vma = (struct vm_area_struct *)args;
    // start and end are ignored by the caller. The whole data cache is flushed, plus the
    // instruction cache only for an executable area.
    if (!has_valid_asid(vma->vm_mm))
        return;
    r4k_blast_dcache();
    if (vma->vm_flags & VM_EXEC)
        r4k_blast_icache();
}

static void r4k_flush_cache_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    r4k_on_each_cpu(local_r4k_flush_cache_range, vma);
}

// Packs the arguments for the single-pointer callback; it lives on the caller's stack while
// r4k_on_each_cpu waits.
struct flush_cache_page_args {
    struct vm_area_struct *vma;
    unsigned long addr;
    unsigned long pfn;
};

static void local_r4k_flush_cache_page(void *args)
{
    auto *fcp = (struct flush_cache_page_args *)args;
    struct vm_area_struct *vma = fcp->vma;
    unsigned long addr = fcp->addr;
    struct mm_struct *mm = vma->vm_mm;
    bool exec = vma->vm_flags & VM_EXEC;

    // With no page table or no present PTE, nothing is flushed.
    pgd_t *pgdp = pgd_offset(mm->pgd, addr);
    if (*pgdp == (pgd_t)invalid_pte_table)
        return;
    pte_t pte = *pte_offset(pgdp, addr);
    if (!pte_present(pte))
        return;

    // The running address space with a valid entry: through the user address.
    if (mm == current->active_mm && (pte & _PAGE_VALID)) {
        r4k_blast_dcache_page(addr);
        if (exec)
            r4k_blast_icache_page(addr);
        return;
    }

    // Otherwise through a kernel address of the same colour where that matters.
    struct page *page = pfn_to_page(fcp->pfn);
    // On an aliasing cache, a page with user mappings and no PG_arch_1 mark is reached through
    // kmap_coherent, which gives a kernel address of addr's colour so the hit operations find the
    // user's lines. Otherwise the linear kernel address is used.
    bool map_coherent = cpu_has_dc_aliases && page_mapcount(page) && !test_bit(PG_arch_1, &page->flags);
    unsigned long vaddr;
    if (map_coherent) {
        vaddr = (unsigned long)kmap_coherent(page, addr);
    } else {
        // Raised around the hit operations on the linear address and dropped after; the pair must
        // stay balanced on this path.
        current->pagefault_disabled++;
        vaddr = (unsigned long)page_address(page);
    }
    r4k_blast_dcache_page(vaddr);
    if (exec)
        r4k_blast_icache_page(vaddr);
    if (map_coherent)
        kunmap_coherent();
    else
        current->pagefault_disabled--;
}

static void r4k_flush_cache_page(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    // The ASID check is done before any cross-CPU call, so an address space that never ran costs
    // nothing.
    if (!has_valid_asid(vma->vm_mm))
        return;
    struct flush_cache_page_args args = {vma, addr, pfn};
    r4k_on_each_cpu(local_r4k_flush_cache_page, &args);
}

static void local_r4k_flush_data_cache_page(void *addr)
{
    r4k_blast_dcache_page((unsigned long)addr);
}

static void __local_r4k_flush_icache_range(unsigned long start, unsigned long end, bool user)
{
    // At or above the cache size, one index walk replaces the per-line loop; with a 32 KiB cache a
    // 40 KiB range takes one walk instead of 640 hit operations. The data cache goes first so the
    // instruction refill sees the written code. User ranges use the protected loops, so unmapped
    // pages in the range do not fault.
    if (end - start >= dcache_size) {
        r4k_blast_dcache();
    } else if (user) {
        protected_blast_dcache_range(start, end);
    } else {
        blast_dcache_range(start, end);
    }
    if (end - start > icache_size) {
        r4k_blast_icache();
    } else if (user) {
        protected_blast_icache_range(start, end);
    } else {
        blast_icache_range(start, end);
    }
}

static void local_r4k_flush_icache_range(unsigned long start, unsigned long end)
{
    __local_r4k_flush_icache_range(start, end, false);
}

static void local_r4k_flush_icache_user_range(unsigned long start, unsigned long end)
{
    __local_r4k_flush_icache_range(start, end, true);
}

struct flush_icache_range_args {
    unsigned long start;
    unsigned long end;
    bool user;
};

static void local_r4k_flush_icache_range_ipi(void *args)
{
    auto *fir = (struct flush_icache_range_args *)args;
    __local_r4k_flush_icache_range(fir->start, fir->end, fir->user);
}

static void __r4k_flush_icache_range(unsigned long start, unsigned long end, bool user)
{
    // Lives on the stack; this works because r4k_on_each_cpu waits for every CPU.
    struct flush_icache_range_args args = {start, end, user};
    r4k_on_each_cpu(local_r4k_flush_icache_range_ipi, &args);
}

static void r4k_flush_icache_range(unsigned long start, unsigned long end)
{
    __r4k_flush_icache_range(start, end, false);
}

static void r4k_flush_icache_user_range(unsigned long start, unsigned long end)
{
    __r4k_flush_icache_range(start, end, true);
}

static void r4k__flush_cache_vmap(void)
{
    // Any kernel alias may have lines at any index, so the whole data cache is flushed.
    r4k_blast_dcache();
}

static void r4k__flush_cache_vunmap(void)
{
    r4k_blast_dcache();
}

struct flush_kernel_vmap_range_args {
    unsigned long vaddr;
    int size;
};

static void local_r4k_flush_kernel_vmap_range(void *args)
{
    auto *vmra = (struct flush_kernel_vmap_range_args *)args;
    // size is an int; a negative value becomes a huge unsigned number here and takes the
    // whole-cache path.
    if ((unsigned long)vmra->size >= dcache_size)
        r4k_blast_dcache();
    else
        blast_dcache_range(vmra->vaddr, vmra->vaddr + vmra->size);
}

static void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size)
{
    struct flush_kernel_vmap_range_args args = {vaddr, size};
    r4k_on_each_cpu(local_r4k_flush_kernel_vmap_range, &args);
}

static void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size)
{
    // A zero size is a caller error that stops the kernel.
    BUG_ON(size == 0);
    if (size >= dcache_size)
        r4k_blast_dcache();
    else
        blast_dcache_range(addr, addr + size);
    // Completes the cache operations before the caller goes on to start the device.
    __sync();
}

static void r4k_dma_cache_inv(unsigned long addr, unsigned long size)
{
    BUG_ON(size == 0);
    // By index, which writes back what it drops even for an invalidate.
    if (size >= dcache_size)
        r4k_blast_dcache();
    else
        blast_inv_dcache_range(addr, addr + size);
    __sync();
}

// Arguments for the callback, held on the caller's stack like the other argument structs.
struct flush_cache_sigtramp_args {
    struct mm_struct *mm;
    struct page *page;
    unsigned long addr;
};

static void local_r4k_flush_cache_sigtramp(void *args)
{
    auto *fcs = (struct flush_cache_sigtramp_args *)args;
    unsigned long addr = fcs->addr;
    struct page *page = fcs->page;
    struct mm_struct *mm = fcs->mm;

    // In the running address space the user address is used directly, with protected operations
    // that tolerate an unmapped page. Only the one 64-byte line holding addr is written back and
    // invalidated.
    if (mm == current->active_mm) {
        protected_cache_op(Hit_Writeback_Inv_D, addr & ~63ul);
        protected_cache_op(Hit_Invalidate_I, addr & ~63ul);
        return;
    }
    bool map_coherent = cpu_has_dc_aliases && page_mapcount(page) && !test_bit(PG_arch_1, &page->flags);
    unsigned long vaddr;
    if (map_coherent)
        vaddr = (unsigned long)kmap_coherent(page, addr);
    else
        vaddr = (unsigned long)page_address(page);
    // Adds the offset within the page to the page's kernel address, so the same line is reached
    // through the alias.
    vaddr += addr & ~PAGE_MASK;
    cache_op(Hit_Writeback_Inv_D, vaddr & ~63ul);
    cache_op(Hit_Invalidate_I, vaddr & ~63ul);
    if (map_coherent)
        kunmap_coherent();
}

static void r4k_flush_cache_sigtramp(unsigned long addr)
{
    struct mm_struct *mm = current->mm;
    struct page *page;

    // mmap_sem is held for reading across the pin and the flush. If the page cannot be pinned,
    // nothing is flushed; a pinned page is always released with put_page.
    down_read(&mm->mmap_sem);
    if (get_user_pages_fast(addr, 1, 0, &page) == 1) {
        if (has_valid_asid(mm)) {
            struct flush_cache_sigtramp_args args = {mm, page, addr};
            r4k_on_each_cpu(local_r4k_flush_cache_sigtramp, &args);
        }
        put_page(page);
    }
    up_read(&mm->mmap_sem);
}

// The instruction cache is not virtually tagged: nothing to drop.
static void r4k_flush_icache_all(void)
{
}

// ---------------------------------------------------------------- probe and set-up

static const char *way_string[] = {
    nullptr, "direct mapped", "2-way", "3-way", "4-way", "5-way", "6-way", "7-way", "8-way",
    "9-way", "10-way", "11-way", "12-way", "13-way", "14-way", "15-way", "16-way",
};

static void probe_pcache(void)
{
    struct cpuinfo_mips *c = &current_cpu_data;
    unsigned int config = read_c0_config();
    unsigned int config1;
    unsigned int lsize;

    // Without the M bit there is no Config1, and so no cache geometry to read.
    if (!(config & MIPS_CONF_M))
        panic("Don't know how to probe P-caches on this cpu.");

    config1 = read_c0_config1();
    // The line-size field is 0 for no cache, 7 is reserved, and otherwise the size is 2 << n
    // bytes. With field 5, 64 sets-per-way code 2 (32 << 3 = 256 sets) and associativity 3 (4
    // ways), the cache is 256 × 4 × 64 = 64 KiB, waysize is 16 KiB and waybit is 14.
    lsize = (config1 >> MIPS_CONF1_IL_SHIFT) & 7;
    if (lsize == 7)
        panic("Invalid icache line size");
    c->icache.linesz = lsize ? 2 << lsize : 0;
    c->icache.sets = 32 << (((config1 >> MIPS_CONF1_IS_SHIFT) + 1) & 7);
    c->icache.ways = 1 + ((config1 >> MIPS_CONF1_IA_SHIFT) & 7);
    icache_size = (unsigned long)c->icache.sets * c->icache.ways * c->icache.linesz;
    c->icache.waysize = c->icache.ways ? icache_size / c->icache.ways : 0;
    // The count of trailing zeros equals log2 only for a power-of-two way size, which the index
    // walks rely on.
    c->icache.waybit = c->icache.waysize ? __builtin_ctz(c->icache.waysize) : 0;
    c->icache.flags = 0;
    if (config & MIPS_CONF_VI)
        c->icache.flags |= MIPS_CACHE_VTAG;

    lsize = (config1 >> MIPS_CONF1_DL_SHIFT) & 7;
    if (lsize == 7)
        panic("Invalid dcache line size");
    c->dcache.linesz = lsize ? 2 << lsize : 0;
    c->dcache.sets = 32 << (((config1 >> MIPS_CONF1_DS_SHIFT) + 1) & 7);
    c->dcache.ways = 1 + ((config1 >> MIPS_CONF1_DA_SHIFT) & 7);
    dcache_size = (unsigned long)c->dcache.sets * c->dcache.ways * c->dcache.linesz;
    c->dcache.waysize = c->dcache.ways ? dcache_size / c->dcache.ways : 0;
    c->dcache.waybit = c->dcache.waysize ? __builtin_ctz(c->dcache.waysize) : 0;
    c->dcache.flags = 0;
    // When a way exceeds a page, one physical page can sit at several indexes. For example, a 16
    // KiB way with 4 KiB pages gives four colours.
    if (c->dcache.waysize > PAGE_SIZE)
        c->dcache.flags |= MIPS_CACHE_ALIASES;

    // clear_page and copy_page may prefetch on every MIPS32-style core.
    c->options |= MIPS_CPU_PREFETCH;

    pr_info("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n", icache_size >> 10,
            (c->icache.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT", way_string[c->icache.ways],
            c->icache.linesz);
    pr_info("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n", dcache_size >> 10,
            way_string[c->dcache.ways], (c->dcache.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT",
            (c->dcache.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases", c->dcache.linesz);
}

static void r4k_cache_error_setup(void)
{
    set_uncached_handler(0x100, except_vec2_generic, 0x80);
}

static void coherency_setup(void)
{
    // An absent or out-of-range option keeps the firmware's K0 attribute. K0 is then rewritten, so
    // the kernel segment and user pages share one attribute; for example, cca 3 gives 3 <<
    // _CACHE_SHIFT.
    if (cca < 0 || cca > 7)
        cca = read_c0_config() & MIPS_CONF_K0;
    _page_cachable_default = (unsigned long)cca << _CACHE_SHIFT;
    change_c0_config(MIPS_CONF_K0, (unsigned int)cca);
}

extern "C" void r4k_cache_init(void)
{
    struct cpuinfo_mips *c = &current_cpu_data;

    // Runs first, since the sizes, ways and alias flag feed everything below.
    probe_pcache();

    // A MIPS32/MIPS64 core reports a secondary cache by its line size in Config2.
    if ((c->isa_level & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M64R2 |
                         MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)) &&
        (read_c0_config2() & MIPS_CONF2_SL))
        panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
    // No secondary cache: it is flagged absent, its size is zero, and its hooks become no-ops.
    c->scache.flags |= MIPS_CACHE_NOT_PRESENT;
    scache_size = 0;

    // The routines step by 64 bytes whatever line size the probe found.
    r4k_blast_dcache = blast_dcache64;
    r4k_blast_icache = blast_icache64;
    r4k_blast_dcache_page = r4k_blast_dcache_page_dc64;
    r4k_blast_icache_page = blast_icache64_page;
    r4k_blast_scache = cache_noop;
    r4k_blast_scache_page = cache_noop_page;

    // sets × linesz is the way size, so 256 sets × 64 bytes gives a mask of 0x3fff, and the max
    // keeps at least the page mask. The reset leaves the page mask when no data cache was found.
    shm_align_mask = PAGE_SIZE - 1;
    if (c->dcache.linesz)
        shm_align_mask = max_t(unsigned long, (unsigned long)c->dcache.sets * c->dcache.linesz - 1, PAGE_SIZE - 1);

    __flush_cache_vmap = r4k__flush_cache_vmap;
    __flush_cache_vunmap = r4k__flush_cache_vunmap;
    flush_cache_all = cache_noop;
    __flush_cache_all = r4k___flush_cache_all;
    flush_cache_mm = r4k_flush_cache_mm;
    flush_cache_page = r4k_flush_cache_page;
    flush_cache_range = r4k_flush_cache_range;
    __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
    flush_cache_sigtramp = r4k_flush_cache_sigtramp;
    flush_icache_all = r4k_flush_icache_all;
    local_flush_data_cache_page = local_r4k_flush_data_cache_page;
    flush_icache_range = r4k_flush_icache_range;
    local_flush_icache_range = local_r4k_flush_icache_range;
    __flush_icache_user_range = r4k_flush_icache_user_range;
    __local_flush_icache_user_range = local_r4k_flush_icache_user_range;
    _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
    // A write-back-only request also invalidates the lines.
    _dma_cache_wback = r4k_dma_cache_wback_inv;
    _dma_cache_inv = r4k_dma_cache_inv;

    // These routines are generated after probe_pcache has set MIPS_CPU_PREFETCH.
    build_clear_page();
    build_copy_page();

    // What the page routines and everything before this left in the caches.
    local_r4k___flush_cache_all(nullptr);

    // The attribute changes only after the full flush above.
    coherency_setup();

    // Set last; __flush_dcache_page and the cacheflush call use it.
    flush_data_cache_page = r4k_blast_dcache_page;
    board_cache_error_setup = r4k_cache_error_setup;
}

static int __init r4k_cache_init_pm(void)
{
    // Does nothing and returns success.
    return 0;
}
arch_initcall(r4k_cache_init_pm);
