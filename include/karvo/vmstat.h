/*
 * Declares the memory statistics: an ordered list of countable events, per-CPU event counters,
 * zone and node page counters that each have a global twin, and inline readers and adders over
 * them. An event is counted by adding to the current CPU's slot; the forms without leading
 * underscores disable local interrupts around that add. A counter add updates the zone or node
 * array and the global array in turn. The plain readers load one shared atomic, while the snapshot
 * readers also add every online CPU's pending difference.
 */
#pragma once
// Memory counters.  Zone and node counters are shared atomics fed by small
// per-CPU differences that fold in when they cross a threshold; events are
// per-CPU counts summed when read.  A plain read of a counter may lag by the
// differences of every CPU and reads a negative value as 0.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/irqflags.h>
#include <karvo/mmzone.h>
#include <karvo/percpu.h>

// Each zone-suffixed pair must stay adjacent, with _NORMAL first, because __count_zid_vm_events
// indexes from it: PGALLOC with zid 1 gives PGALLOC_NORMAL + 1, which is PGALLOC_MOVABLE.
enum vm_event_item {
    PGPGIN,
    PGPGOUT,
    PSWPIN,
    PSWPOUT,
    PGALLOC_NORMAL, // counted at this number plus the zone index
    PGALLOC_MOVABLE,
    ALLOCSTALL_NORMAL,
    ALLOCSTALL_MOVABLE,
    PGSKIP_NORMAL,
    PGSKIP_MOVABLE,
    PGFREE,
    PGACTIVATE,
    PGDEACTIVATE,
    PGFAULT,
    PGMAJFAULT,
    PGLAZYFREED,
    PGREFILL,
    PGSTEAL_KSWAPD,
    PGSTEAL_DIRECT,
    PGSCAN_KSWAPD,
    PGSCAN_DIRECT,
    PGSCAN_DIRECT_THROTTLE,
    PGINODESTEAL,
    SLABS_SCANNED,
    KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY,
    PAGEOUTRUN,
    PGROTATED,
    DROP_PAGECACHE,
    DROP_SLAB,
    UNEVICTABLE_PGCULLED,
    UNEVICTABLE_PGSCANNED,
    UNEVICTABLE_PGRESCUED,
    UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED,
    UNEVICTABLE_PGCLEARED,
    UNEVICTABLE_PGSTRANDED,
    NR_VM_EVENT_ITEMS,
};
// Adding or removing an item breaks the build until this number changes; NR_VMSTAT_ITEMS then
// grows too, and vmstat_text is sized by it.
static_assert(NR_VM_EVENT_ITEMS == 38);

// The dirty thresholds shown between the node counters and the events.
#define NR_VM_WRITEBACK_STAT_ITEMS 2
// One text slot per reported value, in the order zone counters, node counters, the two dirty
// thresholds, then events.
#define NR_VMSTAT_ITEMS                                                                  \
    ((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + NR_VM_WRITEBACK_STAT_ITEMS + \
     (int)NR_VM_EVENT_ITEMS)

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};

__BEGIN_DECLS

extern const char *const vmstat_text[NR_VMSTAT_ITEMS];
// The sum over all zones, kept by zone_page_state_add writing here after each zone's own counter.
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);
extern int sysctl_stat_interval;

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);

void all_vm_events(unsigned long *ret);
void refresh_zone_stat_thresholds(void);
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate_pressure)(struct zone *));
void cpu_vm_stats_fold(int cpu);
void vm_events_fold_cpu(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
void quiet_vmstat(void);

__END_DECLS

// ---------------------------------------------------------------- events
static __always_inline void __count_vm_events(enum vm_event_item item, long delta)
{
    // This read-modify-write is not atomic, so nothing else on this CPU may update the same slot
    // in between; count_vm_events ensures that by disabling interrupts.
    this_cpu_ptr(&vm_event_states)->event[item] += delta;
}

static __always_inline void __count_vm_event(enum vm_event_item item)
{
    __count_vm_events(item, 1);
}

static __always_inline void count_vm_events(enum vm_event_item item, long delta)
{
    // The saved flags restore the earlier interrupt state, so callers that already run with
    // interrupts disabled keep them disabled.
    unsigned long flags = arch_local_irq_save();
    __count_vm_events(item, delta);
    arch_local_irq_restore(flags);
}

static __always_inline void count_vm_event(enum vm_event_item item)
{
    count_vm_events(item, 1);
}

// Events with a zone suffix are counted at their number plus the zone index.
#define __count_zid_vm_events(item, zid, delta) \
    __count_vm_events((enum vm_event_item)((int)item##_NORMAL + (int)(zid)), delta)

// -------------------------------------------------------------- counters
static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
    // The two adds are separate atomics: a concurrent reader can briefly see the zone updated but
    // not the global total.
    atomic_long_add(x, &zone->vm_stat[item]);
    atomic_long_add(x, &vm_zone_stat[item]);
}

static inline void node_page_state_add(long x, struct pglist_data *pgdat, enum node_stat_item item)
{
    atomic_long_add(x, &pgdat->vm_stat[item]);
    atomic_long_add(x, &vm_node_stat[item]);
}

static inline unsigned long global_page_state(enum zone_stat_item item)
{
    // The shared value can dip below zero when a decrement has been folded in while its matching
    // increment is still pending on another CPU.
    long x = atomic_long_read(&vm_zone_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long global_node_page_state(enum node_stat_item item)
{
    long x = atomic_long_read(&vm_node_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_long_read(&zone->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    long x = atomic_long_read(&pgdat->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

// The shared counter plus every online CPU's pending difference.
static inline unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
    // Example: a shared value of 10 with CPU differences of +3 and -5 returns 8. Differences held
    // by offline CPUs are not included.
    long x = atomic_long_read(&zone->vm_stat[item]);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
    return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long node_page_state_snapshot(struct pglist_data *pgdat, enum node_stat_item item)
{
    long x = atomic_long_read(&pgdat->vm_stat[item]);
    // Without per-CPU node differences, the snapshot is just the shared value.
    if (pgdat->per_cpu_nodestats) {
        unsigned int cpu;
        for_each_online_cpu(cpu)
            x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
    }
    return x < 0 ? 0 : (unsigned long)x;
}

static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int migratetype)
{
    // The same counter is adjusted for every migratetype. A negative nr_pages removes free pages,
    // e.g. -4 for four pages taken out.
    __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}
