// The kernel side of smp-bench: rounds of a cross-CPU call with wait, of a
// remote wake-up and of an idle pull, each between two marks the host stops
// at to count the guest instructions of both threads in between.
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/delay.h>
#include <karvo/err.h>
#include <karvo/kthread.h>
#include <karvo/sched.h>
#include <karvo/smp.h>

extern "C" {

noinline void smp_bench_call_start(void) { barrier(); }
noinline void smp_bench_call_end(void) { barrier(); }
noinline void smp_bench_wake_start(void) { barrier(); }
// Reached on CPU 1 by the woken thread, first thing after it runs again.
noinline void smp_bench_woken(void) { barrier(); }
// On CPU 1: its last task is about to sleep with a task waiting on CPU 0,
// and that task first runs on CPU 1, pulled by the newly idle balance.
noinline void smp_bench_idle_start(void) { barrier(); }
noinline void smp_bench_pulled(void) { barrier(); }

unsigned int smp_bench_run(unsigned int rounds);
}

namespace {

void bench_nop(void *) {}

volatile unsigned int woken;

int bench_sleeper(void *)
{
    for (;;) {
        set_current_state(TASK_STATE_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
        smp_bench_woken();
        woken = woken + 1;
    }
    __set_current_state(TASK_STATE_RUNNING);
    return 0;
}

// Asleep in its own wait, not merely off the queue: a wake-up queued to
// the other CPU's wake list leaves the task off every queue until that CPU
// takes it, and a second wake-up then would find it waking and be lost.
bool asleep(struct task_struct *p)
{
    return READ_ONCE(p->state) == TASK_STATE_INTERRUPTIBLE && !READ_ONCE(p->on_rq);
}

volatile unsigned int held, released, pulled;
volatile int pulled_on;

// Holds CPU 1 until released, then leaves it idle.
int bench_holder(void *)
{
    for (;;) {
        set_current_state(TASK_STATE_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
        held = held + 1;
        while (released != held && !kthread_should_stop())
            barrier();
        smp_bench_idle_start();
    }
    __set_current_state(TASK_STATE_RUNNING);
    return 0;
}

int bench_pulled(void *)
{
    for (;;) {
        set_current_state(TASK_STATE_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
        pulled_on = smp_processor_id();
        if (pulled_on == 1)
            smp_bench_pulled();
        pulled = pulled + 1;
    }
    __set_current_state(TASK_STATE_RUNNING);
    return 0;
}

// Rounds of CPU 1 going idle while a fair task waits on CPU 0 behind this
// thread, which spins there as a real-time task so that only a pull can
// run the waiting one.  The rounds in which it ran on CPU 1.
unsigned int idle_pull_rounds(unsigned int rounds)
{
    struct task_struct *h = kthread_create(bench_holder, nullptr, "smp-bench-hold");
    if (IS_ERR(h))
        return 0;
    struct task_struct *w = kthread_create(bench_pulled, nullptr, "smp-bench-pull");
    if (IS_ERR(w)) {
        kthread_stop(h);
        return 0;
    }
    kthread_bind(h, 1);
    wake_up_process(h);
    wake_up_process(w);
    struct sched_param rt = {1}, fair = {0};
    unsigned int on_cpu1 = 0;
    for (unsigned int i = 0; i < rounds; i++) {
        while (!asleep(h) || !asleep(w))
            yield();
        // Long enough asleep that its cache counts as cold.
        msleep(2);
        set_cpus_allowed_ptr(w, cpumask_of(0));
        wake_up_process(h);
        while (held != i + 1)
            yield();
        sched_setscheduler_nocheck(current, SCHED_FIFO, &rt);
        wake_up_process(w);
        set_cpus_allowed_ptr(w, cpu_possible_mask);
        released = i + 1;
        while (pulled != i + 1)
            barrier();
        sched_setscheduler_nocheck(current, SCHED_NORMAL, &fair);
        on_cpu1 += pulled_on == 1;
    }
    kthread_stop(h);
    kthread_stop(w);
    return on_cpu1;
}

} // namespace

// The three kinds of rounds; the number of rounds of each that completed.
unsigned int smp_bench_run(unsigned int rounds)
{
    if (!cpu_online(1) && cpu_up(1))
        return 0;
    for (unsigned int i = 0; i < rounds; i++) {
        smp_bench_call_start();
        smp_call_function_single(1, bench_nop, nullptr, 1);
        smp_bench_call_end();
    }

    struct task_struct *k = kthread_create(bench_sleeper, nullptr, "smp-bench");
    if (IS_ERR(k))
        return 0;
    kthread_bind(k, 1);
    wake_up_process(k);
    unsigned int done = 0;
    for (unsigned int i = 0; i < rounds; i++) {
        while (!asleep(k))
            yield();
        smp_bench_wake_start();
        wake_up_process(k);
        while (woken != i + 1)
            yield();
        done++;
    }
    kthread_stop(k);
    return done < rounds ? done : idle_pull_rounds(rounds);
}
