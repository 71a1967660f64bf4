// The bare board's memory model for the suites, and the stand-ins.
#include "env.h"

#include <karvo/bootmem.h>
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/memblock.h>
#include <karvo/mm.h>
#include <karvo/panic.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <asm/pgtable-bits.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>

extern "C" {
// The linker symbol for the end of the image; the constructor rounds its physical address up to a
// page frame number to place the boot bitmap after the kernel.
extern char _end[];
extern char __per_cpu_start[], __per_cpu_end[];
}

// ------------------------------------------------------------- stand-ins
static char log_text[128 * 1024];
// The number of bytes held in log_text. vprintk keeps it at most one below the buffer's size, so
// the terminator always fits.
static unsigned int log_len;
// Both warning paths increment this count. mm_log_clear does not reset it.
static unsigned int warnings;
// Each add_taint sets bit `flag` here, so flag must be below the bit width of unsigned long.
static unsigned long taints;

extern "C" {

// Weak: an image that links the real ones uses those.
__weak volatile unsigned long jiffies;
__weak enum system_states system_state;
// The default before any setup. mm_env_percpu_setup raises it to NR_CPUS.
__weak unsigned int nr_cpu_ids = 2;
__weak struct cpumask __cpu_online_mask;
__weak struct cpumask __cpu_possible_mask;
__weak struct cpumask __cpu_present_mask;
__weak unsigned long __per_cpu_offset[NR_CPUS];
__weak int oops_in_progress;

// Formats into a 1024-byte buffer, so longer messages are cut short. It then drops the level
// prefix and appends the rest to the log until only the terminator's byte is left. Later output is
// lost once the log is full. The return value counts the text after the prefix, whether or not all
// of it was stored.
int vprintk(const char *fmt, va_list args)
{
    char buf[1024];
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    const char *text = printk_skip_level(buf);
    n -= (int)(text - buf);
    for (int i = 0; i < n && log_len + 1 < sizeof(log_text); i++)
        log_text[log_len++] = text[i];
    log_text[log_len] = '\0';
    return n;
}

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprintk(fmt, args);
    va_end(args);
    return n;
}

// Logs the panic line, then traps, so a panic stops the image instead of returning to the caller.
__noreturn void panic(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    printk("Kernel panic - not syncing: ");
    vprintk(fmt, args);
    va_end(args);
    __builtin_trap();
}

void warn_slowpath_null(const char *file, int line)
{
    warnings++;
    printk("WARNING: at %s:%d\n", file, line);
}

// Counts and logs the location the same way warn_slowpath_null does, then appends the caller's
// message to the log unchanged.
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    warnings++;
    printk("WARNING: at %s:%d\n", file, line);
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

// lockdep_ok is ignored; only the flag's bit is kept.
void add_taint(unsigned flag, int lockdep_ok)
{
    taints |= 1UL << flag;
}

// Weak: the processor's own clear_page may be linked.
__weak void clear_page(void *page)
{
    memset(page, 0, PAGE_SIZE);
}

} // extern "C"

const char *mm_log(void)
{
    return log_text;
}

bool mm_log_contains(const char *text)
{
    return strstr(log_text, text) != nullptr;
}

// Counts matches that do not overlap, because p moves past each whole match. For example, "aa" in
// "aaaa" counts 2 and in "aaa" counts 1.
unsigned int mm_log_count(const char *text)
{
    unsigned int n = 0;
    size_t len = strlen(text);
    for (const char *p = log_text; (p = strstr(p, text)); p += len)
        n++;
    return n;
}

// Clears only the text. The warning and taint counts carry on.
void mm_log_clear(void)
{
    log_len = 0;
    log_text[0] = '\0';
}

unsigned int mm_warnings(void)
{
    return warnings;
}

unsigned long mm_taint(void)
{
    return taints;
}

// All offsets are zero, so every CPU's per-CPU accesses reach the template copy. CPUs 0 to
// possible-1 become possible and present, and CPUs 0 to online-1 become online. With (2, 1), CPUs
// 0 and 1 are possible and present, and only CPU 0 is online.
void mm_env_percpu_setup(unsigned int possible, unsigned int online)
{
    // Every CPU works on the template until setup_per_cpu_areas.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        __per_cpu_offset[cpu] = 0;
    nr_cpu_ids = NR_CPUS;
    cpumask_clear(&__cpu_possible_mask);
    cpumask_clear(&__cpu_online_mask);
    for (unsigned int cpu = 0; cpu < possible; cpu++)
        __cpumask_set_cpu(cpu, &__cpu_possible_mask);
    for (unsigned int cpu = 0; cpu < online; cpu++)
        __cpumask_set_cpu(cpu, &__cpu_online_mask);
    cpumask_copy(&__cpu_present_mask, &__cpu_possible_mask);
}

// Early options go through the boot-option table, as the command line's would.
static void run_early_options(const char *options)
{
    // Static, so the strings handed to setup functions outlive the call. strlcpy cuts input longer
    // than 255 characters.
    static char buf[256];
    strlcpy(buf, options, sizeof(buf));
    char *p = buf;
    // Splits on single spaces, and each word on its first '='. "movablecore=16M quiet" calls the
    // early handlers for "movablecore" with "16M" and for "quiet" with a null value. Every
    // matching early entry is called.
    while (*p) {
        char *opt = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = '\0';
        char *val = strchr(opt, '=');
        if (val)
            *val++ = '\0';
        for (const struct obs_kernel_param *k = __setup_start; k < __setup_end; k++)
            if (k->early && strcmp(k->str, opt) == 0)
                k->setup_func(val);
    }
}

// The cache set-up's part of a boot, where the cache code is in the image:
// the data cache does not alias in the suites, and ordinary pages are
// cacheable non-coherent.
static void cache_nothing(void)
{
}

extern "C" {
extern void (*__flush_cache_vmap)(void) __weak;
extern void (*__flush_cache_vunmap)(void) __weak;
extern unsigned long _page_cachable_default __weak;
}

// Each of these is a weak reference whose address is null when the cache code is not linked. The
// stores therefore happen only where the variable exists.
static void cache_setup(void)
{
    if (&__flush_cache_vmap)
        __flush_cache_vmap = cache_nothing;
    if (&__flush_cache_vunmap)
        __flush_cache_vunmap = cache_nothing;
    if (&_page_cachable_default)
        _page_cachable_default = _CACHE_CACHABLE_NONCOHERENT;
}

// The thread info is bound to the test task before anything else, because the boot steps below run
// as that task on CPU 0.
mm_test_boot::mm_test_boot(const struct mm_boot_options &opts) : thread_(), task_{}
{
    cache_setup();
    thread_.ti()->task = &task_;
    thread_.ti()->cpu = 0;
    task_.prio = 120;
    strlcpy(task_.comm, "ktest", sizeof(task_.comm));
    mm_env_percpu_setup(2, 1);
    mm_log_clear();

    // Runs before memblock and the zones, so options such as movablecore can still change how the
    // zones are sized.
    if (opts.early_options)
        run_early_options(opts.early_options);

    // With PAGE_SHIFT 12, 64 MiB of RAM gives 16384 frames.
    unsigned long ram_pfns = opts.ram_bytes >> PAGE_SHIFT;
    unsigned long image_end = PFN_UP(__pa(_end));

    // As the board does: the RAM to memblock, the bitmap after the image,
    // everything above the image freed, the bitmap reserved.
    memblock_add_node(0, opts.ram_bytes, 0);
    // Puts the bootmem bitmap at the first frame after the image and returns its size in bytes.
    // The free step must come before the reserve step, or the free would also release the bitmap's
    // own pages.
    unsigned long map_bytes = init_bootmem_node(NODE_DATA(0), image_end, 0, ram_pfns);
    free_bootmem(PFN_PHYS(image_end), opts.ram_bytes - PFN_PHYS(image_end));
    (void)reserve_bootmem(PFN_PHYS(image_end), map_bytes, BOOTMEM_DEFAULT);
    // The low range covers all of RAM, so there are no high-memory frames.
    min_low_pfn = 0;
    max_low_pfn = max_pfn = ram_pfns;

    memory_present(0, 0, ram_pfns);
    sparse_init();

    // Only the first zone type is bounded, at the top of RAM. The others are given no limit of
    // their own here.
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {ram_pfns, 0};
    free_area_init_nodes(max_zone_pfns);

    // start_kernel's order: the per-CPU areas come before the zone lists.
    setup_per_cpu_areas();
    build_all_zonelists(nullptr, nullptr);
    // Without this, the zones keep the boot page set.
    if (opts.own_pagesets)
        setup_per_cpu_pageset();
    // The boot allocator still owns every page here, and no watermarks have been computed.
    if (opts.stop_before_handover)
        return;
    free_all_bootmem();
    if (opts.watermarks)
        init_per_zone_wmark_min();
}

// Only the CPU number in the thread info changes. The per-CPU copies follow it through the offsets
// that setup_per_cpu_areas filled in.
void mm_test_boot::become_cpu(unsigned int cpu)
{
    thread_.ti()->cpu = cpu;
}

// Takes no lock. For example, three order-2 blocks count as 3 << 2 = 12 pages.
unsigned long mm_buddy_free_pages(struct zone *zone)
{
    unsigned long pages = 0;
    for (unsigned int order = 0; order < MAX_ORDER; order++)
        pages += zone->free_area[order].free_count << order;
    return pages;
}

// The return value is the number of the first check that fails, in walk order. For example, an
// order-2 head at pfn 6 gives 6 & 3 = 2 and returns 3. Check 5 only looks inside each block, not
// across blocks.
int mm_check_zone(struct zone *zone)
{
    unsigned long pages = 0;

    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        unsigned long blocks = 0;
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            struct page *page;
            list_for_each_entry(page, &zone->free_area[order].free_list[t], lru) {
                unsigned long pfn = page_to_pfn(page);
                if (!PageBuddy(page))
                    return 1;
                if (page_private(page) != order)
                    return 2;
                if (pfn & ((1UL << order) - 1))
                    return 3;
                if (page_zone(page) != zone || !zone_spans_pfn(zone, pfn))
                    return 4;
                // No page inside the block may itself look like a free head.
                for (unsigned long i = 1; i < (1UL << order); i++)
                    if (PageBuddy(page + i))
                        return 5;
                blocks++;
            }
        }
        if (blocks != zone->free_area[order].free_count)
            return 6;
        pages += blocks << order;
    }
    // The snapshot folds in the per-CPU deltas, so small counter changes that have not yet reached
    // the zone count still match.
    if (pages != zone_page_state_snapshot(zone, NR_FREE_PAGES))
        return 7;
    return 0;
}

// Each free_count and NR_FREE_PAGES is lowered as its block leaves, so mm_check_zone still returns
// 0 on the emptied zone.
void mm_park_all(struct zone *zone, struct list_head *park)
{
    unsigned long flags;
    INIT_LIST_HEAD(park);
    spin_lock_irqsave(&zone->lock, flags);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            struct list_head *list = &zone->free_area[order].free_list[t];
            while (!list_empty(list)) {
                struct page *page = list_first_entry(list, struct page, lru);
                list_move_tail(&page->lru, park);
                zone->free_area[order].free_count--;
                __mod_zone_page_state(zone, NR_FREE_PAGES, -(1L << order));
                // The order stays in private; the mark goes, so nothing merges with it.
                __ClearPageBuddy(page);
            }
        }
    }
    spin_unlock_irqrestore(&zone->lock, flags);
}

// Each block's private field is cleared before __free_one_page sets the order itself. A block may
// merge with blocks freed meanwhile. Its list is chosen from its pageblock's migratetype, not from
// the list it was parked on.
void mm_unpark_all(struct zone *zone, struct list_head *park)
{
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    while (!list_empty(park)) {
        struct page *page = list_first_entry(park, struct page, lru);
        list_del(&page->lru);
        unsigned int order = (unsigned int)page_private(page);
        set_page_private(page, 0);
        unsigned long pfn = page_to_pfn(page);
        __free_one_page(page, pfn, zone, order, get_pfnblock_migratetype(page, pfn));
    }
    spin_unlock_irqrestore(&zone->lock, flags);
}

void mm_put_free_block(struct zone *zone, struct page *page, unsigned int order, int list_type)
{
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    __free_one_page(page, page_to_pfn(page), zone, order, list_type);
    spin_unlock_irqrestore(&zone->lock, flags);
}

// Returns the first block of that order in park order, or nullptr when there is none. The park
// list belongs to the caller, so no lock is taken.
struct page *mm_take_parked(struct list_head *park, unsigned int order)
{
    struct page *page;
    list_for_each_entry(page, park, lru) {
        if (page_private(page) == order) {
            list_del(&page->lru);
            set_page_private(page, 0);
            return page;
        }
    }
    return nullptr;
}

// The address-space code's page dump, reduced to the line the suites read.
extern "C" void __dump_page(struct page *page, const char *reason)
{
    // With a null reason, nothing is logged.
    if (reason)
        printk(KERN_ALERT "page dumped because: %s\n", reason);
}
