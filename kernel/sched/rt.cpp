// The real-time class: FIFO and round-robin tasks by fixed priority, within
// the real-time bandwidth, pushed to and pulled from CPUs running less
// important work.
//
// Lock order: runqueue lock, then def_rt_bandwidth's runtime lock, then a
// real-time runqueue's runtime lock.
#include "sched.h"
#include <karvo/irqflags.h>
#include <karvo/printk.h>
#include <karvo/smp.h>

extern "C" {
// sched_init scales the period and runtime by 1000; a negative runtime turns bandwidth limiting
// off.
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
// Counted down by one on each tick in task_tick_rt.
int sched_rr_timeslice = 100;

// The period timer runs on the high-resolution timers; an image without
// them (the class suites') has no refill and so never throttles.
void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode) __weak;
// Each of these is tested before use, so the image still links without them.
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode) __weak;
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval) __weak;
}

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);

// Per-CPU scratch mask filled by cpupri_find in find_lowest_rq.
static DEFINE_PER_CPU(struct cpumask, local_cpu_mask);
// One push head and one pull head per CPU, so a queued push and a queued pull can be pending
// together.
static DEFINE_PER_CPU(struct balance_callback, rt_push_head);
static DEFINE_PER_CPU(struct balance_callback, rt_pull_head);

static void push_rt_tasks(struct rq *rq);
static void pull_rt_task(struct rq *this_rq);

static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
    return container_of(rt_se, struct task_struct, rt);
}


static inline bool rt_bandwidth_enabled(void) { return sysctl_sched_rt_runtime >= 0; }

extern "C" void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = (s64)period;
    rt_b->rt_runtime = runtime;
    raw_spin_lock_init(&rt_b->rt_runtime_lock);
    rt_b->rt_period_active = 0;
    // The timer and its function are set up only when hrtimer_init is linked; start_rt_bandwidth
    // checks the function before arming.
    if (hrtimer_init) {
        hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        rt_b->rt_period_timer.function = sched_rt_period_timer;
    }
}

extern "C" void init_rt_rq(struct rt_rq *rt_rq)
{
    struct rt_prio_array *array = &rt_rq->active;
    // All queues start empty with their bits clear. The bit just past the last priority is set,
    // and highest_prio and next_prio start at MAX_RT_PRIO, meaning nothing is queued or pushable.
    // rt_runtime stays 0 until rq_online_rt or sched_init copies the default in.
    for (int i = 0; i < MAX_RT_PRIO; i++) {
        INIT_LIST_HEAD(array->queue + i);
        __clear_bit(i, array->bitmap);
    }
    __set_bit(MAX_RT_PRIO, array->bitmap);
    rt_rq->highest_prio = MAX_RT_PRIO;
    rt_rq->next_prio = MAX_RT_PRIO;
    rt_rq->rt_nr_migratory = 0;
    rt_rq->overloaded = 0;
    plist_head_init(&rt_rq->pushable_tasks);
    rt_rq->push_flags = 0;
    rt_rq->push_cpu = (int)nr_cpu_ids;
    raw_spin_lock_init(&rt_rq->push_lock);
    rt_rq->rt_queued = 0;
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    rt_rq->rt_runtime = 0;
    raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

extern "C" void init_sched_rt_class(void)
{
    unsigned int i;
    for_each_possible_cpu(i)
        cpumask_clear(&per_cpu(local_cpu_mask, i));
}

// ---------------------------------------------------------------- overload and pushable tasks

static void rt_set_overload(struct rq *rq)
{
    // Only an online runqueue is advertised. The mask bit is set before the count is raised, with
    // a write barrier between them. pull_rt_task reads the count and then, after smp_rmb, the
    // mask, so it sees the bit.
    if (!rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->rd->rto_mask);
    smp_wmb();
    atomic_inc(&rq->rd->rto_count);
}

static void rt_clear_overload(struct rq *rq)
{
    if (!rq->online)
        return;
    // Clearing reverses the order: the count drops first, then the mask bit.
    atomic_dec(&rq->rd->rto_count);
    cpumask_clear_cpu(rq->cpu, &rq->rd->rto_mask);
}

static void update_rt_migration(struct rt_rq *rt_rq)
{
    // A runqueue is overloaded when it holds at least one task able to migrate and more than one
    // real-time task in all. For example, one migratory task alone is not overloaded; adding a
    // pinned task makes it so. The overloaded field stops the root-domain count from being changed
    // twice.
    if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
        if (!rt_rq->overloaded) {
            rt_set_overload(rq_of_rt_rq(rt_rq));
            rt_rq->overloaded = 1;
        }
    } else if (rt_rq->overloaded) {
        rt_clear_overload(rq_of_rt_rq(rt_rq));
        rt_rq->overloaded = 0;
    }
}

static inline bool has_pushable_tasks(struct rq *rq)
{
    return !plist_head_empty(&rq->rt.pushable_tasks);
}

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
    // The task is removed first, so re-adding one already listed does not leave two entries. The
    // node is re-initialised with the current priority, because the list is sorted by it.
    // next_prio keeps the smallest value, which is the most important pushable task.
    plist_del(&p->pushable_node, &rq->rt.pushable_tasks);
    plist_node_init(&p->pushable_node, p->prio);
    plist_add(&p->pushable_node, &rq->rt.pushable_tasks);
    if (p->prio < rq->rt.next_prio)
        rq->rt.next_prio = p->prio;
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
    plist_del(&p->pushable_node, &rq->rt.pushable_tasks);
    // After a removal, next_prio is taken from the new head of the list, or reset to MAX_RT_PRIO
    // when the list is empty.
    if (has_pushable_tasks(rq)) {
        struct task_struct *first =
            container_of(plist_first(&rq->rt.pushable_tasks), struct task_struct, pushable_node);
        rq->rt.next_prio = first->prio;
    } else {
        rq->rt.next_prio = MAX_RT_PRIO;
    }
}

// ---------------------------------------------------------------- bandwidth

extern "C" bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
    // True while the period timer runs, or while this runqueue has used less than the default
    // runtime.
    return def_rt_bandwidth.rt_period_active || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

static void balance_runtime(struct rt_rq *rt_rq)
{
    // Borrowing happens only with the sharing feature on and only once this runqueue has used more
    // than its own runtime. Its runtime lock is dropped so def_rt_bandwidth's lock can be taken
    // first, in the documented order. It is retaken before returning.
    if (!sched_feat(FEAT_RT_RUNTIME_SHARE) || rt_rq->rt_time <= rt_rq->rt_runtime)
        return;
    struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    // weight counts every CPU in the span, this one included.
    int weight = (int)cpumask_weight(&rd->span);
    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    u64 rt_period = (u64)def_rt_bandwidth.rt_period;
    unsigned int i;
    for_each_cpu(i, &rd->span) {
        struct rt_rq *iter = &cpu_rq(i)->rt;
        if (iter == rt_rq)
            continue;
        raw_spin_lock(&iter->rt_runtime_lock);
        if (iter->rt_runtime == RUNTIME_INF)
            goto next;
        {
            // Each lender gives weight-th of its unused runtime, capped so the borrower never
            // exceeds one period. For example, with weight 2, a lender at 950 that used 350 offers
            // 300. A borrower at 950 against a period of 1000 takes only 50 and then stops.
            s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
            if (diff > 0) {
                diff = (s64)((u64)diff / (u64)weight);
                if (rt_rq->rt_runtime + diff > rt_period)
                    diff = (s64)(rt_period - rt_rq->rt_runtime);
                iter->rt_runtime -= diff;
                rt_rq->rt_runtime += diff;
                if (rt_rq->rt_runtime == rt_period) {
                    raw_spin_unlock(&iter->rt_runtime_lock);
                    break;
                }
            }
        }
    next:
        raw_spin_unlock(&iter->rt_runtime_lock);
    }
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
}

static void dequeue_top_rt_rq(struct rt_rq *rt_rq)
{
    struct rq *rq = rq_of_rt_rq(rt_rq);
    // rt_queued records whether this class's tasks are counted in the runqueue's nr_running.
    // Dequeue subtracts them only when counted.
    if (!rt_rq->rt_queued)
        return;
    BUG_ON(!rq->nr_running);
    sub_nr_running(rq, rt_rq->rt_nr_running);
    rt_rq->rt_queued = 0;
}

static void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
    struct rq *rq = rq_of_rt_rq(rt_rq);
    // Tasks are counted again only when they are not already counted, the runqueue is not
    // throttled, and at least one task is present.
    if (rt_rq->rt_queued || rt_rq->rt_throttled || !rt_rq->rt_nr_running)
        return;
    add_nr_running(rq, rt_rq->rt_nr_running);
    rt_rq->rt_queued = 1;
}

static int sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
    // Called with rt_runtime_lock held; balance_runtime drops and retakes it inside.
    if (rt_rq->rt_throttled)
        return 1;
    // A runtime of a whole period or more never throttles.
    if (rt_rq->rt_runtime >= (u64)def_rt_bandwidth.rt_period)
        return 0;
    balance_runtime(rt_rq);
    u64 runtime = rt_rq->rt_runtime;
    if (runtime == RUNTIME_INF)
        return 0;
    if (rt_rq->rt_time > runtime) {
        // With a default runtime of zero, the used time is reset instead of throttling. Otherwise
        // the runqueue is throttled and its tasks leave nr_running until the period timer refills
        // it. The message is printed once per boot.
        if (likely(def_rt_bandwidth.rt_runtime)) {
            static bool once;
            rt_rq->rt_throttled = 1;
            if (!once) {
                once = true;
                printk_deferred("sched: RT throttling activated\n");
            }
        } else {
            rt_rq->rt_time = 0;
        }
        if (rt_rq->rt_throttled) {
            dequeue_top_rt_rq(rt_rq);
            return 1;
        }
    }
    return 0;
}

// The period timer's refill: one period (or overrun of them) of runtime back
// to every CPU, unthrottling those below their runtime again.  Returns 1
// when every CPU was idle, so that the timer may stop.
extern "C" int do_sched_rt_period_timer(int overrun)
{
    int idle = 1, throttled = 0;
    unsigned int i;
    for_each_online_cpu(i) {
        struct rq *rq = cpu_rq(i);
        struct rt_rq *rt_rq = &rq->rt;
        int enqueue = 0;
        raw_spin_lock(&rq->lock);
        // Each online CPU is handled under its own runqueue lock. Used time drops by overrun
        // periods of runtime, never below zero. For example, runtime 950, rt_time 1200 and overrun
        // 1 leave 250, which is below 950, so the runqueue is unthrottled and its tasks are
        // counted again.
        if (rt_rq->rt_time) {
            raw_spin_lock(&rt_rq->rt_runtime_lock);
            if (rt_rq->rt_throttled)
                balance_runtime(rt_rq);
            u64 runtime = rt_rq->rt_runtime;
            u64 used = (u64)overrun * runtime;
            rt_rq->rt_time -= rt_rq->rt_time < used ? rt_rq->rt_time : used;
            if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
                rt_rq->rt_throttled = 0;
                enqueue = 1;
                if (rt_rq->rt_nr_running && rq->curr == rq->idle)
                    rq_clock_skip_update(rq, false);
            }
            // Any used time left, or any queued task, keeps the timer running.
            if (rt_rq->rt_time || rt_rq->rt_nr_running)
                idle = 0;
            raw_spin_unlock(&rt_rq->rt_runtime_lock);
        } else if (rt_rq->rt_nr_running) {
            idle = 0;
            if (!rt_rq->rt_throttled)
                enqueue = 1;
        }
        if (rt_rq->rt_throttled)
            throttled = 1;
        if (enqueue && rt_rq->rt_nr_running) {
            enqueue_top_rt_rq(rt_rq);
            resched_curr(rq);
        }
        raw_spin_unlock(&rq->lock);
    }
    // When nothing is throttled and bandwidth is off or unlimited, the timer may stop whatever the
    // usage.
    if (!throttled && (!rt_bandwidth_enabled() || def_rt_bandwidth.rt_runtime == RUNTIME_INF))
        return 1;
    return idle;
}

// Refills every period for as long as a CPU has real-time work or used
// time; the timer stops when all were idle for a whole period.
static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer) __no_thread_safety_analysis
{
    struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
    int idle = 0;
    raw_spin_lock(&rt_b->rt_runtime_lock);
    for (;;) {
        // Returns how many periods have passed, moving the expiry forward. The loop ends once the
        // timer lies in the future and 0 comes back.
        u64 overrun = hrtimer_forward_now(timer, rt_b->rt_period);
        if (!overrun)
            break;
        // The refill takes the runqueue locks, which come first.
        raw_spin_unlock(&rt_b->rt_runtime_lock);
        idle = do_sched_rt_period_timer((int)overrun);
        raw_spin_lock(&rt_b->rt_runtime_lock);
    }
    // Clearing rt_period_active under the lock lets start_rt_bandwidth arm the timer again on the
    // next enqueue.
    if (idle)
        rt_b->rt_period_active = 0;
    raw_spin_unlock(&rt_b->rt_runtime_lock);
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

static void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
    // Called on every real-time enqueue through inc_rt_tasks. It arms the timer only when it is
    // not already running, and never when bandwidth is off or unlimited.
    if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
        return;
    raw_spin_lock(&rt_b->rt_runtime_lock);
    // Without the high-resolution timers nothing refills: the class then
    // runs unthrottled (sched_rt_bandwidth_account stops the charge).
    if (!rt_b->rt_period_active && hrtimer_start_range_ns && rt_b->rt_period_timer.function) {
        rt_b->rt_period_active = 1;
        hrtimer_start_range_ns(&rt_b->rt_period_timer, (ktime_t)rt_b->rt_period, 0, HRTIMER_MODE_REL_PINNED);
    }
    raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// ---------------------------------------------------------------- charging

static void update_curr_rt(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    // Only a current task of this class is charged. The time since exec_start is added, then
    // exec_start moves to now, so each interval is counted once. A non-positive delta is ignored.
    if (curr->sched_class != &rt_sched_class)
        return;
    s64 delta_exec = (s64)(rq_clock_task(rq) - curr->se.exec_start);
    if (unlikely(delta_exec <= 0))
        return;
    curr->se.sum_exec_runtime += delta_exec;
    account_group_exec_runtime(curr, (u64)delta_exec);
    curr->se.exec_start = rq_clock_task(rq);
    rq->rt_avg += (u64)delta_exec * 1024;
    sched_avg_update(rq);

    if (!rt_bandwidth_enabled())
        return;
    struct rt_rq *rt_rq = &rq->rt;
    // An unlimited runtime, set for an offline runqueue, is never charged against bandwidth.
    if (rt_rq->rt_runtime == RUNTIME_INF)
        return;
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    rt_rq->rt_time += delta_exec;
    // Going over runtime throttles the runqueue and reschedules its current task.
    if (sched_rt_runtime_exceeded(rt_rq))
        resched_curr(rq);
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
}

// ---------------------------------------------------------------- queueing

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    struct task_struct *p = rt_task_of(rt_se);
    struct rq *rq = rq_of_rt_rq(rt_rq);
    int prio = p->prio;
    WARN_ON(!rt_prio(prio));
    rt_rq->rt_nr_running++;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running++;
    // Lower numbers are more important. cpupri sees the new highest priority only while the
    // runqueue is online.
    if (prio < rt_rq->highest_prio) {
        rt_rq->highest_prio = prio;
        if (rq->online)
            cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
    }
    rt_rq->rt_nr_total++;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory++;
    update_rt_migration(rt_rq);
    start_rt_bandwidth(&def_rt_bandwidth);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    struct task_struct *p = rt_task_of(rt_se);
    struct rq *rq = rq_of_rt_rq(rt_rq);
    int prio = p->prio;
    WARN_ON(!rt_prio(prio));
    WARN_ON(!rt_rq->rt_nr_running);
    rt_rq->rt_nr_running--;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running--;
    int prev = rt_rq->highest_prio;
    // This runs after __dequeue_rt_entity has cleared the task's bit if its queue emptied, so the
    // bitmap search finds the next priority. If another task shares the removed task's priority,
    // the bit is still set and the result is unchanged.
    if (!rt_rq->rt_nr_running) {
        rt_rq->highest_prio = MAX_RT_PRIO;
    } else if (prio == prev) {
        rt_rq->highest_prio = (int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO);
    } else {
        // A removed task that was not at the highest priority must be less important than it.
        WARN_ON(prio < prev);
    }
    if (rq->online && rt_rq->highest_prio != prev)
        cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio);
    rt_rq->rt_nr_total--;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory--;
    update_rt_migration(rt_rq);
}

static inline bool move_entity(int flags)
{
    // False only for DEQUEUE_SAVE without DEQUEUE_MOVE; the task then keeps its place in the
    // priority list while the counts are adjusted. For example, 0 and SAVE|MOVE give true, while
    // SAVE alone gives false.
    return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;
}

static void __dequeue_rt_entity(struct sched_rt_entity *rt_se, int flags)
{
    struct rt_rq *rt_rq = &task_rq(rt_task_of(rt_se))->rt;
    struct rt_prio_array *array = &rt_rq->active;
    int prio = rt_task_of(rt_se)->prio;
    if (move_entity(flags)) {
        WARN_ON_ONCE(!rt_se->on_list);
        list_del_init(&rt_se->run_list);
        if (list_empty(array->queue + prio))
            __clear_bit(prio, array->bitmap);
        rt_se->on_list = 0;
    }
    rt_se->on_rq = 0;
    dec_rt_tasks(rt_se, rt_rq);
}

static void dequeue_rt_stack(struct sched_rt_entity *rt_se, int flags)
{
    rt_se->back = nullptr;
    // The whole class is uncounted from nr_running before the entity is removed. Both callers
    // follow with enqueue_top_rt_rq, which counts it again at the new total.
    dequeue_top_rt_rq(&task_rq(rt_task_of(rt_se))->rt);
    if (rt_se->on_rq)
        __dequeue_rt_entity(rt_se, flags);
}

static void enqueue_rt_entity(struct sched_rt_entity *rt_se, int flags)
{
    struct task_struct *p = rt_task_of(rt_se);
    struct rt_rq *rt_rq = &task_rq(p)->rt;
    struct rt_prio_array *array = &rt_rq->active;

    dequeue_rt_stack(rt_se, flags);
    if (move_entity(flags)) {
        WARN_ON_ONCE(rt_se->on_list);
        struct list_head *queue = array->queue + p->prio;
        // ENQUEUE_HEAD puts the task first at its priority, so it is the next one picked there.
        if (flags & ENQUEUE_HEAD)
            list_add(&rt_se->run_list, queue);
        else
            list_add_tail(&rt_se->run_list, queue);
        __set_bit(p->prio, array->bitmap);
        rt_se->on_list = 1;
    }
    rt_se->on_rq = 1;
    inc_rt_tasks(rt_se, rt_rq);
    enqueue_top_rt_rq(rt_rq);
}

static void dequeue_rt_entity(struct sched_rt_entity *rt_se, int flags)
{
    dequeue_rt_stack(rt_se, flags);
    enqueue_top_rt_rq(&task_rq(rt_task_of(rt_se))->rt);
}

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_rt_entity *rt_se = &p->rt;
    // A wakeup restarts the watchdog's tick count.
    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    enqueue_rt_entity(rt_se, flags);
    // The current task is never pushable, and neither is a task allowed on only one CPU.
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    // Charging comes first, so time used up to now is counted before the task leaves.
    update_curr_rt(rq);
    dequeue_rt_entity(&p->rt, flags);
    dequeue_pushable_task(rq, p);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
    struct sched_rt_entity *rt_se = &p->rt;
    // Does nothing unless the task is queued. Otherwise it moves within its own priority list, to
    // the head or the tail.
    if (!rt_se->on_rq)
        return;
    struct list_head *queue = rq->rt.active.queue + p->prio;
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(struct rq *rq)
{
    requeue_task_rt(rq, rq->curr, 0);
}

// ---------------------------------------------------------------- placement and preemption

static int find_lowest_rq(struct task_struct *task)
{
    struct cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask);
    int this_cpu = smp_processor_id();
    int cpu = (int)task_cpu(task);

    // Returns -1 for a pinned task or when cpupri finds no CPU running less important work.
    // Otherwise it prefers the task's current CPU, then this CPU, then the first CPU in the mask.
    if (task->nr_cpus_allowed == 1)
        return -1;
    if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
        return -1;
    if (cpumask_test_cpu(cpu, lowest_mask))
        return cpu;
    if (!cpumask_test_cpu(this_cpu, lowest_mask))
        this_cpu = -1;
    // No domain tree yet: the one domain spans every CPU.
    if (this_cpu != -1)
        return this_cpu;
    cpu = (int)cpumask_first(lowest_mask);
    if (cpu < (int)nr_cpu_ids)
        return cpu;
    return -1;
}

static int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int flags)
{
    // Only wakeups and forks look elsewhere. They do so only when the target CPU runs a real-time
    // task that is pinned or at least as important. The alternative CPU is used only if its most
    // important queued task ranks below p.
    if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
        return cpu;
    struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    if (curr && unlikely(rt_task(curr)) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
        int target = find_lowest_rq(p);
        if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio)
            cpu = target;
    }
    return cpu;
}

static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
    // At equal priority, if the current task can run elsewhere but p cannot, p goes to the head of
    // its list and the runqueue reschedules, so the current task is the one pushed away.
    if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr))
        return;
    if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
        return;
    requeue_task_rt(rq, p, 1);
    resched_curr(rq);
}

static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->prio < rq->curr->prio) {
        resched_curr(rq);
        return;
    }
    if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
        check_preempt_equal_prio(rq, p);
}

// ---------------------------------------------------------------- picking

static struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
    struct rt_rq *rt_rq = &rq->rt;

    // If prev outranks everything queued here, the CPU may drop in priority, so work is pulled in
    // first. The pull can release this runqueue's lock, so if a stop task or deadline task appears
    // meanwhile, RETRY_TASK restarts the pick from the top class.
    if (prev->prio < rq->rt.highest_prio) {
        pull_rt_task(rq);
        if (unlikely((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running))
            return RETRY_TASK;
    }
    if (prev->sched_class == &rt_sched_class)
        update_curr_rt(rq);
    // A throttled or empty class returns null, letting the next class pick.
    if (!rt_rq->rt_queued)
        return nullptr;

    prev->sched_class->put_prev_task(rq, prev);

    // The lowest set bit is the most important priority, and its list head is taken. The picked
    // task leaves the pushable list. If others remain pushable, a push is queued to run once the
    // runqueue lock is released.
    int idx = (int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO);
    BUG_ON(idx >= MAX_RT_PRIO);
    struct list_head *queue = rt_rq->active.queue + idx;
    BUG_ON(list_empty(queue));
    struct task_struct *p = rt_task_of(list_first_entry(queue, struct sched_rt_entity, run_list));
    p->se.exec_start = rq_clock_task(rq);
    dequeue_pushable_task(rq, p);
    if (has_pushable_tasks(rq))
        queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
    return p;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
    update_curr_rt(rq);
    // A previous task that stays queued becomes pushable again.
    if (p->rt.on_rq && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

static void set_curr_task_rt(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    p->se.exec_start = rq_clock_task(rq);
    dequeue_pushable_task(rq, p);
}

// ---------------------------------------------------------------- push and pull

static struct task_struct *pick_next_pushable_task(struct rq *rq)
{
    if (!has_pushable_tasks(rq))
        return nullptr;
    // The head of the sorted list is the most important pushable task. Every entry must be on this
    // CPU, not running, allowed on more than one CPU, queued, and real-time.
    struct task_struct *p = container_of(plist_first(&rq->rt.pushable_tasks), struct task_struct, pushable_node);
    BUG_ON(rq->cpu != (int)task_cpu(p));
    BUG_ON(task_current(rq, p));
    BUG_ON(p->nr_cpus_allowed <= 1);
    BUG_ON(!task_on_rq_queued(p));
    BUG_ON(!rt_task(p));
    return p;
}

static struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
    struct rq *lowest_rq = nullptr;
    // Up to three tries. It gives up if no CPU ranks lower or the found CPU is this one. A nonzero
    // return from double_lock_balance means this lock was dropped, so the task's runqueue,
    // affinity, running state, class and queue membership are rechecked. The result is returned
    // locked, or null.
    for (int tries = 0; tries < 3; tries++) {
        int cpu = find_lowest_rq(task);
        if (cpu == -1 || cpu == rq->cpu)
            break;
        lowest_rq = cpu_rq(cpu);
        if (lowest_rq->rt.highest_prio <= task->prio) {
            lowest_rq = nullptr;
            break;
        }
        if (double_lock_balance(rq, lowest_rq)) {
            if (unlikely(task_rq(task) != rq || !cpumask_test_cpu(lowest_rq->cpu, &task->cpus_allowed) ||
                         task_running(rq, task) || !rt_task(task) || !task_on_rq_queued(task))) {
                double_unlock_balance(rq, lowest_rq);
                lowest_rq = nullptr;
                break;
            }
        }
        // If the target still ranks below the task once both locks are held, the target is kept.
        // Otherwise it is unlocked and the search retries.
        if (lowest_rq->rt.highest_prio > task->prio)
            break;
        double_unlock_balance(rq, lowest_rq);
        lowest_rq = nullptr;
    }
    return lowest_rq;
}

static int push_rt_task(struct rq *rq)
{
    if (!rq->rt.overloaded)
        return 0;
    struct task_struct *next_task = pick_next_pushable_task(rq);
    if (!next_task)
        return 0;
retry:
    if (WARN_ON(next_task == rq->curr))
        return 0;
    // A pushable task that outranks the current task is run here by rescheduling, not pushed.
    if (unlikely(next_task->prio < rq->curr->prio)) {
        resched_curr(rq);
        return 0;
    }
    // A reference is held across find_lock_lowest_rq, because the lock may drop and the task could
    // otherwise go away.
    if (get_task_struct)
        get_task_struct(next_task);
    struct rq *lowest_rq = find_lock_lowest_rq(next_task, rq);
    if (!lowest_rq) {
        struct task_struct *task = pick_next_pushable_task(rq);
        // If the same task is still the head and still here, the push gives up. Otherwise it
        // retries with whatever is now the head, or stops if the list is empty.
        if (task_cpu(next_task) == (unsigned)rq->cpu && task == next_task) {
            if (put_task_struct)
                put_task_struct(next_task);
            return 0;
        }
        if (put_task_struct)
            put_task_struct(next_task);
        if (!task)
            return 0;
        next_task = task;
        goto retry;
    }
    // The task moves while both locks are held, and the target reschedules so that the more
    // important arrival can run.
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, lowest_rq->cpu);
    activate_task(lowest_rq, next_task, 0);
    resched_curr(lowest_rq);
    double_unlock_balance(rq, lowest_rq);
    if (put_task_struct)
        put_task_struct(next_task);
    return 1;
}

static void push_rt_tasks(struct rq *rq)
{
    // Tasks are pushed one at a time until a push fails.
    while (push_rt_task(rq))
        ;
}

// With two CPUs the push chain of interrupt work visits the one other CPU;
// until interrupt work lands the other CPU is pulled from directly, which
// takes both runqueue locks.
static void pull_rt_task(struct rq *this_rq)
{
    // The count is read first, without locks. smp_rmb pairs with the write barrier in
    // rt_set_overload, so the mask is read after it.
    if (likely(!atomic_read(&this_rq->rd->rto_count)))
        return;
    smp_rmb();
    int this_cpu = this_rq->cpu;
    bool resched = false;
    unsigned int cpu;
    for_each_cpu(cpu, &this_rq->rd->rto_mask) {
        if ((int)cpu == this_cpu)
            continue;
        struct rq *src_rq = cpu_rq(cpu);
        // A source is skipped unless its best pushable task would outrank this runqueue's best.
        if (src_rq->rt.next_prio >= this_rq->rt.highest_prio)
            continue;
        double_lock_balance(this_rq, src_rq);
        struct task_struct *p = nullptr;
        if (src_rq->rt.rt_nr_running > 1 && has_pushable_tasks(src_rq)) {
            struct task_struct *t;
            plist_for_each_entry(t, &src_rq->rt.pushable_tasks, pushable_node) {
                // The first pushable task in priority order that is not running and allows this
                // CPU is chosen.
                if (!task_running(src_rq, t) && cpumask_test_cpu(this_cpu, &t->cpus_allowed)) {
                    p = t;
                    break;
                }
            }
        }
        // The task is taken only if it outranks this runqueue's best and does not outrank the
        // source's current task, which would otherwise be rescheduled to run it. Activation raises
        // this runqueue's highest_prio, so a later source must beat the task just pulled.
        if (p && p->prio < this_rq->rt.highest_prio && p->prio >= src_rq->curr->prio) {
            deactivate_task(src_rq, p, 0);
            set_task_cpu(p, this_cpu);
            activate_task(this_rq, p, 0);
            resched = true;
        }
        double_unlock_balance(this_rq, src_rq);
    }
    if (resched)
        resched_curr(this_rq);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p)
{
    // A woken task is pushed away when it cannot run now: the current task is deadline or
    // real-time and is either pinned or at least as important. The woken task must also be
    // movable, and no reschedule may be pending.
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && p->nr_cpus_allowed > 1 &&
        (dl_task(rq->curr) || rt_task(rq->curr)) && (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
        push_rt_tasks(rq);
}

static void rq_online_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        rt_set_overload(rq);
    // Once the scheduler runs, an online runqueue gets the default runtime with no used time and
    // no throttle. The locks are taken default first, then the runqueue's own.
    if (scheduler_running) {
        raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
        raw_spin_lock(&rq->rt.rt_runtime_lock);
        rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
        rq->rt.rt_time = 0;
        rq->rt.rt_throttled = 0;
        raw_spin_unlock(&rq->rt.rt_runtime_lock);
        raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
    }
    cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio);
}

static void rq_offline_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        rt_clear_overload(rq);
    if (scheduler_running) {
        struct rt_rq *rt_rq = &rq->rt;
        raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        // Runtime lent or borrowed is settled when the CPU goes offline, with want = default -
        // own. A positive want takes back from other CPUs, each giving up to all of its runtime. A
        // negative want returns the surplus to the first other CPU. For example, default 950 and
        // own 800 reclaim 150. It is fatal if this cannot settle in full.
        if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != def_rt_bandwidth.rt_runtime) {
            s64 want = (s64)(def_rt_bandwidth.rt_runtime - rt_rq->rt_runtime);
            raw_spin_unlock(&rt_rq->rt_runtime_lock);
            unsigned int i;
            for_each_cpu(i, &rq->rd->span) {
                struct rt_rq *iter = &cpu_rq(i)->rt;
                if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
                    continue;
                raw_spin_lock(&iter->rt_runtime_lock);
                if (want > 0) {
                    s64 diff = (s64)iter->rt_runtime < want ? (s64)iter->rt_runtime : want;
                    iter->rt_runtime -= diff;
                    want -= diff;
                } else {
                    iter->rt_runtime -= want;
                    want = 0;
                }
                raw_spin_unlock(&iter->rt_runtime_lock);
                if (!want)
                    break;
            }
            raw_spin_lock(&rt_rq->rt_runtime_lock);
            BUG_ON(want);
        }
        // An offline runqueue has unlimited runtime and no throttle, so its remaining tasks are
        // counted again and it reschedules.
        rt_rq->rt_runtime = RUNTIME_INF;
        rt_rq->rt_throttled = 0;
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
        raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
        if (rt_rq->rt_nr_running) {
            enqueue_top_rt_rq(rt_rq);
            resched_curr(rq);
        }
    }
    // An offline CPU is taken out of cpupri's view.
    cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

// ---------------------------------------------------------------- class changes and the tick

static void switched_from_rt(struct rq *rq, struct task_struct *p)
{
    if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
        return;
    // When the last real-time task leaves this class, a pull is queued to find other real-time
    // work for this CPU.
    queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
    // A task that becomes real-time and is not running here, on an overloaded runqueue, queues a
    // push.
    if (task_on_rq_queued(p) && rq->curr != p && p->nr_cpus_allowed > 1 && rq->rt.overloaded &&
        has_pushable_tasks(rq))
        queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (rq->curr == p) {
        // When the current task loses priority, a pull is queued, and it reschedules if something
        // queued now outranks it. A waiting task reschedules only when it now outranks the current
        // task.
        if (oldprio < p->prio)
            queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task);
        if (p->prio > rq->rt.highest_prio)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

extern "C" void set_sched_exp_from_runtime(struct task_struct *p) __weak;

static void watchdog(struct rq *rq, struct task_struct *p)
{
    if (!p->signal)
        return;
    unsigned long soft = READ_ONCE(p->signal->rlim[15].rlim_cur);
    unsigned long hard = READ_ONCE(p->signal->rlim[15].rlim_max);
    if (soft == 0x7fffffffUL)
        return;
    unsigned long now = jiffies_or_zero();
    // timeout counts distinct jiffies in which the task ticked. The limit is the smaller of the
    // soft and hard values, divided by 1000 and rounded up. For example, 2500 gives 3, so the hook
    // runs once timeout passes 3.
    if (p->rt.watchdog_stamp != now) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = now;
    }
    unsigned long lim = soft < hard ? soft : hard;
    unsigned long next = (lim + 999) / 1000;
    if (p->rt.timeout > next && set_sched_exp_from_runtime)
        set_sched_exp_from_runtime(p);
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
    update_curr_rt(rq);
    watchdog(rq, p);
    if (p->policy != SCHED_RR)
        return;
    // Only round-robin tasks have slices. When the slice runs out it is refilled. The task moves
    // to the tail and reschedules only if another task shares its priority list: with just one
    // entry, the node's prev and next both point to the list head.
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = (unsigned)sched_rr_timeslice;
    if (p->rt.run_list.prev != p->rt.run_list.next) {
        requeue_task_rt(rq, p, 0);
        resched_curr(rq);
    }
}

static unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
    // FIFO tasks report no interval.
    return task->policy == SCHED_RR ? (unsigned)sched_rr_timeslice : 0;
}

// next points to the fair class, so real-time tasks are picked before fair ones.
extern "C" const struct sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .select_task_rq = select_task_rq_rt,
    .migrate_task_rq = nullptr,
    .task_woken = task_woken_rt,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};
