// The kernel side of smp-bench: rounds of a cross-CPU call with wait and of
// a remote wake-up, each between two marks the host stops at to count the
// guest instructions of both threads in between.
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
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

} // namespace

// Both kinds of rounds; the number of rounds of each that completed.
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
    return done;
}
