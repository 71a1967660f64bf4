// The fair class: tasks share a CPU by virtual runtime, the CPU time they got
// scaled by the inverse of their weight.  The running entity is kept out of
// the timeline; the leftmost entity of the timeline is cached.
#include "sched.h"
#include <karvo/kernel.h>
#include <karvo/smp.h>

extern "C" {
void init_sched_fair_balancing(void);

const u32 sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,    287308,    360437,
    449829,    563644,    704093,    875809,    1099582,   1376151,   1717300,   2157191,   2708050,   3363326,
    4194304,   5237765,   6557202,   8165337,   10153587,  12820798,  15790321,  19976592,  24970740,  31350126,
    39045157,  49367440,  61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// Each sysctl_ tunable is a live value that update_sysctl overwrites with factor times the
// matching normalized_ value. A store to a sysctl_ value alone is therefore lost the next time
// update_sysctl runs.
unsigned int sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
// Picks the factor in get_update_sysctl_factor: 0 gives 1, 2 gives the capped CPU count, and any
// other value gives the logarithmic factor.
unsigned int sysctl_sched_tunable_scaling = 1;
// Zero unless set elsewhere; when nonzero, task_fork_fair may swap parent and child vruntime so
// that the child is the earlier of the two.
unsigned int sysctl_sched_child_runs_first;
}

// Queue length above which sched_period grows linearly instead of using the latency target. It is
// also the busy threshold in check_preempt_wakeup and the cutoff in hrtick_update.
static const unsigned int sched_nr_latency = 8;

// ---------------------------------------------------------------- tunables

static unsigned int get_update_sysctl_factor(void)
{
    // Online CPUs are capped at 8, so the factor stops growing past eight CPUs.
    unsigned int cpus = num_online_cpus();
    if (cpus > 8)
        cpus = 8;
    switch (sysctl_sched_tunable_scaling) {
    case 0:
        return 1;
    case 2:
        return cpus;
    default:
        // Gives 1 + floor(log2(cpus)): 1 CPU gives 1, 2 or 3 give 2, 4 to 7 give 3, and 8 gives 4.
        // The cpus ? cpus : 1 guard keeps zero away from __builtin_clz, whose result is undefined
        // for zero.
        return 1 + (unsigned)(31 - __builtin_clz(cpus ? cpus : 1));
    }
}

extern "C" void update_sysctl(void)
{
    // Example: with 4 CPUs and scaling 1, the factor is 3, so latency becomes 18000000, min
    // granularity 2250000 and wakeup granularity 3000000.
    unsigned int factor = get_update_sysctl_factor();
    // WRITE_ONCE makes each store a single untorn write for lockless readers; the three stores are
    // not atomic as a group.
    WRITE_ONCE(sysctl_sched_min_granularity, factor * normalized_sysctl_sched_min_granularity);
    WRITE_ONCE(sysctl_sched_latency, factor * normalized_sysctl_sched_latency);
    WRITE_ONCE(sysctl_sched_wakeup_granularity, factor * normalized_sysctl_sched_wakeup_granularity);
}

extern "C" void sched_init_granularity(void)
{
    update_sysctl();
}

extern "C" int arch_asym_cpu_priority(int cpu)
{
    // Lower-numbered CPUs rank higher: CPU 0 gives 0 and CPU 3 gives -3.
    return -cpu;
}

// ---------------------------------------------------------------- weights

extern "C" u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
    // Returns delta_exec * weight * inv_weight >> 32, where inv_weight caches WMULT_CONST /
    // lw->weight and is filled on first use. A zero lw->weight falls back to WMULT_CONST instead
    // of dividing by zero.
    if (unlikely(!lw->inv_weight))
        lw->inv_weight = lw->weight ? (u32)(WMULT_CONST / lw->weight) : WMULT_CONST;

    // Both factors are truncated to 32 bits, so their product may need all 64 bits.
    u64 fact = (u64)(u32)weight * lw->inv_weight;
    int shift = 32;
    // fact is shifted down until it fits in 32 bits, which trades low bits for an overflow-free
    // multiply. shift tracks how much of the final >>32 is still owed.
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    // delta_exec is split into 32-bit halves; the low half times a 32-bit fact fits in 64 bits and
    // is shifted right by shift.
    u64 lo = (u64)(u32)delta_exec * fact;
    u64 res = lo >> shift;
    u32 hi = (u32)(delta_exec >> 32);
    if (hi)
        res += ((u64)hi * fact) << (32 - shift);
    return res;
}

static u64 scale_to_virtual(u64 delta, struct sched_entity *se)
{
    // Virtual time runs at real time for a NICE_0_LOAD entity. It runs slower for heavier entities
    // and faster for lighter ones, as delta * NICE_0_LOAD / weight.
    if (unlikely(se->load.weight != NICE_0_LOAD))
        delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
    return delta;
}

// Comparing through a signed difference stays correct across u64 wrap. For example, a = 2^64-10
// and b = 5 give b - a = 15 > 0, so b is treated as the later value.
static inline u64 max_vruntime(u64 a, u64 b) { return (s64)(b - a) > 0 ? b : a; }
static inline u64 min_vruntime(u64 a, u64 b) { return (s64)(b - a) < 0 ? b : a; }
static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
    return (s64)(a->vruntime - b->vruntime) < 0;
}

static struct sched_entity *se_of(struct rb_node *n)
{
    return container_of(n, struct sched_entity, run_node);
}

static struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
    return &task_rq(p)->cfs;
}

// Every entity handled here is a task's own se, so its queue is that task's rq->cfs.
static struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
    return task_cfs_rq(task_of(se));
}

// ---------------------------------------------------------------- virtual time

extern "C" void update_min_vruntime(struct cfs_rq *cfs_rq)
{
    // min_vruntime only moves forward. It becomes the smaller of curr's and the leftmost waiter's
    // vruntime, but never drops below its old value.
    struct sched_entity *curr = cfs_rq->curr;
    u64 vruntime = cfs_rq->min_vruntime;
    bool have = false;

    // curr is held outside the timeline, so it is checked separately; a curr that has left the
    // queue is ignored.
    if (curr && curr->on_rq) {
        vruntime = curr->vruntime;
        have = true;
    }
    if (cfs_rq->rb_leftmost) {
        struct sched_entity *se = se_of(cfs_rq->rb_leftmost);
        vruntime = have ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
    }
    cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
    // Orders the min_vruntime store before the copy. A lockless reader such as
    // migrate_task_rq_fair reads the copy, then the value, and retries until both match.
    smp_wmb();
    cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
}

extern "C" void update_curr(struct cfs_rq *cfs_rq)
{
    // Charges the time since exec_start to the running entity, both as real runtime and as
    // weighted vruntime, then advances min_vruntime.
    struct sched_entity *curr = cfs_rq->curr;
    if (unlikely(!curr))
        return;
    u64 now = rq_clock_task(rq_of(cfs_rq));
    s64 delta = (s64)(now - curr->exec_start);
    // A clock that has not moved, or has gone back, charges nothing and leaves exec_start
    // unchanged.
    if (unlikely(delta <= 0))
        return;
    curr->exec_start = now;
    curr->sum_exec_runtime += delta;
    curr->vruntime += scale_to_virtual((u64)delta, curr);
    update_min_vruntime(cfs_rq);
    account_group_exec_runtime(task_of(curr), (u64)delta);
}

static void update_curr_fair(struct rq *rq)
{
    update_curr(&rq->cfs);
}

// ---------------------------------------------------------------- timeline

static void timeline_insert(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    // Walks down the tree keyed by vruntime. Equal keys go right, so a new entity queues behind
    // others with the same vruntime.
    struct rb_node **link = &cfs_rq->tasks_timeline.node, *parent = nullptr;
    // Stays true only if the walk never turned right; then the new node is the minimum, and the
    // cached leftmost is set without a separate search.
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (entity_before(se, se_of(parent))) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    if (leftmost)
        cfs_rq->rb_leftmost = &se->run_node;
    // rb_link_node hangs the node on the empty link that was found; rb_insert_color then
    // rebalances the tree.
    rb_link_node(&se->run_node, parent, link);
    rb_insert_color(&se->run_node, &cfs_rq->tasks_timeline);
}

static void timeline_remove(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    // The cached leftmost moves to the successor before the erase, while rb_next can still walk
    // from the node.
    if (cfs_rq->rb_leftmost == &se->run_node)
        cfs_rq->rb_leftmost = rb_next(&se->run_node);
    rb_erase(&se->run_node, &cfs_rq->tasks_timeline);
}

extern "C" struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
    // Null when no entity waits; curr is never returned because it is not in the tree.
    return cfs_rq->rb_leftmost ? se_of(cfs_rq->rb_leftmost) : nullptr;
}

static struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
    struct rb_node *next = rb_next(&se->run_node);
    return next ? se_of(next) : nullptr;
}

// ---------------------------------------------------------------- period and slice

static u64 sched_period(unsigned long nr_running)
{
    // Up to sched_nr_latency runnable, the period is the latency target. Beyond that, each entity
    // gets min granularity: 10 runnable at 750000 give 7500000.
    if (unlikely(nr_running > sched_nr_latency))
        return (u32)(nr_running * sysctl_sched_min_granularity);
    return sysctl_sched_latency;
}

extern "C" u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    // An entity not yet queued is counted as if it were: one more in nr_running, and its weight
    // added to a local copy of the load. cfs_rq->load itself stays untouched.
    u64 slice = sched_period(cfs_rq->nr_running + !se->on_rq);
    struct load_weight *load = &cfs_rq->load;
    struct load_weight lw;
    if (unlikely(!se->on_rq)) {
        lw = cfs_rq->load;
        update_load_add(&lw, se->load.weight);
        load = &lw;
    }
    // The slice is the weight's share of the period. For example, period 6000000 with this entity
    // at 1024 of a total 3072 gives about 2000000.
    return __calc_delta(slice, se->load.weight, load);
}

static u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    return scale_to_virtual(sched_slice(cfs_rq, se), se);
}

extern "C" void place_vruntime(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
    // Placement starts at min_vruntime; under START_DEBIT a new task starts one virtual slice
    // later, so it waits about a slice before its turn.
    u64 vruntime = cfs_rq->min_vruntime;
    if (initial && sched_feat(FEAT_START_DEBIT))
        vruntime += sched_vslice(cfs_rq, se);
    // A waking task is credited sysctl_sched_latency, or half of it with GENTLE_FAIR_SLEEPERS. For
    // example, latency 6000000 places it at min_vruntime - 3000000.
    if (!initial) {
        unsigned long thresh = sysctl_sched_latency;
        if (sched_feat(FEAT_GENTLE_FAIR_SLEEPERS))
            thresh >>= 1;
        vruntime -= thresh;
    }
    // The entity's own vruntime wins if it is later, so placement never moves a task backwards,
    // and the sleeper credit is a floor rather than a reset.
    se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// -1 when a is not after b; 1 when it is more than the granularity (scaled
// by b's weight) after; 0 in between.
static int vruntime_gap(struct sched_entity *a, struct sched_entity *b)
{
    s64 gran, vdiff = (s64)(a->vruntime - b->vruntime);
    if (vdiff <= 0)
        return -1;
    // The granularity is converted to virtual time with b's weight, so a lighter b needs a larger
    // lead before 1 is returned.
    gran = (s64)scale_to_virtual(sysctl_sched_wakeup_granularity, b);
    if (vdiff > gran)
        return 1;
    return 0;
}

// ---------------------------------------------------------------- load tracking

static const u32 runnable_avg_yN_inv[32] = {
    4294967295u, 4202935002u, 4112874772u, 4024744346u, 3938502374u, 3854108390u, 3771522795u, 3690706838u,
    3611622601u, 3534232977u, 3458501652u, 3384393093u, 3311872528u, 3240905929u, 3171459998u, 3103502150u,
    3037000499u, 2971923841u, 2908241641u, 2845924020u, 2784941737u, 2725266178u, 2666869343u, 2609723833u,
    2553802832u, 2499080104u, 2445529971u, 2393127306u, 2341847523u, 2291666560u, 2242560871u, 2194507416u,
};

// __compute_runnable_contrib reads this table at index n for small n, and at index m for the
// leftover periods.
static const u32 runnable_avg_yN_sum[33] = {
    0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
    9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
    17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

static const u32 __accumulated_sum_N32[12] = {
    0, 23371, 35056, 40899, 43820, 45281, 46011, 46376, 46559, 46650, 46696, 46719,
};

// Returns (v * m) >> 32 without a 96-bit product. The upper half of v is multiplied and kept
// whole, while the lower half's product is shifted; the bits dropped from lo make the result round
// down.
static u64 mul_u64_u32_shr32(u64 v, u32 m)
{
    u64 lo = (u64)(u32)v * m;
    u64 hi = (v >> 32) * m;
    return hi + (lo >> 32);
}

// Anything past 63 whole LOAD_AVG_PERIODs decays to 0. Each whole period is one right shift, and
// the remainder selects a 32-bit fraction from runnable_avg_yN_inv. For example, n = 2 *
// LOAD_AVG_PERIOD + 3 shifts right by 2, then multiplies by entry 3.
extern "C" u64 decay_load(u64 val, u64 n)
{
    if (unlikely(n > LOAD_AVG_PERIOD * 63))
        return 0;
    unsigned int local_n = (unsigned int)n;
    if (unlikely(local_n >= LOAD_AVG_PERIOD)) {
        val >>= local_n / LOAD_AVG_PERIOD;
        local_n %= LOAD_AVG_PERIOD;
    }
    return mul_u64_u32_shr32(val, runnable_avg_yN_inv[local_n]);
}

// Small n is read straight from the sum table, and large n saturates at LOAD_AVG_MAX. Otherwise
// the sum for the whole blocks is decayed by the leftover periods m, and the sum for m is added.
extern "C" u64 __compute_runnable_contrib(u64 n)
{
    if (likely(n <= LOAD_AVG_PERIOD))
        return runnable_avg_yN_sum[n];
    if (n >= LOAD_AVG_MAX_N || (n >> 32))
        return LOAD_AVG_MAX;
    u64 contrib = __accumulated_sum_N32[n / LOAD_AVG_PERIOD];
    unsigned m = (unsigned)(n % LOAD_AVG_PERIOD);
    if (m)
        contrib = mul_u64_u32_shr32(contrib, runnable_avg_yN_inv[m]);
    return contrib + runnable_avg_yN_sum[m];
}

// Returns 1 when a period boundary was crossed (the averages were recomputed).
extern "C" int accumulate_sched_avg(u64 now, struct sched_avg *sa, unsigned long weight, int running,
                                    struct cfs_rq *cfs_rq)
{
    // A clock behind last_update_time only resets the stamp and adds nothing.
    s64 sdelta = (s64)(now - sa->last_update_time);
    if (sdelta < 0) {
        sa->last_update_time = now;
        return 0;
    }
    // Time counts in units of 1024 clock ticks. Under one unit the call returns before
    // last_update_time moves, so the fraction carries into the next call.
    u64 delta = (u64)sdelta >> 10;
    if (!delta)
        return 0;
    sa->last_update_time = now;

    bool crossed = false;
    // period_contrib is how many units of the open 1024-unit period are already counted.
    u64 d = sa->period_contrib;
    if (delta + d >= 1024) {
        crossed = true;
        sa->period_contrib = 0;
        // d becomes what completes the open period. For example, period_contrib 1000 with delta
        // 100 gives d = 24; after the subtraction, delta is 76 and periods is 0.
        d = 1024 - d;
        if (weight) {
            sa->load_sum += (u64)weight * d;
            if (cfs_rq)
                cfs_rq->runnable_load_sum += (u64)weight * d;
        }
        if (running)
            sa->util_sum += (u32)(d * 1024);

        delta -= d;
        u64 periods = delta / 1024;
        delta %= 1024;

        // Decays by periods + 1: the period just closed plus each whole period skipped. contrib
        // then adds those whole periods, already decayed; it is 0 when periods is 0.
        sa->load_sum = decay_load(sa->load_sum, periods + 1);
        if (cfs_rq)
            cfs_rq->runnable_load_sum = decay_load(cfs_rq->runnable_load_sum, periods + 1);
        sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods + 1);

        u64 contrib = __compute_runnable_contrib(periods);
        if (weight) {
            sa->load_sum += (u64)weight * contrib;
            if (cfs_rq)
                cfs_rq->runnable_load_sum += (u64)weight * contrib;
        }
        if (running)
            sa->util_sum += (u32)(contrib * 1024);
    }

    // The leftover units fall in the new open period and are added undecayed.
    if (weight) {
        sa->load_sum += (u64)weight * delta;
        if (cfs_rq)
            cfs_rq->runnable_load_sum += (u64)weight * delta;
    }
    if (running)
        sa->util_sum += (u32)(delta * 1024);
    // After a crossing, period_contrib was reset to 0 and now holds just the leftover, 76 in the
    // example above.
    sa->period_contrib += (u32)delta;

    // Averages are recomputed only when a period closes, by dividing each sum by LOAD_AVG_MAX.
    if (crossed) {
        sa->load_avg = (unsigned long)(sa->load_sum / LOAD_AVG_MAX);
        if (cfs_rq)
            cfs_rq->runnable_load_avg = (unsigned long)(cfs_rq->runnable_load_sum / LOAD_AVG_MAX);
        sa->util_avg = sa->util_sum / LOAD_AVG_MAX;
    }
    return crossed;
}

// Subtracts but floors at zero instead of wrapping the unsigned value: 5 minus 8 gives 0.
template <typename T> static void sub_positive(T *v, T d)
{
    *v = *v > d ? *v - d : 0;
}

// First subtracts load posted to the removed_ counters by remove_entity_load_avg. Exchanging each
// counter with 0 means no amount is taken twice. Then the queue's average is aged with its total
// weight, counting it as running while curr is set.
static void update_runqueue_load_avg(struct cfs_rq *cfs_rq)
{
    struct sched_avg *sa = &cfs_rq->avg;
    if (atomic_read(&cfs_rq->removed_load_avg)) {
        long r = atomic_xchg(&cfs_rq->removed_load_avg, 0);
        sub_positive(&sa->load_avg, (unsigned long)r);
        sub_positive(&sa->load_sum, (u64)r * LOAD_AVG_MAX);
    }
    if (atomic_read(&cfs_rq->removed_util_avg)) {
        long r = atomic_xchg(&cfs_rq->removed_util_avg, 0);
        sub_positive(&sa->util_avg, (unsigned long)r);
        sub_positive(&sa->util_sum, (u32)(r * LOAD_AVG_MAX));
    }
    accumulate_sched_avg(rq_clock_task(rq_of(cfs_rq)), sa, cfs_rq->load.weight, cfs_rq->curr != nullptr, cfs_rq);
    // Pairs with cfs_rq_last_update_time, which reads the copy, then the value, and retries until
    // they agree.
    smp_wmb();
    cfs_rq->load_last_update_time_copy = sa->last_update_time;
}

// The fair runqueue's averages brought up to now, with what left it folded in.
extern "C" void update_blocked_averages(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    // The clock is refreshed under the lock so that the aging step uses the current time.
    update_rq_clock(rq);
    update_runqueue_load_avg(&rq->cfs);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void update_entity_load_avg(struct sched_entity *se, bool age)
{
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    // An entity with last_update_time 0 is unattached and is not aged. Otherwise it carries weight
    // only while on_rq and counts as running only while it is curr. The queue is refreshed either
    // way.
    if (se->avg.last_update_time && age)
        accumulate_sched_avg(rq_clock_task(rq_of(cfs_rq)), &se->avg, se->on_rq * se->load.weight,
                             cfs_rq->curr == se, nullptr);
    update_runqueue_load_avg(cfs_rq);
}

static void attach_entity_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    // Stamping the entity with the queue's time makes later aging of both cover the same span. The
    // nonzero stamp also keeps enqueue_entity_avg from attaching it again.
    se->avg.last_update_time = cfs_rq->avg.last_update_time;
    cfs_rq->avg.load_avg += se->avg.load_avg;
    cfs_rq->avg.load_sum += se->avg.load_sum;
    cfs_rq->avg.util_avg += se->avg.util_avg;
    cfs_rq->avg.util_sum += se->avg.util_sum;
}

static void detach_entity_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    // Floors at zero, so an entity average larger than the queue's total never wraps that total.
    sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
    sub_positive(&cfs_rq->avg.load_sum, se->avg.load_sum);
    sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
    sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
}

static void enqueue_entity_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    // runnable_ totals count only queued entities, while avg keeps attached ones through sleep.
    // Only the first enqueue, with last_update_time 0, attaches.
    cfs_rq->runnable_load_avg += se->avg.load_avg;
    cfs_rq->runnable_load_sum += se->avg.load_sum;
    if (!se->avg.last_update_time)
        attach_entity_avg(cfs_rq, se);
}

static void dequeue_entity_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    sub_positive(&cfs_rq->runnable_load_avg, se->avg.load_avg);
    sub_positive(&cfs_rq->runnable_load_sum, se->avg.load_sum);
}

static void attach_entity_cfs_rq(struct sched_entity *se)
{
    // Ages the entity first only with ATTACH_AGE_LOAD, then adds it to the queue's totals.
    update_entity_load_avg(se, sched_feat(FEAT_ATTACH_AGE_LOAD));
    attach_entity_avg(cfs_rq_of(se), se);
}

extern "C" void init_entity_runnable_average(struct sched_entity *se)
{
    struct sched_avg *sa = &se->avg;
    sa->last_update_time = 0;
    // A new entity looks fully loaded: load_avg equals its weight, with the matching sum. With
    // period_contrib at 1023, the first call that counts at least one unit closes a period.
    // last_update_time 0 leaves it unattached.
    sa->period_contrib = 1023;
    sa->load_avg = se->load.weight;
    sa->load_sum = (u64)sa->load_avg * LOAD_AVG_MAX;
    sa->util_avg = 0;
    sa->util_sum = 0;
}

extern "C" void post_init_entity_util_avg(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    struct sched_avg *sa = &se->avg;
    // The new task's util_avg is capped at half the room left below 1024. When the queue is at or
    // above 1024, cap is zero or negative and util stays 0.
    long cap = (long)(1024 - cfs_rq->avg.util_avg) / 2;

    if (cap > 0) {
        if (cfs_rq->avg.util_avg != 0) {
            // Example: queue util 400 gives cap 312; with queue load_avg 2047 and weight 1024, the
            // share 400 * 1024 / 2048 = 200 stays under the cap.
            sa->util_avg = (unsigned long)((u64)cfs_rq->avg.util_avg * se->load.weight / (cfs_rq->avg.load_avg + 1));
            if (sa->util_avg > (unsigned long)cap)
                sa->util_avg = (unsigned long)cap;
        } else {
            sa->util_avg = (unsigned long)cap;
        }
        sa->util_sum = (u32)(sa->util_avg * LOAD_AVG_MAX);
    }

    struct task_struct *p = task_of(se);
    // A task of another class is only stamped with the current time, so enqueue does not attach
    // it; switched_to_fair attaches it later.
    if (p->sched_class != &fair_sched_class) {
        se->avg.last_update_time = rq_clock_task(rq_of(cfs_rq));
        return;
    }
    attach_entity_cfs_rq(se);
}

// Lockless read that retries until the value and its copy match.
static u64 cfs_rq_last_update_time(struct cfs_rq *cfs_rq)
{
    u64 copy, val;
    do {
        copy = READ_ONCE(cfs_rq->load_last_update_time_copy);
        smp_rmb();
        val = READ_ONCE(cfs_rq->avg.last_update_time);
    } while (val != copy);
    return val;
}

extern "C" void sync_entity_load_avg(struct sched_entity *se)
{
    // With weight 0 and not running, the entity's sums only decay up to the queue's last update.
    accumulate_sched_avg(cfs_rq_last_update_time(cfs_rq_of(se)), &se->avg, 0, 0, nullptr);
}

extern "C" void remove_entity_load_avg(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    sync_entity_load_avg(se);
    // Departing load goes to atomic counters rather than the queue's averages;
    // update_runqueue_load_avg subtracts them on its next run.
    atomic_add((int)se->avg.load_avg, &cfs_rq->removed_load_avg);
    atomic_add((int)se->avg.util_avg, &cfs_rq->removed_util_avg);
}

static void migrate_task_rq_fair(struct task_struct *p)
{
    // A waking task's vruntime is made relative to the old queue. The enqueue on the new CPU,
    // flagged ENQUEUE_MIGRATED, then adds that queue's min_vruntime back.
    if (p->state == STATE_WAKING) {
        struct cfs_rq *cfs_rq = cfs_rq_of(&p->se);
        u64 min_vruntime, copy;
        do {
            copy = READ_ONCE(cfs_rq->min_vruntime_copy);
            smp_rmb();
            min_vruntime = READ_ONCE(cfs_rq->min_vruntime);
        } while (min_vruntime != copy);
        p->se.vruntime -= min_vruntime;
    }
    remove_entity_load_avg(&p->se);
    // A zero stamp marks the entity detached, so its next enqueue attaches it to the new queue
    // without aging.
    p->se.avg.last_update_time = 0;
    p->se.exec_start = 0;
}

static void task_dead_fair(struct task_struct *p)
{
    remove_entity_load_avg(&p->se);
}

// ---------------------------------------------------------------- buddies

static void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    // Clears each hint that names se, so no hint points at an entity that was chosen or has left.
    if (cfs_rq->last == se)
        cfs_rq->last = nullptr;
    if (cfs_rq->next == se)
        cfs_rq->next = nullptr;
    if (cfs_rq->skip == se)
        cfs_rq->skip = nullptr;
}

static void set_last_buddy(struct sched_entity *se)
{
    // Idle-policy tasks never become last or next buddies; set_skip_buddy has no such check.
    if (!idle_policy((int)task_of(se)->policy))
        cfs_rq_of(se)->last = se;
}

static void set_next_buddy(struct sched_entity *se)
{
    if (!idle_policy((int)task_of(se)->policy))
        cfs_rq_of(se)->next = se;
}

static void set_skip_buddy(struct sched_entity *se)
{
    cfs_rq_of(se)->skip = se;
}

// Starts from the leftmost. A skip buddy there gives way to the second entity only if that one is
// no more than a granularity later. last, and then next, which takes precedence, replace the pick
// under the same test against leftmost. The winner's hints are then cleared.
static struct sched_entity *pick_timeline_entity(struct cfs_rq *cfs_rq)
{
    struct sched_entity *left = __pick_first_entity(cfs_rq);
    struct sched_entity *se = left;

    if (cfs_rq->skip == se) {
        struct sched_entity *second = __pick_next_entity(left);
        if (second && vruntime_gap(second, left) < 1)
            se = second;
    }
    if (cfs_rq->last && vruntime_gap(cfs_rq->last, left) < 1)
        se = cfs_rq->last;
    if (cfs_rq->next && vruntime_gap(cfs_rq->next, left) < 1)
        se = cfs_rq->next;
    clear_buddies(cfs_rq, se);
    return se;
}

// ---------------------------------------------------------------- high-resolution tick

static void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
    // The feature is fixed off: slices end at the periodic tick.
}

static void hrtick_update(struct rq *rq)
{
    // Acts only with FEAT_HRTICK on, and only when a fair task runs with fewer than
    // sched_nr_latency queued.
    if (!sched_feat(FEAT_HRTICK))
        return;
    if (rq->curr->sched_class == &fair_sched_class && rq->cfs.nr_running < sched_nr_latency)
        hrtick_start_fair(rq, rq->curr);
}

// ---------------------------------------------------------------- enqueue, dequeue, pick

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = &rq->cfs;
    // vruntime is stored relative to min_vruntime except for a same-CPU wakeup. renorm marks the
    // other cases, where the queue's base must be added back.
    bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
    bool curr = cfs_rq->curr == se;

    // For curr, the base is added before update_curr, so update_min_vruntime sees an absolute
    // value. For others it is added after, against the freshly advanced min_vruntime.
    if (renorm && curr)
        se->vruntime += cfs_rq->min_vruntime;
    update_curr(cfs_rq);
    if (renorm && !curr)
        se->vruntime += cfs_rq->min_vruntime;

    update_entity_load_avg(se, true);
    enqueue_entity_avg(cfs_rq, se);

    update_load_add(&cfs_rq->load, se->load.weight);
    update_load_add(&rq->load, se->load.weight);
    list_add(&se->tasks_node, &rq->cfs_tasks);
    cfs_rq->nr_running++;

    // Every wakeup, migrated or not, gets the sleeper placement; fork and other enqueues keep
    // their rebased vruntime.
    if (flags & ENQUEUE_WAKEUP)
        place_vruntime(cfs_rq, se, 0);
    // curr is never kept in the timeline.
    if (!curr)
        timeline_insert(cfs_rq, se);
    se->on_rq = 1;
    cfs_rq->h_nr_running++;
    add_nr_running(rq, 1);
    hrtick_update(rq);
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = &rq->cfs;

    update_curr(cfs_rq);
    update_entity_load_avg(se, true);
    dequeue_entity_avg(cfs_rq, se);
    clear_buddies(cfs_rq, se);
    // Only a waiting entity is in the tree; curr is not.
    if (se != cfs_rq->curr)
        timeline_remove(cfs_rq, se);
    se->on_rq = 0;

    update_load_sub(&cfs_rq->load, se->load.weight);
    update_load_sub(&rq->load, se->load.weight);
    list_del_init(&se->tasks_node);
    cfs_rq->nr_running--;

    // Except on sleep, vruntime becomes relative to this queue, so any queue can rebase it later.
    // A sleeper keeps its absolute value for place_vruntime.
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= cfs_rq->min_vruntime;
    // With the entity gone, min_vruntime may advance after a save-without-move dequeue.
    if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) == DEQUEUE_SAVE)
        update_min_vruntime(cfs_rq);

    cfs_rq->h_nr_running--;
    sub_nr_running(rq, 1);
    hrtick_update(rq);
}

static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    // The chosen entity leaves the tree as it becomes curr.
    if (se->on_rq) {
        timeline_remove(cfs_rq, se);
        update_entity_load_avg(se, true);
    }
    se->exec_start = rq_clock_task(rq_of(cfs_rq));
    cfs_rq->curr = se;
    // Marks the slice start that check_preempt_tick measures against.
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
    struct sched_entity *se = &prev->se;
    struct cfs_rq *cfs_rq = &rq->cfs;
    // A still-queued entity is charged and returned to the tree before curr is cleared.
    if (se->on_rq) {
        update_curr(cfs_rq);
        timeline_insert(cfs_rq, se);
        update_entity_load_avg(se, true);
    }
    cfs_rq->curr = nullptr;
}

static struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
    struct cfs_rq *cfs_rq = &rq->cfs;
again:
    // With nothing queued, idle_balance may pull tasks. A negative result asks the caller to retry
    // (RETRY_TASK), a positive one rechecks the queue, and zero returns null.
    if (!cfs_rq->nr_running) {
        int pulled = idle_balance(rq);
        if (pulled < 0)
            return RETRY_TASK;
        if (pulled > 0)
            goto again;
        return nullptr;
    }
    // prev is put back first, so a fair prev still queued competes in the timeline for the pick.
    prev->sched_class->put_prev_task(rq, prev);
    struct sched_entity *se = pick_timeline_entity(cfs_rq);
    set_next_entity(cfs_rq, se);
    if (sched_feat(FEAT_HRTICK))
        hrtick_start_fair(rq, task_of(se));
    return task_of(se);
}

static void set_curr_task_fair(struct rq *rq)
{
    set_next_entity(&rq->cfs, &rq->curr->se);
}

// ---------------------------------------------------------------- preemption

static void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    struct task_struct *curr = rq->curr;
    struct sched_entity *se = &curr->se, *pse = &p->se;
    struct cfs_rq *cfs_rq = &rq->cfs;
    // busy means at least sched_nr_latency entities are queued; only then are buddies set here.
    bool busy = cfs_rq->nr_running >= sched_nr_latency;
    bool next_marked = false;

    if (unlikely(se == pse))
        return;
    // The wakee becomes next buddy before any early return, except on fork wakeups.
    if (sched_feat(FEAT_NEXT_BUDDY) && busy && !(wake_flags & WF_FORK)) {
        set_next_buddy(pse);
        next_marked = true;
    }
    if (test_tsk_need_resched(curr))
        return;
    // An idle-policy curr is preempted by any wakee that is not idle-policy.
    if (unlikely(idle_policy((int)curr->policy))) {
        if (idle_policy((int)p->policy))
            return;
        goto preempt;
    }
    if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(FEAT_WAKEUP_PREEMPTION))
        return;
    update_curr(cfs_rq);
    // Preempts only when curr leads the wakee by more than the wakee-scaled granularity. With
    // granularity 1000000 at weight 1024, a lead of 1500000 preempts and 800000 does not.
    if (vruntime_gap(se, pse) == 1) {
        if (!next_marked)
            set_next_buddy(pse);
        goto preempt;
    }
    return;
preempt:
    resched_curr(rq);
    // curr becomes last buddy so it can regain the CPU soon after the wakee. This is skipped when
    // curr is off the queue or is the idle task.
    if (unlikely(!se->on_rq || curr == rq->idle))
        return;
    if (sched_feat(FEAT_LAST_BUDDY) && busy && !idle_policy((int)curr->policy))
        set_last_buddy(se);
}

static void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
    // Preempts once curr has run past its slice since set_next_entity. Past min granularity, it
    // also preempts when curr's vruntime leads the leftmost waiter by more than that slice.
    u32 ideal_runtime = (u32)sched_slice(cfs_rq, curr);
    u32 delta_exec = (u32)(curr->sum_exec_runtime - curr->prev_sum_exec_runtime);
    if (delta_exec > ideal_runtime) {
        resched_curr(rq_of(cfs_rq));
        clear_buddies(cfs_rq, curr);
        return;
    }
    // Below min granularity, the vruntime test never preempts curr.
    if (delta_exec < sysctl_sched_min_granularity)
        return;
    struct sched_entity *first = __pick_first_entity(cfs_rq);
    if (!first)
        return;
    s64 delta = (s64)(curr->vruntime - first->vruntime);
    if (delta < 0)
        return;
    if ((u64)delta > ideal_runtime)
        resched_curr(rq_of(cfs_rq));
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
    struct cfs_rq *cfs_rq = &rq->cfs;
    struct sched_entity *se = &curr->se;
    update_curr(cfs_rq);
    update_entity_load_avg(se, true);
    // A queued tick forces a reschedule and skips the slice check.
    if (queued) {
        resched_curr(rq);
        return;
    }
    // The high-resolution tick is fixed off, so its timer is never armed.
    if (cfs_rq->nr_running > 1)
        check_preempt_tick(cfs_rq, se);
}

// ---------------------------------------------------------------- yielding

static void yield_task_fair(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    struct cfs_rq *cfs_rq = &rq->cfs;
    struct sched_entity *se = &curr->se;
    // Alone on the runqueue, curr has nobody to yield to.
    if (unlikely(rq->nr_running == 1))
        return;
    clear_buddies(cfs_rq, se);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);
        update_curr(cfs_rq);
        rq_clock_skip_update(rq, true);
    }
    // Marks curr as skip buddy, so pick_timeline_entity prefers the second entity when it is
    // within a granularity.
    set_skip_buddy(se);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool preempt)
{
    struct sched_entity *se = &p->se;
    // Returns false without effect when p is not queued. Otherwise p is hinted as next buddy, and
    // it wins the next pick only if it is within a granularity of the leftmost.
    if (!se->on_rq)
        return false;
    set_next_buddy(se);
    yield_task_fair(rq);
    return true;
}

// ---------------------------------------------------------------- fork and class changes

static void task_fork_fair(struct task_struct *p)
{
    struct sched_entity *se = &p->se, *curr;
    struct rq *rq = this_rq();

    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    // The parent's queue supplies curr and min_vruntime. The child starts at the parent's
    // vruntime, and placement then pushes it to at least min_vruntime plus the start debit.
    struct cfs_rq *cfs_rq = task_cfs_rq(current);
    curr = cfs_rq->curr;
    if (curr) {
        update_curr(cfs_rq);
        se->vruntime = curr->vruntime;
    }
    place_vruntime(cfs_rq, se, 1);
    // With child-runs-first and the parent earlier, the two swap vruntime so the child runs first,
    // and curr is rescheduled.
    if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
        u64 t = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = t;
        resched_curr(rq);
    }
    // Stored relative, so the child's first enqueue, without ENQUEUE_WAKEUP, adds back whichever
    // queue's min_vruntime it lands on.
    se->vruntime -= cfs_rq->min_vruntime;
    raw_spin_unlock(&rq->lock);
}

static bool vruntime_is_relative(struct task_struct *p)
{
    // True when vruntime is treated as relative or unset: still on a runqueue, never run (as after
    // fork), or waking, which migrate_task_rq_fair may already have rebased.
    return p->on_rq || !p->se.sum_exec_runtime || p->state == STATE_WAKING;
}

static void switched_from_fair(struct rq *rq, struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = &rq->cfs;
    // A sleeping task that has run gets the sleeper placement now and is made relative;
    // switched_to_fair adds a base back.
    if (!vruntime_is_relative(p)) {
        place_vruntime(cfs_rq, se, 0);
        se->vruntime -= cfs_rq->min_vruntime;
    }
    update_entity_load_avg(se, true);
    detach_entity_avg(cfs_rq, se);
}

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    attach_entity_cfs_rq(se);
    if (task_on_rq_queued(p)) {
        if (rq->curr == p)
            resched_curr(rq);
        else
            check_preempt_curr(rq, p, 0);
    }
    // Undoes the subtraction in switched_from_fair for a sleeping task that has run.
    if (!p->on_rq && !vruntime_is_relative(p))
        se->vruntime += rq->cfs.min_vruntime;
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (rq->curr == p) {
        // A running task whose prio number grew is rescheduled; a queued waiter is instead checked
        // against curr.
        if (p->prio > oldprio)
            resched_curr(rq);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
    // A queue with no load reports 0. Otherwise the slice is divided by 1000000, so a slice of
    // 3000000 gives 3.
    if (!rq->cfs.load.weight)
        return 0;
    return (u32)sched_slice(&rq->cfs, &task->se) / 1000000;
}

static void rq_online_fair(struct rq *rq)
{
    // The tunable factor depends on the online CPU count, so it is recomputed when a runqueue goes
    // online or offline.
    update_sysctl();
}

static void rq_offline_fair(struct rq *rq)
{
    update_sysctl();
}

extern "C" void init_cfs_rq(struct cfs_rq *cfs_rq)
{
    cfs_rq->tasks_timeline = RB_ROOT;
    cfs_rq->rb_leftmost = nullptr;
    // Starting 2^20 below the u64 wrap point makes vruntime wrap past zero soon after boot; the
    // signed comparisons stay correct across it.
    cfs_rq->min_vruntime = (u64)(-(1LL << 20));
    cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
    atomic_set(&cfs_rq->removed_load_avg, 0);
    atomic_set(&cfs_rq->removed_util_avg, 0);
}

extern "C" void init_sched_fair_class(void)
{
    // The fair class's own setup here is just this balancing initialisation.
    init_sched_fair_balancing();
}

// .next links idle_sched_class as the next class in the chain; select_task_rq_fair and
// set_cpus_allowed_common come from elsewhere.
extern "C" const struct sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .select_task_rq = select_task_rq_fair,
    .migrate_task_rq = migrate_task_rq_fair,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .set_curr_task = set_curr_task_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .task_dead = task_dead_fair,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
};
