// The deadline class: earliest deadline first, each task holding runtime per
// period and throttled when it has used it up, until its next instance.
#include "sched.h"
#include <karvo/irqflags.h>
#include <karvo/printk.h>
#include <karvo/smp.h>

extern "C" {
// Null in an image without it; enqueue_task_dl then treats the task as unboosted.
struct task_struct *rt_mutex_get_top_task(struct task_struct *task) __weak;
// The replenishment timer runs on the high-resolution timers; an image
// without them (the class suites') never replenishes a throttled task.
void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode) __weak;
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode) __weak;
// Declared here because dl_task_timer, above its definition, calls it.
void dl_task_timer_expired(struct task_struct *p);
}

static enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
    // The task is found from the timer embedded in it. The timer never rearms itself;
    // dl_arm_replenish_timer starts it anew.
    struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
    dl_task_timer_expired(container_of(dl_se, struct task_struct, dl));
    return HRTIMER_NORESTART;
}

// Arms the task's timer act_ns from now, at its deadline, holding a
// reference that the expiry drops.  0 when the deadline has passed or there
// is no timer; 1 when the timer runs (already queued counts).
extern "C" int dl_arm_replenish_timer(struct task_struct *p, u64 act_ns)
{
    struct hrtimer *timer = &p->dl.dl_timer;
    if (!hrtimer_start_range_ns || !timer->function || (s64)act_ns <= 0)
        return 0;
    // Already queued: no second reference is taken, since the pending expiry drops only one.
    if (hrtimer_is_queued(timer))
        return 1;
    // The reference keeps p alive until dl_task_timer_expired drops it.
    if (get_task_struct)
        get_task_struct(p);
    hrtimer_start_range_ns(timer, (ktime_t)act_ns, 0, HRTIMER_MODE_REL);
    return 1;
}

// Per-CPU scratch mask for find_later_rq, and per-CPU callback heads for queueing push and pull
// work after a switch.
static DEFINE_PER_CPU(struct cpumask, local_cpu_mask_dl);
static DEFINE_PER_CPU(struct balance_callback, dl_push_head);
static DEFINE_PER_CPU(struct balance_callback, dl_pull_head);

static void push_dl_tasks(struct rq *rq);
static void pull_dl_task(struct rq *this_rq);
static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags);

static inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
    return container_of(dl_se, struct task_struct, dl);
}

static inline struct dl_rq *dl_rq_of_se(struct sched_dl_entity *dl_se)
{
    return &task_rq(dl_task_of(dl_se))->dl;
}

static inline bool on_dl_rq(struct sched_dl_entity *dl_se)
{
    // A cleared rb_node means the entity is not in the deadline tree; __dequeue_dl_entity clears
    // it after erasing.
    return !RB_EMPTY_NODE(&dl_se->rb_node);
}

// A negative rt runtime turns deadline bandwidth accounting off.
static inline bool dl_bandwidth_enabled(void) { return sysctl_sched_rt_runtime >= 0; }

extern "C" void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
    raw_spin_lock_init(&dl_b->dl_runtime_lock);
    dl_b->dl_period = period;
    dl_b->dl_runtime = runtime;
}

extern "C" void init_dl_bw(struct dl_bw *dl_b)
{
    raw_spin_lock_init(&dl_b->lock);
    raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
    // bw -1 means no limit. Otherwise it is to_ratio of the rt period and runtime, both multiplied
    // by 1000, read under the default bandwidth's lock.
    if (sysctl_sched_rt_runtime < 0)
        dl_b->bw = -1;
    else
        dl_b->bw = (s64)to_ratio((u64)sysctl_sched_rt_period * 1000, (u64)sysctl_sched_rt_runtime * 1000);
    raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
    dl_b->total_bw = 0;
}

extern "C" void init_dl_rq(struct dl_rq *dl_rq)
{
    dl_rq->rb_root = RB_ROOT;
    dl_rq->rb_leftmost = nullptr;
    dl_rq->dl_nr_running = 0;
    // earliest_dl 0 stands for an empty queue in inc_dl_tasks and dec_dl_tasks.
    dl_rq->earliest_dl = dl_rq->next_dl = 0;
    dl_rq->dl_nr_migratory = 0;
    dl_rq->overloaded = 0;
    dl_rq->pushable_dl_tasks_root = RB_ROOT;
    dl_rq->pushable_dl_tasks_leftmost = nullptr;
}

extern "C" void init_dl_task_timer(struct sched_dl_entity *dl_se)
{
    // Without hrtimer_init, no expiry function is installed here, and dl_arm_replenish_timer
    // refuses a timer with none.
    if (!hrtimer_init)
        return;
    hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    dl_se->dl_timer.function = dl_task_timer;
}

extern "C" void init_sched_dl_class(void)
{
    unsigned int i;
    for_each_possible_cpu(i)
        cpumask_clear(&per_cpu(local_cpu_mask_dl, i));
}

// ---------------------------------------------------------------- overload and pushable tasks

static void dl_set_overload(struct rq *rq)
{
    // An offline runqueue stays out of the overload set. The mask bit is written before the count
    // rises; paired with the smp_rmb in pull_dl_task, a puller that sees a nonzero count also sees
    // the bit.
    if (!rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->rd->dlo_mask);
    smp_wmb();
    atomic_inc(&rq->rd->dlo_count);
}

static void dl_clear_overload(struct rq *rq)
{
    if (!rq->online)
        return;
    // The reverse order: the count drops before the bit is cleared.
    atomic_dec(&rq->rd->dlo_count);
    cpumask_clear_cpu(rq->cpu, &rq->rd->dlo_mask);
}

static void update_dl_migration(struct dl_rq *dl_rq)
{
    // Overloaded means more than one deadline task, at least one of which may run elsewhere. The
    // overloaded flag makes the root-domain count change only on transitions, so each set pairs
    // with one clear.
    if (dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1) {
        if (!dl_rq->overloaded) {
            dl_set_overload(rq_of_dl_rq(dl_rq));
            dl_rq->overloaded = 1;
        }
    } else if (dl_rq->overloaded) {
        dl_clear_overload(rq_of_dl_rq(dl_rq));
        dl_rq->overloaded = 0;
    }
}

static inline bool has_pushable_dl_tasks(struct rq *rq)
{
    return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root);
}

static void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
    struct dl_rq *dl_rq = &rq->dl;
    struct rb_node **link = &dl_rq->pushable_dl_tasks_root.node, *parent = nullptr;
    bool leftmost = true;
    BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_node));
    while (*link) {
        parent = *link;
        struct task_struct *entry = container_of(parent, struct task_struct, pushable_dl_node);
        // Sorted by deadline; equal deadlines go right, so earlier-queued tasks stay ahead.
        // next_dl caches the earliest pushable deadline, which pull_dl_task compares against.
        if (dl_time_before(p->dl.deadline, entry->dl.deadline)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    if (leftmost) {
        dl_rq->pushable_dl_tasks_leftmost = &p->pushable_dl_node;
        dl_rq->next_dl = p->dl.deadline;
    }
    rb_link_node(&p->pushable_dl_node, parent, link);
    rb_insert_color(&p->pushable_dl_node, &dl_rq->pushable_dl_tasks_root);
}

static void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
    struct dl_rq *dl_rq = &rq->dl;
    if (RB_EMPTY_NODE(&p->pushable_dl_node))
        return;
    // The leftmost cache moves to the successor; next_dl changes only when a successor exists.
    if (dl_rq->pushable_dl_tasks_leftmost == &p->pushable_dl_node) {
        struct rb_node *next = rb_next(&p->pushable_dl_node);
        dl_rq->pushable_dl_tasks_leftmost = next;
        if (next)
            dl_rq->next_dl = container_of(next, struct task_struct, pushable_dl_node)->dl.deadline;
    }
    rb_erase(&p->pushable_dl_node, &dl_rq->pushable_dl_tasks_root);
    RB_CLEAR_NODE(&p->pushable_dl_node);
}

// ---------------------------------------------------------------- instances

static void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
    struct rq *rq = task_rq(dl_task_of(dl_se));
    BUG_ON(pi_se->dl_runtime == 0);

    if (dl_se->dl_deadline == 0) {
        dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
    // A yield forfeits any runtime left.
    if (dl_se->dl_yielded && dl_se->runtime > 0)
        dl_se->runtime = 0;
    // Each round adds one period to the deadline and one budget to the runtime until the runtime
    // is positive. Runtime -15 with budget 10 and period 100 takes two rounds: runtime 5, deadline
    // +200.
    while (dl_se->runtime <= 0) {
        dl_se->deadline += pi_se->dl_period;
        dl_se->runtime += (s64)pi_se->dl_runtime;
    }
    // If the deadline is still in the past, a fresh instance starts from now, with a warning
    // printed once.
    if (dl_time_before(dl_se->deadline, rq_clock(rq))) {
        static bool once;
        if (!once) {
            once = true;
            printk_deferred("sched: DL replenish lagged too much\n");
        }
        dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
    dl_se->dl_yielded = 0;
    dl_se->dl_throttled = 0;
}

// Whether the runtime left, spread over the time to the deadline, would
// exceed the reserved rate runtime / period.
static bool dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t)
{
    // Cross-multiplied to avoid a division: runtime/(deadline-t) > dl_runtime/dl_period. Each
    // factor is shifted right by 10 to keep the products within 64 bits. With period 100, budget
    // 10, 6 left and 40 to go: 6*100 = 600 > 40*10 = 400, so it overflows.
    u64 left = (pi_se->dl_period >> 10) * (u64)(dl_se->runtime >> 10);
    u64 right = ((dl_se->deadline - t) >> 10) * (pi_se->dl_runtime >> 10);
    return dl_time_before(right, left);
}

static void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
    struct rq *rq = task_rq(dl_task_of(dl_se));
    // On wakeup, a passed deadline, or a remaining budget that would run faster than the reserved
    // rate, gets a fresh deadline and full runtime; otherwise the current instance goes on.
    if (dl_time_before(dl_se->deadline, rq_clock(rq)) || dl_entity_overflow(dl_se, pi_se, rq_clock(rq))) {
        dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
}

static int start_dl_timer(struct task_struct *p)
{
    struct rq *rq = task_rq(p);
    // The delay is deadline minus now; a deadline already passed gives a non-positive delay and no
    // timer.
    return dl_arm_replenish_timer(p, p->dl.deadline - rq_clock(rq));
}

// ---------------------------------------------------------------- queueing

static void inc_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
    struct task_struct *p = dl_task_of(dl_se);
    struct rq *rq = rq_of_dl_rq(dl_rq);
    WARN_ON(!dl_prio(p->prio));
    dl_rq->dl_nr_running++;
    add_nr_running(rq, 1);
    // Setting the root domain heap entry on every enqueue would be wasted work, so it moves only
    // when the new deadline is the queue's earliest.
    if (dl_rq->earliest_dl == 0 || dl_time_before(dl_se->deadline, dl_rq->earliest_dl)) {
        dl_rq->earliest_dl = dl_se->deadline;
        cpudl_set(&rq->rd->cpudl, rq->cpu, dl_se->deadline);
    }
    if (p->nr_cpus_allowed > 1)
        dl_rq->dl_nr_migratory++;
    update_dl_migration(dl_rq);
}

static void dec_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
    struct task_struct *p = dl_task_of(dl_se);
    struct rq *rq = rq_of_dl_rq(dl_rq);
    WARN_ON(!dl_prio(p->prio));
    WARN_ON(!dl_rq->dl_nr_running);
    dl_rq->dl_nr_running--;
    sub_nr_running(rq, 1);
    // The entity is already out of the tree, so its leftmost is the new earliest. An empty queue
    // clears both caches and leaves the heap.
    if (!dl_rq->dl_nr_running) {
        dl_rq->earliest_dl = 0;
        dl_rq->next_dl = 0;
        cpudl_clear(&rq->rd->cpudl, rq->cpu);
    } else {
        struct sched_dl_entity *entry = container_of(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
        dl_rq->earliest_dl = entry->deadline;
        cpudl_set(&rq->rd->cpudl, rq->cpu, entry->deadline);
    }
    if (p->nr_cpus_allowed > 1)
        dl_rq->dl_nr_migratory--;
    update_dl_migration(dl_rq);
}

static void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
    struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
    struct rb_node **link = &dl_rq->rb_root.node, *parent = nullptr;
    bool leftmost = true;
    BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
    while (*link) {
        parent = *link;
        struct sched_dl_entity *entry = container_of(parent, struct sched_dl_entity, rb_node);
        if (dl_time_before(dl_se->deadline, entry->deadline)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    // rb_leftmost caches the earliest deadline for picking and for dec_dl_tasks.
    if (leftmost)
        dl_rq->rb_leftmost = &dl_se->rb_node;
    rb_link_node(&dl_se->rb_node, parent, link);
    rb_insert_color(&dl_se->rb_node, &dl_rq->rb_root);
    inc_dl_tasks(dl_se, dl_rq);
}

static void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
    struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
    if (RB_EMPTY_NODE(&dl_se->rb_node))
        return;
    // The leftmost cache moves to the successor before the erase.
    if (dl_rq->rb_leftmost == &dl_se->rb_node)
        dl_rq->rb_leftmost = rb_next(&dl_se->rb_node);
    rb_erase(&dl_se->rb_node, &dl_rq->rb_root);
    RB_CLEAR_NODE(&dl_se->rb_node);
    dec_dl_tasks(dl_se, dl_rq);
}

static void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, int flags)
{
    BUG_ON(on_dl_rq(dl_se));
    // A wakeup checks whether the old deadline can be kept; a replenish starts the next instance;
    // any other enqueue keeps the values as they are.
    if (flags & ENQUEUE_WAKEUP)
        update_dl_entity(dl_se, pi_se);
    else if (flags & ENQUEUE_REPLENISH)
        replenish_dl_entity(dl_se, pi_se);
    __enqueue_dl_entity(dl_se);
}

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
    struct task_struct *pi_task = rt_mutex_get_top_task ? rt_mutex_get_top_task(p) : nullptr;
    struct sched_dl_entity *pi_se = &p->dl;

    // A boosted task whose top PI waiter is a deadline task runs with that waiter's parameters.
    if (pi_task && p->dl.dl_boosted && dl_prio(pi_task->normal_prio)) {
        pi_se = &pi_task->dl;
    } else if (!dl_prio(p->normal_prio)) {
        // A task without deadline priority may arrive here only as a boosted replenish, and it is
        // not queued.
        BUG_ON(!p->dl.dl_boosted || flags != ENQUEUE_REPLENISH);
        return;
    }
    // A throttled task waits for its timer; only a replenishing enqueue may queue it.
    if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH))
        return;
    enqueue_dl_entity(&p->dl, pi_se, flags);
    // The running task never goes in the pushable tree, and only tasks that can move do.
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_dl_task(rq, p);
}

static void update_curr_dl(struct rq *rq);

static void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
    // Runtime is charged before the task leaves the queue.
    update_curr_dl(rq);
    __dequeue_dl_entity(&p->dl);
    dequeue_pushable_dl_task(rq, p);
}

static void update_curr_dl(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    struct sched_dl_entity *dl_se = &curr->dl;

    if (!dl_task(curr) || !on_dl_rq(dl_se))
        return;
    s64 delta_exec = (s64)(rq_clock_task(rq) - curr->se.exec_start);
    // If no time has passed, only a pending yield still needs the throttle path.
    if (unlikely(delta_exec <= 0)) {
        if (unlikely(dl_se->dl_yielded))
            goto throttle;
        return;
    }
    curr->se.sum_exec_runtime += delta_exec;
    account_group_exec_runtime(curr, (u64)delta_exec);
    curr->se.exec_start = rq_clock_task(rq);
    rq->rt_avg += (u64)delta_exec * 1024;
    sched_avg_update(rq);
    dl_se->runtime -= delta_exec;
    // Budget left and no yield: only the rt accounting remains.
    if (dl_se->runtime > 0 && !dl_se->dl_yielded)
        goto account_rt;
throttle:
    // Throttled: out of both trees, to be requeued at its deadline by the timer. A boosted task,
    // or one whose timer could not be armed (deadline passed, or no timer), is replenished and
    // requeued at once.
    dl_se->dl_throttled = 1;
    __dequeue_dl_entity(dl_se);
    dequeue_pushable_dl_task(rq, curr);
    if (unlikely(dl_se->dl_boosted || !start_dl_timer(curr)))
        enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
    // After a throttle without requeue, the node is empty and never the leftmost, so the CPU
    // reschedules. After a requeue it reschedules only if another task now has the earlier
    // deadline.
    if (rq->dl.rb_leftmost != &dl_se->rb_node)
        resched_curr(rq);
    if (delta_exec <= 0)
        return;
account_rt:
    // Deadline time is also charged to the rt runqueue's rt_time when bandwidth accounting is on.
    if (dl_bandwidth_enabled()) {
        struct rt_rq *rt_rq = &rq->rt;
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        if (sched_rt_bandwidth_account(rt_rq))
            rt_rq->rt_time += delta_exec;
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
    }
}

// The replenishment timer's work, for the timer code to call at a task's
// deadline with no locks held.
extern "C" void dl_task_timer_expired(struct task_struct *p)
{
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    struct sched_dl_entity *dl_se = &p->dl;

    // No longer a deadline task: its deadline parameters are cleared, as switched_from_dl leaves
    // for this expiry.
    if (!dl_task(p)) {
        __dl_clear_params(p);
        goto unlock;
    }
    // Boosted, or already unthrottled by another path: nothing to do.
    if (dl_se->dl_boosted || !dl_se->dl_throttled)
        goto unlock;
    update_rq_clock(rq);
    // Asleep: budget and deadline are refreshed for its wakeup, but the task stays dequeued.
    if (!task_on_rq_queued(p)) {
        replenish_dl_entity(dl_se, dl_se);
        goto unlock;
    }
    enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
    // A deadline current is preempted only by an earlier deadline; any other current always yields
    // to a deadline task.
    if (dl_task(rq->curr))
        check_preempt_curr_dl(rq, p, 0);
    else
        resched_curr(rq);
    if (has_pushable_dl_tasks(rq))
        push_dl_tasks(rq);
unlock:
    task_rq_unlock(rq, p, &flags);
    // The reference taken when the timer was armed is dropped after task_rq_unlock, which still
    // uses p's pi_lock.
    if (put_task_struct)
        put_task_struct(p);
}

static void yield_task_dl(struct rq *rq)
{
    // update_curr_dl sees the yield and throttles the task until its next instance. The clock skip
    // covers the schedule() that sys_sched_yield calls next.
    rq->curr->dl.dl_yielded = 1;
    update_rq_clock(rq);
    update_curr_dl(rq);
    rq_clock_skip_update(rq, true);
}

// ---------------------------------------------------------------- placement and preemption

static int find_later_rq(struct task_struct *task)
{
    struct cpumask *later_mask = this_cpu_ptr(&local_cpu_mask_dl);
    int this_cpu = smp_processor_id();
    int cpu = (int)task_cpu(task);

    // A task pinned to one CPU has nowhere else to go.
    if (task->nr_cpus_allowed == 1)
        return -1;
    int best_cpu = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
    if (best_cpu == -1)
        return -1;
    // Preference order: the task's own CPU, then this CPU, then cpudl_find's choice, then the
    // first in the mask.
    if (cpumask_test_cpu(cpu, later_mask))
        return cpu;
    if (!cpumask_test_cpu(this_cpu, later_mask))
        this_cpu = -1;
    if (this_cpu != -1)
        return this_cpu;
    if (best_cpu < (int)nr_cpu_ids)
        return best_cpu;
    cpu = (int)cpumask_first(later_mask);
    return cpu < (int)nr_cpu_ids ? cpu : -1;
}

static int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int flags)
{
    // Placement is reconsidered only on wakeup.
    if (sd_flag != SD_BALANCE_WAKE)
        return cpu;
    struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    // If the CPU's current is a deadline task that p cannot preempt, or is pinned, a later CPU is
    // sought. p moves only if its deadline beats the target's earliest or the target has no
    // deadline tasks.
    if (unlikely(dl_task(curr)) &&
        (curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, curr->dl.deadline)) &&
        p->nr_cpus_allowed > 1) {
        int target = find_later_rq(p);
        if (target != -1 && (dl_time_before(p->dl.deadline, cpu_rq(target)->dl.earliest_dl) ||
                             cpu_rq(target)->dl.dl_nr_running == 0))
            cpu = target;
    }
    return cpu;
}

static void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
    // Equal deadlines: curr is rescheduled only if curr could go elsewhere and p could not, so
    // both get a CPU.
    if (rq->curr->nr_cpus_allowed == 1 || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1)
        return;
    if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1)
        return;
    resched_curr(rq);
}

static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags)
{
    if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
        resched_curr(rq);
        return;
    }
    if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
        check_preempt_equal_dl(rq, p);
}

// ---------------------------------------------------------------- picking

static struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev)
{
    struct dl_rq *dl_rq = &rq->dl;
    // A departing deadline prev first tries to pull work. A stop task made runnable meanwhile
    // returns RETRY_TASK so pick_next_task restarts from the top class.
    if (dl_task(prev)) {
        pull_dl_task(rq);
        if (rq->stop && task_on_rq_queued(rq->stop))
            return RETRY_TASK;
    }
    if (prev->sched_class == &dl_sched_class)
        update_curr_dl(rq);
    if (unlikely(!dl_rq->dl_nr_running))
        return nullptr;
    // prev is put back only once a deadline task is certain to be chosen.
    prev->sched_class->put_prev_task(rq, prev);
    BUG_ON(!dl_rq->rb_leftmost);
    struct task_struct *p = dl_task_of(container_of(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node));
    // The chosen task leaves the pushable tree while it runs. Any pushable tasks left queue a push
    // to run after the switch.
    p->se.exec_start = rq_clock_task(rq);
    dequeue_pushable_dl_task(rq, p);
    if (has_pushable_dl_tasks(rq))
        queue_balance_callback(rq, &per_cpu(dl_push_head, rq->cpu), push_dl_tasks);
    return p;
}

static void put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
    update_curr_dl(rq);
    // A preempted task still queued becomes pushable again.
    if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
        enqueue_pushable_dl_task(rq, p);
}

static void set_curr_task_dl(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    p->se.exec_start = rq_clock_task(rq);
    dequeue_pushable_dl_task(rq, p);
}

static void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
    update_curr_dl(rq);
}

// ---------------------------------------------------------------- push and pull

static struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
    if (!has_pushable_dl_tasks(rq))
        return nullptr;
    // The earliest pushable task, which must be queued here, not running, able to move, and a
    // deadline task.
    struct task_struct *p = container_of(rq->dl.pushable_dl_tasks_leftmost, struct task_struct, pushable_dl_node);
    BUG_ON(rq->cpu != (int)task_cpu(p));
    BUG_ON(task_current(rq, p));
    BUG_ON(p->nr_cpus_allowed <= 1);
    BUG_ON(!task_on_rq_queued(p));
    BUG_ON(!dl_task(p));
    return p;
}

static struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
    struct rq *later_rq = nullptr;
    // At most three tries. The result is returned with both locks held, or null with only rq's
    // lock. If double_lock_balance dropped rq's lock, the task may have moved, started running,
    // changed class or affinity, or left the queue, so all of these are checked again.
    for (int tries = 0; tries < 3; tries++) {
        int cpu = find_later_rq(task);
        if (cpu == -1 || cpu == rq->cpu)
            break;
        later_rq = cpu_rq(cpu);
        if (later_rq->dl.dl_nr_running && !dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl)) {
            later_rq = nullptr;
            break;
        }
        if (double_lock_balance(rq, later_rq)) {
            if (unlikely(task_rq(task) != rq || !cpumask_test_cpu(later_rq->cpu, &task->cpus_allowed) ||
                         task_running(rq, task) || !dl_task(task) || !task_on_rq_queued(task))) {
                double_unlock_balance(rq, later_rq);
                later_rq = nullptr;
                break;
            }
        }
        // The target may have gained an earlier deadline while the locks were being taken.
        if (!later_rq->dl.dl_nr_running || dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl))
            break;
        double_unlock_balance(rq, later_rq);
        later_rq = nullptr;
    }
    return later_rq;
}

static int push_dl_task(struct rq *rq)
{
    if (!rq->dl.overloaded)
        return 0;
    struct task_struct *next_task = pick_next_pushable_dl_task(rq);
    if (!next_task)
        return 0;
retry:
    if (WARN_ON(next_task == rq->curr))
        return 0;
    // If the pushable task beats a movable current, rescheduling locally is chosen instead of
    // pushing.
    if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
        rq->curr->nr_cpus_allowed > 1) {
        resched_curr(rq);
        return 0;
    }
    // The reference keeps next_task alive across lock drops in find_lock_later_rq.
    if (get_task_struct)
        get_task_struct(next_task);
    struct rq *later_rq = find_lock_later_rq(next_task, rq);
    if (!later_rq) {
        struct task_struct *task = pick_next_pushable_dl_task(rq);
        if (put_task_struct)
            put_task_struct(next_task);
        // No target: if the pushable head is still this same task on this CPU, stop; otherwise
        // retry with the new head.
        if (!task || (task_cpu(next_task) == (unsigned)rq->cpu && task == next_task))
            return 0;
        next_task = task;
        goto retry;
    }
    // The task is moved while both runqueue locks are held; the target is then told to reschedule.
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, later_rq->cpu);
    activate_task(later_rq, next_task, 0);
    resched_curr(later_rq);
    double_unlock_balance(rq, later_rq);
    if (put_task_struct)
        put_task_struct(next_task);
    return 1;
}

static void push_dl_tasks(struct rq *rq)
{
    // Pushes until one attempt moves nothing.
    while (push_dl_task(rq))
        ;
}

static void pull_dl_task(struct rq *this_rq)
{
    int this_cpu = this_rq->cpu;
    unsigned int cpu;
    bool resched = false;
    u64 dmin = ~0ULL;
    bool pulled = false;

    // The count is checked before the mask; see dl_set_overload for the pairing.
    if (likely(!atomic_read(&this_rq->rd->dlo_count)))
        return;
    smp_rmb();
    for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
        if (this_cpu == (int)cpu)
            continue;
        struct rq *src_rq = cpu_rq(cpu);
        // A source whose next pushable deadline is later than this queue's earliest has nothing
        // worth pulling.
        if (this_rq->dl.dl_nr_running && dl_time_before(this_rq->dl.earliest_dl, src_rq->dl.next_dl))
            continue;
        double_lock_balance(this_rq, src_rq);
        // With one deadline task or none, the source has none to spare.
        if (src_rq->dl.dl_nr_running <= 1)
            goto skip;
        {
            struct task_struct *p = nullptr;
            // The first task in deadline order that is not running and may run here.
            for (struct rb_node *n = src_rq->dl.pushable_dl_tasks_leftmost; n; n = rb_next(n)) {
                struct task_struct *t = container_of(n, struct task_struct, pushable_dl_node);
                if (!task_running(src_rq, t) && cpumask_test_cpu(this_cpu, &t->cpus_allowed)) {
                    p = t;
                    break;
                }
            }
            // Taken only if its deadline beats everything pulled so far (dmin) and this queue's
            // earliest.
            if (p && (!pulled || dl_time_before(p->dl.deadline, dmin)) &&
                (!this_rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl))) {
                WARN_ON(p == src_rq->curr);
                WARN_ON(!task_on_rq_queued(p));
                // A task earlier than the source's current would preempt it there, so it is left
                // there.
                if (dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline))
                    goto skip;
                resched = true;
                deactivate_task(src_rq, p, 0);
                set_task_cpu(p, this_cpu);
                activate_task(this_rq, p, 0);
                dmin = p->dl.deadline;
                pulled = true;
            }
        }
    skip:
        double_unlock_balance(this_rq, src_rq);
    }
    // A single reschedule after all moves.
    if (resched)
        resched_curr(this_rq);
}

static void task_woken_dl(struct rq *rq, struct task_struct *p)
{
    // Push when a deadline current that the woken task cannot preempt, or that is pinned, holds
    // this CPU.
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && p->nr_cpus_allowed > 1 && dl_task(rq->curr) &&
        (rq->curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, rq->curr->dl.deadline)))
        push_dl_tasks(rq);
}

static void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
    BUG_ON(!dl_task(p));
    struct root_domain *src_rd = task_rq(p)->rd;
    struct cpumask tmp;
    // If the new mask shares no CPU with the current root domain, p's bandwidth is taken out of
    // that domain's total.
    if (!cpumask_and(&tmp, &src_rd->span, new_mask)) {
        struct dl_bw *src_dl_b = &src_rd->dl_bw;
        raw_spin_lock(&src_dl_b->lock);
        src_dl_b->total_bw -= p->dl.dl_bw;
        raw_spin_unlock(&src_dl_b->lock);
    }
    set_cpus_allowed_common(p, new_mask);
}

static void rq_online_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        dl_set_overload(rq);
    // The CPU becomes free first; cpudl_set takes it out of the free set again when deadline tasks
    // are queued.
    cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
    if (rq->dl.dl_nr_running > 0)
        cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl);
}

static void rq_offline_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        dl_clear_overload(rq);
    cpudl_clear(&rq->rd->cpudl, rq->cpu);
    cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}

static void task_dead_dl(struct task_struct *p)
{
    // The dead task's bandwidth is returned to its CPU's total.
    struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
    unsigned long flags;
    raw_spin_lock_irqsave(&dl_b->lock, flags);
    dl_b->total_bw -= p->dl.dl_bw;
    raw_spin_unlock_irqrestore(&dl_b->lock, flags);
}

static void task_fork_dl(struct task_struct *p)
{
}

static void switched_from_dl(struct rq *rq, struct task_struct *p)
{
    // Leaving the class: if no timer could be armed, the parameters are cleared now; otherwise
    // dl_task_timer_expired clears them at expiry.
    if (!start_dl_timer(p))
        __dl_clear_params(p);
    // A pull is queued only when the task is still queued and this runqueue has no deadline tasks
    // left.
    if (!task_on_rq_queued(p) || rq->dl.dl_nr_running)
        return;
    queue_balance_callback(rq, &per_cpu(dl_pull_head, rq->cpu), pull_dl_task);
}

static void switched_to_dl(struct rq *rq, struct task_struct *p)
{
    if (!task_on_rq_queued(p))
        return;
    // A deadline already in the past starts a fresh instance, unless the task is throttled and its
    // timer will replenish it.
    if (dl_time_before(p->dl.deadline, rq_clock(rq))) {
        WARN_ON(p->dl.dl_boosted);
        if (!p->dl.dl_throttled) {
            p->dl.deadline = rq_clock(rq) + p->dl.dl_deadline;
            p->dl.runtime = (s64)p->dl.dl_runtime;
        }
    }
    // Push when another task holds the CPU, the task can move and this runqueue is overloaded.
    if (rq->curr != p && p->nr_cpus_allowed > 1 && rq->dl.overloaded && has_pushable_dl_tasks(rq))
        queue_balance_callback(rq, &per_cpu(dl_push_head, rq->cpu), push_dl_tasks);
}

static void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p) && rq->curr != p)
        return;
    // A runqueue that is not overloaded may take work from others.
    if (!rq->dl.overloaded)
        queue_balance_callback(rq, &per_cpu(dl_pull_head, rq->cpu), pull_dl_task);
    // Reschedule when the queue holds a deadline earlier than p's.
    if (rq->dl.dl_nr_running && dl_time_before(rq->dl.earliest_dl, p->dl.deadline))
        resched_curr(rq);
}

// Deadline sits above rt in the chain walked by for_each_class. yield_to_task is null, so yield_to
// never yields between deadline tasks.
extern "C" const struct sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .select_task_rq = select_task_rq_dl,
    .migrate_task_rq = nullptr,
    .task_woken = task_woken_dl,
    .set_cpus_allowed = set_cpus_allowed_dl,
    .rq_online = rq_online_dl,
    .rq_offline = rq_offline_dl,
    .set_curr_task = set_curr_task_dl,
    .task_tick = task_tick_dl,
    .task_fork = task_fork_dl,
    .task_dead = task_dead_dl,
    .switched_from = switched_from_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_dl,
};
