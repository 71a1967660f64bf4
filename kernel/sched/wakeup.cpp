// Waking tasks and placing them on CPUs: try_to_wake_up, the remote wake-up
// list, deferred wake-ups, the scheduler's part of fork and exec.
#include "sched.h"
#include <karvo/cpuset.h>
#include <karvo/errno.h>
#include <karvo/hardirq.h>
#include <karvo/irqflags.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/smp.h>
#include <karvo/uaccess.h>
#include <karvo/wait.h>
#include <asm/cmpxchg.h>

extern "C" {
// Optional neighbours: every one used below is tested for null before the call, so the file links
// and runs without them.
void irq_enter(void) __weak;
void irq_exit(void) __weak;
void cpuset_cpus_allowed_fallback(struct task_struct *p) __weak;
int stop_one_cpu(unsigned int cpu, int (*fn)(void *), void *arg) __weak;
int schedule_hrtimeout(s64 *expires, int mode) __weak;
long schedule_timeout_uninterruptible(long timeout) __weak;
int migration_cpu_stop(void *data);
}

// Passed by address from sched_exec through stop_one_cpu to migration_cpu_stop: the task to move
// and the CPU to move it to.
struct migration_arg {
    struct task_struct *task;
    int dest_cpu;
};

// ---------------------------------------------------------------- CPU choice

extern "C" int select_fallback_rq(int cpu, struct task_struct *p)
{
    unsigned int dest_cpu;
    // Cheapest case first: an allowed CPU that is online and active is taken as is, with no mask
    // change and no message.
    for_each_cpu(dest_cpu, &p->cpus_allowed) {
        if (cpu_online(dest_cpu) && cpu_active(dest_cpu))
            return dest_cpu;
    }

    // Then the search widens step by step: the cpuset hook's mask if that hook exists, then every
    // possible CPU; a third empty pass is a BUG.
    enum { cpuset, possible, fail } state = cpuset;
    bool widened = false;
    for (;;) {
        for_each_cpu(dest_cpu, &p->cpus_allowed) {
            if (!cpu_online(dest_cpu))
                continue;
            // Kernel threads may land on an online CPU that is not active; user tasks need both.
            if (!(p->flags & PF_KTHREAD) && !cpu_active(dest_cpu))
                continue;
            goto out;
        }
        switch (state) {
        case cpuset:
            if (cpuset_cpus_allowed_fallback) {
                cpuset_cpus_allowed_fallback(p);
                widened = true;
            }
            state = possible;
            break;
        case possible:
            do_set_cpus_allowed(p, cpu_possible_mask);
            widened = true;
            state = fail;
            break;
        case fail:
            BUG();
        }
    }
out:
    // Only tasks with an mm get the rate-limited message, and only when the mask was actually
    // widened; cpu is the CPU the caller started from.
    if (widened && p->mm) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * 1000, 10);
        if (__ratelimit(&rs))
            printk_deferred("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
    }
    return dest_cpu;
}

static int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
    // A single allowed CPU needs no class decision: the first bit of the mask is it.
    if (p->nr_cpus_allowed > 1)
        cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
    else
        cpu = (int)cpumask_first(&p->cpus_allowed);
    // Whatever was picked is checked again, since the class's choice or the lone allowed CPU may
    // be offline; the fallback searches from the task's current CPU.
    if (unlikely(!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpu_online(cpu)))
        cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

// No domain level of this board shares a cache, so only a CPU shares one
// with itself; the domain code keeps the identifiers.
extern "C" bool cpus_share_cache(int this_cpu, int that_cpu)
{
    // ttwu_queue relies on this to choose between locking the target runqueue itself and using the
    // remote wake list.
    return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

// ---------------------------------------------------------------- waking

extern "C" void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    check_preempt_curr(rq, p, wake_flags);
    p->state = STATE_RUNNING;
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    // A nonzero idle_stamp means this runqueue went idle at that time. The idle length enters
    // avg_idle with weight 1/8, capped at twice max_idle_balance_cost, and the stamp is cleared so
    // one idle period counts once; avg 800 and delta 1600 give diff 800 and avg 900.
    if (rq->idle_stamp) {
        u64 delta = rq_clock(rq) - rq->idle_stamp;
        u64 max = 2 * rq->max_idle_balance_cost;
        // Signed, so a short idle pulls the average down: avg 800 and delta 0 give diff -800,
        // shifted to -100, and avg 700 after the wrap-around add.
        s64 diff = (s64)(delta - rq->avg_idle);
        rq->avg_idle += (u64)(diff >> 3);
        if (rq->avg_idle > max)
            rq->avg_idle = max;
        rq->idle_stamp = 0;
    }
}

extern "C" void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags)
{
    int en_flags = ENQUEUE_WAKEUP;
    // sched_contributes_to_load was set by try_to_wake_up when the task slept uninterruptibly;
    // that count is given back now.
    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible--;
    if (wake_flags & WF_MIGRATED)
        en_flags |= ENQUEUE_MIGRATED;
    activate_task(rq, p, en_flags);
    p->on_rq = ON_RQ_QUEUED;
    if ((p->flags & PF_WQ_WORKER) && wq_worker_waking_up)
        wq_worker_waking_up(p, cpu_of(rq));
    ttwu_do_wakeup(rq, p, wake_flags);
}

extern "C" void sched_ttwu_pending(void)
{
    struct rq *rq = this_rq();
    // The whole list is taken in one atomic step before the lock, so other CPUs can keep adding
    // while this batch is activated.
    struct llist_node *llist = llist_del_all(&rq->wake_list);
    if (!llist)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    while (llist) {
        struct task_struct *p = container_of(llist, struct task_struct, wake_entry);
        // next is read before the task is activated, since after that its wake_entry may be queued
        // again by another wake-up.
        llist = llist->next;
        ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0);
    }
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

extern "C" void scheduler_ipi(void)
{
    // Cheap exit for an IPI with nothing queued; the real work runs inside irq_enter and irq_exit
    // when those hooks exist.
    if (llist_empty(&this_rq()->wake_list))
        return;
    if (irq_enter)
        irq_enter();
    sched_ttwu_pending();
    if (irq_exit)
        irq_exit();
}

static void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
    struct rq *rq = cpu_rq(cpu);
    // CPUs without a shared cache get the task on the target's lock-free wake list, with an IPI
    // only when llist_add reports the list was empty, since a non-empty list already has one on
    // the way; the target activates it in sched_ttwu_pending with the migrated bit kept in
    // sched_remote_wakeup.
    if (!cpus_share_cache(smp_processor_id(), cpu)) {
        (void)sched_clock_cpu(cpu);
        p->sched_remote_wakeup = !!(wake_flags & WF_MIGRATED);
        if (llist_add(&p->wake_entry, &rq->wake_list))
            smp_send_reschedule(cpu);
        return;
    }
    raw_spin_lock(&rq->lock);
    ttwu_do_activate(rq, p, wake_flags);
    raw_spin_unlock(&rq->lock);
}

extern "C" int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    unsigned long flags;
    // Full barrier: the waker's earlier stores, such as the condition the sleeper tests, are
    // ordered before p->state is read below.
    smp_mb();
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    // p is in none of the requested states, for instance already running: 0, and nothing is done.
    if (!(p->state & state)) {
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        return 0;
    }

    // Still on a runqueue means p had not finished going to sleep; once that is rechecked under
    // the runqueue lock, only its state is set back to running, with no enqueue.
    if (p->on_rq) {
        struct rq *rq = __task_rq_lock(p);
        bool stayed = task_on_rq_queued(p);
        if (stayed) {
            update_rq_clock(rq);
            ttwu_do_wakeup(rq, p, wake_flags);
        }
        __task_rq_unlock(rq);
        if (stayed) {
            raw_spin_unlock_irqrestore(&p->pi_lock, flags);
            return 1;
        }
    }

    // Waits for p's old CPU to finish switching away from it before another CPU may pick it up;
    // the read barrier keeps the later reads of p after this on_cpu test.
    while (READ_ONCE(p->on_cpu))
        cpu_relax();
    smp_rmb();

    // Recorded while state still shows the kind of sleep; ttwu_do_activate uses it to decrement
    // nr_uninterruptible.
    p->sched_contributes_to_load = (p->state & STATE_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN) &&
                                   !(p->state & STATE_NOLOAD);
    p->state = STATE_WAKING;

    // Chosen from wake_cpu; a CPU other than the current one marks the wake-up migrated and moves
    // p before it is queued.
    int cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
    if ((unsigned)cpu != task_cpu(p)) {
        wake_flags |= WF_MIGRATED;
        set_task_cpu(p, cpu);
    }
    ttwu_queue(p, cpu, wake_flags);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return 1;
}

extern "C" int wake_up_process(struct task_struct *p)
{
    return try_to_wake_up(p, STATE_NORMAL, 0);
}

extern "C" int wake_up_state(struct task_struct *p, unsigned int state)
{
    return try_to_wake_up(p, state, 0);
}

extern "C" int default_wake_function(struct wait_queue_entry *curr, unsigned mode, int wake_flags, void *key)
{
    // The wait-queue mode serves as the state mask and private_data as the sleeping task; key is
    // unused.
    return try_to_wake_up((struct task_struct *)curr->private_data, mode, wake_flags);
}

// ---------------------------------------------------------------- deferred wake-ups

extern "C" void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
    struct wake_q_node *node = &task->wake_q;
    // Claiming next with cmpxchg from null makes a second add of a task already on some wake queue
    // a no-op, so it is woken once; the claimed value WAKE_Q_TAIL also ends the list. The
    // reference taken here is dropped by wake_up_q.
    if (cmpxchg(&node->next, (struct wake_q_node *)nullptr, WAKE_Q_TAIL))
        return;
    if (get_task_struct)
        get_task_struct(task);
    *head->lastp = node;
    head->lastp = &node->next;
}

extern "C" void wake_up_q(struct wake_q_head *head)
{
    struct wake_q_node *node = head->first;
    while (node != WAKE_Q_TAIL) {
        struct task_struct *task = container_of(node, struct task_struct, wake_q);
        BUG_ON(!task);
        // next is read and then reset to null before the wake-up, so the task can be added to a
        // wake queue again.
        node = node->next;
        task->wake_q.next = nullptr;
        wake_up_process(task);
        if (put_task_struct)
            put_task_struct(task);
    }
}

// ---------------------------------------------------------------- fork and exec

static void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
    // Resets the fair, deadline and rt state of the new task so nothing in it reads as queued or
    // as runtime already used; clone_flags is not used.
    p->on_rq = 0;
    p->se.on_rq = 0;
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.prev_sum_exec_runtime = 0;
    p->se.nr_migrations = 0;
    p->se.vruntime = 0;
    INIT_LIST_HEAD(&p->se.tasks_node);

    RB_CLEAR_NODE(&p->dl.rb_node);
    init_dl_task_timer(&p->dl);
    __dl_clear_params(p);
    p->dl.runtime = 0;
    p->dl.deadline = 0;

    INIT_LIST_HEAD(&p->rt.run_list);
    p->rt.timeout = 0;
    p->rt.time_slice = (unsigned)sched_rr_timeslice;
    p->rt.on_rq = 0;
    p->rt.on_list = 0;
}

extern "C" void set_load_weight(struct task_struct *p)
{
    if (idle_policy((int)p->policy)) {
        p->se.load.weight = WEIGHT_IDLEPRIO;
        p->se.load.inv_weight = WMULT_IDLEPRIO;
        return;
    }
    // Weights come from the tables at static_prio - MAX_RT_PRIO, so static_prio MAX_RT_PRIO + 20
    // reads entry 20; static_prio must not be below MAX_RT_PRIO.
    int prio = p->static_prio - MAX_RT_PRIO;
    p->se.load.weight = sched_prio_to_weight[prio];
    p->se.load.inv_weight = sched_prio_to_wmult[prio];
}

extern "C" int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
    __sched_fork(clone_flags, p);
    // The child's prio starts from current's normal_prio.
    p->state = STATE_NEW;
    p->prio = current->normal_prio;

    bool class_chosen = false;
    // With reset-on-fork, rt and deadline children drop to the fair class at nice 0 and a negative
    // nice is raised to 0; the flag is cleared so it acts on this child only, not on its own
    // children.
    if (unlikely(p->sched_reset_on_fork)) {
        if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
            p->sched_class = &fair_sched_class;
            class_chosen = true;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->static_prio;
        set_load_weight(p);
        p->sched_reset_on_fork = 0;
    }

    // A deadline priority still set here refuses the fork with -EAGAIN.
    if (dl_prio(p->prio))
        return -EAGAIN;
    if (!class_chosen)
        p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;

    init_entity_runnable_average(&p->se);

    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    // The child is nobody's yet: set its CPU without the migration bookkeeping.
    task_thread_info(p)->cpu = smp_processor_id();
    p->wake_cpu = smp_processor_id();
    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);

    p->on_cpu = 0;
    task_thread_info(p)->preempt_count = 0;
    plist_node_init(&p->pushable_node, MAX_PRIO);
    RB_CLEAR_NODE(&p->pushable_dl_node);
    return 0;
}

extern "C" void wake_up_new_task(struct task_struct *p)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    p->state = STATE_RUNNING;
    int cpu = select_task_rq(p, task_cpu(p), SD_BALANCE_FORK, 0);
    // Orders the earlier stores, the running state among them, before the CPU number is published;
    // setting the CPU first also makes __task_rq_lock below take the chosen CPU's runqueue.
    smp_wmb();
    task_thread_info(p)->cpu = cpu;
    p->wake_cpu = cpu;

    struct rq *rq = __task_rq_lock(p);
    post_init_entity_util_avg(&p->se);
    activate_task(rq, p, 0);
    p->on_rq = ON_RQ_QUEUED;
    check_preempt_curr(rq, p, WF_FORK);
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    __task_rq_unlock(rq);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

extern "C" struct rq *finish_task_switch(struct task_struct *prev);

extern "C" void schedule_tail(struct task_struct *prev)
{
    // First code a new task runs after its first switch: the switch from prev is finished and
    // balance callbacks run before anything else.
    struct rq *rq = finish_task_switch(prev);
    balance_callback_run(rq);
    int __user *tid = current->set_child_tid;
    // When set_child_tid was given, the child's pid is written there; a failed copy is ignored and
    // the task goes on.
    if (tid) {
        int pid = task_pid_nr ? task_pid_nr(current) : current->pid;
        if (access_ok(tid, sizeof(*tid)))
            (void)copy_to_user(tid, &pid, sizeof(pid));
    }
}

extern "C" void sched_exec(void)
{
    struct task_struct *p = current;
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    int dest_cpu = p->sched_class->select_task_rq(p, task_cpu(p), SD_BALANCE_EXEC, 0);
    // Staying on the same CPU, or a target that is not active, ends here; otherwise pi_lock is
    // dropped before the stopper on the current CPU is asked to run migration_cpu_stop, and
    // nothing moves when stop_one_cpu is absent.
    if ((unsigned)dest_cpu == task_cpu(p) || !cpu_active(dest_cpu)) {
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        return;
    }
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    struct migration_arg arg = { p, dest_cpu };
    if (stop_one_cpu)
        stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

// ---------------------------------------------------------------- helpers

extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
    // Waits until p is neither running nor queued and returns its voluntary switch count with bit
    // 31 set, so the result is nonzero even at count 0: nvcsw 5 gives 0x80000005. Returns 0 as
    // soon as match_state is nonzero and p's state differs.
    for (;;) {
        // Lock-free spin while p is on a CPU; the runqueue lock is taken only to confirm.
        while (task_running(nullptr, p)) {
            if (match_state && unlikely(p->state != match_state))
                return 0;
            cpu_relax();
        }
        unsigned long flags;
        struct rq *rq = task_rq_lock(p, &flags);
        int running = task_running(rq, p);
        int queued = task_on_rq_queued(p);
        unsigned long ncsw = 0;
        if (!match_state || p->state == match_state)
            ncsw = p->nvcsw | (1UL << 31);
        task_rq_unlock(rq, p, &flags);

        if (unlikely(!ncsw))
            return 0;
        if (unlikely(running))
            continue;
        // Queued but not running: p is runnable and spinning will not make it leave, so sleep one
        // tick, or yield without the timer hook, and look again.
        if (unlikely(queued)) {
            set_current_state(STATE_UNINTERRUPTIBLE);
            if (schedule_timeout_uninterruptible)
                schedule_timeout_uninterruptible(1);
            else
                yield();
            continue;
        }
        return ncsw;
    }
}

extern "C" void kick_process(struct task_struct *p)
{
    int cpu = (int)task_cpu(p);
    // A reschedule IPI to the CPU running p makes p enter the kernel and notice new state such as
    // a pending signal; nothing is sent for this CPU or a p that is not running.
    if (cpu != smp_processor_id() && task_curr(p))
        smp_send_reschedule(cpu);
}

extern "C" void wake_up_if_idle(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    // A lock-free PF_IDLE test filters most calls; under the lock curr == idle is confirmed before
    // the IPI.
    if (!(READ_ONCE(rq->curr)->flags & PF_IDLE))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->curr == rq->idle)
        smp_send_reschedule(cpu);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}
