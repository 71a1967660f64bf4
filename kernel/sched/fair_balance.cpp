// Fair-class load balancing: periodic balancing from the SCHED softirq,
// newly-idle balancing before a CPU goes idle, and active balancing through
// the busiest CPU's stopper when its one movable task is the running one.
// Also the CPU load indices and the CPU and group capacities it reads.
//
// Tasks are detached under the source runqueue's lock and attached under
// the destination's afterwards; the two are never held together, and
// interrupts stay off from the first lock to the end of the attach.
#include "sched.h"
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/math64.h>
#include <karvo/softirq.h>
#include <karvo/stop_machine.h>

extern "C" {
// Upper bound in jiffies for every balancing interval, applied by interval_jiffies;
// update_max_interval rescales it with the online CPU count.
unsigned long max_load_balance_interval = HZ / 10;
// Caps loop_max, the number of tasks detach_tasks may inspect on one busiest runqueue in a single
// load_balance call.
unsigned int sysctl_sched_nr_migrate = 32;
// Compared against 1024 in pick_busiest, so a group counts as made of bigger CPUs when its
// smallest CPU capacity exceeds the local group's smallest by more than 1280/1024, i.e. 25%.
// Example: local 400 and remote 600 give 512000 < 614400.
unsigned int capacity_margin = 1280;
unsigned int sysctl_sched_time_avg = 1000;
// Per-CPU scratch mask of the CPUs still worth considering. Each load_balance and each stopper run
// starts it from cpu_active_mask, and CPUs are cleared from it as they prove pinned or used up.
DEFINE_PER_CPU(struct cpumask, load_balance_mask);
int arch_asym_cpu_priority(int cpu);
void update_blocked_averages(int cpu);
}

// Taken with trylock by rebalance_domains for DOMAIN_SERIALIZE domains, so only one CPU at a time
// balances such a domain and the others skip it.
static DEFINE_RAW_SPINLOCK(balancing);

#define FEAT_CACHE_HOT_BUDDY 0x0010
#define FEAT_LB_BIAS 0x0100

// Capacity of one full CPU; loads are expressed per this much capacity, and the >> 10 shifts below
// divide by it.
#define SCHED_CAPACITY_SCALE 1024ul
// detach_tasks stops after each further 32 inspected tasks so the busiest runqueue's lock can be
// dropped and retaken.
#define BREATHER_STEP 32u
// Constant added to the time since age_stamp when turning rt_avg into a fraction of 1024 in
// update_cpu_capacity.
#define RT_AVG_PERIOD_NS 500000000ull

// State of the destination CPU. It selects the load index, the strictness of find_busiest_group
// and which task-moving shortcuts apply.
enum balance_idle {
    BALANCE_IDLE = 0,
    BALANCE_BUSY = 1,
    BALANCE_NEWLY_IDLE = 2,
};

// Set before detach_tasks runs and cleared by can_migrate_task as soon as any task allows dst_cpu,
// so a surviving bit means no inspected task could go there.
#define BALANCE_ALL_PINNED 0x01
// Set when the loop_break budget ran out; load_balance then relocks and resumes.
#define BALANCE_NEED_BREAK 0x02
// An alternative destination in dst_group_mask was found and stored in new_dst_cpu; set at most
// once per attempt.
#define BALANCE_DST_PINNED 0x04
// At least one task was refused because its affinity excludes dst_cpu.
#define BALANCE_SOME_PINNED 0x08

// State of one balancing attempt, shared by find_busiest_group, find_busiest_queue, detach_tasks
// and can_migrate_task. imbalance is the weighted load still to move and shrinks as tasks are
// detached. tasks carries detached tasks from the source lock to the destination lock.
// dst_group_mask is null when no other destination may be substituted.
struct balance_env {
    struct sched_domain *domain;
    struct rq *src_rq;
    int src_cpu;
    int dst_cpu;
    struct rq *dst_rq;
    struct cpumask *dst_group_mask;
    int new_dst_cpu;
    enum balance_idle idle;
    long imbalance;
    struct cpumask *cpus;
    unsigned int flags;
    unsigned int loop, loop_break, loop_max;
    struct list_head tasks;
};

// Ordered by severity; pick_busiest compares these values numerically, so a higher type always
// wins.
enum group_type {
    GROUP_OTHER = 0,
    GROUP_IMBALANCED = 1,
    GROUP_OVERLOADED = 2,
};

// Per-group totals for one pass. avg_load is group_load per 1024 of group capacity, and
// no_capacity records group_is_overloaded.
struct group_stats {
    unsigned long avg_load;
    unsigned long group_load;
    unsigned long weighted_load;
    unsigned long load_per_task;
    unsigned long group_capacity;
    unsigned long group_util;
    unsigned int nr_running;
    unsigned int idle_cpus;
    unsigned int group_weight;
    enum group_type group_type;
    int no_capacity;
};

// Result of one walk over a domain's groups: the local group, the chosen busiest group with a copy
// of its stats, and totals for the domain-wide average.
struct domain_stats {
    struct sched_group *busiest;
    struct sched_group *local;
    unsigned long total_load;
    unsigned long total_capacity;
    unsigned long avg_load;
    struct group_stats busiest_stat;
    struct group_stats local_stat;
};

// ---------------------------------------------------------------- loads and capacities

static unsigned long weighted_cpuload(const struct rq *rq)
{
    return rq->cfs.runnable_load_avg;
}

// With LB_BIAS and a nonzero index, a source CPU reports the lower of its history and its current
// load, so remote CPUs look lighter and pulls stay conservative. Index 0 means current load, hence
// type - 1. Example: history 300 and now 500 give 300 here and 500 in target_load.
static unsigned long source_load(int cpu, unsigned int type)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long total = weighted_cpuload(rq);
    if (type == 0 || !sched_feat(FEAT_LB_BIAS))
        return total;
    return min(rq->cpu_load[type - 1], total);
}

static unsigned long target_load(int cpu, unsigned int type)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long total = weighted_cpuload(rq);
    if (type == 0 || !sched_feat(FEAT_LB_BIAS))
        return total;
    return max(rq->cpu_load[type - 1], total);
}

// Utilization capped at the CPU's original capacity, so one CPU never contributes more than it can
// hold to group_util.
static unsigned long cpu_util(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    return min(rq->cfs.avg.util_avg, rq->cpu_capacity_orig);
}

// Zero when no fair task is queued, rather than dividing by zero.
static unsigned long cpu_avg_load_per_task(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned int nr = rq->cfs.h_nr_running;
    return nr ? weighted_cpuload(rq) / nr : 0;
}

// A CPU whose capacity real-time work has cut by more than the domain's
// imbalance threshold.
static bool capacity_reduced(const struct rq *rq, const struct sched_domain *sd)
{
    // True when capacity is below orig times 100 over imbalance_percent. With 125 and orig 1024,
    // that means capacity below 819.
    return (u64)rq->cpu_capacity * sd->imbalance_percent < (u64)rq->cpu_capacity_orig * 100;
}

// cpu_load[0] is the current load; cpu_load[i] is a decaying average new = (old * (2^i - 1) +
// load) / 2^i, so higher indices react more slowly. Example i=2, old 100, load 200: (300 + 203) >>
// 2 = 125.
extern "C" void cpu_load_update_active(struct rq *this_rq)
{
    unsigned long load = weighted_cpuload(this_rq);
    this_rq->nr_load_updates++;
    this_rq->cpu_load[0] = load;
    for (unsigned int i = 1; i < 5; i++) {
        unsigned long scale = 1ul << i;
        unsigned long old = this_rq->cpu_load[i];
        unsigned long nw = load;
        // Round up while rising, or the average sticks one below the load.
        if (nw > old)
            nw += scale - 1;
        this_rq->cpu_load[i] = (unsigned long)(((u64)old * (scale - 1) + nw) >> i);
    }
    sched_avg_update(this_rq);
}

// Converts milliseconds to jiffies, at least 1 and at most max_load_balance_interval.
static unsigned long interval_jiffies(unsigned int ms)
{
    unsigned long interval = msecs_to_jiffies(ms);
    return clamp(interval, 1ul, max_load_balance_interval);
}

// Original capacity is 1024, or an equal share of sibling_capacity when the domain's CPUs share
// capacity. The current capacity is what real-time work leaves. used is rt_avg over a window of
// 500 ms plus the time since age_stamp; used 256 leaves 1024 * 768 >> 10 = 768. At 1024 or more
// the capacity collapses to capacity >> 10. It is kept at least 1 because group capacities are
// later used as divisors. Both capacity and capacity_min of this domain's own group are set.
static void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long capacity = SCHED_CAPACITY_SCALE;
    if ((sd->flags & DOMAIN_SHARE_CAPACITY) && sd->span_count > 1)
        capacity = sd->sibling_capacity / sd->span_count;
    rq->cpu_capacity_orig = capacity;

    s64 delta = (s64)(rq->clock - rq->age_stamp);
    if (delta < 0)
        delta = 0;
    u64 used = div64_u64(rq->rt_avg, RT_AVG_PERIOD_NS + (u64)delta);
    if (used < SCHED_CAPACITY_SCALE)
        capacity = (unsigned long)(((u64)capacity * (SCHED_CAPACITY_SCALE - used)) >> 10);
    else
        capacity >>= 10;
    if (!capacity)
        capacity = 1;
    rq->cpu_capacity = capacity;
    sd->groups->capacity->capacity = capacity;
    sd->groups->capacity->capacity_min = capacity;
}

extern "C" void update_group_capacity(struct sched_domain *sd, int cpu)
{
    struct sched_domain *child = sd->child;
    struct sched_group *sdg = sd->groups;

    // The next refresh time is set first, whichever branch runs; update_domain_stats skips
    // refreshes before it during newly idle balancing.
    sdg->capacity->update_at = jiffies + interval_jiffies(sd->interval);
    if (!child) {
        update_cpu_capacity(sd, cpu);
        return;
    }

    unsigned long capacity = 0, capacity_min = ~0ul;
    // With overlapping child groups, the child's ring would count some CPUs twice, so each CPU of
    // the span is summed once. Its lowest domain's group capacity is used, or its runqueue
    // capacity when it has no domain.
    if (child->flags & DOMAIN_OVERLAP) {
        unsigned int i;
        for_each_cpu(i, &sdg->span) {
            struct rq *rq = cpu_rq(i);
            struct sched_domain *low = rcu_dereference_sched(rq->sd);
            unsigned long c = low ? low->groups->capacity->capacity : rq->cpu_capacity;
            capacity += c;
            capacity_min = min(capacity_min, c);
        }
    } else {
        // Disjoint child groups tile the span: sum their capacities and keep the smallest
        // capacity_min. The do-while visits every group of the circular list once.
        struct sched_group *g = child->groups;
        do {
            capacity += g->capacity->capacity;
            capacity_min = min(capacity_min, g->capacity->capacity_min);
            g = g->next;
        } while (g != child->groups);
    }
    sdg->capacity->capacity = capacity;
    sdg->capacity->capacity_min = capacity_min;
}

// Example: with HZ 1000 and 8 online CPUs, the limit becomes 800 jiffies.
extern "C" void update_max_interval(void)
{
    max_load_balance_interval = HZ * num_online_cpus() / 10;
}

// ---------------------------------------------------------------- moving tasks

static bool task_hot(struct task_struct *p, struct balance_env *env)
{
    if (p->sched_class != &fair_sched_class)
        return false;
    if (idle_policy((int)p->policy))
        return false;
    struct cfs_rq *cfs_rq = &env->src_rq->cfs;
    if (sched_feat(FEAT_CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
        (&p->se == cfs_rq->next || &p->se == cfs_rq->last))
        return true;
    s64 delta = (s64)(rq_clock_task(env->src_rq) - p->se.exec_start);
    return delta < (s64)sysctl_sched_migration_cost;
}

// Returns 1 if p may move to dst_cpu now. Checks run in order: affinity, then running, then cache
// hotness. A hot task is still allowed once the domain has failed more than cache_hot_tries times.
extern "C" int can_migrate_task(struct task_struct *p, struct balance_env *env)
{
    // On an affinity miss, the first CPU of dst_group_mask still in cpus that p allows becomes
    // new_dst_cpu. This search runs only while no alternative has been found yet, and never when
    // dst_group_mask is null.
    if (!cpumask_test_cpu(env->dst_cpu, &p->cpus_allowed)) {
        env->flags |= BALANCE_SOME_PINNED;
        if (!env->dst_group_mask || (env->flags & BALANCE_DST_PINNED))
            return 0;
        unsigned int cpu;
        for_each_cpu_and(cpu, env->dst_group_mask, env->cpus) {
            if (cpumask_test_cpu((int)cpu, &p->cpus_allowed)) {
                env->flags |= BALANCE_DST_PINNED;
                env->new_dst_cpu = (int)cpu;
                break;
            }
        }
        return 0;
    }
    // Cleared before the running and hotness checks, so ALL_PINNED reflects affinity alone.
    env->flags &= ~BALANCE_ALL_PINNED;
    if (task_running(env->src_rq, p))
        return 0;
    if (!task_hot(p, env) || env->domain->failed_balances > env->domain->cache_hot_tries)
        return 1;
    return 0;
}

// Caller holds the source runqueue's lock. The task is marked migrating before it is dequeued and
// retargeted to dst_cpu, so it is recognised as in transit until attach_task queues it under the
// destination lock.
static void detach_task(struct task_struct *p, struct balance_env *env)
{
    p->on_rq = ON_RQ_MIGRATING;
    deactivate_task(env->src_rq, p, 0);
    set_task_cpu(p, (unsigned)env->dst_cpu);
}

// Scans src_rq's fair tasks from the head and detaches tasks onto env->tasks until the imbalance
// is covered, returning how many. Refused tasks are rotated to the tail, so a resumed scan sees
// others first. loop counts every inspected task, refused or not.
static unsigned int detach_tasks(struct balance_env *env)
{
    struct list_head *tasks = &env->src_rq->cfs_tasks;
    unsigned int detached = 0;

    if (env->imbalance <= 0)
        return 0;
    while (!list_empty(tasks)) {
        // A CPU that is not busy is never emptied by its own balancing.
        if (env->idle != BALANCE_BUSY && env->src_rq->nr_running <= 1)
            break;
        struct task_struct *p = list_first_entry(tasks, struct task_struct, se.tasks_node);
        env->loop++;
        if (env->loop > env->loop_max)
            break;
        // loop_break moves 32 further on each stop and loop is not reset, so loop_max still bounds
        // the whole call across all restarts.
        if (env->loop > env->loop_break) {
            env->loop_break += BREATHER_STEP;
            env->flags |= BALANCE_NEED_BREAK;
            break;
        }
        // A task whose load is more than twice the remaining imbalance is skipped. Example: with
        // imbalance 100, load 250 is skipped (125 > 100), while load 180 is taken and leaves -80,
        // ending the scan.
        long load = (long)p->se.avg.load_avg;
        if (!can_migrate_task(p, env) || load / 2 > env->imbalance) {
            list_move_tail(&p->se.tasks_node, tasks);
            continue;
        }
        detach_task(p, env);
        list_add(&p->se.tasks_node, &env->tasks);
        detached++;
        env->imbalance -= load;
        if (env->imbalance <= 0)
            break;
    }
    return detached;
}

// The task must already point at rq's CPU from detach_task, and rq must be locked.
// check_preempt_curr may mark the destination's current task for rescheduling.
extern "C" void attach_task(struct rq *rq, struct task_struct *p)
{
    BUG_ON(task_rq(p) != rq);
    activate_task(rq, p, 0);
    p->on_rq = ON_RQ_QUEUED;
    check_preempt_curr(rq, p, 0);
}

// Runs with interrupts still disabled by load_balance's irqsave. The clock is updated once before
// all tasks are queued.
static void attach_tasks(struct balance_env *env)
{
    struct rq *rq = env->dst_rq;
    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    while (!list_empty(&env->tasks)) {
        struct task_struct *p = list_first_entry(&env->tasks, struct task_struct, se.tasks_node);
        list_del_init(&p->se.tasks_node);
        attach_task(rq, p);
    }
    raw_spin_unlock(&rq->lock);
}

// ---------------------------------------------------------------- the busiest group

static unsigned int domain_load_index(const struct sched_domain *sd, enum balance_idle idle)
{
    if (idle == BALANCE_BUSY)
        return sd->load_index_busy;
    if (idle == BALANCE_NEWLY_IDLE)
        return sd->load_index_newidle;
    return sd->load_index_idle;
}

// A group has room if it runs fewer tasks than it has CPUs. Otherwise it needs spare utilization:
// with capacity 2048 and imbalance_percent 125, util must stay below 1638.
static bool group_has_capacity(const struct balance_env *env, const struct group_stats *s)
{
    if (s->nr_running < s->group_weight)
        return true;
    return (u64)s->group_capacity * 100 > (u64)s->group_util * env->domain->imbalance_percent;
}

// Needs both more tasks than CPUs and utilization above capacity scaled by 100 /
// imbalance_percent. Equality in either test makes the group neither overloaded nor with room.
static bool group_is_overloaded(const struct balance_env *env, const struct group_stats *s)
{
    if (s->nr_running <= s->group_weight)
        return false;
    return (u64)s->group_capacity * 100 < (u64)s->group_util * env->domain->imbalance_percent;
}

// Overloaded outranks the imbalanced flag that load_balance sets on a parent group after pinned
// tasks blocked it.
static enum group_type group_classify(const struct sched_group *group, const struct group_stats *s)
{
    if (s->no_capacity)
        return GROUP_OVERLOADED;
    if (group->capacity->imbalanced)
        return GROUP_IMBALANCED;
    return GROUP_OTHER;
}

// The local group's load uses target_load and other groups use source_load, so with LB_BIAS the
// local group looks heavier and remote ones lighter. Example: group_load 1500 over capacity 2048
// gives avg_load 750. Any CPU with more than one runnable task of any class marks the root domain
// overloaded.
static void update_group_stats(struct balance_env *env, struct sched_group *group, unsigned int load_idx,
                               bool local, struct group_stats *s, bool *overload)
{
    memset(s, 0, sizeof(*s));
    unsigned int i;
    for_each_cpu_and(i, &group->span, env->cpus) {
        struct rq *rq = cpu_rq(i);
        s->group_load += local ? target_load((int)i, load_idx) : source_load((int)i, load_idx);
        s->group_util += cpu_util((int)i);
        s->nr_running += rq->cfs.h_nr_running;
        if (rq->nr_running > 1)
            *overload = true;
        s->weighted_load += weighted_cpuload(rq);
        if (!rq->nr_running && idle_cpu((int)i))
            s->idle_cpus++;
    }
    s->group_capacity = group->capacity->capacity;
    s->avg_load = (unsigned long)((u64)s->group_load * SCHED_CAPACITY_SCALE / s->group_capacity);
    if (s->nr_running)
        s->load_per_task = s->weighted_load / s->nr_running;
    s->group_weight = group->weight;
    s->no_capacity = group_is_overloaded(env, s);
    s->group_type = group_classify(group, s);
}

// Returns true if sg should replace the current busiest. Type decides first, then a strictly
// higher avg_load. An asymmetric-capacity domain keeps a group of clearly bigger CPUs that is not
// over-subscribed. In asym-packing domains, a non-busy destination prefers groups whose preferred
// CPU ranks below both the destination and the current busiest.
static bool pick_busiest(struct balance_env *env, struct domain_stats *ds, struct sched_group *sg,
                         struct group_stats *s)
{
    struct group_stats *busiest = &ds->busiest_stat;
    if (s->group_type > busiest->group_type)
        return true;
    if (s->group_type < busiest->group_type)
        return false;
    if (s->avg_load <= busiest->avg_load)
        return false;
    // A group of bigger CPUs keeps the tasks that fit it.
    if ((env->domain->flags & DOMAIN_ASYM_CAPACITY) && s->nr_running <= s->group_weight &&
        (u64)ds->local->capacity->capacity_min * capacity_margin < (u64)sg->capacity->capacity_min * 1024)
        return false;
    if (!(env->domain->flags & DOMAIN_ASYM_PACKING) || env->idle == BALANCE_BUSY)
        return true;
    if (s->nr_running && arch_asym_cpu_priority(env->dst_cpu) > arch_asym_cpu_priority(sg->preferred_cpu)) {
        if (!ds->busiest)
            return true;
        if (arch_asym_cpu_priority(ds->busiest->preferred_cpu) > arch_asym_cpu_priority(sg->preferred_cpu))
            return true;
    }
    return false;
}

// Walks every group of the domain once. The group containing dst_cpu goes into local_stat, and
// others are compared through tmp and copied when chosen. Loads and capacities of all groups are
// summed for the domain average.
static void update_domain_stats(struct balance_env *env, struct domain_stats *ds)
{
    struct sched_domain *child = env->domain->child;
    struct sched_group *sg = env->domain->groups;
    unsigned int load_idx = domain_load_index(env->domain, env->idle);
    bool prefer_sibling = child && (child->flags & DOMAIN_PREFER_SIBLING);
    bool overload = false;
    struct group_stats tmp;

    do {
        bool local = cpumask_test_cpu(env->dst_cpu, &sg->span);
        struct group_stats *s = &tmp;
        if (local) {
            ds->local = sg;
            s = &ds->local_stat;
            // Newly idle balancing refreshes the local capacity only when update_at has passed,
            // which keeps that path cheaper; other kinds refresh it every time.
            if (env->idle != BALANCE_NEWLY_IDLE || time_after_eq(jiffies, sg->capacity->update_at))
                update_group_capacity(env->domain, env->dst_cpu);
        }
        update_group_stats(env, sg, load_idx, local, s, &overload);
        if (!local) {
            // When the child domain prefers siblings and the local group has room, any remote
            // group with more than one task is reclassified as overloaded, so tasks are spread one
            // per sibling group.
            if (prefer_sibling && ds->local && group_has_capacity(env, &ds->local_stat) && s->nr_running > 1) {
                s->no_capacity = 1;
                s->group_type = group_classify(sg, s);
            }
            if (pick_busiest(env, ds, sg, s)) {
                ds->busiest = sg;
                ds->busiest_stat = *s;
            }
        }
        ds->total_load += s->group_load;
        ds->total_capacity += s->group_capacity;
        sg = sg->next;
    } while (sg != env->domain->groups);

    // The root domain's overload flag is written only at the top level and only when it changes;
    // idle_balance reads it to decide whether searching is worthwhile.
    if (!env->domain->parent && READ_ONCE(env->dst_rq->rd->overload) != overload)
        WRITE_ONCE(env->dst_rq->rd->overload, overload);
}

// In an asym-packing domain, a non-busy destination whose priority is at least that of the busiest
// group's preferred CPU pulls that group's whole load, rounded to nearest. Example: avg_load 300
// at capacity 1536 gives (460800 + 512) / 1024 = 450.
static bool check_asym_packing(struct balance_env *env, struct domain_stats *ds)
{
    if (!(env->domain->flags & DOMAIN_ASYM_PACKING) || env->idle == BALANCE_BUSY || !ds->busiest)
        return false;
    if (arch_asym_cpu_priority(ds->busiest->preferred_cpu) > arch_asym_cpu_priority(env->dst_cpu))
        return false;
    u64 load = (u64)ds->busiest_stat.avg_load * ds->busiest_stat.group_capacity;
    env->imbalance = (long)((load + SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE);
    return true;
}

// When the average loads say nothing should move, moving one task may still
// raise the throughput of the pair.
static void fix_small_imbalance(struct balance_env *env, struct domain_stats *ds)
{
    // imbn is 1 when the busiest group's tasks are heavier than local ones, making one-task moves
    // easier. A local group with no tasks borrows the destination CPU's per-task load, which is 0
    // if it has no fair task.
    struct group_stats *local = &ds->local_stat, *busiest = &ds->busiest_stat;
    unsigned long imbn = 2;

    if (!local->nr_running)
        local->load_per_task = cpu_avg_load_per_task(env->dst_cpu);
    else if (busiest->load_per_task > local->load_per_task)
        imbn = 1;

    u64 scaled = (u64)busiest->load_per_task * SCHED_CAPACITY_SCALE / busiest->group_capacity;
    // Example: per-task load 512 at capacity 1024 gives scaled 512. With busiest avg 900 and local
    // 600, imbn 1 gives 1412 >= 1112 and one task moves; imbn 2 gives 1412 < 1624, so the
    // throughput comparison below decides.
    if (busiest->avg_load + scaled >= local->avg_load + scaled * imbn) {
        env->imbalance = (long)busiest->load_per_task;
        return;
    }

    // now is the load both groups actually run today, each capped by one task's load. move
    // estimates the same after one task goes from busiest to local. The task moves only if that
    // raises the total; otherwise the caller's imbalance stands.
    u64 now = (u64)busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load);
    now += (u64)local->group_capacity * min(local->load_per_task, local->avg_load);
    now /= SCHED_CAPACITY_SCALE;

    u64 move = 0;
    if (busiest->avg_load > scaled)
        move += (u64)busiest->group_capacity * min((u64)busiest->load_per_task, busiest->avg_load - scaled);
    u64 t;
    if ((u64)busiest->avg_load * busiest->group_capacity < (u64)busiest->load_per_task * SCHED_CAPACITY_SCALE)
        t = (u64)busiest->avg_load * busiest->group_capacity / local->group_capacity;
    else
        t = (u64)busiest->load_per_task * SCHED_CAPACITY_SCALE / local->group_capacity;
    move += (u64)local->group_capacity * min((u64)local->load_per_task, local->avg_load + t);
    move /= SCHED_CAPACITY_SCALE;

    if (move > now)
        env->imbalance = (long)busiest->load_per_task;
}

static void calculate_imbalance(struct balance_env *env, struct domain_stats *ds)
{
    struct group_stats *local = &ds->local_stat, *busiest = &ds->busiest_stat;

    // For an imbalanced group, capping per-task load at the domain average keeps a single heavy
    // task from blocking the small-imbalance path.
    if (busiest->group_type == GROUP_IMBALANCED)
        busiest->load_per_task = min(busiest->load_per_task, ds->avg_load);

    if (busiest->avg_load <= ds->avg_load || local->avg_load >= ds->avg_load) {
        env->imbalance = 0;
        fix_small_imbalance(env, ds);
        return;
    }

    // above limits the pull when both groups are overloaded, to the busiest group's task demand
    // beyond its capacity. Example: 3 tasks on capacity 2048 give demand 3072 and above 1024 *
    // 1024 / 2048 = 512.
    u64 above = ~0ull;
    if (busiest->group_type == GROUP_OVERLOADED && local->group_type == GROUP_OVERLOADED) {
        u64 demand = (u64)busiest->nr_running * SCHED_CAPACITY_SCALE;
        if (demand > busiest->group_capacity)
            above = (demand - busiest->group_capacity) * SCHED_CAPACITY_SCALE / busiest->group_capacity;
    }
    u64 max_pull = min((u64)(busiest->avg_load - ds->avg_load), above);
    // Move the smaller of what busiest has above the average and what local lacks below it, in
    // load units. Example: average 800, busiest 1200 and local 500, both at capacity 1024, give
    // min(400, 300) = 300.
    u64 imbalance = min(max_pull * busiest->group_capacity,
                        (u64)(ds->avg_load - local->avg_load) * local->group_capacity) /
                    SCHED_CAPACITY_SCALE;
    env->imbalance = (long)imbalance;
    if (imbalance < busiest->load_per_task)
        fix_small_imbalance(env, ds);
}

// Returns the group to pull from with env->imbalance set, or null with imbalance 0. Asym packing
// is checked before everything else, so it can pull even where loads look balanced.
static struct sched_group *find_busiest_group(struct balance_env *env)
{
    struct domain_stats ds;
    memset(&ds, 0, sizeof(ds));
    update_domain_stats(env, &ds);
    struct group_stats *local = &ds.local_stat, *busiest = &ds.busiest_stat;

    if (check_asym_packing(env, &ds))
        return ds.busiest;
    if (!ds.busiest || !busiest->nr_running)
        goto balanced;
    ds.avg_load = (unsigned long)((u64)ds.total_load * SCHED_CAPACITY_SCALE / ds.total_capacity);

    if (busiest->group_type == GROUP_IMBALANCED)
        goto force;
    // A newly idle destination with room pulls from any group without capacity, regardless of
    // averages.
    if (env->idle == BALANCE_NEWLY_IDLE && group_has_capacity(env, local) && busiest->no_capacity)
        goto force;
    if (local->avg_load >= busiest->avg_load || local->avg_load >= ds.avg_load)
        goto balanced;
    // An idle destination pulls only from an overloaded group, or when it has at least two more
    // idle CPUs than busiest. Otherwise busiest must exceed local by imbalance_percent: with 125
    // and local 800, busiest must be above 1000.
    if (env->idle == BALANCE_IDLE) {
        if (busiest->group_type != GROUP_OVERLOADED && local->idle_cpus <= busiest->idle_cpus + 1)
            goto balanced;
    } else if ((u64)100 * busiest->avg_load <= (u64)env->domain->imbalance_percent * local->avg_load) {
        goto balanced;
    }
force:
    calculate_imbalance(env, &ds);
    return ds.busiest;
balanced:
    env->imbalance = 0;
    return nullptr;
}

// Picks the CPU with the highest load per capacity, compared by cross-multiplying instead of
// dividing. Example: 600 on 1024 against 500 on 512 gives 307200 < 512000, so the second wins. A
// CPU with zero load is never chosen, because the first comparison starts from 0 > 0.
static struct rq *find_busiest_queue(struct balance_env *env, struct sched_group *group)
{
    struct rq *busiest = nullptr;
    unsigned long busiest_load = 0, busiest_capacity = 1;
    unsigned int i;
    for_each_cpu_and(i, &group->span, env->cpus) {
        struct rq *rq = cpu_rq(i);
        unsigned long capacity = rq->cpu_capacity;
        unsigned long wl = weighted_cpuload(rq);
        // One task heavier than the imbalance stays, unless its CPU is cut.
        if (rq->nr_running == 1 && (long)wl > env->imbalance && !capacity_reduced(rq, env->domain))
            continue;
        if ((u64)wl * busiest_capacity > (u64)busiest_load * capacity) {
            busiest_load = wl;
            busiest_capacity = capacity;
            busiest = rq;
        }
    }
    return busiest;
}

// ---------------------------------------------------------------- one attempt

static bool should_we_balance(struct balance_env *env)
{
    if (env->idle == BALANCE_NEWLY_IDLE)
        return true;
    struct sched_group *sg = env->domain->groups;
    int balance_cpu = -1;
    unsigned int cpu;
    for_each_cpu_and(cpu, &sg->span, env->cpus) {
        if (!cpumask_test_cpu((int)cpu, &sg->capacity->balance_mask) || !idle_cpu((int)cpu))
            continue;
        balance_cpu = (int)cpu;
        break;
    }
    if (balance_cpu == -1)
        balance_cpu = group_balance_cpu(sg);
    return balance_cpu == env->dst_cpu;
}

// Active balancing is used in three cases. A newly idle destination outranks the source in an
// asym-packing domain. Or the source has a single fair task on a reduced CPU and the destination's
// capacity exceeds it by imbalance_percent. Or the domain has failed more than cache_hot_tries + 2
// times.
static bool need_active_balance(struct balance_env *env)
{
    struct sched_domain *sd = env->domain;
    if (env->idle == BALANCE_NEWLY_IDLE && (sd->flags & DOMAIN_ASYM_PACKING) &&
        arch_asym_cpu_priority(env->dst_cpu) > arch_asym_cpu_priority(env->src_cpu))
        return true;
    if (env->idle != BALANCE_BUSY && env->src_rq->cfs.h_nr_running == 1 && capacity_reduced(env->src_rq, sd) &&
        (u64)env->src_rq->cpu_capacity * sd->imbalance_percent < (u64)env->dst_rq->cpu_capacity * 100)
        return true;
    return sd->failed_balances > sd->cache_hot_tries + 2;
}

extern "C" int active_load_balance_cpu_stop(void *data);

static int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum balance_idle idle,
                        int *continue_balancing)
{
    struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);
    struct balance_env env = {};
    env.domain = sd;
    env.dst_cpu = this_cpu;
    env.dst_rq = this_rq;
    // Newly idle balancing never retargets to another CPU of the group.
    env.dst_group_mask = idle == BALANCE_NEWLY_IDLE ? nullptr : &sd->groups->span;
    env.idle = idle;
    env.loop_break = BREATHER_STEP;
    env.cpus = cpus;
    INIT_LIST_HEAD(&env.tasks);
    cpumask_copy(cpus, cpu_active_mask);

    int moved = 0;
    bool active_started = false;
    unsigned long flags;
    struct sched_group *group;
    struct rq *busiest;

// Re-entered after a busiest CPU whose tasks were all pinned was removed from cpus, so the search
// finds the next one.
redo:
    if (!should_we_balance(&env)) {
        *continue_balancing = 0;
        goto out_balanced;
    }
    group = find_busiest_group(&env);
    if (!group)
        goto out_balanced;
    busiest = find_busiest_queue(&env, group);
    if (!busiest)
        goto out_balanced;
    BUG_ON(busiest == env.dst_rq);

    env.src_cpu = busiest->cpu;
    env.src_rq = busiest;
    // With a single runnable task, that task is the current one and cannot be detached here, so
    // only active balancing can move it.
    if (busiest->nr_running > 1) {
        env.flags |= BALANCE_ALL_PINNED;
        env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
    more_balance:
        // Interrupts go off here and stay off through the unlock of busiest, the attach under the
        // destination's lock and until local_irq_restore; the two locks are never held together.
        raw_spin_lock_irqsave(&busiest->lock, flags);
        update_rq_clock(busiest);
        unsigned int detached = detach_tasks(&env);
        raw_spin_unlock(&busiest->lock);
        if (detached) {
            attach_tasks(&env);
            moved += (int)detached;
        }
        local_irq_restore(flags);

        // The scan stopped for a breather; relock and continue with the remaining imbalance and
        // the running loop count.
        if (env.flags & BALANCE_NEED_BREAK) {
            env.flags &= ~BALANCE_NEED_BREAK;
            goto more_balance;
        }
        // Some tasks allowed only another CPU of the group. Retry the same busiest with that CPU
        // as destination, and clear the old destination from cpus so it is not picked again.
        if ((env.flags & BALANCE_DST_PINNED) && env.imbalance > 0) {
            cpumask_clear_cpu(env.dst_cpu, env.cpus);
            env.dst_rq = cpu_rq(env.new_dst_cpu);
            env.dst_cpu = env.new_dst_cpu;
            env.flags &= ~BALANCE_DST_PINNED;
            env.loop = 0;
            env.loop_break = BREATHER_STEP;
            goto more_balance;
        }
        // Pinned tasks left part of the imbalance. Marking the parent's group imbalanced makes the
        // next parent-level pass classify it GROUP_IMBALANCED and force a pull.
        if (sd->parent && (env.flags & BALANCE_SOME_PINNED) && env.imbalance > 0)
            WRITE_ONCE(sd->parent->groups->capacity->imbalanced, 1);
        if (env.flags & BALANCE_ALL_PINNED) {
            cpumask_clear_cpu(busiest->cpu, cpus);
            if (!cpumask_empty(cpus)) {
                env.loop = 0;
                env.loop_break = BREATHER_STEP;
                goto redo;
            }
            goto out_all_pinned;
        }
    }

    // Newly idle attempts do not count as failures. Once active balancing starts, failed_balances
    // becomes cache_hot_tries + 1, so hot tasks are allowed and two more failures are needed
    // before the next active balance.
    if (!moved) {
        if (idle != BALANCE_NEWLY_IDLE)
            sd->failed_balances++;
        if (need_active_balance(&env)) {
            raw_spin_lock_irqsave(&busiest->lock, flags);
            // The stopper would move busiest's current task, so it must allow this CPU; otherwise
            // this is treated as pinned.
            if (!cpumask_test_cpu(this_cpu, &busiest->curr->cpus_allowed)) {
                raw_spin_unlock_irqrestore(&busiest->lock, flags);
                env.flags |= BALANCE_ALL_PINNED;
                goto out_one_pinned;
            }
            // A set active_balance means a stopper request is already pending; push_cpu tells the
            // stopper where to send the task.
            if (!busiest->active_balance) {
                busiest->active_balance = 1;
                busiest->push_cpu = this_cpu;
                active_started = true;
            }
            raw_spin_unlock_irqrestore(&busiest->lock, flags);
            if (active_started)
                stop_one_cpu_nowait((unsigned)busiest->cpu, active_load_balance_cpu_stop, busiest,
                                    &busiest->active_balance_work);
            sd->failed_balances = sd->cache_hot_tries + 1;
        }
    } else {
        sd->failed_balances = 0;
    }
    // The interval resets to its minimum unless an active balance was started, in which case it
    // doubles while below the maximum.
    if (!active_started)
        sd->interval = sd->interval_min;
    else if (sd->interval < sd->interval_max)
        sd->interval *= 2;
    return moved;

// This level is balanced, so the parent's imbalanced mark from pinned tasks is cleared. Execution
// falls through to reset failures and back off.
out_balanced:
    if (sd->parent && READ_ONCE(sd->parent->groups->capacity->imbalanced))
        WRITE_ONCE(sd->parent->groups->capacity->imbalanced, 0);
out_all_pinned:
    sd->failed_balances = 0;
out_one_pinned:
    // When every task was pinned, the interval keeps doubling up to 512 even past interval_max.
    if (((env.flags & BALANCE_ALL_PINNED) && sd->interval < 512) || sd->interval < sd->interval_max)
        sd->interval *= 2;
    return 0;
}

// ---------------------------------------------------------------- active balancing

static struct task_struct *detach_one_task(struct balance_env *env)
{
    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.tasks_node) {
        if (!can_migrate_task(p, env))
            continue;
        detach_task(p, env);
        return p;
    }
    return nullptr;
}

// Runs in the busiest CPU's stopper, which has just preempted the task
// that could not be pulled while it ran.
extern "C" int active_load_balance_cpu_stop(void *data)
{
    struct rq *busiest_rq = (struct rq *)data;
    int busiest_cpu = busiest_rq->cpu;
    int target_cpu = busiest_rq->push_cpu;
    struct rq *target_rq = cpu_rq(target_cpu);
    struct task_struct *p = nullptr;

    // Every condition is rechecked under the lock: this must be busiest's CPU, the request still
    // pending and more than one task queued. A failed check only clears active_balance.
    raw_spin_lock_irq(&busiest_rq->lock);
    if (busiest_cpu == smp_processor_id() && busiest_rq->active_balance && busiest_rq->nr_running > 1) {
        BUG_ON(busiest_rq == target_rq);
        struct sched_domain *sd;
        rcu_read_lock_sched();
        // Uses the lowest balancing domain of the target that also spans busiest; failed_balances
        // is reset there when a task moves.
        for_each_domain(target_cpu, sd) {
            if ((sd->flags & DOMAIN_BALANCE) && cpumask_test_cpu(busiest_cpu, &sd->span))
                break;
        }
        if (sd) {
            struct balance_env env = {};
            env.domain = sd;
            env.dst_cpu = target_cpu;
            env.dst_rq = target_rq;
            env.src_cpu = busiest_cpu;
            env.src_rq = busiest_rq;
            env.idle = BALANCE_IDLE;
            env.cpus = this_cpu_ptr(&load_balance_mask);
            cpumask_copy(env.cpus, cpu_active_mask);
            INIT_LIST_HEAD(&env.tasks);
            update_rq_clock(busiest_rq);
            p = detach_one_task(&env);
            if (p)
                sd->failed_balances = 0;
        }
        rcu_read_unlock_sched();
    }
    // Cleared on every path so load_balance can queue a new request.
    busiest_rq->active_balance = 0;
    raw_spin_unlock(&busiest_rq->lock);
    if (p) {
        raw_spin_lock(&target_rq->lock);
        update_rq_clock(target_rq);
        attach_task(target_rq, p);
        raw_spin_unlock(&target_rq->lock);
    }
    // raw_spin_lock_irq disabled interrupts and the unlocks left them off through the attach; they
    // are enabled only here.
    local_irq_enable();
    return 0;
}

// ---------------------------------------------------------------- periodic balancing

static unsigned long balance_interval(struct sched_domain *sd, bool busy)
{
    // Busy CPUs balance less often. Example: 8 ms with busy_multiplier 32 gives 256 ms before
    // conversion and clamping.
    unsigned int ms = sd->interval;
    if (busy)
        ms *= sd->busy_multiplier;
    return interval_jiffies(ms);
}

// Only ever moves next_balance earlier.
static void pull_next_balance_in(struct sched_domain *sd, unsigned long *next_balance)
{
    unsigned long next = sd->balanced_at + balance_interval(sd, false);
    if (time_after(*next_balance, next))
        *next_balance = next;
}

// Balances each domain of rq's CPU, lowest first, whose interval has elapsed, and records the
// earliest next due time in rq->next_balance. The default of 60 s ahead applies only if no
// balancing domain is visited.
static void rebalance_domains(struct rq *rq, enum balance_idle idle)
{
    int cpu = rq->cpu;
    int continue_balancing = 1;
    unsigned long next_balance = jiffies + 60 * HZ;
    bool update_next = false, need_decay = false;
    u64 max_cost = 0;
    struct sched_domain *sd;

    update_blocked_averages(cpu);

    rcu_read_lock_sched();
    for_each_domain(cpu, sd) {
        // Each domain's newly idle cost decays by 253/256 at most once a second, e.g. 1000000
        // becomes 988281. The sum of these costs refreshes rq->max_idle_balance_cost.
        if (time_after(jiffies, sd->newidle_cost_decay_at)) {
            sd->newidle_cost_max = (sd->newidle_cost_max * 253) / 256;
            sd->newidle_cost_decay_at = jiffies + HZ;
            need_decay = true;
        }
        max_cost += sd->newidle_cost_max;
        if (!(sd->flags & DOMAIN_BALANCE))
            continue;
        // After should_we_balance handed this CPU's duty to another, the walk goes on only to
        // finish the decay.
        if (!continue_balancing) {
            if (need_decay)
                continue;
            break;
        }
        unsigned long interval = balance_interval(sd, idle != BALANCE_IDLE);
        bool serialize = sd->flags & DOMAIN_SERIALIZE;
        bool locked = false;
        if (serialize) {
            locked = raw_spin_trylock(&balancing);
            if (!locked)
                goto next;
        }
        if (time_after_eq(jiffies, sd->balanced_at + interval)) {
            // After a pull the CPU may have become busy, which lengthens the interval recomputed
            // below.
            if (load_balance(cpu, rq, sd, idle, &continue_balancing))
                idle = idle_cpu(cpu) ? BALANCE_IDLE : BALANCE_BUSY;
            sd->balanced_at = jiffies;
            interval = balance_interval(sd, idle != BALANCE_IDLE);
        }
        if (locked)
            raw_spin_unlock(&balancing);
    // Also reached when another CPU holds the serialize lock; the due time then comes from the old
    // balanced_at.
    next:
        if (time_after(next_balance, sd->balanced_at + interval)) {
            next_balance = sd->balanced_at + interval;
        }
        update_next = true;
    }
    if (need_decay)
        rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
    rcu_read_unlock_sched();

    if (update_next)
        rq->next_balance = next_balance;
}

static void run_rebalance_domains(struct softirq_action *h)
{
    struct rq *this_rq = this_rq();
    rebalance_domains(this_rq, this_rq->idle_balance ? BALANCE_IDLE : BALANCE_BUSY);
}

// Called with no domain attached, it does nothing; otherwise the softirq runs once next_balance
// has passed.
extern "C" void trigger_load_balance(struct rq *rq)
{
    if (!rcu_dereference_sched(rq->sd))
        return;
    if (time_after_eq(jiffies, rq->next_balance))
        raise_softirq(SCHED_SOFTIRQ);
}

extern "C" void init_sched_fair_balancing(void)
{
    open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
}

// ---------------------------------------------------------------- newly idle

// Called from the fair class's pick with the runqueue locked, when it has
// no fair task.  The lock is dropped around the walk.
extern "C" int idle_balance(struct rq *this_rq)
{
    unsigned long next_balance = jiffies + HZ;
    int this_cpu = this_rq->cpu;
    int pulled = 0;
    u64 cost = 0;
    struct sched_domain *sd;

    this_rq->idle_stamp = rq_clock(this_rq);
    if (this_rq->avg_idle < sysctl_sched_migration_cost || !READ_ONCE(this_rq->rd->overload)) {
        rcu_read_lock_sched();
        sd = rcu_dereference_sched(this_rq->sd);
        if (sd)
            pull_next_balance_in(sd, &next_balance);
        rcu_read_unlock_sched();
        goto out;
    }

    // Must be unlocked because attach_tasks locks the destination runqueue, which is this one.
    raw_spin_unlock(&this_rq->lock);
    update_blocked_averages(this_cpu);
    rcu_read_lock_sched();
    for_each_domain(this_cpu, sd) {
        int continue_balancing = 1;
        if (!(sd->flags & DOMAIN_BALANCE))
            continue;
        // Stops once the cost spent so far plus this domain's worst recorded cost would exceed the
        // expected idle time.
        if (this_rq->avg_idle < cost + sd->newidle_cost_max) {
            pull_next_balance_in(sd, &next_balance);
            break;
        }
        if (sd->flags & DOMAIN_BALANCE_NEWIDLE) {
            u64 t0 = sched_clock_cpu(this_cpu);
            pulled = load_balance(this_cpu, this_rq, sd, BALANCE_NEWLY_IDLE, &continue_balancing);
            u64 took = sched_clock_cpu(this_cpu) - t0;
            if (took > sd->newidle_cost_max)
                sd->newidle_cost_max = took;
            cost += took;
        }
        pull_next_balance_in(sd, &next_balance);
        // nr_running is read without the lock; a task queued meanwhile also ends the walk.
        if (pulled || READ_ONCE(this_rq->nr_running) > 0)
            break;
    }
    rcu_read_unlock_sched();
    raw_spin_lock(&this_rq->lock);

    if (cost > this_rq->max_idle_balance_cost)
        this_rq->max_idle_balance_cost = cost;
    // Fair tasks may have been queued while the lock was dropped; report them as pulled so the
    // caller picks one.
    if (this_rq->cfs.h_nr_running && !pulled)
        pulled = 1;
out:
    if (time_after(this_rq->next_balance, next_balance))
        this_rq->next_balance = next_balance;
    if (this_rq->nr_running != this_rq->cfs.h_nr_running)
        pulled = -1;
    // idle_stamp stays set only when the CPU is really going idle.
    if (pulled)
        this_rq->idle_stamp = 0;
    return pulled;
}
