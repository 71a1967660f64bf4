// Memory counters: per-CPU differences folded into shared atomics when they
// cross a threshold, and per-CPU event counts summed when read.
#include "internal.h"

#include <karvo/bitops.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/vmstat.h>

extern "C" {

// Totals over all zones, one per zone item. fold_diff and drain_zonestat add folded differences
// here, so between folds a reading can trail the sum still held in per-CPU differences.
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
// The node counterpart of vm_zone_stat, one total per node item, fed by fold_diff.
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
// Each CPU counts events only in its own copy. all_vm_events sums the copies of online CPUs, and
// vm_events_fold_cpu moves a dead CPU's counts into the running CPU's copy.
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
// Passed to round_jiffies_relative as a count of jiffies. It sets the delay both for the per-CPU
// fold items and for the shepherd's own rescheduling.
int sysctl_stat_interval = 1000;

// Names in the order zone items, node items, dirty thresholds, then events. vmstat_refresh indexes
// this with zone item numbers, so the zone names must start at index 0 and follow the zone enum's
// order.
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
    // A null pageset counts the same as the boot page set, so callers skip zones with either.
    return zone->pageset && zone->pageset != &boot_pageset;
}

// Zone and node counters move the same way; these pick the shared counters.
// A fold is the rare path: out of line, it keeps the callers' fast path to a
// few instructions and no saved registers.
static noinline void page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
    zone_page_state_add(x, zone, item);
}

static noinline void page_state_add(long x, struct pglist_data *pgdat, enum node_stat_item item)
{
    node_page_state_add(x, pgdat, item);
}

// The per-CPU difference `*p` moves by `delta`; past the threshold `t` either
// way all of it goes to the shared counters of `owner`.
template <typename Owner, typename Item>
static __always_inline void mod_state_diff(s8 *p, long t, long delta, Owner *owner, Item item)
{
    // x is a long, so a large delta cannot overflow here. For example, with t = 32, *p = 30 and
    // delta = 5, x = 35 > 32, so all 35 go to the shared counters and the difference restarts at
    // 0. With t = 0, any nonzero x folds at once.
    long x = delta + *p;

    if (unlikely(x > t || x < -t)) {
        page_state_add(x, owner, item);
        x = 0;
    }
    *p = (s8)x;
}

// The same for a step of one, `Dir` being +1 or -1.  Overstepping by half
// the threshold makes a counter that keeps moving one way fold only every
// t + t/2 + 1 steps.
template <int Dir, typename Owner, typename Item>
static __always_inline void step_state_diff(s8 *p, s8 t, Owner *owner, Item item)
{
    // Here *p is at most t, which is at most 125, so v stays in s8 range before the check.
    s8 v = (s8)(*p + Dir);

    if (unlikely(Dir > 0 ? v > t : v < -t)) {
        s8 overstep = (s8)(t >> 1);
        // For example, with t = 32, Dir = +1 and *p = 32: v = 33, overstep = 16, so 49 is added
        // and v becomes -16. Climbing from -16 past 32 again takes 49 steps. With t = 0, overstep
        // is 0, and each step adds exactly 1 and leaves 0.
        page_state_add(v + Dir * overstep, owner, item);
        v = (s8)(-Dir * overstep);
    }
    *p = v;
}

extern "C" {

// ---------------------------------------------------------------- zone
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    // The read-modify-write of the difference is not atomic. Callers of the double-underscore
    // forms must keep the task on this CPU and keep interrupts from updating the same difference;
    // the forms without it disable local interrupts for this.
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    mod_state_diff(pcp->vm_stat_diff + item, pcp->stat_threshold, delta, zone, item);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    // Saving and restoring the flags, rather than enabling interrupts afterwards, lets this be
    // called with interrupts already off.
    unsigned long flags = arch_local_irq_save();
    __mod_zone_page_state(zone, item, delta);
    arch_local_irq_restore(flags);
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    step_state_diff<+1>(pcp->vm_stat_diff + item, pcp->stat_threshold, zone, item);
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    step_state_diff<-1>(pcp->vm_stat_diff + item, pcp->stat_threshold, zone, item);
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    // page_zone picks the zone whose counters the page's change belongs to.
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
    // A node without per-CPU differences has no threshold to hold changes against. Each change,
    // however small, then costs an atomic add on the shared counters.
    if (unlikely(!pgdat->per_cpu_nodestats)) {
        node_page_state_add(delta, pgdat, item);
        return;
    }
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    mod_state_diff(pcp->vm_node_stat_diff + item, pcp->stat_threshold, delta, pgdat, item);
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
        // Same fallback as __mod_node_page_state for a single step up; __dec_node_state mirrors it
        // with -1.
        node_page_state_add(1, pgdat, item);
        return;
    }
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    step_state_diff<+1>(pcp->vm_node_stat_diff + item, pcp->stat_threshold, pgdat, item);
}

void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    if (unlikely(!pgdat->per_cpu_nodestats)) {
        node_page_state_add(-1, pgdat, item);
        return;
    }
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    step_state_diff<-1>(pcp->vm_node_stat_diff + item, pcp->stat_threshold, pgdat, item);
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
    // ret must hold NR_VM_EVENT_ITEMS entries. It is cleared first because the loop only adds.
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    // Only online CPUs are summed. A dead CPU's counts appear only once vm_events_fold_cpu has
    // moved them. The sum reads each CPU's copy without stopping it, so it is not a single-instant
    // snapshot.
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
        // Zeroing the source keeps the moved counts from being added twice, by a second fold or by
        // a later sum.
        fold_state->event[i] = 0;
    }
}

// ---------------------------------------------------------- thresholds
int calculate_normal_threshold(struct zone *zone)
{
    // 128 MiB units of managed memory.
    unsigned long mem = zone->managed >> (27 - PAGE_SHIFT);
    // For example, 4 online CPUs give fls(4) = 3. With 4 KiB pages the shift is 15, so 262144
    // managed pages (1 GiB) give mem = 8 and fls(8) = 4. The threshold is then 2 * 3 * (1 + 4) =
    // 30. An empty zone gives 2 * fls(cpus).
    int threshold = 2 * fls(num_online_cpus()) * (1 + fls((unsigned int)mem));
    // The cap of 125 keeps every threshold storable in the s8 stat_threshold and difference
    // fields.
    return min(125, threshold);
}

int calculate_pressure_threshold(struct zone *zone)
{
    // Splits the gap between the low and min marks across online CPUs: 1000 pages over 8 CPUs
    // gives 125. A gap smaller than the CPU count still gives 1, so changes are never folded at
    // threshold 0 here.
    long watermark_distance = (long)(low_wmark_pages(zone) - min_wmark_pages(zone));
    int threshold = max(1, (int)(watermark_distance / (long)num_online_cpus()));
    return min(125, threshold);
}

void refresh_zone_stat_thresholds(void)
{
    struct pglist_data *pgdat;
    struct zone *zone;
    unsigned int cpu;

    // Node thresholds are first reset to 0, so the max taken below reflects only the zones
    // computed now. A node with no zone of its own page set keeps 0 and folds every change.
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
                // A node's threshold per CPU is the largest of its zones' thresholds.
                ns->stat_threshold = (s8)max((int)ns->stat_threshold, threshold);
            }
        }

        // Past this many pending pages a free-page count near the marks can be
        // wrong enough to matter: exact tests then add the differences.
        unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
        // For example, 8 CPUs at threshold 30 can hold 240 pages unfolded. If the low-min gap is
        // 200, drift_mark becomes the high mark plus 240. Otherwise drift_mark is left unchanged.
        unsigned long max_drift = num_online_cpus() * (unsigned long)threshold;
        if (max_drift > tolerate_drift)
            zone->drift_mark = high_wmark_pages(zone) + max_drift;
    }
}

void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate_pressure)(struct zone *))
{
    // calculate_pressure may be either calculator above, as both match its type. Only zones given
    // a drift_mark and their own page set are changed, and node thresholds are not touched.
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
    // Counts the items with a nonzero sum. Each such item costs one atomic add on the shared
    // totals.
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
    // With interrupts off, an interrupt updating this same difference cannot land between the read
    // and the clear, where its change would be lost.
    unsigned long flags = arch_local_irq_save();
    s8 v = *p;
    *p = 0;
    arch_local_irq_restore(flags);
    return v;
}

// Folds one CPU's differences: the running CPU's own, or a dead one's.
static int fold_cpu(int cpu, bool own)
{
    // Zeroed accumulators let each global item take one atomic add after all zones are summed,
    // rather than one per zone.
    int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
    struct zone *zone;
    struct pglist_data *pgdat;

    for_each_populated_zone(zone) {
        if (!zone_has_own_pageset(zone))
            continue;
        struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            // The running CPU's own differences can change under interrupts, so they are taken
            // with interrupts off. A dead CPU's differences are not updated by anyone, so a plain
            // read and clear suffice.
            int v = own ? take_diff(&p->vm_stat_diff[i]) : p->vm_stat_diff[i];
            if (!own)
                p->vm_stat_diff[i] = 0;
            if (v) {
                // The zone's own counter gets each difference at once, while the global total
                // waits for fold_diff.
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
    // The result counts changed global items, not pages. vmstat_update only tests it for nonzero.
    return fold_diff(global_zone_diff, global_node_diff);
}

int refresh_cpu_vm_stats(void)
{
    // Folds the CPU this runs on; its result is nonzero when anything was folded.
    return fold_cpu(smp_processor_id(), true);
}

void cpu_vm_stats_fold(int cpu)
{
    // For a CPU that no longer runs, so its differences are read without disabling interrupts.
    fold_cpu(cpu, false);
}

// Empties the given page set into both the zone's and the global counters, item by item.
// Interrupts are not disabled here.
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

// ------------------------------------------------------- periodic folding
// A per-CPU deferrable work item folds that CPU's differences about once a
// second and lapses when there is nothing to fold; a shepherd restarts the
// items of CPUs that have zone differences again.
#include <karvo/cpuhotplug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/printk.h>
#include <karvo/sysctl.h>
#include <karvo/workqueue.h>

struct file_operations;
struct proc_dir_entry;

extern "C" {

// The deferred-work, hot-plug, procfs and sysctl entry points this uses;
// weak until their code is linked in, and without work queues the counters
// are folded only by their thresholds.
unsigned long round_jiffies_relative(unsigned long j) __weak;
// Declared weak, these resolve to null when not linked, and the code tests their addresses before
// any call.
void get_online_cpus(void) __weak;
void put_online_cpus(void) __weak;
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct file_operations *proc_fops) __weak;
extern const struct file_operations buddyinfo_file_operations __weak;
extern const struct file_operations pagetypeinfo_file_operations __weak;
extern const struct file_operations vmstat_file_operations __weak;
extern const struct file_operations zoneinfo_file_operations __weak;
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name,
                    struct lock_class_key *key) __weak;

} // extern "C"

// Queue for the per-CPU fold items; the shepherd runs on system_wq.
static struct workqueue_struct *vmstat_wq;
// One deferrable item per CPU, each queued only on its own CPU.
static DEFINE_PER_CPU(struct delayed_work, vmstat_work);
static struct delayed_work shepherd;

static bool work_queues_present(void)
{
    // Tests the weak symbols' addresses, so the work path is used only when all of them are
    // linked.
    return queue_delayed_work_on && round_jiffies_relative && &system_wq && &jiffies;
}

// The pending bit is bit 0 of the work's data word.
static bool delayed_work_is_pending(struct delayed_work *dw)
{
    return atomic_read(&dw->work.data) & 1;
}

static unsigned long stat_interval(void)
{
    // Rounding the delay lets items on different CPUs fire together rather than waking the CPU
    // separately.
    return round_jiffies_relative((unsigned long)sysctl_stat_interval);
}

static void vmstat_update(struct work_struct *w)
{
    // Requeuing only after a fold that changed something lets the item lapse on an idle CPU. The
    // shepherd restarts it later if zone differences reappear.
    if (refresh_cpu_vm_stats())
        queue_delayed_work_on(smp_processor_id(), vmstat_wq, this_cpu_ptr(&vmstat_work), stat_interval());
}

// Only zone differences restart a CPU's item; node differences wait for
// their thresholds.
static bool need_update(unsigned int cpu)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (!zone_has_own_pageset(zone))
            continue;
        struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            if (p->vm_stat_diff[i])
                return true;
    }
    return false;
}

static void vmstat_shepherd(struct work_struct *w)
{
    unsigned int cpu;

    // Holding the hot-plug lock keeps the set of online CPUs fixed while they are walked.
    if (get_online_cpus)
        get_online_cpus();
    for_each_online_cpu(cpu) {
        struct delayed_work *dw = per_cpu_ptr(&vmstat_work, cpu);
        // A pending item is left alone, so it is not queued twice. A delay of 0 runs the fold as
        // soon as the queue allows.
        if (!delayed_work_is_pending(dw) && need_update(cpu))
            queue_delayed_work_on((int)cpu, vmstat_wq, dw, 0);
    }
    if (put_online_cpus)
        put_online_cpus();
    // The shepherd always requeues itself, unbound to any CPU, one interval later.
    queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &shepherd, stat_interval());
}

extern "C" {

// Folds the running CPU at once, leaving its work queued (for a CPU
// stopping its tick).
void quiet_vmstat(void)
{
    // Returns early when the system is not running, when this CPU's item is not pending (it has
    // lapsed and the shepherd covers it), or when no zone differences are held.
    if (system_state != SYSTEM_RUNNING)
        return;
    if (!delayed_work_is_pending(this_cpu_ptr(&vmstat_work)))
        return;
    if (!need_update((unsigned int)smp_processor_id()))
        return;
    refresh_cpu_vm_stats();
}

static void refresh_vm_stats(struct work_struct *work)
{
    refresh_cpu_vm_stats();
}

int vmstat_refresh(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    // schedule_on_each_cpu runs refresh_vm_stats on every online CPU and waits for all of them.
    // Without it no fold happens, and the totals are checked as they stand.
    int err = schedule_on_each_cpu ? schedule_on_each_cpu(refresh_vm_stats) : 0;
    if (err)
        return err;
    // Only zone totals are checked. Each negative one is reported, and any of them fails the call.
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        long val = atomic_long_read(&vm_zone_stat[i]);
        // A negative mlock count is a known, harmless transient.
        if (val < 0 && i != NR_MLOCK) {
            printk(KERN_WARNING "%s: %s %ld", __func__, vmstat_text[i], val);
            err = -EINVAL;
        }
    }
    if (err)
        return err;
    // A write consumes all its input, and a read returns nothing: the file exists only to trigger
    // the fold and the check.
    if (write)
        *ppos += *lenp;
    else
        *lenp = 0;
    return 0;
}

static int vmstat_cpu_online(unsigned int cpu)
{
    // Thresholds depend on num_online_cpus, so they are recomputed whenever a CPU comes up.
    refresh_zone_stat_thresholds();
    return 0;
}

static int vmstat_cpu_down_prep(unsigned int cpu)
{
    // Cancels the leaving CPU's item and waits for one already running, so no fold runs for that
    // CPU as it goes down.
    if (cancel_delayed_work_sync)
        cancel_delayed_work_sync(per_cpu_ptr(&vmstat_work, cpu));
    return 0;
}

static int vmstat_cpu_dead(unsigned int cpu)
{
    // The online count has dropped, so thresholds are recomputed, usually allowing each CPU a
    // little more.
    refresh_zone_stat_thresholds();
    return 0;
}

static int __init setup_vmstat(void)
{
    // Hot-plug states are registered only when that code is linked. A failed registration is
    // logged, and setup continues.
    if (__cpuhp_setup_state) {
        if (cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead) < 0)
            printk(KERN_ERR "vmstat: failed to register 'dead' hotplug state\n");
        if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online,
                                      vmstat_cpu_down_prep) < 0)
            printk(KERN_ERR "vmstat: failed to register 'online' hotplug state\n");
    }

    if (work_queues_present() && init_timer_key && __alloc_workqueue_key) {
        unsigned int cpu;
        // Items for every possible CPU, not just online ones, so a CPU coming up later already has
        // an initialised item.
        for_each_possible_cpu(cpu)
            INIT_DEFERRABLE_WORK(per_cpu_ptr(&vmstat_work, cpu), vmstat_update);
        vmstat_wq = __alloc_workqueue_key("vmstat", WQ_FREEZABLE | WQ_MEM_RECLAIM, 0, nullptr, nullptr);
        INIT_DEFERRABLE_WORK(&shepherd, vmstat_shepherd);
        // The shepherd first runs one interval after boot; until then only thresholds fold
        // differences.
        queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &shepherd, stat_interval());
    }

    // The files' contents are the reporting code's.
    if (proc_create) {
        // Each file is created only if its operations are linked.
        if (&buddyinfo_file_operations)
            proc_create("buddyinfo", 0444, nullptr, &buddyinfo_file_operations);
        if (&pagetypeinfo_file_operations)
            proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_file_operations);
        if (&vmstat_file_operations)
            proc_create("vmstat", 0444, nullptr, &vmstat_file_operations);
        if (&zoneinfo_file_operations)
            proc_create("zoneinfo", 0444, nullptr, &zoneinfo_file_operations);
    }
    return 0;
}

} // extern "C"

// Runs setup_vmstat once during boot at the device initcall level.
device_initcall(setup_vmstat);
