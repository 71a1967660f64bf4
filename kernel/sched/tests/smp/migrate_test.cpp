// Moving tasks between the two hardware threads in the booted kernel: the
// two-CPU stop that runs a function on one CPU while the other spins with
// interrupts off, the swap of two tasks' CPUs through it, and real-time
// tasks pushed off a CPU that a higher one takes and pulled by a CPU whose
// real-time task goes to sleep.
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/delay.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/ktest_kthread.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/stop_machine.h>

#include "../../sched.h"
#include "../../../tests/smp/two_cpus.h"

extern "C" int migrate_swap(struct task_struct *cur, struct task_struct *p);

namespace {

// A thread bound to one CPU that counts as fast as it can, offering the
// CPU at every pass, until told to stop.
struct counter {
    struct task_struct *task;
    volatile unsigned long count;
    volatile int stop;
};

int count_up(void *arg)
{
    struct counter *c = (struct counter *)arg;
    while (!c->stop) {
        c->count = c->count + 1;
        cond_resched();
    }
    ktest_sleep_until_stopped();
    return 0;
}

bool start_counter(struct ktest *t, struct counter *c, unsigned int cpu, const char *name)
{
    c->count = 0;
    c->stop = 0;
    c->task = kthread_create(count_up, c, "%s", name);
    if (IS_ERR(c->task)) {
        ktest_log_str(t, "kthread_create failed");
        return false;
    }
    kthread_bind(c->task, cpu);
    wake_up_process(c->task);
    return true;
}

void stop_counter(struct ktest *t, struct counter *c)
{
    c->stop = 1;
    KTEST_EXPECT_EQ(t, kthread_stop(c->task), 0);
}

struct two_stop {
    struct counter *other;   // counting on the CPU that only spins
    int ran_on;
    bool irqs_off;
    unsigned long before, after;
    int ret;
};

int watch_the_other_cpu(void *arg)
{
    struct two_stop *s = (struct two_stop *)arg;
    s->ran_on = smp_processor_id();
    s->irqs_off = irqs_disabled();
    s->before = s->other->count;
    mdelay(3);
    s->after = s->other->count;
    return s->ret;
}

void stop_two_cpus_runs_on_the_first_while_the_other_spins(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct {
        unsigned int first, second;
        int ret;
    } rows[] = {{0, 1, 0}, {1, 0, 0}, {1, 0, -EIO}};
    for (const auto &row : rows) {
        struct counter c;
        KTEST_ASSERT_TRUE(t, start_counter(t, &c, row.second, "count-two"));
        unsigned long start = jiffies;
        while (c.count < 100 && time_before(jiffies, start + HZ))
            msleep(1);
        struct two_stop s = {&c, -1, false, 0, 0, row.ret};
        KTEST_EXPECT_EQ(t, stop_two_cpus(row.first, row.second, watch_the_other_cpu, &s), row.ret);
        KTEST_EXPECT_EQ(t, s.ran_on, (int)row.first);
        KTEST_EXPECT_TRUE(t, s.irqs_off);
        KTEST_EXPECT_TRUE(t, s.before > 0);
        KTEST_EXPECT_EQ(t, s.after, s.before);
        // And the counter goes on once both CPUs are let go.
        start = jiffies;
        while (c.count == s.after && time_before(jiffies, start + HZ))
            msleep(1);
        KTEST_EXPECT_TRUE(t, c.count > s.after);
        stop_counter(t, &c);
    }
}

void migrate_swap_exchanges_the_cpus_of_two_tasks(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct counter a, b;
    KTEST_ASSERT_TRUE(t, start_counter(t, &a, 0, "swap-a"));
    KTEST_ASSERT_TRUE(t, start_counter(t, &b, 1, "swap-b"));
    msleep(5);

    // Refused while either may not go to the other's CPU, and for two
    // tasks on one CPU.
    KTEST_EXPECT_EQ(t, migrate_swap(a.task, b.task), -EINVAL);
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(a.task, cpu_possible_mask), 0);
    KTEST_EXPECT_EQ(t, migrate_swap(a.task, b.task), -EINVAL);
    KTEST_EXPECT_EQ(t, migrate_swap(a.task, a.task), -EINVAL);
    KTEST_EXPECT_EQ(t, task_cpu(a.task), 0u);
    KTEST_EXPECT_EQ(t, task_cpu(b.task), 1u);

    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(b.task, cpu_possible_mask), 0);
    KTEST_EXPECT_EQ(t, migrate_swap(a.task, b.task), 0);
    KTEST_EXPECT_EQ(t, task_cpu(a.task), 1u);
    KTEST_EXPECT_EQ(t, task_cpu(b.task), 0u);
    // Both still run where they were put.
    unsigned long ca = a.count, cb = b.count;
    msleep(10);
    KTEST_EXPECT_TRUE(t, a.count > ca);
    KTEST_EXPECT_TRUE(t, b.count > cb);
    stop_counter(t, &a);
    stop_counter(t, &b);
}

// A real-time thread that keeps its CPU for a while, then records where it
// ran and sleeps until it is stopped.
struct rt_runner {
    struct task_struct *task;
    unsigned long busy_ms;
    volatile int first_cpu;
    volatile int last_cpu;
    volatile int done;
};

int run_rt(void *arg)
{
    struct rt_runner *r = (struct rt_runner *)arg;
    r->first_cpu = smp_processor_id();
    unsigned long end = jiffies + msecs_to_jiffies(r->busy_ms);
    while (time_before(jiffies, end)) {
        r->last_cpu = smp_processor_id();
        cond_resched();
    }
    r->done = 1;
    ktest_sleep_until_stopped();
    return 0;
}

bool make_rt(struct ktest *t, struct rt_runner *r, unsigned long busy_ms, int prio, unsigned int cpu,
             const char *name)
{
    r->busy_ms = busy_ms;
    r->first_cpu = -1;
    r->last_cpu = -1;
    r->done = 0;
    r->task = kthread_create(run_rt, r, "%s", name);
    if (IS_ERR(r->task)) {
        ktest_log_str(t, "kthread_create failed");
        return false;
    }
    struct sched_param sp = {prio};
    if (sched_setscheduler_nocheck(r->task, SCHED_FIFO, &sp)) {
        ktest_log_str(t, "sched_setscheduler_nocheck failed");
        return false;
    }
    kthread_bind(r->task, cpu);
    return true;
}

bool wait_done(struct rt_runner *r, unsigned long ms)
{
    unsigned long start = jiffies;
    while (!r->done && time_before(jiffies, start + msecs_to_jiffies(ms)))
        msleep(5);
    return r->done;
}

// This thread keeps to CPU 1, where only fair-class work runs, so that
// CPU 1 is the lower one the push finds.
void a_preempted_rt_task_is_pushed_to_the_other_cpu(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct cpumask was;
    cpumask_copy(&was, &current->cpus_allowed);
    KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(1)), 0);
    struct rt_runner low, high;
    KTEST_ASSERT_TRUE(t, make_rt(t, &low, 200, 10, 0, "rt-low"));
    KTEST_ASSERT_TRUE(t, make_rt(t, &high, 50, 20, 0, "rt-high"));
    wake_up_process(low.task);
    unsigned long start = jiffies;
    while (low.first_cpu < 0 && time_before(jiffies, start + HZ))
        msleep(1);
    KTEST_EXPECT_EQ(t, low.first_cpu, 0);
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(low.task, cpu_possible_mask), 0);
    // Alone on CPU 0 it stays there.
    msleep(10);
    KTEST_EXPECT_EQ(t, task_cpu(low.task), 0u);

    wake_up_process(high.task);
    KTEST_EXPECT_TRUE(t, wait_done(&high, 1000));
    KTEST_EXPECT_EQ(t, high.first_cpu, 0);
    KTEST_EXPECT_EQ(t, high.last_cpu, 0);
    // Pushed while the higher one held CPU 0, and never sent back.
    KTEST_EXPECT_TRUE(t, wait_done(&low, 1000));
    KTEST_EXPECT_EQ(t, low.last_cpu, 1);
    KTEST_EXPECT_EQ(t, kthread_stop(high.task), 0);
    KTEST_EXPECT_EQ(t, kthread_stop(low.task), 0);
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &was), 0);
}

// CPU 1 runs a higher real-time task while CPU 0 holds two, one waiting;
// when CPU 1's task sleeps, CPU 1 takes the waiting one.  This thread sets
// the scene from CPU 1 above all three, so that nothing runs before it is
// all in place and no push finds CPU 1 lower on the way.
void a_cpu_leaving_rt_pulls_a_waiting_rt_task(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct cpumask was;
    cpumask_copy(&was, &current->cpus_allowed);
    KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(1)), 0);
    struct sched_param top = {40}, normal = {0};
    KTEST_ASSERT_EQ(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &top), 0);
    struct rt_runner holder, busy, waiting;
    bool made = make_rt(t, &holder, 60, 30, 1, "rt-hold1") && make_rt(t, &busy, 200, 20, 0, "rt-busy0") &&
                make_rt(t, &waiting, 20, 10, 0, "rt-wait");
    if (made) {
        wake_up_process(holder.task);
        wake_up_process(busy.task);
        wake_up_process(waiting.task);
        KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(waiting.task, cpu_possible_mask), 0);
    }
    KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal), 0);
    KTEST_ASSERT_TRUE(t, made);

    KTEST_EXPECT_TRUE(t, wait_done(&holder, 1000));
    KTEST_EXPECT_TRUE(t, wait_done(&waiting, 1000));
    KTEST_EXPECT_EQ(t, holder.last_cpu, 1);
    // It first ran once CPU 1 was free, while CPU 0's task still had CPU 0.
    KTEST_EXPECT_EQ(t, waiting.first_cpu, 1);
    KTEST_EXPECT_TRUE(t, wait_done(&busy, 1000));
    KTEST_EXPECT_EQ(t, busy.last_cpu, 0);
    KTEST_EXPECT_EQ(t, kthread_stop(holder.task), 0);
    KTEST_EXPECT_EQ(t, kthread_stop(busy.task), 0);
    KTEST_EXPECT_EQ(t, kthread_stop(waiting.task), 0);
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &was), 0);
}

const struct ktest_case migrate_cases[] = {
    KTEST_CASE(stop_two_cpus_runs_on_the_first_while_the_other_spins),
    KTEST_CASE(migrate_swap_exchanges_the_cpus_of_two_tasks),
    KTEST_CASE(a_preempted_rt_task_is_pushed_to_the_other_cpu),
    KTEST_CASE(a_cpu_leaving_rt_pulls_a_waiting_rt_task),
    {},
};

} // namespace

KTEST_SUITE_FULL(sched_migrate, migrate_cases, bring_up_cpu1, nullptr);
