// Cache set-up and page-cache coherence.  The data cache aliases, so a page
// written through its kernel address may hold dirty lines at an index its
// user mapping does not use: such pages are marked and flushed when they get
// a user mapping.  Also the cacheflush call with the SoC's read-ahead cache.
#include <karvo/bitops.h>
#include <karvo/errno.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/r4kcache.h>
#include <asm/uaccess.h>

extern "C" {
// Filled by setup_protection_map, with every entry carrying the cacheable attribute and the
// present bit.
unsigned long protection_map[16];
extern void (*r4k_blast_dcache)(void);
extern void (*r4k_blast_scache)(void);
extern void (*r4k_blast_dcache_page)(unsigned long page);
}

// cacheflush selector bits.
#define ICACHE 0x1u
#define DCACHE 0x2u
#define BCACHE (ICACHE | DCACHE)
// When CACHE_PREFETCH is given alone, orvn_cacheflush touches only the read-ahead cache.
#define CACHE_PREFETCH 0x80000000u

static bool pages_do_alias(unsigned long addr1, unsigned long addr2)
{
    // Two addresses alias when they differ in any colour bit. With mask 0x3fff, 0x1000 and 0x5000
    // differ only in 0x4000, so they do not alias; 0x1000 and 0x2000 do.
    return ((addr1 ^ addr2) & shm_align_mask) != 0;
}

static bool page_dcache_dirty(struct page *page)
{
    // PG_arch_1 marks a page whose kernel-address flush was deferred.
    return test_bit(PG_arch_1, &page->flags);
}

static void setup_protection_map(void)
{
    const unsigned long c = _page_cachable_default;
    const unsigned long P = _PAGE_PRESENT, W = _PAGE_WRITE, NX = _PAGE_NO_EXEC, NR = _PAGE_NO_READ;

    // With RIXI, entries for non-executable access get NX and unreadable ones get NR. Without
    // RIXI, only NR is available.
    if (cpu_has_rixi) {
        protection_map[0] = c | P | NX | NR;
        protection_map[1] = c | P | NX;
        protection_map[2] = c | P | NX | NR;
        protection_map[3] = c | P | NX;
        protection_map[4] = c | P;
        protection_map[5] = c | P;
        protection_map[6] = c | P;
        protection_map[7] = c | P;
        protection_map[8] = c | P | NX | NR;
        protection_map[9] = c | P | NX;
        protection_map[10] = c | P | W | NX | NR;
        protection_map[11] = c | P | W | NX;
        protection_map[12] = c | P;
        protection_map[13] = c | P;
        protection_map[14] = c | P | W;
        protection_map[15] = c | P | W;
    } else {
        protection_map[0] = c | P | NR;
        protection_map[1] = c | P;
        protection_map[2] = c | P;
        protection_map[3] = c | P;
        protection_map[4] = c | P;
        protection_map[5] = c | P;
        protection_map[6] = c | P;
        protection_map[7] = c | P;
        protection_map[8] = c | P | NR;
        protection_map[9] = c | P;
        protection_map[10] = c | P | W | NR;
        protection_map[11] = c | P | W;
        protection_map[12] = c | P;
        protection_map[13] = c | P;
        protection_map[14] = c | P | W;
        protection_map[15] = c | P | W;
    }
}

extern "C" void cpu_cache_init(void)
{
    // r4k_cache_init must run first, since it sets _page_cachable_default that the map uses.
    if (cpu_has_4k_cache)
        r4k_cache_init();
    setup_protection_map();
}

extern "C" void __flush_dcache_page(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    // Nobody maps the file: defer the flush to the first user mapping.  Only
    // the page cache gives a page a file mapping, and it brings mapping_mapped.
    if (mapping && mapping_mapped && !mapping_mapped(mapping)) {
        set_bit(PG_arch_1, &page->flags);
        return;
    }
    // Otherwise the page is flushed now, through its kernel address.
    flush_data_cache_page((unsigned long)page_address(page));
}

extern "C" void __flush_anon_page(struct page *page, unsigned long vmaddr)
{
    unsigned long addr = (unsigned long)page_address(page);
    // When the kernel and user addresses share a colour, they use the same lines and nothing needs
    // flushing.
    if (!pages_do_alias(addr, vmaddr))
        return;
    // A mapped page that is not marked is flushed through a kernel alias of the user's colour.
    // Otherwise it is flushed through its linear address.
    if (page_mapped(page) && !page_dcache_dirty(page)) {
        void *kaddr = kmap_coherent(page, vmaddr);
        flush_data_cache_page((unsigned long)kaddr);
        kunmap_coherent();
    } else {
        flush_data_cache_page(addr);
    }
}

extern "C" void __update_cache(unsigned long address, unsigned long pte)
{
    unsigned long pfn = pte >> _PFN_SHIFT;
    if (!pfn_valid(pfn))
        return;
    struct page *page = pfn_to_page(pfn);
    // Only pages marked by __flush_dcache_page are flushed, and the mark is cleared afterwards, so
    // there is one flush per mark.
    if (!page_dcache_dirty(page))
        return;
    // Without RIXI any page may be executed, so the flush always happens.
    bool exec = cpu_has_rixi ? !(pte & _PAGE_NO_EXEC) : true;
    unsigned long addr = (unsigned long)page_address(page);
    if (exec || pages_do_alias(addr, address & PAGE_MASK))
        flush_data_cache_page(addr);
    clear_bit(PG_arch_1, &page->flags);
}

// ---------------------------------------------------------------- the read-ahead cache

extern "C" void orvn_get_cache_info(struct orvn_cache_info *info)
{
    info->max_writeback = 64;
    info->max_writethrough = 256;
    info->prefetch_enabled = 1;
}

// ---------------------------------------------------------------- cacheflush

static bool user_page_present(struct mm_struct *mm, unsigned long addr)
{
    // The same two-level lookup as local_r4k_flush_cache_page: no table or no present PTE means
    // absent.
    pgd_t *pgdp = pgd_offset(mm->pgd, addr);
    if (*pgdp == (pgd_t)invalid_pte_table)
        return false;
    return pte_present(*pte_offset(pgdp, addr));
}

extern "C" int orvn_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
{
    if (cache == CACHE_PREFETCH) {
        orvn_inv_prefetch(addr, bytes);
        return 0;
    }
    // Returns without the DCACHE branch, because the user icache path already writes back the
    // data-cache range first.
    if (cache & ICACHE) {
        // The user variant skips pages that are not mapped.
        __flush_icache_user_range(addr, addr + bytes);
        return 0;
    }
    if (cache & DCACHE) {
        // A zero size cannot arrive through SyS_cacheflush.
        if (bytes == 0 || bytes >= dcache_size) {
            r4k_blast_dcache();
            r4k_blast_scache();
            __sync();
            return 0;
        }
        struct mm_struct *mm = current->mm;
        down_read(&mm->mmap_sem);
        // Flushes page by page; with 4 KiB pages, addr 0x1ff0 and 32 bytes cover pages 0x1000 and
        // 0x2000. At an absent page it returns -EFAULT, with earlier pages already flushed.
        for (unsigned long page = addr & PAGE_MASK; page < addr + bytes; page += PAGE_SIZE) {
            if (!user_page_present(mm, page)) {
                up_read(&mm->mmap_sem);
                return -EFAULT;
            }
            r4k_blast_dcache_page(page);
        }
        up_read(&mm->mmap_sem);
    }
    if (cache & CACHE_PREFETCH)
        orvn_inv_prefetch(addr, bytes);
    __sync();
    return 0;
}

extern "C" long SyS_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
{
    // A zero-length request succeeds without doing anything.
    if (bytes == 0)
        return 0;
    if (!__access_ok(addr, bytes))
        return -EFAULT;
    return orvn_cacheflush(addr, bytes, cache);
}

extern "C" long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
    __attribute__((alias("SyS_cacheflush")));
