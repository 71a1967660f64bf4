// Memory counters: per-CPU differences folded into shared atomics when they
// cross a threshold, and per-CPU event counts summed when read.
#include "internal.h"

#include <karvo/bitops.h>
#include <karvo/kernel.h>
#include <karvo/vmstat.h>

extern "C" {

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
int sysctl_stat_interval = 1000;

const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
    // zone counters
    "nr_free_pages",
    "nr_zone_inactive_anon",
    "nr_zone_active_anon",
    "nr_zone_inactive_file",
    "nr_zone_active_file",
    "nr_zone_unevictable",
    "nr_zone_write_pending",
    "nr_mlock",
    "nr_slab_reclaimable",
    "nr_slab_unreclaimable",
    "nr_page_table_pages",
    "nr_kernel_stack",
    "nr_bounce",
    "nr_zspages",
    "nr_free_cma",
    // node counters
    "nr_inactive_anon",
    "nr_active_anon",
    "nr_inactive_file",
    "nr_active_file",
    "nr_unevictable",
    "nr_isolated_anon",
    "nr_isolated_file",
    "nr_pages_scanned",
    "workingset_refault",
    "workingset_activate",
    "workingset_nodereclaim",
    "nr_anon_pages",
    "nr_mapped",
    "nr_file_pages",
    "nr_dirty",
    "nr_writeback",
    "nr_writeback_temp",
    "nr_shmem",
    "nr_shmem_hugepages",
    "nr_shmem_pmdmapped",
    "nr_anon_transparent_hugepages",
    "nr_unstable",
    "nr_vmscan_write",
    "nr_vmscan_immediate_reclaim",
    "nr_dirtied",
    "nr_written",
    // dirty thresholds
    "nr_dirty_threshold",
    "nr_dirty_background_threshold",
    // events
    "pgpgin",
    "pgpgout",
    "pswpin",
    "pswpout",
    "pgalloc_normal",
    "pgalloc_movable",
    "allocstall_normal",
    "allocstall_movable",
    "pgskip_normal",
    "pgskip_movable",
    "pgfree",
    "pgactivate",
    "pgdeactivate",
    "pgfault",
    "pgmajfault",
    "pglazyfreed",
    "pgrefill",
    "pgsteal_kswapd",
    "pgsteal_direct",
    "pgscan_kswapd",
    "pgscan_direct",
    "pgscan_direct_throttle",
    "pginodesteal",
    "slabs_scanned",
    "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly",
    "pageoutrun",
    "pgrotated",
    "drop_pagecache",
    "drop_slab",
    "unevictable_pgs_culled",
    "unevictable_pgs_scanned",
    "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked",
    "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
};

} // extern "C"

// A zone still on the boot page set shares it with the other zone: its
// threshold stays 0, so every change reaches the shared counters at once
// and no difference is ever held there for the wrong zone.
static inline bool zone_has_own_pageset(const struct zone *zone)
{
    return zone->pageset && zone->pageset != &boot_pageset;
}

extern "C" {

// ---------------------------------------------------------------- zone
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    s8 *p = pcp->vm_stat_diff + item;
    long x = delta + *p;
    long t = pcp->stat_threshold;

    if (unlikely(x > t || x < -t)) {
        zone_page_state_add(x, zone, item);
        x = 0;
    }
    *p = (s8)x;
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    unsigned long flags = arch_local_irq_save();
    __mod_zone_page_state(zone, item, delta);
    arch_local_irq_restore(flags);
}

// Overstepping by half the threshold makes a counter that keeps moving one
// way fold only every t + t/2 + 1 steps.
void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    s8 *p = pcp->vm_stat_diff + item;
    s8 t = pcp->stat_threshold;
    s8 v = (s8)(*p + 1);

    if (unlikely(v > t)) {
        s8 overstep = (s8)(t >> 1);
        zone_page_state_add(v + overstep, zone, item);
        v = (s8)-overstep;
    }
    *p = v;
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    s8 *p = pcp->vm_stat_diff + item;
    s8 t = pcp->stat_threshold;
    s8 v = (s8)(*p - 1);

    if (unlikely(v < -t)) {
        s8 overstep = (s8)(t >> 1);
        zone_page_state_add(v - overstep, zone, item);
        v = overstep;
    }
    *p = v;
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    __inc_zone_state(page_zone(page), item);
}

void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
    __dec_zone_state(page_zone(page), item);
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    unsigned long flags = arch_local_irq_save();
    __inc_zone_state(page_zone(page), item);
    arch_local_irq_restore(flags);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
    unsigned long flags = arch_local_irq_save();
    __dec_zone_state(page_zone(page), item);
    arch_local_irq_restore(flags);
}

// ---------------------------------------------------------------- node
// Before the node has per-CPU differences every change goes straight in.
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    if (unlikely(!pgdat->per_cpu_nodestats)) {
        node_page_state_add(delta, pgdat, item);
        return;
    }
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    s8 *p = pcp->vm_node_stat_diff + item;
    long x = delta + *p;
    long t = pcp->stat_threshold;

    if (unlikely(x > t || x < -t)) {
        node_page_state_add(x, pgdat, item);
        x = 0;
    }
    *p = (s8)x;
}

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    unsigned long flags = arch_local_irq_save();
    __mod_node_page_state(pgdat, item, delta);
    arch_local_irq_restore(flags);
}

void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    if (unlikely(!pgdat->per_cpu_nodestats)) {
        node_page_state_add(1, pgdat, item);
        return;
    }
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    s8 *p = pcp->vm_node_stat_diff + item;
    s8 t = pcp->stat_threshold;
    s8 v = (s8)(*p + 1);

    if (unlikely(v > t)) {
        s8 overstep = (s8)(t >> 1);
        node_page_state_add(v + overstep, pgdat, item);
        v = (s8)-overstep;
    }
    *p = v;
}

void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    if (unlikely(!pgdat->per_cpu_nodestats)) {
        node_page_state_add(-1, pgdat, item);
        return;
    }
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    s8 *p = pcp->vm_node_stat_diff + item;
    s8 t = pcp->stat_threshold;
    s8 v = (s8)(*p - 1);

    if (unlikely(v < -t)) {
        s8 overstep = (s8)(t >> 1);
        node_page_state_add(v - overstep, pgdat, item);
        v = overstep;
    }
    *p = v;
}

void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    unsigned long flags = arch_local_irq_save();
    __inc_node_state(pgdat, item);
    arch_local_irq_restore(flags);
}

void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
    __inc_node_state(page_pgdat(page), item);
}

void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
    __dec_node_state(page_pgdat(page), item);
}

void inc_node_page_state(struct page *page, enum node_stat_item item)
{
    unsigned long flags = arch_local_irq_save();
    __inc_node_state(page_pgdat(page), item);
    arch_local_irq_restore(flags);
}

void dec_node_page_state(struct page *page, enum node_stat_item item)
{
    unsigned long flags = arch_local_irq_save();
    __dec_node_state(page_pgdat(page), item);
    arch_local_irq_restore(flags);
}

// -------------------------------------------------------------- events
void all_vm_events(unsigned long *ret)
{
    unsigned int cpu;
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    for_each_online_cpu(cpu) {
        struct vm_event_state *this_state = per_cpu_ptr(&vm_event_states, cpu);
        for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
            ret[i] += this_state->event[i];
    }
}

// A dead CPU's events are added to the running CPU's.
void vm_events_fold_cpu(int cpu)
{
    struct vm_event_state *fold_state = per_cpu_ptr(&vm_event_states, cpu);
    struct vm_event_state *this_state = this_cpu_ptr(&vm_event_states);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        this_state->event[i] += fold_state->event[i];
        fold_state->event[i] = 0;
    }
}

// ---------------------------------------------------------- thresholds
int calculate_normal_threshold(struct zone *zone)
{
    // 128 MiB units of managed memory.
    unsigned long mem = zone->managed >> (27 - PAGE_SHIFT);
    int threshold = 2 * fls(num_online_cpus()) * (1 + fls((unsigned int)mem));
    return min(125, threshold);
}

int calculate_pressure_threshold(struct zone *zone)
{
    long watermark_distance = (long)(low_wmark_pages(zone) - min_wmark_pages(zone));
    int threshold = max(1, (int)(watermark_distance / (long)num_online_cpus()));
    return min(125, threshold);
}

void refresh_zone_stat_thresholds(void)
{
    struct pglist_data *pgdat;
    struct zone *zone;
    unsigned int cpu;

    for_each_online_pgdat(pgdat) {
        if (!pgdat->per_cpu_nodestats)
            continue;
        for_each_online_cpu(cpu)
            per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
    }

    for_each_populated_zone(zone) {
        if (!zone_has_own_pageset(zone))
            continue;
        pgdat = zone->node;
        int threshold = calculate_normal_threshold(zone);

        for_each_online_cpu(cpu) {
            per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
            if (pgdat->per_cpu_nodestats) {
                struct per_cpu_nodestat *ns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
                ns->stat_threshold = (s8)max((int)ns->stat_threshold, threshold);
            }
        }

        // Past this many pending pages a free-page count near the marks can be
        // wrong enough to matter: exact tests then add the differences.
        unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
        unsigned long max_drift = num_online_cpus() * (unsigned long)threshold;
        if (max_drift > tolerate_drift)
            zone->drift_mark = high_wmark_pages(zone) + max_drift;
    }
}

void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate_pressure)(struct zone *))
{
    for (int i = 0; i < pgdat->zone_count; i++) {
        struct zone *zone = &pgdat->zones[i];
        if (!zone->drift_mark || !zone_has_own_pageset(zone))
            continue;
        int threshold = calculate_pressure(zone);
        unsigned int cpu;
        for_each_online_cpu(cpu)
            per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
    }
}

// ------------------------------------------------------------ folding
static int fold_diff(int *zone_diff, int *node_diff)
{
    int changes = 0;
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (zone_diff[i]) {
            atomic_long_add(zone_diff[i], &vm_zone_stat[i]);
            changes++;
        }
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        if (node_diff[i]) {
            atomic_long_add(node_diff[i], &vm_node_stat[i]);
            changes++;
        }
    return changes;
}

static s8 take_diff(s8 *p)
{
    unsigned long flags = arch_local_irq_save();
    s8 v = *p;
    *p = 0;
    arch_local_irq_restore(flags);
    return v;
}

// Folds one CPU's differences: the running CPU's own, or a dead one's.
static int fold_cpu(int cpu, bool own)
{
    int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
    struct zone *zone;
    struct pglist_data *pgdat;

    for_each_populated_zone(zone) {
        if (!zone_has_own_pageset(zone))
            continue;
        struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            int v = own ? take_diff(&p->vm_stat_diff[i]) : p->vm_stat_diff[i];
            if (!own)
                p->vm_stat_diff[i] = 0;
            if (v) {
                atomic_long_add(v, &zone->vm_stat[i]);
                global_zone_diff[i] += v;
            }
        }
    }
    for_each_online_pgdat(pgdat) {
        if (!pgdat->per_cpu_nodestats)
            continue;
        struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
        for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
            int v = own ? take_diff(&p->vm_node_stat_diff[i]) : p->vm_node_stat_diff[i];
            if (!own)
                p->vm_node_stat_diff[i] = 0;
            if (v) {
                atomic_long_add(v, &pgdat->vm_stat[i]);
                global_node_diff[i] += v;
            }
        }
    }
    return fold_diff(global_zone_diff, global_node_diff);
}

int refresh_cpu_vm_stats(void)
{
    return fold_cpu(smp_processor_id(), true);
}

void cpu_vm_stats_fold(int cpu)
{
    fold_cpu(cpu, false);
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        int v = pset->vm_stat_diff[i];
        if (v) {
            pset->vm_stat_diff[i] = 0;
            atomic_long_add(v, &zone->vm_stat[i]);
            atomic_long_add(v, &vm_zone_stat[i]);
        }
    }
}

} // extern "C"
