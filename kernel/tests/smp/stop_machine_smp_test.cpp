// stop_machine on both hardware threads: the function runs on one CPU with
// its interrupts off while the other CPU spins with its own off, so that
// neither a thread nor a timer interrupt of the other CPU makes progress
// meanwhile, and both go on once it returns.
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/delay.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/ktest_kthread.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/stop_machine.h>
#include "two_cpus.h"

namespace {

// What moves on one CPU: a bound thread counting, and a 1 ms timer
// counting in its interrupt.
struct progress {
    struct task_struct *task;
    struct hrtimer timer;
    volatile unsigned long thread_count, timer_count;
    volatile int stop;
};

progress on[NR_CPUS];

int count_up(void *arg)
{
    struct progress *p = (struct progress *)arg;
    while (!p->stop) {
        p->thread_count = p->thread_count + 1;
        cond_resched();
    }
    ktest_sleep_until_stopped();
    return 0;
}

enum hrtimer_restart tick_count(struct hrtimer *timer)
{
    struct progress *p = container_of(timer, struct progress, timer);
    p->timer_count = p->timer_count + 1;
    if (p->stop)
        return HRTIMER_NORESTART;
    hrtimer_forward_now(timer, ktime_set(0, 1000000));
    return HRTIMER_RESTART;
}

// Armed on the CPU itself, pinned there.
void arm_here(void *arg)
{
    struct progress *p = (struct progress *)arg;
    hrtimer_start(&p->timer, ktime_set(0, 1000000), HRTIMER_MODE_REL_PINNED);
}

bool start_progress(struct ktest *t, unsigned int cpu)
{
    struct progress *p = &on[cpu];
    p->thread_count = 0;
    p->timer_count = 0;
    p->stop = 0;
    hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    p->timer.function = tick_count;
    p->task = kthread_create(count_up, p, "stopm-count/%u", cpu);
    if (IS_ERR(p->task)) {
        ktest_log_str(t, "kthread_create failed");
        return false;
    }
    kthread_bind(p->task, cpu);
    wake_up_process(p->task);
    if (smp_call_function_single((int)cpu, arm_here, p, 1))
        return false;
    // Both have moved before the machine stops.
    unsigned long start = jiffies;
    while ((p->thread_count < 10 || p->timer_count < 2) && time_before(jiffies, start + HZ))
        msleep(1);
    return p->thread_count >= 10 && p->timer_count >= 2;
}

void stop_progress(struct ktest *t, unsigned int cpu)
{
    struct progress *p = &on[cpu];
    p->stop = 1;
    hrtimer_cancel(&p->timer);
    KTEST_EXPECT_EQ(t, kthread_stop(p->task), 0);
}

struct watch {
    int ran_on;
    int runs;
    bool irqs_off;
    unsigned long thread_before, thread_after, timer_before, timer_after;
    int ret;
};

int watch_the_other_cpu(void *arg)
{
    struct watch *w = (struct watch *)arg;
    w->runs++;
    w->ran_on = smp_processor_id();
    w->irqs_off = irqs_disabled();
    struct progress *other = &on[1 - w->ran_on];
    w->thread_before = other->thread_count;
    w->timer_before = other->timer_count;
    // Several periods of the other CPU's timer.
    mdelay(5);
    w->thread_after = other->thread_count;
    w->timer_after = other->timer_count;
    return w->ret;
}

void the_other_cpu_stands_still_with_interrupts_off(struct ktest *t)
{
    if (num_online_cpus() != 2) {
        ktest_skip(t, "CPU 1 is not online");
        return;
    }
    struct {
        const struct cpumask *cpus;
        int ran_on;  // -1: either CPU
        int ret;
    } rows[] = {{nullptr, -1, 0}, {cpumask_of(1), 1, 0}, {cpumask_of(0), 0, -EIO}};
    for (const auto &row : rows) {
        bool started = start_progress(t, 0) && start_progress(t, 1);
        KTEST_EXPECT_TRUE(t, started);
        struct watch w = {-1, 0, false, 0, 0, 0, 0, row.ret};
        if (started) {
            KTEST_EXPECT_EQ(t, stop_machine(watch_the_other_cpu, &w, row.cpus), row.ret);
            KTEST_EXPECT_EQ(t, w.runs, 1);
            if (row.ran_on >= 0)
                KTEST_EXPECT_EQ(t, w.ran_on, row.ran_on);
            KTEST_EXPECT_TRUE(t, w.irqs_off);
            KTEST_EXPECT_EQ(t, w.thread_after, w.thread_before);
            KTEST_EXPECT_EQ(t, w.timer_after, w.timer_before);
            // And the other CPU goes on once it is let go.
            struct progress *other = &on[w.ran_on == 0 ? 1 : 0];
            unsigned long start = jiffies;
            while ((other->thread_count == w.thread_after || other->timer_count == w.timer_after) &&
                   time_before(jiffies, start + HZ))
                msleep(1);
            KTEST_EXPECT_GT(t, other->thread_count, w.thread_after);
            KTEST_EXPECT_GT(t, other->timer_count, w.timer_after);
        }
        stop_progress(t, 0);
        stop_progress(t, 1);
    }
}

const struct ktest_case stop_machine_smp_cases[] = {
    KTEST_CASE(the_other_cpu_stands_still_with_interrupts_off),
    {},
};

} // namespace

KTEST_SUITE_FULL(smp_stop_machine, stop_machine_smp_cases, bring_up_cpu1, nullptr);
