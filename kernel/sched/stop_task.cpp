// The stop class: one stopper task per CPU, above every other task.
#include "sched.h"

extern "C" void account_group_exec_runtime(struct task_struct *p, u64 ns);

// Returns the CPU the task is already on, so choosing a runqueue never moves it elsewhere.
static int select_task_rq_stop(struct task_struct *p, int cpu, int sd_flag, int flags)
{
    return (int)task_cpu(p);
}

static void check_preempt_curr_stop(struct rq *rq, struct task_struct *p, int flags)
{
}

// Returns null when this CPU has no stopper or the stopper is not queued, so another class must
// supply the task. Otherwise the previous task is charged through its own class, and exec_start is
// stamped so the stopper's runtime is measured from this pick.
static struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev)
{
    struct task_struct *stop = rq->stop;
    if (!stop || !task_on_rq_queued(stop))
        return nullptr;
    prev->sched_class->put_prev_task(rq, prev);
    stop->se.exec_start = rq_clock_task(rq);
    return stop;
}

// The stopper is reached through rq->stop rather than through a queue, so enqueue and dequeue only
// adjust the runnable count.
static void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
    add_nr_running(rq, 1);
}

static void dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
    sub_nr_running(rq, 1);
}

static void yield_task_stop(struct rq *rq)
{
    BUG();
}

// Charges rq->curr, not prev, with the task-clock time since exec_start: a start of 1000 and a
// clock of 1500 add 500. A negative delta counts as 0, and exec_start is reset so the next charge
// starts from here.
static void put_prev_task_stop(struct rq *rq, struct task_struct *prev)
{
    struct task_struct *curr = rq->curr;
    s64 delta = (s64)(rq_clock_task(rq) - curr->se.exec_start);
    if (unlikely(delta < 0))
        delta = 0;
    curr->se.sum_exec_runtime += delta;
    account_group_exec_runtime(curr, delta);
    curr->se.exec_start = rq_clock_task(rq);
}

static void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued)
{
}

static void set_curr_task_stop(struct rq *rq)
{
    rq->stop->se.exec_start = rq_clock_task(rq);
}

static void switched_to_stop(struct rq *rq, struct task_struct *p)
{
    BUG();
}

static void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio)
{
    BUG();
}

static unsigned int get_rr_interval_stop(struct rq *rq, struct task_struct *task)
{
    return 0;
}

static void update_curr_stop(struct rq *rq)
{
}

extern "C" const struct sched_class stop_sched_class = {
    .next = &dl_sched_class,
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .select_task_rq = select_task_rq_stop,
    .set_cpus_allowed = set_cpus_allowed_common,
    .set_curr_task = set_curr_task_stop,
    .task_tick = task_tick_stop,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = get_rr_interval_stop,
    .update_curr = update_curr_stop,
};

// sched_setscheduler_nocheck runs while the task is not yet rq->stop, so its stopper check passes,
// and the FIFO class it assigns is then replaced by the stop class. A replaced stopper keeps its
// policy and goes back to the RT class; passing null leaves the CPU without a stopper.
extern "C" void sched_set_stop_task(int cpu, struct task_struct *stop)
{
    struct sched_param param = { MAX_RT_PRIO - 1 };
    struct task_struct *old_stop = cpu_rq(cpu)->stop;
    if (stop) {
        sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
        stop->sched_class = &stop_sched_class;
    }
    cpu_rq(cpu)->stop = stop;
    if (old_stop)
        old_stop->sched_class = &rt_sched_class;
}

// Used only on the CPU-removal path, to take the running task out of the
// picture without charging it.
static void put_prev_task_fake(struct rq *rq, struct task_struct *prev)
{
}

extern "C" const struct sched_class fake_sched_class = {
    .put_prev_task = put_prev_task_fake,
};
