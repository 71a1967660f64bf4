/*
 * Declares the kernel-thread and kthread-worker interfaces; only kthread_init_work,
 * kthread_init_delayed_work and the kthread_create and kthread_run macros have bodies here.
 * kthread_create is kthread_create_on_node with node -1. kthread_run wakes the new task only when
 * creation did not return an error pointer, and yields the pointer or the error either way. A
 * kthread_delayed_work embeds a kthread_work and a timer set up so that its callback is
 * kthread_delayed_work_timer_fn and its data is the delayed work's own address.
 */
#pragma once
// Kernel threads: created by kthreadd on request, started stopped, then
// woken, parked, unparked and stopped by their owner; and kthread workers,
// threads that run queued work items one at a time.
#include <karvo/compiler.h>
#include <karvo/err.h>
#include <karvo/list.h>
#include <karvo/sched.h>
#include <karvo/spinlock.h>
#include <karvo/timer.h>

struct cpumask;

__BEGIN_DECLS
extern struct task_struct *kthreadd_task;

// The __printf(4, 5) attribute makes the compiler check namefmt and the trailing arguments as a
// printf format and its values.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...) __printf(4, 5);
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                          const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool is_kthread_should_stop(void); // false in tasks without a kthread record
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void *kthread_data(struct task_struct *k);
void *kthread_probe_data(struct task_struct *k);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
void free_kthread_struct(struct task_struct *k);
int tsk_fork_get_node(struct task_struct *tsk);
int kthreadd(void *unused);
__END_DECLS

#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// Created and woken at once.
#define kthread_run(threadfn, data, namefmt, ...)                                  \
    ({                                                                             \
        struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(__k))                                                          \
            wake_up_process(__k);                                                  \
        __k;                                                                       \
    })

// ---------------------------------------------------------------- workers

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

// A bit for the flags argument of kthread_create_worker and kthread_create_worker_on_cpu.
#define KTW_FREEZABLE 1u

struct kthread_worker {
    unsigned int flags;
    spinlock_t lock;
    struct list_head work_list;
    struct list_head delayed_work_list;
    struct task_struct *task;
    struct kthread_work *current_work;
};

// Carries the function a worker runs and its link for the worker's lists.
struct kthread_work {
    struct list_head node;
    kthread_work_func_t func;
    struct kthread_worker *worker;
    int canceling; // queueing is refused while not 0
};

// The work comes first and is embedded, so a kthread_work pointer taken from a delayed work points
// inside it rather than at a separate object.
struct kthread_delayed_work {
    struct kthread_work work;
    struct timer_list timer;
};

__BEGIN_DECLS
void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key);
struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...) __printf(2, 3);
struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
    __printf(3, 4);
int kthread_worker_fn(void *worker_ptr);
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                unsigned long delay);
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                              unsigned long delay);
void kthread_delayed_work_timer_fn(unsigned long data);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
void kthread_destroy_worker(struct kthread_worker *worker);
__END_DECLS

#define kthread_init_worker(worker) __kthread_init_worker((worker), "(worker)", nullptr)

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
    // An unqueued work's node is an empty ring, so list_empty(&work->node) is true and
    // list_del_init on it is harmless.
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    // A fresh work belongs to no worker and is not being cancelled.
    work->worker = nullptr;
    work->canceling = 0;
}

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
    kthread_init_work(&dwork->work, fn);
    // The timer's data is the delayed work's address cast to unsigned long, the only argument the
    // timer callback gets.
    dwork->timer.function = kthread_delayed_work_timer_fn;
    dwork->timer.data = (unsigned long)dwork;
    // Both link fields start null, the same state INIT_HLIST_NODE gives an hlist node.
    dwork->timer.links.next = nullptr;
    dwork->timer.links.prev_link = nullptr;
    // The flags are overwritten, not or-ed, so any earlier timer flag bits are dropped.
    dwork->timer.flags = TIMER_IRQSAFE;
}
