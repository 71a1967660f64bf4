// Per-CPU stopper threads and stop_machine.
//
// Each CPU's stopper ("migration/%u", of the scheduler's stop class) runs
// queued requests to completion, one after another.  stop_machine queues
// multi_cpu_stop on every online CPU; the CPUs then step together through
// its states, so that the function runs while every other CPU spins with
// its interrupts off.
#include <karvo/atomic.h>
#include <karvo/bug.h>
#include <karvo/completion.h>
#include <karvo/cpu.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/kthread.h>
#include <karvo/mutex.h>
#include <karvo/percpu.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/smpboot.h>
#include <karvo/spinlock.h>
#include <karvo/stop_machine.h>
#include <asm/irqflags.h>

// Spinning on a word another CPU writes.
static inline void cpu_relax(void)
{
    // Only a compiler barrier: it makes spin loops reload memory each pass but emits no pause
    // instruction.
    barrier();
}

// Shared by every work of one request: nr_todo counts works not yet finished or refused, ret keeps
// the last nonzero return, and the completion fires when nr_todo reaches zero.
struct cpu_stop_done {
    atomic_t nr_todo;
    int ret;
    struct completion completion;
};

namespace {

// lock guards works and enabled. stop_work is the one slot group requests reuse, so only one group
// request per CPU may be outstanding, which the stop_cpus lock ensures.
struct cpu_stopper {
    struct task_struct *thread;
    spinlock_t lock;
    bool enabled;
    struct list_head works;
    struct cpu_stop_work stop_work;
};

// States advance strictly in order, and every thread must ack one before the next is set; NONE is
// only the threads' starting value, since requesters set PREPARE before queuing.
enum multi_stop_state {
    MULTI_STOP_NONE,
    MULTI_STOP_PREPARE,
    MULTI_STOP_DISABLE_IRQ,
    MULTI_STOP_RUN,
    MULTI_STOP_EXIT,
};

// num_threads is how many CPUs run multi_cpu_stop for this request; thread_ack counts acks still
// owed for the current state.
struct multi_stop_data {
    cpu_stop_fn_t fn;
    void *data;
    unsigned int num_threads;
    const struct cpumask *active_cpus;
    enum multi_stop_state state;
    atomic_t thread_ack;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
DEFINE_PER_CPU(struct task_struct *, cpu_stopper_task);
// Until true, stop_machine_cpuslocked calls fn directly on the calling CPU.
bool stop_machine_initialized = false;
DEFINE_MUTEX(stop_cpus_mutex);
// Set while queue_stop_cpus_work loops over CPUs; stop_two_cpus waits for it to clear.
bool stop_cpus_in_progress;

// Group requests are serialised; with one task running and no mutex code,
// the lock is a flag that try_stop_cpus can test.
bool stop_cpus_held;

// Must be paired with stop_cpus_unlock, which clears the flag before releasing the mutex.
void stop_cpus_lock(void) __no_thread_safety_analysis
{
    if (mutex_lock)
        mutex_lock(&stop_cpus_mutex);
    stop_cpus_held = true;
}

// Never waits; on success the caller holds the lock just as after stop_cpus_lock.
bool stop_cpus_trylock(void) __no_thread_safety_analysis
{
    if (mutex_trylock) {
        if (!mutex_trylock(&stop_cpus_mutex))
            return false;
    } else if (stop_cpus_held) {
        return false;
    }
    stop_cpus_held = true;
    return true;
}

void stop_cpus_unlock(void) __no_thread_safety_analysis
{
    stop_cpus_held = false;
    if (mutex_unlock)
        mutex_unlock(&stop_cpus_mutex);
}

// nr_todo must equal the number of works that will signal done, refused ones included.
void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
    atomic_set(&done->nr_todo, (int)nr_todo);
    done->ret = 0;
    init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done)
{
    if (atomic_dec_and_test(&done->nr_todo))
        complete(&done->completion);
}

void __cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work)
{
    list_add_tail(&work->list, &stopper->works);
    wake_up_process(stopper->thread);
}

// A refused work still signals its done, so a waiter counting it is not left hanging. Example:
// __stop_cpus on four CPUs with one disabled gets one signal here and three from stopper threads.
bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    unsigned long flags;
    spin_lock_irqsave(&stopper->lock, flags);
    bool enabled = stopper->enabled;
    if (enabled)
        __cpu_stop_queue_work(stopper, work);
    else if (work->done)
        cpu_stop_signal_done(work->done);
    spin_unlock_irqrestore(&stopper->lock, flags);
    return enabled;
}

void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
    // The counter is reset before the new state is visible; the write barrier keeps a thread from
    // seeing the new state and acking against the old count.
    atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
    smp_wmb();
    WRITE_ONCE(msdata->state, newstate);
}

void ack_state(struct multi_stop_data *msdata)
{
    // The thread whose ack reaches zero advances the state for all of them.
    if (atomic_dec_and_test(&msdata->thread_ack))
        set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

// Threads poll state and act and ack on each change. Interrupts go off only at DISABLE_IRQ, after
// every thread acked PREPARE, so all CPUs are already spinning here. Example with two threads: the
// requester sets PREPARE with two acks owed; the second ack sets DISABLE_IRQ, and so on through
// RUN to EXIT, where the saved flags come back.
int multi_cpu_stop(void *data)
{
    struct multi_stop_data *msdata = (struct multi_stop_data *)data;
    enum multi_stop_state curstate = MULTI_STOP_NONE;
    int cpu = smp_processor_id(), err = 0;
    unsigned long flags = arch_local_save_flags();
    // With no mask exactly one CPU, the first online one, runs fn.
    bool is_active = msdata->active_cpus ? cpumask_test_cpu(cpu, msdata->active_cpus)
                                         : cpu == (int)cpumask_first(cpu_online_mask);
    do {
        cpu_relax();
        if (READ_ONCE(msdata->state) != curstate) {
            curstate = READ_ONCE(msdata->state);
            switch (curstate) {
            case MULTI_STOP_DISABLE_IRQ:
                local_irq_disable();
                break;
            // An inactive CPU acks RUN at once, but EXIT waits for the active ones to return from
            // fn, so it spins with interrupts off meanwhile.
            case MULTI_STOP_RUN:
                if (is_active)
                    err = msdata->fn(msdata->data);
                break;
            default:
                break;
            }
            ack_state(msdata);
        }
    } while (curstate != MULTI_STOP_EXIT);
    local_irq_restore(flags);
    return err;
}

bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
                          struct cpu_stop_done *done)
{
    bool queued = false;
    // Preemption stays off so waking this CPU's stopper cannot switch to it before every other
    // CPU's work is queued, which multi_cpu_stop needs to progress. Returns true if any CPU
    // accepted.
    __preempt_count_add(PREEMPT_OFFSET);
    WRITE_ONCE(stop_cpus_in_progress, true);
    unsigned int cpu;
    for_each_cpu(cpu, cpumask) {
        struct cpu_stop_work *work = &per_cpu(cpu_stopper, cpu).stop_work;
        work->fn = fn;
        work->arg = arg;
        work->done = done;
        if (cpu_stop_queue_work(cpu, work))
            queued = true;
    }
    WRITE_ONCE(stop_cpus_in_progress, false);
    __preempt_count_sub(PREEMPT_OFFSET);
    return queued;
}

// -ENOENT only if no CPU accepted; otherwise refused CPUs were already signalled, so the wait
// ends.
int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    cpu_stop_init_done(&done, cpumask_weight(cpumask));
    if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
        return -ENOENT;
    wait_for_completion(&done.completion);
    return done.ret;
}

int cpu_stop_should_run(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    unsigned long flags;
    spin_lock_irqsave(&stopper->lock, flags);
    int run = !list_empty(&stopper->works);
    spin_unlock_irqrestore(&stopper->lock, flags);
    return run;
}

// Drains the list one work at a time, taking each under the lock and running it without it, so fn
// may queue more; it returns once the list is empty.
void cpu_stopper_thread(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    for (;;) {
        struct cpu_stop_work *work = nullptr;
        spin_lock_irq(&stopper->lock);
        if (!list_empty(&stopper->works)) {
            work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
            list_del_init(&work->list);
        }
        spin_unlock_irq(&stopper->lock);
        if (!work)
            return;

        cpu_stop_fn_t fn = work->fn;
        void *arg = work->arg;
        struct cpu_stop_done *done = work->done;
        // The function may not sleep.
        __preempt_count_add(PREEMPT_OFFSET);
        int ret = fn(arg);
        if (done) {
            // A later success does not clear an earlier error, so ret is the last nonzero return.
            if (ret)
                done->ret = ret;
            cpu_stop_signal_done(done);
        }
        __preempt_count_sub(PREEMPT_OFFSET);
        WARN_ONCE(preempt_count() & PREEMPT_MASK, "cpu_stop: %pf(%p) leaked preempt count\n", fn, arg);
    }
}

void cpu_stop_create(unsigned int cpu)
{
    // Hands the new thread to the scheduler as this CPU's stop task, if that hook is linked in.
    if (sched_set_stop_task)
        sched_set_stop_task((int)cpu, per_cpu(cpu_stopper_task, cpu));
}

void cpu_stop_park(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    // stop_machine_park has already stopped queueing and the thread drained its list, so a
    // leftover work is warned about.
    WARN_ON(!list_empty(&stopper->works));
}

struct smp_hotplug_thread cpu_stop_threads = {
    .store = &cpu_stopper_task,
    .list = {nullptr, nullptr},
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = cpu_stop_park,
    .unpark = nullptr,
    .cpumask = {},
    .selfparking = true,
    .thread_comm = "migration/%u",
};

int __init cpu_stop_init(void)
{
    unsigned int cpu;
    // Locks and lists must exist before the threads are registered; the boot CPU's stopper is
    // unparked here, and only then does stop_machine stop calling fn inline.
    for_each_possible_cpu(cpu) {
        struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
        spin_lock_init(&stopper->lock);
        INIT_LIST_HEAD(&stopper->works);
    }
    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    stop_machine_unpark(smp_processor_id());
    stop_machine_initialized = true;
    return 0;
}

} // namespace

early_initcall(cpu_stop_init);

extern "C" {

// work and done live on this stack, which holds because the wait returns only after the stopper
// signals; a refused work returns -ENOENT without waiting.
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpu_stop_work work = {{nullptr, nullptr}, fn, arg, &done};
    cpu_stop_init_done(&done, 1);
    if (!cpu_stop_queue_work(cpu, &work))
        return -ENOENT;
    // A request for this CPU runs as soon as this task gives the CPU up.
    cond_resched();
    wait_for_completion(&done.completion);
    return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
    *work_buf = (struct cpu_stop_work){{nullptr, nullptr}, fn, arg, nullptr};
    return cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    // The active mask is captured from cpu1 before the swap below, so fn runs on the first CPU
    // given. Locks are then taken in ascending CPU order so concurrent callers on the same pair
    // cannot deadlock.
    struct multi_stop_data msdata = {fn, arg, 2, cpumask_of(cpu1), MULTI_STOP_NONE, {0}};
    struct cpu_stop_work work1 = {{nullptr, nullptr}, multi_cpu_stop, &msdata, &done};
    struct cpu_stop_work work2 = {{nullptr, nullptr}, multi_cpu_stop, &msdata, &done};

    cpu_stop_init_done(&done, 2);
    set_state(&msdata, MULTI_STOP_PREPARE);
    if (cpu1 > cpu2) {
        unsigned int t = cpu1;
        cpu1 = cpu2;
        cpu2 = t;
    }
    for (;;) {
        struct cpu_stopper *s1 = &per_cpu(cpu_stopper, cpu1), *s2 = &per_cpu(cpu_stopper, cpu2);
        spin_lock_irq(&s1->lock);
        spin_lock(&s2->lock);
        int err = 0;
        // If either stopper is disabled neither gets work, so nobody waits on done.
        if (!s1->enabled || !s2->enabled) {
            err = -ENOENT;
        } else if (unlikely(READ_ONCE(stop_cpus_in_progress))) {
            // A group request is being queued: never meet it in the other order.
            spin_unlock(&s2->lock);
            spin_unlock_irq(&s1->lock);
            // Both locks are dropped while waiting so the group queuer can take them.
            while (READ_ONCE(stop_cpus_in_progress))
                cpu_relax();
            continue;
        } else {
            __cpu_stop_queue_work(s1, &work1);
            __cpu_stop_queue_work(s2, &work2);
        }
        spin_unlock(&s2->lock);
        spin_unlock_irq(&s1->lock);
        if (err)
            return err;
        break;
    }
    wait_for_completion(&done.completion);
    return done.ret;
}

// Returns -ENOENT if no CPU in the mask accepted, otherwise the last nonzero return of fn.
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    stop_cpus_lock();
    int ret = __stop_cpus(cpumask, fn, arg);
    stop_cpus_unlock();
    return ret;
}

int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    // Fails with -EAGAIN instead of waiting when another group request holds the lock.
    if (!stop_cpus_trylock())
        return -EAGAIN;
    int ret = __stop_cpus(cpumask, fn, arg);
    stop_cpus_unlock();
    return ret;
}

void stop_machine_park(int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    // Requests already queued still run before the thread parks.
    stopper->enabled = false;
    kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    // The thread pointer is refreshed before enabling, since queueing a work wakes
    // stopper->thread.
    stopper->thread = per_cpu(cpu_stopper_task, cpu);
    stopper->enabled = true;
    kthread_unpark(stopper->thread);
}

// num_threads comes from num_online_cpus and must match the works queued on cpu_online_mask, or
// acks never reach zero; stop_machine keeps the online set fixed with get_online_cpus.
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata = {fn, data, num_online_cpus(), cpus, MULTI_STOP_NONE, {0}};
    if (!stop_machine_initialized) {
        // Before the stoppers exist only this CPU runs anything.
        WARN_ON_ONCE(msdata.num_threads != 1);
        unsigned long flags;
        local_irq_save(flags);
        int ret = fn(data);
        local_irq_restore(flags);
        return ret;
    }
    // PREPARE is set before queuing so each stopper sees it on its first poll.
    set_state(&msdata, MULTI_STOP_PREPARE);
    stop_cpus_lock();
    int ret = __stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
    stop_cpus_unlock();
    return ret;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    get_online_cpus();
    int ret = stop_machine_cpuslocked(fn, data, cpus);
    put_online_cpus();
    return ret;
}

// Called from a CPU that is not active (BUG otherwise), which joins as an extra thread, hence the
// +1, and spins instead of sleeping. Example: three active CPUs give num_threads 4 and done
// counting 3.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata = {fn, data, 0, cpus, MULTI_STOP_NONE, {0}};
    struct cpu_stop_done done;
    BUG_ON(cpu_active(smp_processor_id()));
    msdata.num_threads = num_active_cpus() + 1;

    while (!stop_cpus_trylock())
        cpu_relax();
    set_state(&msdata, MULTI_STOP_PREPARE);
    cpu_stop_init_done(&done, num_active_cpus());
    queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
    // The caller runs its own share directly, returning after EXIT; its own nonzero result wins
    // over done.ret.
    int ret = multi_cpu_stop(&msdata);
    while (!completion_done(&done.completion))
        cpu_relax();
    stop_cpus_unlock();
    return ret ? ret : done.ret;
}

} // extern "C"
