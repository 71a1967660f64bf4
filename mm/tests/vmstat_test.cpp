// Counters: per-CPU differences against thresholds, the overstep of
// increments, folding a CPU, the threshold formulas and events.
#include "env.h"

#include <karvo/errno.h>
#include <karvo/sysctl.h>
#include <karvo/vmstat.h>

static const struct mm_boot_options boot_pcp = {64u << 20, nullptr, true, false, false};

// Points at CPU 0's pending difference for one counter, the part not yet added to the zone's
// shared count.
static s8 *diff0(struct zone *zone, enum zone_stat_item item)
{
    return &per_cpu_ptr(zone->pageset, 0)->vm_stat_diff[item];
}

// With a threshold of 4, the fourth increment leaves 4 pending because only a difference above the
// threshold folds. The fifth reaches 5, so 5 plus an overstep of 2 (half of 4) goes to the zone
// and the difference drops to -2. Going down, three decrements take -2 to -5, which folds -7 and
// leaves +2.
static void increments_overstep_half_the_threshold(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    // Each case sets CPU 0's threshold itself, so the traced numbers do not depend on what the
    // boot computed.
    per_cpu_ptr(zone->pageset, 0)->stat_threshold = 4;
    long shared = atomic_long_read(&zone->vm_stat[NR_BOUNCE]);

    for (int i = 0; i < 3; i++)
        __inc_zone_state(zone, NR_BOUNCE);
    KTEST_EXPECT_EQ(t, (int)*diff0(zone, NR_BOUNCE), 3);
    KTEST_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[NR_BOUNCE]), shared);
    __inc_zone_state(zone, NR_BOUNCE);
    __inc_zone_state(zone, NR_BOUNCE);
    KTEST_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[NR_BOUNCE]), shared + 7);
    KTEST_EXPECT_EQ(t, (int)*diff0(zone, NR_BOUNCE), -2);
    // The snapshot adds the pending -2 to the shared count: 7 - 2 = 5.
    KTEST_EXPECT_EQ(t, zone_page_state_snapshot(zone, NR_BOUNCE), (unsigned long)(shared + 5));
    // The global sum moves with the zone's count on every fold.
    KTEST_EXPECT_EQ(t, atomic_long_read(&vm_zone_stat[NR_BOUNCE]), atomic_long_read(&zone->vm_stat[NR_BOUNCE]));

    // And down again.
    for (int i = 0; i < 3; i++)
        __dec_zone_state(zone, NR_BOUNCE);
    KTEST_EXPECT_EQ(t, (int)*diff0(zone, NR_BOUNCE), 2);
    KTEST_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[NR_BOUNCE]), shared);
    KTEST_EXPECT_EQ(t, zone_page_state_snapshot(zone, NR_BOUNCE), (unsigned long)(shared + 2));
}

static void changes_within_the_threshold_stay_local(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    per_cpu_ptr(zone->pageset, 0)->stat_threshold = 4;
    long shared = atomic_long_read(&zone->vm_stat[NR_BOUNCE]);

    // Exactly the threshold stays local, and a change of 0 leaves the difference at 4.
    __mod_zone_page_state(zone, NR_BOUNCE, 4);
    KTEST_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[NR_BOUNCE]), shared);
    __mod_zone_page_state(zone, NR_BOUNCE, 0);
    KTEST_EXPECT_EQ(t, (int)*diff0(zone, NR_BOUNCE), 4);
    // 4 - 9 gives -5, which is past the threshold, so all of -5 goes to the zone with no overstep,
    // and the difference returns to 0.
    __mod_zone_page_state(zone, NR_BOUNCE, -9);
    KTEST_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[NR_BOUNCE]), shared - 5);
    KTEST_EXPECT_EQ(t, (int)*diff0(zone, NR_BOUNCE), 0);
}

// A CPU's own fold and a dead CPU's fold reach the zone and the global sums.
static void folding_clears_the_differences(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    // A threshold of 100 keeps both changes pending until they are folded.
    per_cpu_ptr(zone->pageset, 0)->stat_threshold = 100;
    per_cpu_ptr(zone->pageset, 1)->stat_threshold = 100;
    long shared = atomic_long_read(&zone->vm_stat[NR_BOUNCE]);

    __mod_zone_page_state(zone, NR_BOUNCE, 10);
    boot.become_cpu(1);
    __mod_zone_page_state(zone, NR_BOUNCE, 20);
    boot.become_cpu(0);
    // This refresh folds only the running CPU's 10. A positive result says it moved something.
    KTEST_EXPECT_GT(t, refresh_cpu_vm_stats(), 0);
    KTEST_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[NR_BOUNCE]), shared + 10);
    // CPU 1's 20 arrives only through this explicit fold. The refresh after it finds nothing
    // pending and returns 0.
    cpu_vm_stats_fold(1);
    KTEST_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[NR_BOUNCE]), shared + 30);
    KTEST_EXPECT_EQ(t, atomic_long_read(&vm_zone_stat[NR_BOUNCE]), shared + 30);
    KTEST_EXPECT_EQ(t, (int)per_cpu_ptr(zone->pageset, 1)->vm_stat_diff[NR_BOUNCE], 0);
    KTEST_EXPECT_EQ(t, refresh_cpu_vm_stats(), 0);
}

static void threshold_formulas(struct ktest *t)
{
    mm_env_percpu_setup(2, 2);
    // Each case gives managed pages, online CPUs and the expected normal threshold. The last two
    // differ only in online CPUs, and 12 drops to 6.
    static const struct {
        unsigned long managed;
        unsigned int online;
        int normal;
    } cases[] = {
        {16384, 2, 4}, {32768, 2, 8}, {65536, 2, 12}, {131072, 2, 16}, {100000, 2, 12}, {100000, 1, 6},
    };
    for (const auto &c : cases) {
        mm_env_percpu_setup(2, c.online);
        // A zeroed zone with only its managed count set is enough for the formula.
        struct zone zone = {};
        zone.managed = c.managed;
        KTEST_EXPECT_EQ(t, calculate_normal_threshold(&zone), c.normal);
    }
    mm_env_percpu_setup(2, 2);
    struct zone zone = {};
    // A gap of 10 between the min and low marks gives 5, no gap still gives 1, and a gap of 900 is
    // held to 125.
    zone.watermark[WMARK_MIN] = 100;
    zone.watermark[WMARK_LOW] = 110;
    KTEST_EXPECT_EQ(t, calculate_pressure_threshold(&zone), 5);
    zone.watermark[WMARK_LOW] = 100;
    KTEST_EXPECT_EQ(t, calculate_pressure_threshold(&zone), 1);
    zone.watermark[WMARK_LOW] = 1000;
    KTEST_EXPECT_EQ(t, calculate_pressure_threshold(&zone), 125);
}

// The drift mark is set when the pending differences could hide the
// distance between the min and low marks.
static void thresholds_and_drift_mark(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct zone *zone = normal_zone();
    zone->watermark[WMARK_MIN] = 100;
    // Min and low are one page apart, so any pending difference could hide the gap. The expected
    // mark is therefore high plus the threshold.
    zone->watermark[WMARK_LOW] = 101;
    zone->watermark[WMARK_HIGH] = 104;
    refresh_zone_stat_thresholds();
    int t0 = calculate_normal_threshold(zone);
    KTEST_EXPECT_EQ(t, (int)per_cpu_ptr(zone->pageset, 0)->stat_threshold, t0);
    // The node's per-CPU threshold is set to the same value as the zone's.
    KTEST_EXPECT_EQ(t, (int)per_cpu_ptr(contig_page_data.per_cpu_nodestats, 0)->stat_threshold, t0);
    KTEST_EXPECT_EQ(t, zone->drift_mark, 104ul + (unsigned long)t0);
}

static void node_counters_and_events(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    struct pglist_data *pgdat = &contig_page_data;
    long shared = atomic_long_read(&pgdat->vm_stat[NR_SHMEM]);
    mod_node_page_state(pgdat, NR_SHMEM, 3);
    // The snapshot includes what is still pending per CPU, so it shows +3 whatever the threshold.
    KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, NR_SHMEM), (unsigned long)(shared + 3));

    count_vm_events(PGMAJFAULT, 5);
    boot.become_cpu(1);
    count_vm_event(PGMAJFAULT);
    boot.become_cpu(0);
    unsigned long events[NR_VM_EVENT_ITEMS];
    all_vm_events(events);
    // CPU 1 is not online: its count is not summed until it is folded.
    KTEST_EXPECT_EQ(t, events[PGMAJFAULT], 5ul);
    // Folding moves CPU 1's one event into the counts the sum reads.
    vm_events_fold_cpu(1);
    all_vm_events(events);
    KTEST_EXPECT_EQ(t, events[PGMAJFAULT], 6ul);
    // Event names are looked up past the zone and node counter names, at the offset this index
    // builds.
    KTEST_EXPECT_EQ(t, ktest_strcmp(vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + 2 + (int)PGMAJFAULT], "pgmajfault"), 0);
}

extern "C" int vmstat_refresh(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// A negative counter is reported, except the mlock count.
static void refresh_reports_negative_counters(struct ktest *t)
{
    mm_test_boot boot(boot_pcp);
    size_t len = 2;
    loff_t pos = 0;
    // A negative mlock count is passed over. The write succeeds, logs nothing and moves pos on by
    // len.
    atomic_long_set(&vm_zone_stat[NR_MLOCK], -3);
    KTEST_EXPECT_EQ(t, vmstat_refresh(nullptr, 1, nullptr, &len, &pos), 0);
    KTEST_EXPECT_EQ(t, (long)pos, 2l);
    KTEST_EXPECT_FALSE(t, mm_log_contains("vmstat_refresh"));
    // The negative bounce count is logged by name and value, and this read call returns -EINVAL.
    atomic_long_set(&vm_zone_stat[NR_BOUNCE], -7);
    KTEST_EXPECT_EQ(t, vmstat_refresh(nullptr, 0, nullptr, &len, &pos), -EINVAL);
    KTEST_EXPECT_TRUE(t, mm_log_contains("vmstat_refresh: nr_bounce -7"));
}

// The empty entry ends the list of cases.
static const struct ktest_case vmstat_cases[] = {
    KTEST_CASE(refresh_reports_negative_counters),
    KTEST_CASE(increments_overstep_half_the_threshold),
    KTEST_CASE(changes_within_the_threshold_stay_local),
    KTEST_CASE(folding_clears_the_differences),
    KTEST_CASE(threshold_formulas),
    KTEST_CASE(thresholds_and_drift_mark),
    KTEST_CASE(node_counters_and_events),
    {},
};
KTEST_SUITE(vmstat, vmstat_cases);
