// Scheduling domains and fair-class load balancing in the booted kernel on
// both hardware threads: the domains the start-up built and the hot-plug
// steps rebuild, busy threads started on one CPU spreading over both, an
// idle CPU pulling a waiting task, and the stopper pushing a running one.
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/delay.h>
#include <karvo/ktest_kthread.h>
#include <karvo/slab.h>
#include <karvo/err.h>
#include <karvo/jiffies.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/smp.h>

#include "../../sched.h"
#include "../../../tests/smp/two_cpus.h"

extern "C" int active_load_balance_cpu_stop(void *data);

namespace {

// The shape every CPU's domain has while both CPUs are active.
void expect_two_cpu_domain(struct ktest *t, int cpu)
{
    struct sched_domain *sd = cpu_rq(cpu)->sd;
    KTEST_ASSERT_TRUE(t, sd != nullptr);
    KTEST_EXPECT_TRUE(t, sd->parent == nullptr);
    KTEST_EXPECT_TRUE(t, sd->child == nullptr);
    KTEST_EXPECT_EQ(t, sd->level, 0);
    KTEST_EXPECT_EQ(t, cpumask_bits(&sd->span)[0], 3ul);
    KTEST_EXPECT_EQ(t, sd->span_count, 2u);
    KTEST_EXPECT_EQ(t, sd->flags, 0x102F);
    struct {
        const char *field;
        unsigned int got, want;
    } rows[] = {
        {"interval_min", sd->interval_min, 2},     {"interval_max", sd->interval_max, 4},
        {"busy_multiplier", sd->busy_multiplier, 32}, {"imbalance_percent", sd->imbalance_percent, 125},
        {"cache_hot_tries", sd->cache_hot_tries, 1}, {"load_index_busy", sd->load_index_busy, 2},
        {"load_index_idle", sd->load_index_idle, 1}, {"load_index_newidle", sd->load_index_newidle, 0},
        {"load_index_wake", sd->load_index_wake, 0}, {"load_index_forkexec", sd->load_index_forkexec, 0},
    };
    for (const auto &r : rows) {
        KTEST_EXPECT_EQ(t, r.got, r.want);
        if (r.got != r.want)
            ktest_log_str(t, r.field);
    }
    // Two groups of one CPU each, the first holding this CPU.
    struct sched_group *first = sd->groups;
    KTEST_ASSERT_TRUE(t, first != nullptr);
    KTEST_EXPECT_TRUE(t, cpumask_equal(&first->span, cpumask_of(cpu)));
    KTEST_EXPECT_EQ(t, first->weight, 1u);
    struct sched_group *other = first->next;
    KTEST_EXPECT_TRUE(t, other != first);
    KTEST_EXPECT_TRUE(t, cpumask_equal(&other->span, cpumask_of(1 - cpu)));
    KTEST_EXPECT_TRUE(t, other->next == first);
    KTEST_EXPECT_EQ(t, first->capacity->capacity, cpu_rq(cpu)->cpu_capacity);
}

void domains_follow_the_active_cpus(struct ktest *t)
{
    if (!both_online(t))
        return;
    for (int cpu = 0; cpu < 2; cpu++)
        expect_two_cpu_domain(t, cpu);
    // One partition: both share its root domain, not the default one.
    KTEST_EXPECT_TRUE(t, cpu_rq(0)->rd == cpu_rq(1)->rd);
    KTEST_EXPECT_TRUE(t, cpu_rq(0)->rd != &def_root_domain);
    KTEST_EXPECT_EQ(t, cpumask_bits(&cpu_rq(0)->rd->span)[0], 3ul);
    KTEST_EXPECT_EQ(t, cpumask_bits(&cpu_rq(0)->rd->online)[0], 3ul);
    KTEST_EXPECT_EQ(t, cpu_rq(0)->rd->capacity_max, 1024ul);
    KTEST_EXPECT_EQ(t, max_load_balance_interval, 200ul);
    // No level shares a cache.
    KTEST_EXPECT_FALSE(t, cpus_share_cache(0, 1));
    KTEST_EXPECT_TRUE(t, cpus_share_cache(1, 1));

    // CPU 0 alone has nothing to balance with: its one-CPU domain goes, and
    // CPU 1 waits on the default root domain.
    KTEST_ASSERT_EQ(t, cpu_down(1), 0);
    KTEST_EXPECT_TRUE(t, cpu_rq(0)->sd == nullptr);
    KTEST_EXPECT_TRUE(t, cpu_rq(1)->sd == nullptr);
    KTEST_EXPECT_TRUE(t, cpu_rq(1)->rd == &def_root_domain);
    KTEST_EXPECT_TRUE(t, cpu_rq(0)->rd != &def_root_domain);
    KTEST_EXPECT_EQ(t, cpumask_bits(&cpu_rq(0)->rd->online)[0], 1ul);
    KTEST_EXPECT_EQ(t, max_load_balance_interval, 100ul);

    KTEST_ASSERT_EQ(t, cpu_up(1), 0);
    for (int cpu = 0; cpu < 2; cpu++)
        expect_two_cpu_domain(t, cpu);
    KTEST_EXPECT_TRUE(t, cpu_rq(0)->rd == cpu_rq(1)->rd);
    KTEST_EXPECT_EQ(t, max_load_balance_interval, 200ul);
}

void an_equal_partition_is_kept(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct sched_domain *sd0 = cpu_rq(0)->sd, *sd1 = cpu_rq(1)->sd;
    struct root_domain *rd = cpu_rq(0)->rd;
    struct cpumask *doms = alloc_sched_domains(1);
    KTEST_ASSERT_TRUE(t, doms != nullptr);
    cpumask_copy(doms, cpu_active_mask);
    partition_sched_domains(1, doms, nullptr);
    KTEST_EXPECT_TRUE(t, cpu_rq(0)->sd == sd0);
    KTEST_EXPECT_TRUE(t, cpu_rq(1)->sd == sd1);
    KTEST_EXPECT_TRUE(t, cpu_rq(0)->rd == rd);

    // A relax level of 0 is a different partition: rebuilt, with wake-up
    // and newly-idle balancing on.
    doms = alloc_sched_domains(1);
    KTEST_ASSERT_TRUE(t, doms != nullptr);
    cpumask_copy(doms, cpu_active_mask);
    struct domain_attr *attr = (struct domain_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
    KTEST_ASSERT_TRUE(t, attr != nullptr);
    attr->relax_level = 0;
    partition_sched_domains(1, doms, attr);
    KTEST_ASSERT_TRUE(t, cpu_rq(0)->sd != nullptr);
    KTEST_EXPECT_EQ(t, cpu_rq(0)->sd->flags, 0x103F);
    KTEST_EXPECT_TRUE(t, cpu_rq(0)->rd != rd);

    partition_sched_domains(1, nullptr, nullptr);
    KTEST_ASSERT_TRUE(t, cpu_rq(1)->sd != nullptr);
    KTEST_EXPECT_EQ(t, cpu_rq(1)->sd->flags, 0x102F);
}

// CPU-bound threads; the kernel does not preempt, so each offers the CPU
// at every pass and otherwise never sleeps.
struct spinner {
    struct task_struct *task;
    volatile int stop;
};

int spin(void *arg)
{
    struct spinner *s = (struct spinner *)arg;
    while (!s->stop)
        cond_resched();
    ktest_sleep_until_stopped();
    return 0;
}

// Started bound to CPU 0, then let loose on both.
bool start_spinners(struct ktest *t, struct spinner *s, int n, const char *name)
{
    for (int i = 0; i < n; i++) {
        s[i].stop = 0;
        s[i].task = kthread_create(spin, &s[i], "%s", name);
        if (IS_ERR(s[i].task)) {
            ktest_log_str(t, "kthread_create failed");
            return false;
        }
        kthread_bind(s[i].task, 0);
        wake_up_process(s[i].task);
    }
    return true;
}

void stop_spinners(struct ktest *t, struct spinner *s, int n)
{
    for (int i = 0; i < n; i++)
        s[i].stop = 1;
    for (int i = 0; i < n; i++)
        KTEST_EXPECT_EQ(t, kthread_stop(s[i].task), 0);
}

int count_on(struct spinner *s, int n, unsigned int cpu)
{
    int c = 0;
    for (int i = 0; i < n; i++)
        c += task_cpu(s[i].task) == cpu;
    return c;
}

void busy_threads_spread_over_both_cpus(struct ktest *t)
{
    if (!both_online(t))
        return;
    constexpr int kThreads = 4;
    struct spinner s[kThreads];
    KTEST_ASSERT_TRUE(t, start_spinners(t, s, kThreads, "spin"));
    KTEST_EXPECT_EQ(t, count_on(s, kThreads, 0), kThreads);
    for (int i = 0; i < kThreads; i++)
        KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(s[i].task, cpu_possible_mask), 0);

    // Within a second of virtual time, two on each CPU, and it stays so.
    unsigned long start = jiffies;
    while (count_on(s, kThreads, 1) != kThreads / 2 && time_before(jiffies, start + HZ))
        msleep(5);
    KTEST_EXPECT_EQ(t, count_on(s, kThreads, 1), kThreads / 2);
    msleep(100);
    KTEST_EXPECT_EQ(t, count_on(s, kThreads, 1), kThreads / 2);
    stop_spinners(t, s, kThreads);
}

void pinned_tasks_stay_and_the_free_one_moves(struct ktest *t)
{
    if (!both_online(t))
        return;
    // Three on CPU 0, two of them pinned there: only the third may go, and
    // the balancer must not take a pinned one.
    constexpr int kThreads = 3;
    struct spinner s[kThreads];
    KTEST_ASSERT_TRUE(t, start_spinners(t, s, kThreads, "spin-pin"));
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(s[2].task, cpu_possible_mask), 0);
    unsigned long start = jiffies;
    while (task_cpu(s[2].task) != 1 && time_before(jiffies, start + HZ))
        msleep(5);
    msleep(50);
    KTEST_EXPECT_EQ(t, task_cpu(s[2].task), 1u);
    KTEST_EXPECT_EQ(t, task_cpu(s[0].task), 0u);
    KTEST_EXPECT_EQ(t, task_cpu(s[1].task), 0u);
    stop_spinners(t, s, kThreads);
}

// A lone busy task is left where it is: no periodic or newly-idle balance
// pulls the only task of a CPU.  Only the active balance moves it, run by
// its CPU's stopper, which preempts it so that it can be detached; the
// request is made as a balancing attempt that kept failing makes it, with
// the domain's failure count past the cache-hot limit.  This thread keeps
// to CPU 1 so that CPU 0 holds the one task.
void the_stopper_pushes_a_lone_running_task(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct rq *rq0 = cpu_rq(0);
    struct cpumask was;
    cpumask_copy(&was, &current->cpus_allowed);
    KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(1)), 0);
    struct spinner s[1];
    KTEST_ASSERT_TRUE(t, start_spinners(t, s, 1, "spin-push"));
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(s[0].task, cpu_possible_mask), 0);
    msleep(100);
    KTEST_EXPECT_EQ(t, task_cpu(s[0].task), 0u);

    struct sched_domain *sd = cpu_rq(1)->sd;
    KTEST_ASSERT_TRUE(t, sd != nullptr);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq0->lock, flags);
    bool requested = !rq0->active_balance;
    if (requested) {
        rq0->active_balance = 1;
        rq0->push_cpu = 1;
        sd->failed_balances = sd->cache_hot_tries + 1;
    }
    raw_spin_unlock_irqrestore(&rq0->lock, flags);
    KTEST_EXPECT_TRUE(t, requested);
    if (requested)
        stop_one_cpu_nowait(0, active_load_balance_cpu_stop, rq0, &rq0->active_balance_work);
    unsigned long start = jiffies;
    while ((task_cpu(s[0].task) != 1 || READ_ONCE(rq0->active_balance)) && time_before(jiffies, start + HZ))
        msleep(1);
    KTEST_EXPECT_EQ(t, task_cpu(s[0].task), 1u);
    KTEST_EXPECT_EQ(t, rq0->active_balance, 0);
    stop_spinners(t, s, 1);
    KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &was), 0);
}

const struct ktest_case balance_cases[] = {
    KTEST_CASE(domains_follow_the_active_cpus),
    KTEST_CASE(an_equal_partition_is_kept),
    KTEST_CASE(busy_threads_spread_over_both_cpus),
    KTEST_CASE(pinned_tasks_stay_and_the_free_one_moves),
    KTEST_CASE(the_stopper_pushes_a_lone_running_task),
    {},
};

} // namespace

KTEST_SUITE_FULL(sched_balance, balance_cases, bring_up_cpu1, nullptr);
