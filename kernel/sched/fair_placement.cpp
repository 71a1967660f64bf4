// Where a fair task runs when it wakes, forks or execs: at wake-up the
// waking CPU when that keeps the loads balanced, then an idle CPU near the
// one chosen; at fork and exec a descent of the domains to the idlest group
// and CPU.  The core checks the answer against the task's allowed CPUs.
#include "sched.h"
#include <karvo/kernel.h>
#include <karvo/smp.h>

extern "C" {
extern unsigned int capacity_margin;
void sync_entity_load_avg(struct sched_entity *se);
}

namespace {

// Reads the CFS runqueue's runnable_load_avg; every load comparison in this file is built from it.
unsigned long weighted_cpuload(int cpu)
{
    return cpu_rq(cpu)->cfs.runnable_load_avg;
}

// The load indices as balancing reads them (the load bias is on).
unsigned long source_load(int cpu, unsigned int type)
{
    // With type 0 this is the current load. Otherwise it is the lower of the decayed index
    // cpu_load[type-1] and the current load, so a source CPU never looks busier than it is. For
    // example, an index of 300 and a current load of 500 give 300.
    unsigned long total = weighted_cpuload(cpu);
    return type ? min(cpu_rq(cpu)->cpu_load[type - 1], total) : total;
}

unsigned long target_load(int cpu, unsigned int type)
{
    // This mirrors source_load but takes the higher value, so a target never looks lighter than it
    // is. Between them the two bias balancing towards leaving tasks where they are.
    unsigned long total = weighted_cpuload(cpu);
    return type ? max(cpu_rq(cpu)->cpu_load[type - 1], total) : total;
}

unsigned long task_util(const struct task_struct *p)
{
    return p->se.avg.util_avg;
}

// The CPU's utilisation without p's own part when p last ran there.
unsigned long cpu_util_wake(int cpu, const struct task_struct *p)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long util = rq->cfs.avg.util_avg;
    // The task's share is removed only if it last ran on this CPU and its average has been updated
    // at least once. min() keeps the unsigned subtraction from wrapping below zero.
    if ((int)task_cpu(p) == cpu && p->se.avg.last_update_time)
        util -= min(util, task_util(p));
    // The clamp keeps the result at or below capacity_orig, so the subtraction in
    // capacity_spare_wake cannot wrap.
    return min(util, rq->cpu_capacity_orig);
}

unsigned long capacity_spare_wake(int cpu, const struct task_struct *p)
{
    return cpu_rq(cpu)->cpu_capacity_orig - cpu_util_wake(cpu, p);
}

void record_wakee(struct task_struct *p)
{
    struct task_struct *waker = current;
    // wake_switches halves at most once per HZ jiffies, so it tracks recent behaviour rather than
    // a lifetime count.
    if (time_after(jiffies, waker->wake_switches_decay_at + HZ)) {
        waker->wake_switches >>= 1;
        waker->wake_switches_decay_at = jiffies;
    }
    // Waking the same task again adds nothing; only a change of wakee counts.
    if (waker->last_woken != p) {
        waker->last_woken = p;
        waker->wake_switches++;
    }
}

// A waker that keeps changing whom it wakes, waking tasks that do the
// same, spreads work wider than one cache: pulling them all to it would
// overload it.
bool wake_wide(const struct task_struct *p)
{
    unsigned int master = current->wake_switches;
    unsigned int slave = p->wake_switches;
    unsigned int factor = (unsigned int)per_cpu(sd_llc_size, smp_processor_id());
    // The swap makes master the larger count, so the test below does not depend on which side is
    // the waker.
    if (master < slave) {
        unsigned int t = master;
        master = slave;
        slave = t;
    }
    // True only when both counts reach the LLC size and the larger is at least the smaller times
    // that size. With an LLC size of 4, counts of 20 and 5 give true, while 20 and 3 give false.
    return !(slave < factor || master < slave * factor);
}

bool wake_cap(struct task_struct *p, int cpu, int prev_cpu)
{
    long min_cap = (long)min(cpu_rq(prev_cpu)->cpu_capacity_orig, cpu_rq(cpu)->cpu_capacity_orig);
    long max_cap = (long)cpu_rq(cpu)->rd->capacity_max;
    // If the smaller of the two CPUs' capacities is within one eighth of the root domain's
    // largest, the CPUs are treated as equal and capacity does not block an affine wake.
    if (max_cap - min_cap < (max_cap >> 3))
        return false;
    // The entity's average is brought up to date first, so the util read below is current.
    sync_entity_load_avg(&p->se);
    // True when the task's util, scaled by capacity_margin, would not fit the smaller capacity.
    return (u64)min_cap * 1024 < (u64)task_util(p) * capacity_margin;
}

bool wake_affine(struct sched_domain *sd, struct task_struct *p, int prev_cpu, bool sync)
{
    int this_cpu = smp_processor_id();
    unsigned int idx = sd->load_index_wake;
    s64 load = (s64)source_load(prev_cpu, idx);
    s64 this_load = (s64)target_load(this_cpu, idx);
    // On a sync wake the waker is about to sleep, so its own load is taken off the waking CPU.
    if (sync)
        this_load -= (s64)current->se.avg.load_avg;

    s64 this_eff = 100 * (s64)cpu_rq(prev_cpu)->cpu_capacity;
    s64 prev_eff = (100 + ((s64)sd->imbalance_percent - 100) / 2) * (s64)cpu_rq(this_cpu)->cpu_capacity;
    // If the waking CPU's load is zero or below, only the scaled capacities are compared. With
    // imbalance_percent 125 the scale is 112. A waking load of 200, a task load of 100, a
    // previous-CPU load of 400 and equal capacities give 100×300 ≤ 112×400, so the waking CPU is
    // chosen.
    if (this_load > 0) {
        this_eff *= this_load + (s64)p->se.avg.load_avg;
        prev_eff *= load;
    }
    return this_eff <= prev_eff;
}

int select_idle_sibling(struct task_struct *p, int prev, int target)
{
    if (idle_cpu(target))
        return target;
    if (prev != target && cpus_share_cache(prev, target) && idle_cpu(prev))
        return prev;

    struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_llc, target));
    struct sched_domain *this_sd = rcu_dereference_sched(per_cpu(sd_llc, smp_processor_id()));
    if (!sd || !this_sd)
        return target;
    // The scan runs only if this CPU's average idle time, divided by 512, covers the running
    // average cost of earlier scans.
    if (this_rq()->avg_idle / 512 < this_sd->idle_scan_cost)
        return target;

    u64 t0 = sched_clock_cpu(smp_processor_id());
    int found = -1;
    unsigned int n = cpumask_weight(&sd->span);
    // The scan starts at target and wraps modulo nr_cpu_ids, so each CPU id is visited at most
    // once. It stops early after all n CPUs of the span have been seen.
    for (unsigned int k = 0, cpu = (unsigned)target; k < nr_cpu_ids && n; k++, cpu = (cpu + 1) % nr_cpu_ids) {
        if (!cpumask_test_cpu((int)cpu, &sd->span))
            continue;
        n--;
        if (cpumask_test_cpu((int)cpu, &p->cpus_allowed) && idle_cpu((int)cpu)) {
            found = (int)cpu;
            break;
        }
    }
    s64 took = (s64)(sched_clock_cpu(smp_processor_id()) - t0);
    // The scan cost is a moving average with weight 1/8, computed in signed arithmetic so it can
    // also fall. For example, a cost of 800 and a scan taking 1600 give 900.
    this_sd->idle_scan_cost = (u64)((s64)this_sd->idle_scan_cost + (took - (s64)this_sd->idle_scan_cost) / 8);
    return found >= 0 ? found : target;
}

struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu, int sd_flag)
{
    struct sched_group *idlest = nullptr, *most_spare_sg = nullptr, *group = sd->groups;
    u64 min_runnable = ~0ull, this_runnable = ~0ull;
    u64 min_avg = ~0ull, this_avg = ~0ull;
    unsigned long most_spare = 0, this_spare = 0;
    unsigned int load_idx = (sd_flag & DOMAIN_BALANCE_WAKE) ? sd->load_index_wake : sd->load_index_forkexec;
    u64 scale = 100 + (sd->imbalance_percent - 100) / 2;
    u64 imbalance = (u64)NICE_0_LOAD * (sd->imbalance_percent - 100) / 100;

    do {
        // In a do-while loop, continue jumps to the condition, so the group still advances.
        if (!cpumask_meets(&group->span, &p->cpus_allowed))
            continue;
        bool local = cpumask_test_cpu(this_cpu, &group->span);
        u64 runnable = 0, avg = 0;
        unsigned long max_spare = 0;
        unsigned int i;
        for_each_cpu(i, &group->span) {
            // The local group is measured with source_load, which is lower, and remote groups with
            // target_load, which is higher, so moving away must beat a bias.
            runnable += local ? source_load((int)i, load_idx) : target_load((int)i, load_idx);
            avg += cpu_rq(i)->cfs.avg.load_avg;
            unsigned long spare = capacity_spare_wake((int)i, p);
            if (spare > max_spare)
                max_spare = spare;
        }
        // Both sums are normalised to the group's capacity times 1024; the capacity must be
        // nonzero.
        avg = avg * 1024 / group->capacity->capacity;
        runnable = runnable * 1024 / group->capacity->capacity;

        if (local) {
            this_runnable = runnable;
            this_avg = avg;
            this_spare = max_spare;
        } else {
            // A remote group replaces the current best only if its load is lower by more than
            // imbalance. When loads are within imbalance, avg decides, with the scale margin.
            if (min_runnable > runnable + imbalance) {
                min_runnable = runnable;
                min_avg = avg;
                idlest = group;
            } else if (runnable < min_runnable + imbalance && 100 * min_avg > scale * avg) {
                min_avg = avg;
                idlest = group;
            }
            if (most_spare < max_spare) {
                most_spare = max_spare;
                most_spare_sg = group;
            }
        }
    } while (group = group->next, group != sd->groups);

    // Except at fork, spare capacity decides first. The task stays local if the local spare
    // exceeds half its util and beats most_spare by the scale margin. Otherwise it goes to the
    // group with the most spare, if that covers half its util.
    if (!(sd_flag & DOMAIN_BALANCE_FORK)) {
        if (this_spare > task_util(p) / 2 && scale * this_spare > 100ull * most_spare)
            return nullptr;
        if (most_spare > task_util(p) / 2)
            return most_spare_sg;
    }
    if (!idlest)
        return nullptr;
    // The task stays local unless the idlest group is lighter by more than imbalance, or is
    // comparable and has a clearly lower average.
    if (min_runnable > this_runnable + imbalance)
        return nullptr;
    if (this_runnable < min_runnable + imbalance && 100 * this_avg < scale * min_avg)
        return nullptr;
    return idlest;
}

int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
    // A group of one CPU returns that CPU without checking cpus_allowed.
    if (group->weight == 1)
        return (int)cpumask_first(&group->span);

    unsigned long min_load = ~0ul;
    int least_loaded = this_cpu, idlest = -1;
    u64 latest_stamp = 0;
    unsigned int i;
    for_each_cpu_and(i, &group->span, &p->cpus_allowed) {
        // An idle CPU with the latest idle_stamp wins. Once any idle CPU is found, loads are no
        // longer compared.
        if (idle_cpu((int)i)) {
            u64 stamp = cpu_rq(i)->idle_stamp;
            if (idlest < 0 || stamp > latest_stamp) {
                latest_stamp = stamp;
                idlest = (int)i;
            }
        } else if (idlest < 0) {
            unsigned long load = weighted_cpuload((int)i);
            // Ties in load go to this_cpu. If no allowed CPU is busy or idle, the result stays
            // this_cpu.
            if (load < min_load || (load == min_load && (int)i == this_cpu)) {
                min_load = load;
                least_loaded = (int)i;
            }
        }
    }
    return idlest >= 0 ? idlest : least_loaded;
}

} // namespace

extern "C" int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
    int cpu = smp_processor_id();
    int new_cpu = prev_cpu;
    bool want_affine = false;
    bool wake = sd_flag & DOMAIN_BALANCE_WAKE;
    struct sched_domain *tmp, *affine_sd = nullptr, *sd = nullptr;

    if (wake) {
        record_wakee(p);
        // An affine wake needs a waker that does not wake wide, a task that fits the smaller
        // capacity, and the waking CPU to be in the task's allowed set.
        want_affine = !wake_wide(p) && !wake_cap(p, cpu, prev_cpu) && cpumask_test_cpu(cpu, &p->cpus_allowed);
    }

    rcu_read_lock_sched();
    // Without a domain, only a wake looks for an idle CPU around prev_cpu. Fork and exec keep
    // prev_cpu.
    if (!rcu_dereference_sched(cpu_rq(cpu)->sd)) {
        if (wake)
            new_cpu = select_idle_sibling(p, prev_cpu, prev_cpu);
        rcu_read_unlock_sched();
        return new_cpu;
    }

    // The walk goes up from this CPU. sd ends as the highest domain carrying sd_flag, and the walk
    // stops at the first domain without DOMAIN_BALANCE.
    for_each_domain(cpu, tmp) {
        if (!(tmp->flags & DOMAIN_BALANCE))
            break;
        if (want_affine && (tmp->flags & DOMAIN_WAKE_AFFINE) && cpumask_test_cpu(prev_cpu, &tmp->span)) {
            affine_sd = tmp;
            break;
        }
        if (tmp->flags & sd_flag)
            sd = tmp;
        else if (!want_affine)
            break;
    }

    if (affine_sd) {
        sd = nullptr;
        // When the waking CPU is prev_cpu there is nothing to compare, and new_cpu stays prev_cpu.
        if (cpu != prev_cpu && wake_affine(affine_sd, p, prev_cpu, wake_flags & WF_SYNC))
            new_cpu = cpu;
    }

    if (!sd) {
        if (wake)
            new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
    } else {
        while (sd) {
            if (!(sd->flags & sd_flag)) {
                sd = sd->child;
                continue;
            }
            struct sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
            if (!group) {
                sd = sd->child;
                continue;
            }
            int idlest = find_idlest_cpu(group, p, cpu);
            // If no move is chosen at this level, the search tries the next smaller domain.
            if (idlest < 0 || idlest == cpu) {
                sd = sd->child;
                continue;
            }
            new_cpu = cpu = idlest;
            unsigned int weight = sd->span_count;
            sd = nullptr;
            // The descent restarts from the new CPU's domains that are smaller than the one just
            // used, taking the largest with sd_flag. With a span of 8 and new spans of 2, 4 and 8,
            // the span-4 domain is taken if it is flagged.
            for_each_domain(cpu, tmp) {
                if (weight <= tmp->span_count)
                    break;
                if (tmp->flags & sd_flag)
                    sd = tmp;
            }
        }
    }
    rcu_read_unlock_sched();
    return new_cpu;
}
