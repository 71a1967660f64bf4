// Per-CPU page lists: each CPU keeps, per zone, small lists of free single
// pages that it uses with only its own interrupts off.  Pages move between
// them and the buddy lists in batches under the zone lock.
#include "internal.h"

#include <karvo/cpuhotplug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/memcontrol.h>
#include <karvo/mutex.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <karvo/swap.h>
#include <karvo/sysctl.h>
#include <karvo/vmstat.h>
#include <asm/barrier.h>
#include <asm/bitops.h>

#define MIN_PERCPU_PAGELIST_FRACTION 8

// The per-CPU allocator is weak here: until it is linked in, zones keep the
// boot page set.
extern "C" void __percpu *__alloc_percpu(size_t size, size_t align) __weak;
extern "C" void free_percpu(void __percpu *ptr) __weak;

extern "C" {

// Before the per-CPU areas are set up every CPU's offset is 0: the boot CPU,
// the only one running then, works on the link-time copy.  The per-CPU
// allocator's set-up defines the real table, which takes precedence.
__weak unsigned long __per_cpu_offset[NR_CPUS];

int percpu_pagelist_fraction;
static DEFINE_MUTEX(pcp_batch_high_lock);

// 2^k - 1: batches of that form keep refills from lining up with the cache's
// colouring of power-of-two strides.
int zone_batchsize(struct zone *zone)
{
    unsigned long batch = zone->managed / 1024;
    if (batch * PAGE_SIZE > 512 * 1024)
        batch = (512 * 1024) / PAGE_SIZE;
    batch /= 4;
    if (batch < 1)
        batch = 1;
    unsigned long b = batch + batch / 2;
    return (int)((1UL << __fls(b)) - 1);
}

// A page set's user may be running concurrently (the sysctl changes other
// CPUs' sets): batch is made 1 first so it never exceeds what high allows.
static void pageset_update(struct per_cpu_pageset *pcp, unsigned long high, unsigned long batch)
{
    WRITE_ONCE(pcp->batch, 1);
    smp_wmb();
    WRITE_ONCE(pcp->high, (int)high);
    smp_wmb();
    WRITE_ONCE(pcp->batch, (int)batch);
}

static void pageset_set_batch(struct per_cpu_pageset *pcp, unsigned long batch)
{
    pageset_update(pcp, 6 * batch, max(1UL, batch));
}

static void pageset_set_high(struct per_cpu_pageset *pcp, unsigned long high)
{
    unsigned long batch = max(1UL, high / 4);
    if (high / 4 > PAGE_SHIFT * 8)
        batch = PAGE_SHIFT * 8;
    pageset_update(pcp, high, batch);
}

void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp)
{
    if (percpu_pagelist_fraction)
        pageset_set_high(pcp, zone->managed / (unsigned long)percpu_pagelist_fraction);
    else
        pageset_set_batch(pcp, (unsigned long)zone_batchsize(zone));
}

static void pageset_init(struct per_cpu_pageset *p)
{
    memset(p, 0, sizeof(*p));
    for (int migratetype = 0; migratetype < MIGRATE_PCPTYPES; migratetype++)
        INIT_LIST_HEAD(&p->lists[migratetype]);
}

static void setup_zone_pageset(struct zone *zone)
{
    struct per_cpu_pageset __percpu *sets = __alloc_percpu
                                                ? (struct per_cpu_pageset *)__alloc_percpu(sizeof(struct per_cpu_pageset), 4)
                                                : nullptr;
    // Without a per-CPU area of its own the zone keeps the boot set: every
    // free then goes straight to the buddy lists, which is slower but sound.
    if (!sets)
        return;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct per_cpu_pageset *pcp = per_cpu_ptr(sets, cpu);
        pageset_init(pcp);
        pageset_set_high_and_batch(zone, pcp);
    }
    zone->pageset = sets;
}

void __init setup_per_cpu_pageset(void)
{
    struct zone *zone;
    struct pglist_data *pgdat;

    for_each_populated_zone(zone)
        setup_zone_pageset(zone);
    for_each_online_pgdat(pgdat) {
        if (__alloc_percpu)
            pgdat->per_cpu_nodestats =
                (struct per_cpu_nodestat *)__alloc_percpu(sizeof(struct per_cpu_nodestat), 1);
    }
}

// ----------------------------------------------------------- bulk free
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pageset *pcp)
{
    int migratetype = 0;
    int batch_free = 0;

    spin_lock(&zone->lock);
    struct pglist_data *pgdat = zone->node;
    unsigned long nr_scanned = node_page_state(pgdat, NR_PAGES_SCANNED);
    if (nr_scanned)
        __mod_node_page_state(pgdat, NR_PAGES_SCANNED, -(long)nr_scanned);

    while (count) {
        struct list_head *list;

        // Take from the lists in turn, more from the ones that are fuller:
        // each empty list skipped lets the next give one more page.
        int tries = 0;
        do {
            batch_free++;
            if (++migratetype == MIGRATE_PCPTYPES)
                migratetype = 0;
            list = &pcp->lists[migratetype];
        } while (list_empty(list) && ++tries < MIGRATE_PCPTYPES);
        // A count larger than the lists hold would otherwise spin for ever.
        if (list_empty(list))
            break;

        if (batch_free == MIGRATE_PCPTYPES)
            batch_free = count;

        do {
            struct page *page = list_last_entry(list, struct page, lru);
            list_del(&page->lru);
            int mt = get_pcppage_migratetype(page);
            if (unlikely(free_pages_check(page)))
                continue;
            __free_one_page(page, page_to_pfn(page), zone, 0, mt);
        } while (--count && --batch_free && !list_empty(list));
    }
    spin_unlock(&zone->lock);
}

// ------------------------------------------------------------ freeing
// The list went over its high mark: a batch goes back to the buddy lists.
static noinline void free_pcp_overflow(struct zone *zone, struct per_cpu_pageset *pcp)
{
    int batch = READ_ONCE(pcp->batch);
    free_pcppages_bulk(zone, batch, pcp);
    pcp->count -= batch;
}

static noinline void uncharge_pcp_page(struct page *page)
{
    memcg_kmem_uncharge(page, 0);
    __ClearPageKmemcg(page);
}

void free_hot_cold_page(struct page *page, bool cold)
{
    // No checks here: the bulk free checks every page before the buddy lists see it.
    if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
        page->mapping = nullptr;
    if (unlikely(kmem_accounting_on() && PageKmemcg(page)))
        uncharge_pcp_page(page);
    page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;

    struct zone *zone = page_zone(page);
    unsigned long pfn = page_to_pfn(page);

    int migratetype = get_pfnblock_migratetype(page, pfn);
    set_pcppage_migratetype(page, migratetype);

    unsigned long flags = arch_local_irq_save();
    __count_vm_event(PGFREE);

    // A HighAtomic page waits on the Movable list; its index still says
    // HighAtomic, so the bulk free returns it to the reserve.
    if (migratetype >= MIGRATE_PCPTYPES)
        migratetype = MIGRATE_MOVABLE;

    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    if (!cold)
        list_add(&page->lru, &pcp->lists[migratetype]);
    else
        list_add_tail(&page->lru, &pcp->lists[migratetype]);
    pcp->count++;
    if (unlikely(pcp->count >= pcp->high))
        free_pcp_overflow(zone, pcp);
    arch_local_irq_restore(flags);
}

void free_hot_cold_page_list(struct list_head *list, bool cold)
{
    struct page *page, *next;
    list_for_each_entry_safe(page, next, list, lru)
        free_hot_cold_page(page, cold);
}

// -------------------------------------------------------------- drains
void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
    unsigned long flags = arch_local_irq_save();
    struct per_cpu_pageset *pset = per_cpu_ptr(zone->pageset, cpu);
    if (pset->count) {
        free_pcppages_bulk(zone, pset->count, pset);
        pset->count = 0;
    }
    arch_local_irq_restore(flags);
}

void drain_pages(unsigned int cpu)
{
    struct zone *zone;
    for_each_populated_zone(zone)
        drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
    unsigned int cpu = (unsigned int)smp_processor_id();
    if (zone)
        drain_pages_zone(cpu, zone);
    else
        drain_pages(cpu);
}

static void drain_local_pages_fn(void *zone)
{
    drain_local_pages((struct zone *)zone);
}

static bool cpu_has_pcps(int cpu, struct zone *zone)
{
    if (zone)
        return per_cpu_ptr(zone->pageset, cpu)->count > 0;
    struct zone *z;
    for_each_populated_zone(z)
        if (per_cpu_ptr(z->pageset, cpu)->count > 0)
            return true;
    return false;
}

void drain_all_pages(struct zone *zone)
{
    // Static: drains may come from several allocators at once; the bits
    // are set and cleared atomically.
    static struct cpumask cpus_with_pcps;
    unsigned int cpu;

    for_each_online_cpu(cpu) {
        if (cpu_has_pcps(cpu, zone))
            set_bit((unsigned long)cpu, cpumask_bits(&cpus_with_pcps));
        else
            clear_bit((unsigned long)cpu, cpumask_bits(&cpus_with_pcps));
    }

    if (on_each_cpu_mask) {
        on_each_cpu_mask(&cpus_with_pcps, drain_local_pages_fn, zone, true);
        return;
    }
    // Without cross-CPU calls only the running CPU can be drained, and the
    // boot CPU is then the only one running.
    if (cpumask_test_cpu(smp_processor_id(), &cpus_with_pcps)) {
        unsigned long flags = arch_local_irq_save();
        drain_local_pages(zone);
        arch_local_irq_restore(flags);
    }
}

int page_alloc_cpu_dead(unsigned int cpu)
{
    if (lru_add_drain_cpu)
        lru_add_drain_cpu((int)cpu);
    drain_pages(cpu);
    vm_events_fold_cpu((int)cpu);
    cpu_vm_stats_fold((int)cpu);
    return 0;
}

void zone_pcp_reset(struct zone *zone)
{
    unsigned long flags = arch_local_irq_save();
    struct per_cpu_pageset *boot = &boot_pageset;
    if (zone->pageset != boot) {
        unsigned int cpu;
        for_each_online_cpu(cpu)
            drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
        if (free_percpu)
            free_percpu(zone->pageset);
        zone->pageset = boot;
    }
    arch_local_irq_restore(flags);
}

int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
                                            size_t *length, loff_t *ppos)
{
    mutex_lock(&pcp_batch_high_lock);
    int old = percpu_pagelist_fraction;
    int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (!write || ret < 0)
        goto out;

    if (percpu_pagelist_fraction && percpu_pagelist_fraction < MIN_PERCPU_PAGELIST_FRACTION) {
        percpu_pagelist_fraction = old;
        ret = -EINVAL;
        goto out;
    }
    if (percpu_pagelist_fraction == old)
        goto out;

    {
        struct zone *zone;
        for_each_populated_zone(zone) {
            unsigned int cpu;
            for_each_possible_cpu(cpu)
                pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
        }
    }
out:
    mutex_unlock(&pcp_batch_high_lock);
    return ret;
}

} // extern "C"
