// Watermarks and reserves: every zone keeps min, low and high free-page marks
// derived from min_free_kbytes, and a reserve against requests that could be
// served from a higher zone.  Also the managed-page totals and the memory
// reports built on them.
#include "internal.h"

#include <karvo/cpuset.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/math64.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <karvo/swap.h>
#include <karvo/sysctl.h>
#include <karvo/sysinfo.h>
#include <karvo/vmstat.h>
#include <karvo/writeback.h>

extern "C" {

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {32};
unsigned long totalreserve_pages;
unsigned long totalram_pages;
DEFINE_SPINLOCK(managed_page_count_lock);
extern struct mutex zonelists_mutex;

// The mutex code may not be linked yet; start-up is single-threaded then.
static void zonelists_lock(void) __acquires(zonelists_mutex) __no_thread_safety_analysis
{
    // mutex_lock is tested as an address: when it resolves to null the lock is skipped, and
    // callers run without serialization.
    if (mutex_lock)
        mutex_lock(&zonelists_mutex);
}

static void zonelists_unlock(void) __releases(zonelists_mutex) __no_thread_safety_analysis
{
    // Makes the same test as zonelists_lock, so a skipped lock is never followed by an unlock.
    if (mutex_unlock)
        mutex_unlock(&zonelists_mutex);
}

// Sums, over the zones the zonelist yields up to zone index offset, the managed pages above each
// zone's high mark. A zone at or below its high mark adds nothing rather than going negative:
// managed 1000 and high 40 adds 960.
unsigned long nr_free_zone_pages(int offset)
{
    struct zoneref *z;
    struct zone *zone;
    unsigned long sum = 0;

    for_each_zone_zonelist(zone, z, &contig_page_data.zonelist, (enum zone_type)offset) {
        unsigned long size = zone->managed;
        unsigned long high = high_wmark_pages(zone);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

// Uses the zones a GFP_USER allocation may use; init_per_zone_wmark_min sizes min_free_kbytes from
// this.
unsigned long nr_free_buffer_pages(void)
{
    return nr_free_zone_pages(gfp_zone(GFP_USER));
}

// Like nr_free_buffer_pages, but up to the zone a GFP_HIGHUSER_MOVABLE allocation may reach.
unsigned long nr_free_pagecache_pages(void)
{
    return nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE));
}

// Each zone holds back its largest reserve against a higher zone plus its high mark, capped at its
// managed size. With reserves 0, 300 and 500 and a high mark of 40 that is 540, or 400 if the zone
// manages only 400 pages. The totals are kept per node and for the whole system.
void calculate_totalreserve_pages(void)
{
    struct pglist_data *pgdat;
    unsigned long reserve_pages = 0;

    for_each_online_pgdat(pgdat) {
        // Reset on every call because the node total is rebuilt from scratch.
        pgdat->totalreserve_pages = 0;
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            struct zone *zone = pgdat->zones + i;
            long max = 0;

            // The largest reserve the zone keeps against any higher zone.
            for (int j = i; j < MAX_NR_ZONES; j++)
                if (zone->lowmem_reserve[j] > max)
                    max = zone->lowmem_reserve[j];
            max += (long)high_wmark_pages(zone);
            // A zone cannot hold back more pages than it manages.
            if (max > (long)zone->managed)
                max = (long)zone->managed;
            pgdat->totalreserve_pages += (unsigned long)max;
            reserve_pages += (unsigned long)max;
        }
    }
    totalreserve_pages = reserve_pages;
}

// For each zone j, walks down through the lower zones. Zone idx's reserve against j is the managed
// pages of zones idx+1..j divided by ratio[idx]. With zones of 4000, 100000 and 200000 pages and
// ratios 32 and 1, j=2 gives zone 1 a reserve of 200000/1 = 200000 and zone 0 a reserve of
// 300000/32 = 9375.
void setup_per_zone_lowmem_reserve(void)
{
    struct pglist_data *pgdat;

    for_each_online_pgdat(pgdat) {
        for (int j = 0; j < MAX_NR_ZONES; j++) {
            struct zone *zone = pgdat->zones + j;
            unsigned long managed_pages = zone->managed;

            // A zone keeps no reserve against its own requests.
            zone->lowmem_reserve[j] = 0;
            for (int idx = j; idx;) {
                idx--;
                // Raises entries below 1 in the sysctl array itself, so the division never sees
                // zero. Readers of the sysctl then see the raised value.
                if (sysctl_lowmem_reserve_ratio[idx] < 1)
                    sysctl_lowmem_reserve_ratio[idx] = 1;
                struct zone *lower_zone = pgdat->zones + idx;
                lower_zone->lowmem_reserve[j] = (long)(managed_pages / (unsigned long)sysctl_lowmem_reserve_ratio[idx]);
                // Running total, so each lower zone divides the pages of all the zones above it up
                // to j.
                managed_pages += lower_zone->managed;
            }
        }
    }
    // Totals depend on lowmem_reserve, so they are rebuilt after every change.
    calculate_totalreserve_pages();
}

// managed * factor / 10000 without overflowing.
static unsigned long scaled_spread(unsigned long managed, unsigned long factor)
{
    // With managed 123456 and factor 10: 12*10 + 3456*10/10000 = 120 + 3 = 123, the same as
    // 1234560/10000.
    return (managed / 10000) * factor + (managed % 10000) * factor / 10000;
}

// Expects zonelists_mutex to be held, as setup_per_zone_wmarks arranges.
void __setup_per_zone_wmarks(void)
{
    // Kilobytes to pages: with 4 KiB pages, 1024 KiB becomes 256 pages.
    unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    struct zone *zone;

    for_each_zone(zone)
        lowmem_pages += zone->managed;

    for_each_zone(zone) {
        unsigned long flags;
        // Each zone's three marks are written together under its own lock, one zone at a time.
        spin_lock_irqsave(&zone->lock, flags);

        // The min marks share pages_min in proportion to the zones' sizes.
        u64 tmp = (u64)pages_min * zone->managed;
        // No division when no zone manages pages; every min mark is then 0. With pages_min 256 and
        // a zone holding three quarters of all managed pages, its min mark is 192.
        if (lowmem_pages)
            tmp = div_u64(tmp, (u32)lowmem_pages);
        else
            tmp = 0;
        zone->watermark[WMARK_MIN] = (unsigned long)tmp;

        // The gap is the larger of a quarter of min and the scale-factor share. For min 192,
        // managed 786432 and factor 10 that is max(48, 786) = 786, so low is 978 and high is 1764.
        unsigned long spread = max((unsigned long)tmp >> 2,
                                   scaled_spread(zone->managed, (unsigned long)watermark_scale_factor));
        zone->watermark[WMARK_LOW] = min_wmark_pages(zone) + spread;
        zone->watermark[WMARK_HIGH] = min_wmark_pages(zone) + spread * 2;

        spin_unlock_irqrestore(&zone->lock, flags);
    }
    // High marks feed the reserve totals, so these are recomputed after every mark change.
    calculate_totalreserve_pages();
}

void setup_per_zone_wmarks(void)
{
    zonelists_lock();
    __setup_per_zone_wmarks();
    zonelists_unlock();
}

// About sqrt(memory): 1 MiB of free pages per 64 MiB at the small end, less
// than linear above it.
int __init init_per_zone_wmark_min(void)
{
    // Only pages above the high marks count, converted from pages to kilobytes.
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    // 16 GiB of such memory (16777216 kB) gives sqrt(268435456) = 16384 kB; the clamp keeps the
    // result within 128..65536.
    int new_min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);

    // While user_min_free_kbytes is still -1, any computed value wins. A value written through
    // sysctl is kept unless the computed one is larger.
    if (new_min_free_kbytes > user_min_free_kbytes) {
        min_free_kbytes = clamp(new_min_free_kbytes, 128, 65536);
    } else {
        printk(KERN_WARNING "min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
               new_min_free_kbytes, user_min_free_kbytes);
    }
    // Marks are set before the reserves, so the final reserve total, computed inside
    // setup_per_zone_lowmem_reserve, uses both new marks and new reserves.
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    setup_per_zone_lowmem_reserve();
    return 0;
}

int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
                                   loff_t *ppos)
{
    int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
    // A failed parse or range check returns its error, and nothing is recomputed.
    if (rc)
        return rc;
    if (write) {
        // Records the written value, so init_per_zone_wmark_min keeps it unless its own value is
        // larger.
        user_min_free_kbytes = min_free_kbytes;
        setup_per_zone_wmarks();
    }
    return 0;
}

int watermark_scale_factor_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
                                          size_t *length, loff_t *ppos)
{
    int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (rc)
        return rc;
    if (write)
        setup_per_zone_wmarks();
    return 0;
}

// Recomputed on every access, read or write.
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
                                        size_t *length, loff_t *ppos)
{
    // The return value is ignored, so reserves are rebuilt even on a read or a rejected write;
    // this also raises ratio entries below 1.
    proc_dointvec_minmax(table, write, buffer, length, ppos);
    setup_per_zone_lowmem_reserve();
    return 0;
}

// count may be negative to take pages away. The zone and system totals change under one lock so
// they stay in step. Watermarks and reserves are not recomputed here.
void adjust_managed_page_count(struct page *page, long count)
{
    spin_lock(&managed_page_count_lock);
    page_zone(page)->managed += count;
    totalram_pages += count;
    spin_unlock(&managed_page_count_lock);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    unsigned long pages = 0;
    // Start is rounded up and end down, so only whole pages inside the range are freed. With 4 KiB
    // pages, 0x1234..0x5678 frees the three pages from 0x2000 to 0x5000.
    char *pos = (char *)PAGE_ALIGN((unsigned long)start);
    char *stop = (char *)((unsigned long)end & PAGE_MASK);

    for (; pos < stop; pos += PAGE_SIZE, pages++) {
        // Poison values 0..0xFF fill the page; a negative value such as -1 casts to a large
        // unsigned number and skips the fill.
        if ((unsigned int)poison <= 0xFF)
            memset(pos, poison, PAGE_SIZE);
        free_reserved_page(virt_to_page(pos));
    }
    // Nothing is printed when no page was freed or no label was given.
    if (pages && s)
        printk(KERN_INFO "Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
    return pages;
}

// Counts are in pages, with mem_unit giving the page size in bytes. High memory is reported as
// zero, and buffers as zero when nr_blockdev_pages is null.
void si_meminfo(struct sysinfo *val)
{
    val->totalram = totalram_pages;
    val->sharedram = global_node_page_state(NR_SHMEM);
    val->freeram = global_page_state(NR_FREE_PAGES);
    val->bufferram = nr_blockdev_pages ? nr_blockdev_pages() : 0;
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}

long si_mem_available(void)
{
    unsigned long wmark_low = 0;
    struct zone *zone;

    for_each_zone(zone)
        wmark_low += zone->watermark[WMARK_LOW];

    // Free memory less what the system keeps in reserve, plus the parts of
    // the page cache and reclaimable slab that could go without thrashing.
    long available = (long)global_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
    unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
    // File cache and reclaimable slab each lose the sum of the zones' low marks, but never more
    // than half. With free 10000, reserve 2000, cache 6000, slab 800 and low marks summing to
    // 1000: 8000 + 5000 + 400 = 13400.
    pagecache -= min(pagecache / 2, wmark_low);
    available += (long)pagecache;
    unsigned long slab = global_page_state(NR_SLAB_RECLAIMABLE);
    available += (long)(slab - min(slab / 2, wmark_low));
    // A reserve larger than what is free can drive the sum negative; it is then reported as 0.
    return available < 0 ? 0 : available;
}

// --------------------------------------------------------------- reports
bool skip_free_areas_node(unsigned int flags, int nid)
{
    // Skips a node only when filtering was asked for, cpusets are on, and the node is outside the
    // current task's allowed memory nodes. The bit is re-read while the retry check reports a
    // concurrent change to that mask.
    if (!(flags & SHOW_MEM_FILTER_NODES))
        return false;
    if (!cpusets_on() || !cpuset_current_mems_allowed)
        return false;
    bool ret;
    unsigned int cookie;
    do {
        cookie = read_mems_allowed_begin ? read_mems_allowed_begin() : 0;
        ret = !test_bit((unsigned int)nid, cpuset_current_mems_allowed()->bits);
    } while (read_mems_allowed_retry && read_mems_allowed_retry(cookie));
    return ret;
}

// Pages to kilobytes.
#define K(x) ((x) << (PAGE_SHIFT - 10))

static void show_migration_types(unsigned char type)
{
    // One letter per migrate type bit, printed in bit order: a mask of 0b0101 prints "(UE) ".
    static const char types[MIGRATE_TYPES] = {'U', 'M', 'E', 'H'};
    char tmp[MIGRATE_TYPES + 1];
    char *p = tmp;

    for (int i = 0; i < MIGRATE_TYPES; i++)
        if (type & (1 << i))
            *p++ = types[i];
    *p = '\0';
    printk(KERN_CONT "(%s) ", tmp);
}

void show_free_areas(unsigned int filter)
{
    // The report runs in four passes: global counters, per node, per zone with marks and reserves,
    // then free blocks by order. Each pass honours the node filter.
    unsigned long free_pcp = 0;
    unsigned int cpu;
    struct zone *zone;
    struct pglist_data *pgdat;

    for_each_populated_zone(zone) {
        if (skip_free_areas_node(filter, zone_to_nid(zone)))
            continue;
        // Counts pages on every online CPU's per-cpu list for the zones that are not filtered out.
        for_each_online_cpu(cpu)
            free_pcp += (unsigned long)per_cpu_ptr(zone->pageset, cpu)->count;
    }

    printk(KERN_DEFAULT "active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
                        " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
                        " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
                        " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
                        " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
                        " free:%lu free_pcp:%lu free_cma:%lu\n",
           global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
           global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
           global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
           global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
           global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_UNSTABLE_NFS),
           global_page_state(NR_SLAB_RECLAIMABLE), global_page_state(NR_SLAB_UNRECLAIMABLE),
           global_node_page_state(NR_FILE_MAPPED), global_node_page_state(NR_SHMEM),
           global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE), global_page_state(NR_FREE_PAGES),
           free_pcp, global_page_state(NR_FREE_CMA_PAGES));

    for_each_online_pgdat(pgdat) {
        if (skip_free_areas_node(filter, pgdat->node_id))
            continue;
        // When pgdat_reclaimable is null the node is taken as reclaimable, so the line ends with
        // "no".
        bool reclaimable = pgdat_reclaimable ? pgdat_reclaimable(pgdat) : true;
        printk(KERN_DEFAULT "Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
                            "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
                            "writeback:%lukB shmem:%lukB writeback_tmp:%lukB unstable:%lukB pages_scanned:%lu "
                            "all_unreclaimable? %s\n",
               pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)),
               K(node_page_state(pgdat, NR_INACTIVE_ANON)), K(node_page_state(pgdat, NR_ACTIVE_FILE)),
               K(node_page_state(pgdat, NR_INACTIVE_FILE)), K(node_page_state(pgdat, NR_UNEVICTABLE)),
               K(node_page_state(pgdat, NR_ISOLATED_ANON)), K(node_page_state(pgdat, NR_ISOLATED_FILE)),
               K(node_page_state(pgdat, NR_FILE_MAPPED)), K(node_page_state(pgdat, NR_FILE_DIRTY)),
               K(node_page_state(pgdat, NR_WRITEBACK)), K(node_page_state(pgdat, NR_SHMEM)),
               K(node_page_state(pgdat, NR_WRITEBACK_TEMP)), K(node_page_state(pgdat, NR_UNSTABLE_NFS)),
               node_page_state(pgdat, NR_PAGES_SCANNED), !reclaimable ? "yes" : "no");
    }

    for_each_populated_zone(zone) {
        if (skip_free_areas_node(filter, zone_to_nid(zone)))
            continue;
        unsigned long zone_pcp = 0;
        for_each_online_cpu(cpu)
            zone_pcp += (unsigned long)per_cpu_ptr(zone->pageset, cpu)->count;
        // Only the per-cpu list of the CPU running this code.
        unsigned int local_pcp = (unsigned int)this_cpu_ptr(zone->pageset)->count;

        printk(KERN_CONT "%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
                         "active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB "
                         "present:%lukB managed:%lukB mlocked:%lukB slab_reclaimable:%lukB "
                         "slab_unreclaimable:%lukB kernel_stack:%lukB pagetables:%lukB bounce:%lukB "
                         "free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
               zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(min_wmark_pages(zone)),
               K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
               K(zone_page_state(zone, NR_ZONE_ACTIVE_ANON)), K(zone_page_state(zone, NR_ZONE_INACTIVE_ANON)),
               K(zone_page_state(zone, NR_ZONE_ACTIVE_FILE)), K(zone_page_state(zone, NR_ZONE_INACTIVE_FILE)),
               K(zone_page_state(zone, NR_ZONE_UNEVICTABLE)), K(zone_page_state(zone, NR_ZONE_WRITE_PENDING)),
               K(zone->present), K(zone->managed), K(zone_page_state(zone, NR_MLOCK)),
               K(zone_page_state(zone, NR_SLAB_RECLAIMABLE)), K(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
               zone_page_state(zone, NR_KERNEL_STACK_KB), K(zone_page_state(zone, NR_PAGETABLE)),
               K(zone_page_state(zone, NR_BOUNCE)), K(zone_pcp), K(local_pcp),
               K(zone_page_state(zone, NR_FREE_CMA_PAGES)));
        // Reserves are printed in pages, not kilobytes.
        printk(KERN_DEFAULT "lowmem_reserve[]:");
        for (int i = 0; i < MAX_NR_ZONES; i++)
            printk(KERN_CONT " %ld", zone->lowmem_reserve[i]);
        printk(KERN_CONT "\n");
    }

    for_each_populated_zone(zone) {
        unsigned long nr[MAX_ORDER], flags, total = 0;
        unsigned char types[MAX_ORDER];

        if (skip_free_areas_node(filter, zone_to_nid(zone)))
            continue;
        printk(KERN_CONT "%s: ", zone->name);

        // Copied under the lock, printed outside it.
        spin_lock_irqsave(&zone->lock, flags);
        // For each order, copies the block count, adds count << order pages to the total (3 blocks
        // at order 2 add 12 pages), and sets one bit per migrate type whose list is not empty.
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            struct free_area *area = &zone->free_area[order];
            nr[order] = area->free_count;
            total += nr[order] << order;
            types[order] = 0;
            for (int type = 0; type < MIGRATE_TYPES; type++)
                if (!list_empty(&area->free_list[type]))
                    types[order] |= (unsigned char)(1 << type);
        }
        spin_unlock_irqrestore(&zone->lock, flags);

        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            // Block size is one page in kB shifted by order: 4 kB << 3 = 32 kB with 4 KiB pages.
            printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL) << order);
            if (nr[order])
                show_migration_types(types[order]);
        }
        printk(KERN_CONT "= %lukB\n", K(total));
    }

    printk(KERN_DEFAULT "%ld total pagecache pages\n", (long)global_node_page_state(NR_FILE_PAGES));
    // Called only when that function resolves to a non-null address.
    if (show_swap_cache_info)
        show_swap_cache_info();
}

} // extern "C"

// Runs init_per_zone_wmark_min during start-up, deriving min_free_kbytes from memory size before
// setting marks and reserves.
core_initcall(init_per_zone_wmark_min);
