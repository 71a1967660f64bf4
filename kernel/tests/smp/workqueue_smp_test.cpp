// Work queues across the two CPUs: the per-CPU pools of CPU 1 with their
// worker names, and cancelling from CPU 0 an item that is running on CPU 1
// at that moment, plain and delayed: the cancel returns only once that
// instance has finished, and the item does not run again.
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/string.h>
#include <karvo/workqueue.h>
#include "two_cpus.h"

namespace {

struct racing {
    struct delayed_work dwork;
    volatile int entered, release, finished, runs, cpu;
    char comm[16];
};

racing r;

void racing_fn(struct work_struct *w)
{
    r.runs = r.runs + 1;
    r.cpu = smp_processor_id();
    memcpy(r.comm, current->comm, sizeof(r.comm));
    r.entered = 1;
    // Held long enough for CPU 0 to be inside the cancel while this runs.
    for (long i = 0; i < 20000000 && !r.release; i++)
        barrier();
    r.finished = 1;
}

template <typename F> bool spin_for(F cond)
{
    for (long i = 0; i < 40000000; i++) {
        if (cond())
            return true;
        barrier();
    }
    return cond();
}

void cancel_sync_waits_for_the_instance_running_on_cpu1(struct ktest *t)
{
    if (!both_online(t))
        return;
    struct {
        const char *what;
        bool delayed;
        struct workqueue_struct *wq;
        bool highpri;
    } rows[] = {
        {"cancel_work_sync", false, system_wq, false},
        {"cancel_delayed_work_sync", true, system_highpri_wq, true},
    };
    for (const auto &row : rows) {
        memset(&r, 0, sizeof(r));
        r.cpu = -1;
        INIT_DELAYED_WORK(&r.dwork, racing_fn);
        if (row.delayed)
            KTEST_EXPECT_TRUE(t, queue_delayed_work_on(1, row.wq, &r.dwork, 1));
        else
            KTEST_EXPECT_TRUE(t, queue_work_on(1, row.wq, &r.dwork.work));
        bool entered = spin_for([] { return r.entered != 0; });
        KTEST_EXPECT_TRUE(t, entered);
        if (!entered) {
            // Taken off its queue before the next row reuses it.
            if (row.delayed)
                cancel_delayed_work_sync(&r.dwork);
            else
                cancel_work_sync(&r.dwork.work);
            ktest_log_str(t, row.what);
            continue;
        }
        // Running on CPU 1 and not pending: the cancel finds nothing to
        // take off, and waits.
        bool was_pending = row.delayed ? cancel_delayed_work_sync(&r.dwork) : cancel_work_sync(&r.dwork.work);
        KTEST_EXPECT_FALSE(t, was_pending);
        KTEST_EXPECT_EQ(t, r.finished, 1);
        KTEST_EXPECT_EQ(t, r.runs, 1);
        KTEST_EXPECT_EQ(t, r.cpu, 1);
        // "kworker/1:N", with "H" after the number in the high-priority pool.
        KTEST_EXPECT_EQ(t, strncmp(r.comm, "kworker/1:", 10), 0);
        size_t len = strlen(r.comm);
        KTEST_EXPECT_EQ(t, len > 0 && r.comm[len - 1] == 'H', row.highpri);
        KTEST_EXPECT_FALSE(t, work_pending(&r.dwork.work));
        if (r.runs != 1 || r.finished != 1)
            ktest_log_str(t, row.what);
    }
}

// The item requeues itself from CPU 1 while CPU 0 cancels: the cancel wins
// and the chain stops.
volatile int chain_runs;
struct work_struct chain;

void chain_fn(struct work_struct *w)
{
    chain_runs = chain_runs + 1;
    for (int i = 0; i < 20000; i++)
        barrier();
    queue_work_on(1, system_wq, w);
}

void cancel_sync_stops_a_chain_on_the_other_cpu(struct ktest *t)
{
    if (!both_online(t))
        return;
    chain_runs = 0;
    INIT_WORK(&chain, chain_fn);
    KTEST_EXPECT_TRUE(t, queue_work_on(1, system_wq, &chain));
    KTEST_EXPECT_TRUE(t, spin_for([] { return chain_runs >= 3; }));
    cancel_work_sync(&chain);
    int after = chain_runs;
    for (int i = 0; i < 2000000; i++)
        barrier();
    KTEST_EXPECT_EQ(t, chain_runs, after);
    KTEST_EXPECT_FALSE(t, work_pending(&chain));
}

const struct ktest_case wq_smp_cases[] = {
    KTEST_CASE(cancel_sync_waits_for_the_instance_running_on_cpu1),
    KTEST_CASE(cancel_sync_stops_a_chain_on_the_other_cpu),
    {},
};

} // namespace

KTEST_SUITE_FULL(workqueue_smp, wq_smp_cases, bring_up_cpu1_run_on_cpu0, restore_cpus_allowed);
