// CPU 1 taken down and brought back over and over with work of every kind
// queued on it just before: a wheel timer, a high-resolution timer, a
// tasklet, a work item and an RCU callback, each queued from CPU 1 itself,
// and a kernel thread bound to it.  Each must run exactly once per cycle,
// wherever the take-down moved it.
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/jiffies.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/softirq.h>
#include <karvo/string.h>
#include <karvo/timer.h>
#include <karvo/workqueue.h>
#include "two_cpus.h"

namespace {

// An earlier suite may have left CPU 1 down.
struct in_flight {
    struct timer_list timer;
    struct hrtimer hrt;
    struct tasklet_struct tasklet;
    struct work_struct work;
    struct callback_head rcu;
    volatile int timer_runs, hrt_runs, tasklet_runs, work_runs, rcu_runs;
};

in_flight f;

void timer_fn(unsigned long) { f.timer_runs = f.timer_runs + 1; }

enum hrtimer_restart hrt_fn(struct hrtimer *)
{
    f.hrt_runs = f.hrt_runs + 1;
    return HRTIMER_NORESTART;
}

void tasklet_fn(unsigned long) { f.tasklet_runs = f.tasklet_runs + 1; }
void work_fn(struct work_struct *) { f.work_runs = f.work_runs + 1; }
void rcu_fn(struct callback_head *) { f.rcu_runs = f.rcu_runs + 1; }

// Runs on CPU 1 in its call-function interrupt.
void queue_everything_here(void *)
{
    setup_timer(&f.timer, timer_fn, 0);
    f.timer.expires = jiffies + 5;
    add_timer_on(&f.timer, 1);
    hrtimer_start(&f.hrt, ktime_set(0, 2000000), HRTIMER_MODE_REL_PINNED);
    tasklet_schedule(&f.tasklet);
    queue_work_on(1, system_wq, &f.work);
    call_rcu(&f.rcu, rcu_fn);
}

int bound_runs[2];

int bound_thread(void *)
{
    while (!kthread_should_stop()) {
        bound_runs[smp_processor_id()]++;
        msleep(1);
    }
    return 0;
}

template <typename F> bool wait_jiffies(F cond, unsigned long limit)
{
    unsigned long start = jiffies;
    while (!cond() && time_before(jiffies, start + limit))
        msleep(1);
    return cond();
}

void everything_queued_on_cpu1_runs_once_per_cycle(struct ktest *t)
{
    if (num_online_cpus() != 2) {
        ktest_skip(t, "CPU 1 is not online");
        return;
    }
    if (!call_rcu || !rcu_barrier) {
        ktest_skip(t, "no RCU callbacks in this image");
        return;
    }
    memset(&f, 0, sizeof(f));
    hrtimer_init(&f.hrt, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    f.hrt.function = hrt_fn;
    tasklet_init(&f.tasklet, tasklet_fn, 0);
    INIT_WORK(&f.work, work_fn);
    memset(bound_runs, 0, sizeof(bound_runs));
    struct task_struct *k = kthread_create(bound_thread, nullptr, "hp-bound");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);

    constexpr int kCycles = 200;
    int done = 0;
    for (int i = 0; i < kCycles; i++) {
        KTEST_ASSERT_EQ(t, smp_call_function_single(1, queue_everything_here, nullptr, 1), 0);
        KTEST_ASSERT_EQ(t, cpu_down(1), 0);
        const int want = i + 1;
        bool ran = wait_jiffies(
            [want] {
                return f.timer_runs >= want && f.hrt_runs >= want && f.tasklet_runs >= want &&
                       f.work_runs >= want;
            },
            100);
        rcu_barrier();
        if (!ran || f.rcu_runs != want) {
            ktest_log_str(t, "an item queued on CPU 1 did not run after it went down");
            break;
        }
        KTEST_ASSERT_EQ(t, cpu_up(1), 0);
        done++;
    }
    KTEST_EXPECT_EQ(t, done, kCycles);
    KTEST_EXPECT_EQ(t, f.timer_runs, done);
    KTEST_EXPECT_EQ(t, f.hrt_runs, done);
    KTEST_EXPECT_EQ(t, f.tasklet_runs, done);
    KTEST_EXPECT_EQ(t, f.work_runs, done);
    KTEST_EXPECT_EQ(t, f.rcu_runs, done);
    if (!cpu_online(1))
        KTEST_EXPECT_EQ(t, cpu_up(1), 0);
    KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
    // The bound thread ran on CPU 0 while CPU 1 was down, and on CPU 1.
    KTEST_EXPECT_GT(t, bound_runs[0], 0);
    KTEST_EXPECT_GT(t, bound_runs[1], 0);
}

const struct ktest_case hotplug_cycle_cases[] = {
    KTEST_CASE(everything_queued_on_cpu1_runs_once_per_cycle),
    {},
};

} // namespace

KTEST_SUITE_FULL(smp_hotplug_cycles, hotplug_cycle_cases, bring_up_cpu1, nullptr);
