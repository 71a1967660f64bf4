#pragma once
// For suites that start kernel threads: a thread whose part is done sleeps
// here until the case stops it, so that kthread_stop finds it alive and the
// case decides when it goes.
#include <karvo/kthread.h>
#include <karvo/sched.h>

static inline void ktest_sleep_until_stopped(void)
{
    while (!kthread_should_stop()) {
        set_current_state(STATE_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(STATE_RUNNING);
    }
}
