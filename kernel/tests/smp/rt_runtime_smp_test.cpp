// Real-time bandwidth on two CPUs: a lone CPU-bound FIFO thread on CPU 1
// runs past its own CPU's 950 ms share by borrowing the runtime CPU 0 does
// not use, so with the default limits it is never taken off the CPU.
#include <karvo/completion.h>
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/err.h>
#include <karvo/jiffies.h>
#include <karvo/ktest_kthread.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include "two_cpus.h"

namespace {

struct spin_log {
    unsigned long end;
    unsigned long longest_off;  // jiffies between two passes of the loop
    int ran_on;
    struct completion done;
};

spin_log spin;

int fifo_spin(void *)
{
    unsigned long last = jiffies;
    spin.ran_on = smp_processor_id();
    while (time_before(last, spin.end)) {
        cond_resched();
        unsigned long now = jiffies;
        if (now - last > spin.longest_off)
            spin.longest_off = now - last;
        last = now;
    }
    complete(&spin.done);
    ktest_sleep_until_stopped();
    return 0;
}

void a_lone_fifo_thread_borrows_and_is_not_throttled(struct ktest *t)
{
    if (num_online_cpus() != 2) {
        ktest_skip(t, "CPU 1 is not online");
        return;
    }
    spin.longest_off = 0;
    spin.ran_on = -1;
    init_completion(&spin.done);
    struct task_struct *k = kthread_create(fifo_spin, nullptr, "rt-borrow");
    KTEST_ASSERT_FALSE(t, IS_ERR_OR_NULL(k));
    kthread_bind(k, 1);
    struct sched_param sp = {10};
    KTEST_ASSERT_EQ(t, sched_setscheduler_nocheck(k, SCHED_FIFO, &sp), 0);
    // Past the end of at least one full period: alone on its CPU's share,
    // the thread would be stopped for 50 ms in it.
    spin.end = jiffies + msecs_to_jiffies(2100);
    wake_up_process(k);
    KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&spin.done, msecs_to_jiffies(5000)) > 0);
    KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
    KTEST_EXPECT_EQ(t, spin.ran_on, 1);
    // Interrupts and the tick take a jiffy or two; a throttle takes 50 ms.
    KTEST_EXPECT_LE(t, spin.longest_off, (unsigned long)msecs_to_jiffies(20));
}

const struct ktest_case rt_runtime_smp_cases[] = {
    KTEST_CASE(a_lone_fifo_thread_borrows_and_is_not_throttled),
    {},
};

} // namespace

KTEST_SUITE_FULL(smp_rt_runtime, rt_runtime_smp_cases, bring_up_cpu1, nullptr);
