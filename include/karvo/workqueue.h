#pragma once
// Deferred work run by worker threads.  Only what is used so far is declared
// here; the work queues belong to the deferred-work code.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/list.h>
#include <karvo/timer.h>
#include <karvo/types.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
    atomic_t data; // pending state and the pool or queue
    struct list_head entry;
    work_func_t func;
};

struct delayed_work {
    struct work_struct work;
    struct timer_list timer;
    struct workqueue_struct *wq;
    int cpu;
};

// Any CPU.
#define WORK_CPU_UNBOUND NR_CPUS

#define __WORK_INITIALIZER(n, f) { {0}, LIST_HEAD_INIT((n).entry), (f) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

static inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
    atomic_set(&work->data, 0);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

// Weak until the deferred-work code is linked in; callers that may run in
// an image without it test queue_work_on first.
__BEGIN_DECLS
extern struct workqueue_struct *system_wq __weak;

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work) __weak;
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                           unsigned long delay) __weak;
bool cancel_delayed_work_sync(struct delayed_work *dwork) __weak;
bool flush_work(struct work_struct *work) __weak;
void delayed_work_timer_fn(unsigned long data) __weak;
__END_DECLS

static inline void INIT_DEFERRABLE_WORK(struct delayed_work *dwork, work_func_t func)
{
    INIT_WORK(&dwork->work, func);
    init_timer_key(&dwork->timer, TIMER_DEFERRABLE | TIMER_IRQSAFE, nullptr, nullptr);
    dwork->timer.function = delayed_work_timer_fn;
    dwork->timer.data = (unsigned long)dwork;
}

static inline bool schedule_work(struct work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
}

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
