// Kernel threads.  Every one is forked by kthreadd, so each starts from the
// same clean context whatever its requester's state.  The new thread
// allocates its own record, reports back and sleeps until its owner wakes
// or stops it; stop and park requests are bits the thread polls, with a
// completion for each handshake.
//
// A kthread worker is a thread that runs queued items one at a time.
#include <karvo/bug.h>
#include <karvo/completion.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kthread.h>
#include <karvo/list.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/stdarg.h>
#include <karvo/string.h>
#include <asm/bitops.h>


extern "C" {
// The wheel timer's code; without it a delayed item is queued at once.
int mod_timer(struct timer_list *timer, unsigned long expires) __weak;
// Weak: without it, cancelling a delayed item does not wait on its timer.
int del_timer_sync(struct timer_list *timer) __weak;
extern volatile unsigned long jiffies __weak;
}

namespace {

// Bit numbers in kthread_record::flags. They are changed with atomic bit operations, so the owner
// and the thread set and test them without a lock.
enum kthread_bits {
    KTHREAD_IS_PER_CPU = 0,
    KTHREAD_SHOULD_STOP,
    KTHREAD_SHOULD_PARK,
    KTHREAD_IS_PARKED,
};

// Made by the new thread itself and freed by free_kthread_struct. cpu means something only when
// KTHREAD_IS_PER_CPU is set; parked completes when the thread parks, and exited is the thread's
// vfork_done, which kthread_stop waits on.
struct kthread_record {
    unsigned long flags;
    unsigned int cpu;
    void *data;
    struct completion parked;
    struct completion exited;
};

// Handed from the creator through kthreadd to the new thread. done points at the creator's stack;
// whichever side swaps it to null first decides who frees the request.
struct kthread_create_info {
    int (*threadfn)(void *data);
    void *data;
    int node;
    struct task_struct *result;
    struct completion *done;
    struct list_head list;
};

DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);

// Kernel threads keep their record where user threads keep the child-tid
// address.
void set_kthread_struct(struct task_struct *k, struct kthread_record *kt)
{
    k->set_child_tid = (int __user *)kt;
}

struct kthread_record *to_kthread(struct task_struct *k)
{
    WARN_ON(!(k->flags & PF_KTHREAD));
    return (struct kthread_record *)k->set_child_tid;
}

// The state change is done by the caller; this waits until p is off its CPU
// in that state.
bool inactive_in(struct task_struct *p, long state)
{
    // With no wait_task_inactive linked, the task is taken as inactive; otherwise a zero result
    // counts as failure.
    return !wait_task_inactive || wait_task_inactive(p, state) != 0;
}

void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, long state)
{
    // Binding needs p off its CPU in the given state; if it is not, this warns and changes
    // nothing.
    if (!inactive_in(p, state)) {
        WARN_ON(1);
        return;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    if (do_set_cpus_allowed)
        do_set_cpus_allowed(p, mask);
    p->flags |= PF_NO_SETAFFINITY;
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void __kthread_parkme(struct kthread_record *self)
{
    // The parked state is set before the bit is tested, so an unpark that lands between the test
    // and schedule wakes the thread instead of being lost. The loop ends only once
    // KTHREAD_SHOULD_PARK is clear.
    for (;;) {
        set_current_state(TASK_STATE_PARKED);
        if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
            break;
        // Only the first pass of a park completes parked, so each park wakes its kthread_park
        // waiter once.
        if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
            complete(&self->parked);
        schedule();
    }
    clear_bit(KTHREAD_IS_PARKED, &self->flags);
    __set_current_state(TASK_STATE_RUNNING);
}

// The first code of every kernel thread.
int kthread(void *_create)
{
    struct kthread_create_info *create = (struct kthread_create_info *)_create;
    // threadfn and data are copied first, because once done is completed the creator frees create.
    int (*threadfn)(void *data) = create->threadfn;
    void *data = create->data;

    struct kthread_record *self = (struct kthread_record *)kzalloc(sizeof(*self), GFP_KERNEL);
    set_kthread_struct(current, self);

    // A failed allocation is checked only after this swap, so a request its creator abandoned is
    // still freed.
    struct completion *done = xchg(&create->done, (struct completion *)nullptr);
    if (!done) {
        // The requester gave up: the request is ours to free.
        kfree(create);
        do_exit(-EINTR);
    }
    if (!self) {
        create->result = (struct task_struct *)ERR_PTR(-ENOMEM);
        complete(done);
        do_exit(-ENOMEM);
    }

    self->data = data;
    init_completion(&self->exited);
    init_completion(&self->parked);
    current->vfork_done = &self->exited;

    // The state is set before done is completed, so a wake_up_process that arrives right after
    // cannot be lost; until then the thread sleeps uninterruptibly.
    __set_current_state(TASK_STATE_UNINTERRUPTIBLE);
    create->result = current;
    complete(done);
    schedule();

    int ret = -EINTR;
    // A stop requested before the first wake skips threadfn and exits with -EINTR; a park
    // requested before that point is honoured before threadfn starts.
    if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
        __kthread_parkme(self);
        ret = threadfn(data);
    }
    do_exit(ret);
}

void create_kthread(struct kthread_create_info *create)
{
    int pid = (int)kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
    // Only a failed fork is reported here; a new thread reports itself from kthread.
    if (pid < 0) {
        struct completion *done = xchg(&create->done, (struct completion *)nullptr);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = (struct task_struct *)ERR_PTR(pid);
        complete(done);
    }
}

struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                             const char namefmt[], va_list args)
{
    DECLARE_COMPLETION_ONSTACK(done);
    struct kthread_create_info *create =
        (struct kthread_create_info *)kmalloc(sizeof(*create), GFP_KERNEL);
    if (!create)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->done = &done;

    spin_lock(&kthread_create_lock);
    list_add_tail(&create->list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);
    wake_up_process(kthreadd_task);

    if (unlikely(wait_for_completion_killable(&done))) {
        // Whoever takes `done` first owns the request.
        if (xchg(&create->done, (struct completion *)nullptr))
            return (struct task_struct *)ERR_PTR(-EINTR);
        // kthreadd or the thread has already taken done and will complete it, and done lives on
        // this stack, so the wait cannot be abandoned.
        wait_for_completion(&done);
    }

    struct task_struct *task = create->result;
    // A created thread is named from namefmt, set to SCHED_NORMAL at priority 0 and allowed on
    // every CPU, each scheduler step only if that code is linked.
    if (!IS_ERR(task)) {
        static const struct sched_param param = {.sched_priority = 0};
        char name[TASK_COMM_LEN];
        vsnprintf(name, sizeof(name), namefmt, args);
        set_task_comm(task, name);
        if (sched_setscheduler_nocheck)
            sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
        if (set_cpus_allowed_ptr)
            set_cpus_allowed_ptr(task, cpu_all_mask);
    }
    // By this point the thread has finished with create, so the creator frees it.
    kfree(create);
    return task;
}

// ---------------------------------------------------------------- workers

void insert_kthread_work(struct kthread_worker *worker, struct kthread_work *work,
                         struct list_head *pos)
{
    // An item that is already queued, or owned by another worker, draws a warning but is linked
    // anyway.
    WARN_ON_ONCE(!list_empty(&work->node));
    WARN_ON_ONCE(work->worker && work->worker != worker);
    list_add_tail(&work->node, pos);
    work->worker = worker;
    // Only an idle worker with a thread is woken; a busy worker reaches the item after its current
    // one, and a worker with no task yet finds it when its thread starts.
    if (!worker->current_work && likely(worker->task))
        wake_up_process(worker->task);
}

bool queuing_blocked(struct kthread_work *work)
{
    return !list_empty(&work->node) || work->canceling;
}

void __kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                  unsigned long delay)
{
    struct timer_list *timer = &dwork->timer;
    struct kthread_work *work = &dwork->work;

    WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn ||
                 timer->data != (unsigned long)dwork);
    // With no delay, or with no timer code or tick counter, the item is queued at once.
    if (!delay || !mod_timer || !&jiffies) {
        insert_kthread_work(worker, work, &worker->work_list);
        return;
    }
    WARN_ON_ONCE(!list_empty(&work->node));
    WARN_ON_ONCE(work->worker && work->worker != worker);
    // The item waits on delayed_work_list until the timer runs kthread_delayed_work_timer_fn,
    // which moves it to the tail of work_list.
    list_add(&work->node, &worker->delayed_work_list);
    work->worker = worker;
    mod_timer(timer, jiffies + delay);
}

// Queued behind a target; its completion means everything ahead of it in the list has run.
struct kthread_flush_item {
    struct kthread_work work;
    struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
    complete(&container_of(work, struct kthread_flush_item, work)->done);
}

// Called with the worker's lock held; the lock is let go around the timer.
bool __kthread_cancel_work(struct kthread_work *work, bool is_dwork, unsigned long *flags)
    __no_thread_safety_analysis
{
    // canceling is raised while the lock is dropped, so concurrent queue calls refuse the item;
    // the lock must be dropped because del_timer_sync can wait for a timer function that takes it.
    if (is_dwork) {
        struct kthread_delayed_work *dwork = container_of(work, struct kthread_delayed_work, work);
        work->canceling++;
        spin_unlock_irqrestore(&work->worker->lock, *flags);
        if (del_timer_sync)
            del_timer_sync(&dwork->timer);
        spin_lock_irqsave(&work->worker->lock, *flags);
        work->canceling--;
    }
    // True when the item was pending, on either the work list or the delayed list.
    if (!list_empty(&work->node)) {
        list_del_init(&work->node);
        return true;
    }
    return false;
}

bool __kthread_cancel_work_sync(struct kthread_work *work, bool is_dwork)
{
    struct kthread_worker *worker = work->worker;
    // An item that was never queued has no worker, so there is nothing to cancel.
    if (!worker)
        return false;
    unsigned long flags;
    spin_lock_irqsave(&worker->lock, flags);
    WARN_ON_ONCE(work->worker != worker);
    bool ret = __kthread_cancel_work(work, is_dwork, &flags);
    // If the item is running, its flush is awaited without the lock, with canceling raised so it
    // cannot be queued again meanwhile.
    if (worker->current_work == work) {
        work->canceling++;
        spin_unlock_irqrestore(&worker->lock, flags);
        kthread_flush_work(work);
        spin_lock_irqsave(&worker->lock, flags);
        work->canceling--;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

struct kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char namefmt[],
                                              va_list args)
{
    struct kthread_worker *worker = (struct kthread_worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
    if (!worker)
        return (struct kthread_worker *)ERR_PTR(-ENOMEM);
    kthread_init_worker(worker);

    // The new thread sleeps after creation, so binding it before the first wake makes it start on
    // that CPU.
    struct task_struct *task =
        __kthread_create_on_node(kthread_worker_fn, worker, cpu >= 0 ? 0 : -1, namefmt, args);
    if (IS_ERR(task)) {
        kfree(worker);
        return (struct kthread_worker *)task;
    }
    if (cpu >= 0)
        kthread_bind(task, (unsigned int)cpu);
    worker->flags = flags;
    worker->task = task;
    wake_up_process(task);
    return worker;
}

} // namespace

extern "C" {

bool kthread_should_stop(void)
{
    return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags);
}

// For code that may run in any task: process 1 and other threads started
// without a kthread record have the kernel-thread flag but no stop request.
bool is_kthread_should_stop(void)
{
    struct task_struct *tsk = current;
    if (!(tsk->flags & PF_KTHREAD) || !tsk->set_child_tid)
        return false;
    return kthread_should_stop();
}

bool kthread_should_park(void)
{
    return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags);
}

// Nothing freezes yet: there is no freezer.
bool kthread_freezable_should_stop(bool *was_frozen)
{
    if (was_frozen)
        *was_frozen = false;
    return kthread_should_stop();
}

void *kthread_data(struct task_struct *task)
{
    return to_kthread(task)->data;
}

void *kthread_probe_data(struct task_struct *task)
{
    // Unlike to_kthread, this neither warns nor assumes a record: any other task yields null.
    if (!(task->flags & PF_KTHREAD))
        return nullptr;
    struct kthread_record *kthread = (struct kthread_record *)task->set_child_tid;
    return kthread ? kthread->data : nullptr;
}

void free_kthread_struct(struct task_struct *k)
{
    kfree(to_kthread(k));
}

int tsk_fork_get_node(struct task_struct *tsk)
{
    return -1;
}

void kthread_parkme(void)
{
    __kthread_parkme(to_kthread(current));
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    struct task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
    va_end(args);
    return task;
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
    __kthread_bind_mask(p, mask, TASK_STATE_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
    __kthread_bind_mask(p, cpumask_of(cpu), TASK_STATE_UNINTERRUPTIBLE);
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                          const char *namefmt)
{
    // The CPU number is the only argument for namefmt: "worker/%u" with cpu 2 gives "worker/2".
    struct task_struct *p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    // Marking the thread per-CPU and keeping its CPU lets kthread_unpark bind it back there.
    set_bit(KTHREAD_IS_PER_CPU, &to_kthread(p)->flags);
    to_kthread(p)->cpu = cpu;
    return p;
}

void kthread_unpark(struct task_struct *k)
{
    struct kthread_record *kthread = to_kthread(k);
    // The request is cleared first, so the woken thread leaves __kthread_parkme's loop.
    clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    // A thread that never got as far as parking needs no rebinding and no wake.
    if (test_and_clear_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
        // A per-CPU thread runs on its CPU again before it leaves the park.
        if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
            __kthread_bind_mask(k, cpumask_of(kthread->cpu), TASK_STATE_PARKED);
        if (wake_up_state)
            wake_up_state(k, TASK_STATE_PARKED);
    }
}

int kthread_park(struct task_struct *k)
{
    struct kthread_record *kthread = to_kthread(k);
    if (WARN_ON(k->flags & PF_EXITING))
        return -ENOSYS;
    // An already parked thread returns at once. A thread parking itself only sets the bit and must
    // call kthread_parkme afterwards.
    if (!test_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
        set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
        if (k != current) {
            wake_up_process(k);
            wait_for_completion(&kthread->parked);
        }
    }
    return 0;
}

int kthread_stop(struct task_struct *k)
{
    get_task_struct(k);
    struct kthread_record *kthread = to_kthread(k);
    // The reference keeps k readable for exit_code after it exits. Unparking lets a parked thread
    // out of its loop, and the wake reaches a thread still asleep after creation, which then exits
    // with -EINTR.
    set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
    kthread_unpark(k);
    wake_up_process(k);
    wait_for_completion(&kthread->exited);
    // The result is threadfn's return value, or -EINTR if threadfn never ran.
    int ret = k->exit_code;
    put_task_struct(k);
    return ret;
}

int kthreadd(void *unused)
{
    struct task_struct *tsk = current;

    set_task_comm(tsk, "kthreadd");
    // Its children copy these dispositions: a dead kernel thread is reaped
    // at once.
    spin_lock_irq(&tsk->sighand->siglock);
    tsk->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
    spin_unlock_irq(&tsk->sighand->siglock);
    if (set_cpus_allowed_ptr)
        set_cpus_allowed_ptr(tsk, cpu_all_mask);
    current->flags |= PF_NOFREEZE;

    for (;;) {
        // Setting the state before testing the list means a request queued in between still wakes
        // kthreadd.
        set_current_state(TASK_STATE_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_STATE_RUNNING);

        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            struct kthread_create_info *create =
                list_entry(kthread_create_list.next, struct kthread_create_info, list);
            list_del_init(&create->list);
            // The lock is dropped around each fork so creators can queue meanwhile.
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

// ---------------------------------------------------------------- workers

void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key)
{
    // Zeroing leaves task and current_work null, so items queued before a thread starts are only
    // linked.
    memset(worker, 0, sizeof(struct kthread_worker));
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
    struct kthread_worker *worker = (struct kthread_worker *)worker_ptr;

    WARN_ON(worker->task && worker->task != current);
    worker->task = current;
repeat:
    // The state is set before the stop test and the list check, so a wake from a queue call in
    // between is not lost.
    set_current_state(TASK_STATE_INTERRUPTIBLE);
    // Stop is checked before items are taken, so anything still queued at that point is not run.
    if (kthread_should_stop()) {
        __set_current_state(TASK_STATE_RUNNING);
        spin_lock_irq(&worker->lock);
        worker->task = nullptr;
        spin_unlock_irq(&worker->lock);
        return 0;
    }

    struct kthread_work *work = nullptr;
    spin_lock_irq(&worker->lock);
    if (!list_empty(&worker->work_list)) {
        work = list_first_entry(&worker->work_list, struct kthread_work, node);
        list_del_init(&work->node);
    }
    // current_work is published under the lock and is null when idle; flush and cancel read it to
    // tell whether an item is running.
    worker->current_work = work;
    spin_unlock_irq(&worker->lock);

    if (work) {
        __set_current_state(TASK_STATE_RUNNING);
        // Items run without the lock, so an item may queue itself again.
        work->func(work);
    } else {
        schedule();
    }
    goto repeat;
}

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    struct kthread_worker *worker = __kthread_create_worker(-1, flags, namefmt, args);
    va_end(args);
    return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    struct kthread_worker *worker = __kthread_create_worker(cpu, flags, namefmt, args);
    va_end(args);
    return worker;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
    bool ret = false;
    unsigned long flags;
    spin_lock_irqsave(&worker->lock, flags);
    // Returns false and queues nothing when the item is already queued or being cancelled.
    if (!queuing_blocked(work)) {
        insert_kthread_work(worker, work, &worker->work_list);
        ret = true;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

void kthread_delayed_work_timer_fn(unsigned long data)
{
    struct kthread_delayed_work *dwork = (struct kthread_delayed_work *)data;
    struct kthread_work *work = &dwork->work;
    struct kthread_worker *worker = work->worker;
    if (WARN_ON_ONCE(!worker))
        return;
    spin_lock(&worker->lock);
    WARN_ON_ONCE(work->worker != worker);
    WARN_ON_ONCE(list_empty(&work->node));
    // The item moves from the delayed list to the tail of the ready list.
    list_del_init(&work->node);
    insert_kthread_work(worker, work, &worker->work_list);
    spin_unlock(&worker->lock);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                unsigned long delay)
{
    bool ret = false;
    unsigned long flags;
    spin_lock_irqsave(&worker->lock, flags);
    if (!queuing_blocked(&dwork->work)) {
        __kthread_queue_delayed_work(worker, dwork, delay);
        ret = true;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                              unsigned long delay)
{
    struct kthread_work *work = &dwork->work;
    unsigned long flags;
    int ret = false;
    spin_lock_irqsave(&worker->lock, flags);
    // An item never attached to a worker is queued straight away; one being cancelled is left
    // alone and false is returned. Otherwise any pending instance is taken off, timer included,
    // and queued again with the new delay; the result says whether one was pending.
    if (!work->worker)
        goto fast_queue;
    WARN_ON_ONCE(work->worker != worker);
    if (work->canceling)
        goto out;
    ret = __kthread_cancel_work(work, true, &flags);
fast_queue:
    __kthread_queue_delayed_work(worker, dwork, delay);
out:
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

void kthread_flush_work(struct kthread_work *work)
{
    // fwork lives on this stack, so once it is queued it must be waited for before returning.
    struct kthread_flush_item fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);

    struct kthread_worker *worker = work->worker;
    if (!worker)
        return;
    bool noop = false;
    spin_lock_irq(&worker->lock);
    WARN_ON_ONCE(work->worker != worker);
    // Adding before the node after the target places the flush item right behind it: A, W, B
    // becomes A, W, F, B. A running target gets it at the head of the list instead; a target
    // neither queued nor running needs no wait.
    if (!list_empty(&work->node))
        insert_kthread_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work)
        insert_kthread_work(worker, &fwork.work, worker->work_list.next);
    else
        noop = true;
    spin_unlock_irq(&worker->lock);
    if (!noop)
        wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
    struct kthread_flush_item fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    // Queued at the tail, so its completion means every item queued earlier has run.
    kthread_queue_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(struct kthread_work *work)
{
    return __kthread_cancel_work_sync(work, false);
}

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
    return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
    struct task_struct *task = worker->task;
    if (WARN_ON(!task))
        return;
    // Queued items run before the stop, and the worker is freed only after its thread has
    // returned.
    kthread_flush_worker(worker);
    kthread_stop(task);
    WARN_ON(!list_empty(&worker->work_list));
    kfree(worker);
}

} // extern "C"
