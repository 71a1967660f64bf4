// The bare environment of the scheduler suites: per-CPU areas at offset 0,
// a bump allocator for the priority map and the deadline heap, and a
// runqueue whose current task is its idle task.
#include "sched_env.h"

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
volatile unsigned long jiffies;

static char heap[4096] __aligned(8);
static size_t heap_used;

void *__kmalloc(size_t size, gfp_t flags)
{
    size = (size + 7) & ~7u;
    if (heap_used + size > sizeof(heap))
        return nullptr;
    void *p = heap + heap_used;
    heap_used += size;
    memset(p, 0, size);
    return p;
}

void kfree(const void *) {}

// Deferred printing hands its console work to interrupt work, which this
// image does not have: the stand-in counts the deferred messages.
int deferred_prints;
struct irq_work;
bool irq_work_queue(struct irq_work *work)
{
    deferred_prints++;
    return true;
}
}

sched_env::sched_env() : rq(cpu_rq(0)), idle{}
{
    set_cpu_possible(0, true);
    set_cpu_possible(1, true);
    set_cpu_present(0, true);
    set_cpu_present(1, true);
    set_cpu_online(0, true);
    set_cpu_active(0, true);
    memset(rq, 0, sizeof(*rq));
    raw_spin_lock_init(&rq->lock);
    init_cfs_rq(&rq->cfs);
    init_rt_rq(&rq->rt);
    init_dl_rq(&rq->dl);
    INIT_LIST_HEAD(&rq->cfs_tasks);
    rq->cpu = 0;
    rq->rt.rt_runtime = ~0ULL;
    make_task(&idle, SCHED_NORMAL, 0);
    idle.task.sched_class = &idle_sched_class;
    idle.task.flags |= PF_IDLE;
    rq->curr = rq->idle = &idle.task;
    raw_spin_lock_irq(&rq->lock);
}

sched_env::~sched_env()
{
    raw_spin_unlock_irq(&rq->lock);
}

void sched_env::make_task(fake_task *f, int policy, int value)
{
    memset(f, 0, sizeof(*f));
    struct task_struct *p = &f->task;
    f->ti.task = p;
    p->stack = &f->ti;
    p->policy = (unsigned)policy;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        p->rt_priority = (unsigned)value;
        p->static_prio = DEFAULT_PRIO;
        p->normal_prio = p->prio = MAX_RT_PRIO - 1 - value;
        p->sched_class = &rt_sched_class;
    } else {
        p->static_prio = p->normal_prio = p->prio = NICE_TO_PRIO(value);
        p->sched_class = &fair_sched_class;
    }
    set_load_weight(p);
    INIT_LIST_HEAD(&p->se.tasks_node);
    INIT_LIST_HEAD(&p->rt.run_list);
    RB_CLEAR_NODE(&p->dl.rb_node);
    RB_CLEAR_NODE(&p->pushable_dl_node);
    plist_node_init(&p->pushable_node, MAX_PRIO);
    cpumask_set_cpu(0, &p->cpus_allowed);
    p->nr_cpus_allowed = 1;
    p->rt.time_slice = 100;
}
