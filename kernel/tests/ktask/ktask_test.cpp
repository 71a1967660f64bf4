// Kernel tasks in the booted kernel, run by process 1 at late init: the
// first processes, kernel threads created, stopped and reaped, the unwinding
// of a failed creation, bind, park, unpark, workers, per-CPU threads and
// stop-machine on one CPU.
#include <karvo/cpuhotplug.h>
#include <karvo/cred.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest_kthread.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/mmzone.h>
#include <karvo/percpu.h>
#include <karvo/pid.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/smpboot.h>
#include <karvo/stop_machine.h>
#include <karvo/string.h>
#include <karvo/vmstat.h>

#include "../../../mm/slab.h"

extern "C" {
extern int fork_fault_step;
}

// The host's benchmark stops here before and after the thousand threads of
// the case below, and counts the guest instructions between.
extern "C" noinline void ktask_bench_mark(int phase)
{
    __asm__ __volatile__("" ::"r"(phase) : "memory");
}

namespace {

// Lets the other runnable tasks (a dying thread, kthreadd) run, and the
// frees that wait for a grace period (task records, process numbers).  A
// new thread starts a slice behind this task, so yields alone may not
// reach it: the short sleep does.
void let_others_run(void)
{
    for (int i = 0; i < 8; i++)
        yield();
    msleep(2);
    if (rcu_barrier)
        rcu_barrier();
}

// Waits for `cond` at most a second: a few yields (the usual case), then
// sleeps of one tick.
template <typename F> bool wait_until(F cond)
{
    for (int i = 0; i < 8 && !cond(); i++)
        yield();
    unsigned long end = jiffies + msecs_to_jiffies(1000);
    while (!cond() && time_before(jiffies, end))
        msleep(1);
    return cond();
}

// What a kernel thread holds while it lives: all of it must come back once
// the thread is reaped.
struct task_totals {
    int threads;
    int pids_free;
    int root_processes;
    unsigned long stack_kb;
    unsigned long objs[5];

    bool operator==(const task_totals &o) const
    {
        return threads == o.threads && pids_free == o.pids_free && root_processes == o.root_processes &&
               stack_kb == o.stack_kb && !memcmp(objs, o.objs, sizeof(objs));
    }
};

const char *const task_caches[5] = {"task_struct", "signal_cache", "sighand_cache", "pid", "cred_jar"};

unsigned long kernel_stack_kb(void)
{
    unsigned long kb = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
        kb += zone_page_state(zone, NR_KERNEL_STACK_KB);
    return kb;
}

task_totals totals_now(void)
{
    task_totals t = {};
    t.threads = nr_threads;
    t.pids_free = atomic_read(&init_pid_ns.pidmap[0].nr_free);
    t.root_processes = atomic_read(&root_user.processes);
    t.stack_kb = kernel_stack_kb();
    struct kmem_cache *s;
    list_for_each_entry(s, &slab_caches, link) {
        for (int i = 0; i < 5; i++) {
            if (!strcmp(s->name, task_caches[i])) {
                // Objects parked in the per-CPU arrays count as in use.
                kmem_cache_shrink(s);
                struct slabinfo info;
                get_slabinfo(s, &info);
                t.objs[i] += info.active_objs;
            }
        }
    }
    return t;
}

// The totals come back once the last thread is through its final switch.
bool totals_return_to(const task_totals &before)
{
    for (int tries = 0; tries < 100; tries++) {
        if (totals_now() == before)
            return true;
        let_others_run();
    }
    return false;
}

// The baseline: with both CPUs running, tasks an earlier case made may
// still be on their way out on the other CPU, so wait until two readings
// a grace period apart agree.
task_totals settled_totals(void)
{
    task_totals now = totals_now();
    for (int tries = 0; tries < 50; tries++) {
        let_others_run();
        task_totals next = totals_now();
        if (next == now)
            break;
        now = next;
    }
    return now;
}

void expect_totals(struct ktest *t, const task_totals &a, const task_totals &b)
{
    KTEST_EXPECT_EQ(t, a.threads, b.threads);
    KTEST_EXPECT_EQ(t, a.pids_free, b.pids_free);
    KTEST_EXPECT_EQ(t, a.root_processes, b.root_processes);
    KTEST_EXPECT_EQ(t, a.stack_kb, b.stack_kb);
    for (int i = 0; i < 5; i++)
        KTEST_EXPECT_EQ(t, a.objs[i], b.objs[i]);
}

struct task_struct *task_named(const char *comm)
{
    struct task_struct *p;
    for_each_process(p)
        if (!strcmp(p->comm, comm))
            return p;
    return nullptr;
}

void processes_one_and_two_and_the_boot_cpu(struct ktest *t)
{
    // Process 1 runs the late init calls, and with them this suite.
    KTEST_EXPECT_EQ(t, current->pid, 1);
    KTEST_EXPECT_TRUE(t, find_task_by_pid_ns(1, &init_pid_ns) == current);
    KTEST_EXPECT_TRUE(t, init_pid_ns.child_reaper == current);
    KTEST_EXPECT_TRUE(t, (current->signal->flags & SIGF_UNKILLABLE) != 0);
    struct task_struct *kd = find_task_by_pid_ns(2, &init_pid_ns);
    KTEST_ASSERT_TRUE(t, kd != nullptr);
    KTEST_EXPECT_TRUE(t, kd == kthreadd_task);
    KTEST_EXPECT_STREQ(t, kd->comm, "kthreadd");
    KTEST_EXPECT_TRUE(t, current->real_parent == &init_task);
    KTEST_EXPECT_TRUE(t, (kd->flags & PF_KTHREAD) != 0);

    KTEST_EXPECT_EQ(t, cpuhp_cpu_state(0), (int)CPUHP_ONLINE);
    struct task_struct *stopper = task_named("migration/0");
    KTEST_ASSERT_TRUE(t, stopper != nullptr);
    KTEST_EXPECT_TRUE(t, stopper->real_parent == kd);
    KTEST_EXPECT_TRUE(t, task_named("cpuhp/0") != nullptr);
}

int started;

int waits_for_stop(void *data)
{
    started++;
    ktest_sleep_until_stopped();
    return (int)(unsigned long)data;
}

void a_thousand_threads_leave_nothing_behind(struct ktest *t)
{
    task_totals before = settled_totals();
    started = 0;
    ktask_bench_mark(0);
    for (int i = 0; i < 1000; i++) {
        struct task_struct *k = kthread_run(waits_for_stop, (void *)(unsigned long)i, "ktask/%d", i);
        KTEST_ASSERT_FALSE(t, IS_ERR(k));
        // Stopped once its function runs, it returns what the function does.
        wait_until([&] { return READ_ONCE(started) > i; });
        KTEST_ASSERT_EQ(t, started, i + 1);
        KTEST_ASSERT_EQ(t, kthread_stop(k), i);
    }
    ktask_bench_mark(1);
    bool back = totals_return_to(before);
    KTEST_EXPECT_TRUE(t, back);
    if (!back)
        expect_totals(t, totals_now(), before);
    // No zombie is left: every thread was reaped at once.
    KTEST_EXPECT_TRUE(t, task_named("ktask/999") == nullptr);
}

int never_runs(void *data)
{
    *(int *)data = 1;
    return 0;
}

void a_failing_step_of_creation_unwinds_it_fully(struct ktest *t)
{
    static const struct {
        int step;
        int err;
    } rows[] = {
        {2, -ENOMEM}, {3, -ENOMEM}, {4, -ENOMEM}, {7, -EAGAIN},  {9, -ENOMEM},  {10, -EAGAIN}, {12, -ENOMEM},
        {13, -ENOMEM}, {16, -ENOMEM}, {17, -ENOMEM}, {19, -ENOMEM}, {20, -ENOMEM}, {21, -ENOMEM},
        {22, -EAGAIN}, {29, -ENOMEM}, {33, -513},
    };
    task_totals before = settled_totals();
    int ran = 0;
    for (const auto &r : rows) {
        fork_fault_step = r.step;
        long pid = kernel_thread(never_runs, &ran, CLONE_FS | CLONE_FILES | SIGCHLD);
        fork_fault_step = 0;
        KTEST_EXPECT_EQ(t, pid, (long)r.err);
        if (rcu_barrier)
            rcu_barrier(); // what the unwinding freed after a grace period
        task_totals after = totals_now();
        if (!(after == before)) {
            ktest_log_str(t, "step ");
            ktest_log_s64(t, r.step);
            ktest_log_str(t, " left something behind\n");
            expect_totals(t, after, before);
        }
    }
    KTEST_EXPECT_EQ(t, ran, 0);

    // Through kthreadd the error reaches the requester.
    fork_fault_step = 22;
    struct task_struct *k = kthread_create(never_runs, &ran, "ktask-fail");
    fork_fault_step = 0;
    KTEST_EXPECT_TRUE(t, IS_ERR(k) && PTR_ERR(k) == -EAGAIN);
    KTEST_EXPECT_TRUE(t, totals_return_to(before));
}

int parks_and_counts(void *data)
{
    int *loops = (int *)data;
    while (!kthread_should_stop()) {
        if (kthread_should_park())
            kthread_parkme();
        (*loops)++;
        set_current_state(TASK_STATE_INTERRUPTIBLE);
        if (!kthread_should_stop() && !kthread_should_park())
            schedule();
        __set_current_state(TASK_STATE_RUNNING);
    }
    return 42;
}

void bind_park_unpark_and_stop_with_the_result(struct ktest *t)
{
    int loops = 0;
    struct task_struct *k = kthread_create(parks_and_counts, &loops, "ktask-%s-with-a-long-name", "park");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    KTEST_EXPECT_STREQ(t, k->comm, "ktask-park-with"); // 15 characters kept
    kthread_bind(k, 0);
    KTEST_EXPECT_TRUE(t, cpumask_equal(&k->cpus_allowed, cpumask_of(0)));
    KTEST_EXPECT_TRUE(t, (k->flags & PF_NO_SETAFFINITY) != 0);
    KTEST_EXPECT_EQ(t, loops, 0); // created, not yet woken

    wake_up_process(k);
    KTEST_EXPECT_TRUE(t, wait_until([&] { return READ_ONCE(loops) > 0; }));
    KTEST_EXPECT_EQ(t, kthread_park(k), 0);
    // A wake-up that saw the thread still asleep in its loop may land after
    // it marked itself parked; the park loop takes that and parks again, so
    // on the other CPU the state can read running for a moment.
    KTEST_EXPECT_TRUE(t, wait_until([&] { return READ_ONCE(k->state) == (long)TASK_STATE_PARKED; }));
    int parked_at = loops;
    wake_up_process(k); // a plain wake-up does not leave the park
    let_others_run();
    KTEST_EXPECT_EQ(t, loops, parked_at);
    kthread_unpark(k);
    KTEST_EXPECT_TRUE(t, wait_until([&] { return READ_ONCE(loops) > parked_at; }));
    KTEST_EXPECT_EQ(t, kthread_stop(k), 42);

    // Stopped before it ever ran: -EINTR, and the function never runs.
    int ran = 0;
    k = kthread_create(never_runs, &ran, "ktask-never");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    KTEST_EXPECT_EQ(t, kthread_stop(k), -EINTR);
    KTEST_EXPECT_EQ(t, ran, 0);
}

struct order_work {
    struct kthread_work work;
    int id;
};
int work_order[8], nwork;

void note_work(struct kthread_work *w)
{
    work_order[nwork++] = container_of(w, struct order_work, work)->id;
}

void a_worker_drains_its_queue_in_order(struct ktest *t)
{
    struct kthread_worker *worker = kthread_create_worker(0, "ktask-worker");
    KTEST_ASSERT_FALSE(t, IS_ERR(worker));
    struct order_work w[4];
    nwork = 0;
    for (int i = 0; i < 4; i++) {
        kthread_init_work(&w[i].work, note_work);
        w[i].id = i;
    }
    KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &w[0].work));
    KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &w[1].work));
    KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &w[2].work));
    // Queued items run only once this task sleeps: a second queueing is refused.
    KTEST_EXPECT_FALSE(t, kthread_queue_work(worker, &w[2].work));
    kthread_flush_worker(worker);
    KTEST_EXPECT_EQ(t, nwork, 3);
    for (int i = 0; i < 3 && i < nwork; i++)
        KTEST_EXPECT_EQ(t, work_order[i], i);
    // A cancelled item is neither queued nor running afterwards.
    KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &w[3].work));
    kthread_cancel_work_sync(&w[3].work);
    KTEST_EXPECT_TRUE(t, list_empty(&w[3].work.node));
    kthread_destroy_worker(worker);
}

// ---------------------------------------------------------------- per-CPU threads

DEFINE_PER_CPU(struct task_struct *, pcpu_store);
int setups, unparks, parks, cleanups, runs_before_setup, pending;
bool cleanup_online;

int pcpu_should_run(unsigned int cpu)
{
    return pending;
}
void pcpu_fn(unsigned int cpu)
{
    if (!setups)
        runs_before_setup++;
    pending = 0;
}
void pcpu_setup(unsigned int cpu) { setups++; }
void pcpu_unpark(unsigned int cpu) { unparks++; }
void pcpu_park(unsigned int cpu) { parks++; }
void pcpu_cleanup(unsigned int cpu, bool online)
{
    cleanups++;
    cleanup_online = online;
}

struct smp_hotplug_thread pcpu_threads = {
    .store = &pcpu_store,
    .list = {nullptr, nullptr},
    .thread_should_run = pcpu_should_run,
    .thread_fn = pcpu_fn,
    .create = nullptr,
    .setup = pcpu_setup,
    .cleanup = pcpu_cleanup,
    .park = pcpu_park,
    .unpark = pcpu_unpark,
    .cpumask = {},
    .selfparking = false,
    .thread_comm = "ktask-pcpu/%u",
};

void per_cpu_threads_follow_their_mask(struct ktest *t)
{
    setups = unparks = parks = cleanups = runs_before_setup = pending = 0;
    struct cpumask none;
    cpumask_clear(&none);
    // Outside the mask: created, but it stays parked.
    KTEST_ASSERT_EQ(t, smpboot_register_percpu_thread_cpumask(&pcpu_threads, &none), 0);
    struct task_struct *k = per_cpu(pcpu_store, 0);
    KTEST_ASSERT_TRUE(t, k != nullptr);
    let_others_run();
    KTEST_EXPECT_EQ(t, k->state, (long)TASK_STATE_PARKED);
    KTEST_EXPECT_EQ(t, setups, 0);

    // In the mask: unparked, setup once before the first run.
    smpboot_update_cpumask_percpu_thread(&pcpu_threads, cpumask_of(0));
    pending = 1;
    wake_up_process(k);
    let_others_run();
    KTEST_EXPECT_EQ(t, setups, 1);
    KTEST_EXPECT_EQ(t, runs_before_setup, 0);
    KTEST_EXPECT_EQ(t, pending, 0);

    // Out and in again: park, then unpark, setup not again.
    smpboot_update_cpumask_percpu_thread(&pcpu_threads, &none);
    KTEST_EXPECT_EQ(t, parks, 1);
    smpboot_update_cpumask_percpu_thread(&pcpu_threads, cpumask_of(0));
    let_others_run();
    KTEST_EXPECT_EQ(t, unparks, 1);
    KTEST_EXPECT_EQ(t, setups, 1);

    // Unregistering cleans up with the CPU's online state.
    smpboot_unregister_percpu_thread(&pcpu_threads);
    KTEST_EXPECT_EQ(t, cleanups, 1);
    KTEST_EXPECT_TRUE(t, cleanup_online);
    KTEST_EXPECT_TRUE(t, per_cpu(pcpu_store, 0) == nullptr);
}

void a_self_parking_thread_is_never_unparked_for_its_owner(struct ktest *t)
{
    setups = 0;
    pcpu_threads.selfparking = true;
    KTEST_ASSERT_EQ(t, smpboot_register_percpu_thread_cpumask(&pcpu_threads, cpumask_of(0)), 0);
    struct task_struct *k = per_cpu(pcpu_store, 0);
    let_others_run();
    KTEST_EXPECT_EQ(t, k->state, (long)TASK_STATE_PARKED);
    KTEST_EXPECT_EQ(t, setups, 0);
    smpboot_unpark_threads(0); // the online step leaves it alone too
    let_others_run();
    KTEST_EXPECT_EQ(t, setups, 0);
    smpboot_unregister_percpu_thread(&pcpu_threads);
    pcpu_threads.selfparking = false;
}

// ---------------------------------------------------------------- stop-machine

int ran_on_cpu, stop_calls;

int note_cpu(void *data)
{
    stop_calls++;
    ran_on_cpu = smp_processor_id();
    return (int)(long)data;
}

int try_again_inside(void *data)
{
    // The caller holds the group lock for this request.
    *(int *)data = try_stop_cpus(cpu_online_mask, note_cpu, nullptr);
    return 0;
}

void stop_machine_on_one_cpu(struct ktest *t)
{
    stop_calls = 0;
    ran_on_cpu = -1;
    KTEST_EXPECT_EQ(t, stop_machine(note_cpu, (void *)7, nullptr), 7);
    KTEST_EXPECT_EQ(t, stop_calls, 1);
    KTEST_EXPECT_EQ(t, ran_on_cpu, (int)cpumask_first(cpu_online_mask));
    KTEST_EXPECT_EQ(t, stop_machine(note_cpu, (void *)-EIO, cpumask_of(0)), -EIO);
    KTEST_EXPECT_EQ(t, stop_one_cpu(0, note_cpu, (void *)3), 3);

    int inner = 0;
    KTEST_EXPECT_EQ(t, stop_cpus(cpu_online_mask, try_again_inside, &inner), 0);
    KTEST_EXPECT_EQ(t, inner, -EAGAIN);

    struct cpumask none;
    cpumask_clear(&none);
    KTEST_EXPECT_EQ(t, stop_cpus(&none, note_cpu, nullptr), -ENOENT);
    stop_machine_park(0);
    KTEST_EXPECT_EQ(t, stop_one_cpu(0, note_cpu, nullptr), -ENOENT);
    stop_machine_unpark(0);
    KTEST_EXPECT_EQ(t, stop_one_cpu(0, note_cpu, (void *)5), 5);
}

const struct ktest_case ktask_cases[] = {
    KTEST_CASE(processes_one_and_two_and_the_boot_cpu),
    KTEST_CASE(a_thousand_threads_leave_nothing_behind),
    KTEST_CASE(a_failing_step_of_creation_unwinds_it_fully),
    KTEST_CASE(bind_park_unpark_and_stop_with_the_result),
    KTEST_CASE(a_worker_drains_its_queue_in_order),
    KTEST_CASE(per_cpu_threads_follow_their_mask),
    KTEST_CASE(a_self_parking_thread_is_never_unparked_for_its_owner),
    KTEST_CASE(stop_machine_on_one_cpu),
    {},
};

} // namespace

KTEST_SUITE(kernel_tasks, ktask_cases);
