// The idle class: each CPU's idle task, picked when nothing else runs.
#include "sched.h"
#include <karvo/irqflags.h>
#include <karvo/printk.h>

extern "C" void dump_stack(void);

static int select_task_rq_idle(struct task_struct *p, int cpu, int sd_flag, int flags)
{
    // An idle task never changes CPU: the answer is its current CPU, whatever the flags.
    return (int)task_cpu(p);
}

static void check_preempt_curr_idle(struct rq *rq, struct task_struct *p, int flags)
{
    // Any task woken onto a CPU running its idle task preempts it without comparison.
    resched_curr(rq);
}

static struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev)
{
    // Idle is the last class, so reaching it means nothing else is runnable. The previous task is
    // put away through its own class, then the runqueue's idle task is returned; init_idle set
    // that task.
    prev->sched_class->put_prev_task(rq, prev);
    return rq->idle;
}

// The idle task is never queued: a dequeue means it tried to sleep.
static void dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
    // The runqueue lock is released for the report and taken again, so the caller still holds it
    // on return.
    raw_spin_unlock_irq(&rq->lock);
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    raw_spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(struct rq *rq, struct task_struct *prev)
{
}

static void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued)
{
}

static void set_curr_task_idle(struct rq *rq)
{
}

static void switched_to_idle(struct rq *rq, struct task_struct *p)
{
    // No task may switch into this class or change priority within it; either case is fatal.
    BUG();
}

static void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio)
{
    BUG();
}

static unsigned int get_rr_interval_idle(struct rq *rq, struct task_struct *task)
{
    // Zero: idle tasks have no round-robin slice.
    return 0;
}

static void update_curr_idle(struct rq *rq)
{
}

extern "C" const struct sched_class idle_sched_class = {
    .next = nullptr,
    .dequeue_task = dequeue_task_idle,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .select_task_rq = select_task_rq_idle,
    .set_cpus_allowed = set_cpus_allowed_common,
    .set_curr_task = set_curr_task_idle,
    .task_tick = task_tick_idle,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = get_rr_interval_idle,
    .update_curr = update_curr_idle,
};
