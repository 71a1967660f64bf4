#pragma once
// Kernel threads for the in-kernel suites of the sleeping primitives.  A
// worker runs its function once, reports through a completion, then waits
// to be stopped; the case reads the function's result from kthread_stop.
// Nothing here preempts: a case lets the workers run by yielding.
#include <asm/bitops.h>
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/jiffies.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>

struct kworker {
    struct task_struct *task;
    int (*fn)(void *);
    void *arg;
    struct completion done;
};

static inline int kworker_main(void *p)
{
    auto *w = static_cast<struct kworker *>(p);
    int ret = w->fn(w->arg);
    complete(&w->done);
    for (;;) {
        set_current_state(STATE_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(STATE_RUNNING);
    return ret;
}

// Whether the case can run threads at all: kthreadd and the scheduler.
static inline bool kworkers_available(struct ktest *t)
{
    if (kthreadd_task && yield)
        return true;
    ktest_skip(t, "kernel threads are not running in this image yet");
    return false;
}

static inline bool kworker_start(struct ktest *t, struct kworker *w, int (*fn)(void *), void *arg,
                                 const char *name)
{
    w->fn = fn;
    w->arg = arg;
    init_completion(&w->done);
    w->task = kthread_run(kworker_main, w, "%s", name);
    if (IS_ERR(w->task)) {
        KTEST_FAIL(t, "kthread_run failed");
        w->task = nullptr;
        return false;
    }
    return true;
}

// The function's result, once it has returned.
static inline int kworker_finish(struct kworker *w)
{
    if (!w->task)
        return -1;
    wait_for_completion(&w->done);
    return kthread_stop(w->task);
}

// Lets the other tasks run until `cond` holds, for at least `rounds` yields
// and two seconds.  A count of yields alone is no bound: the other task may
// run on the other CPU (a yield here does not give it time), or the
// scheduler may put a new task behind this one for a while.  An image
// without a running tick stops at a hundred times the count.
template <typename F> static inline bool yield_until(F cond, int rounds = 10000)
{
    unsigned long end = jiffies_or_zero() + msecs_to_jiffies(2000);
    for (int i = 0; i < rounds || (time_before(jiffies_or_zero(), end) && i < 100 * rounds); i++) {
        if (cond())
            return true;
        yield();
    }
    return cond();
}

// Off its runqueue in a sleeping state: the task is really asleep.  A task
// being woken onto the other CPU is off every runqueue too, in the waking
// state, until that CPU takes its wake-up list: it is not asleep.
static inline bool task_asleep(struct task_struct *p)
{
    constexpr long kWaking = 0x100;
    long state = READ_ONCE(p->state);
    return state != STATE_RUNNING && state != kWaking && !READ_ONCE(p->on_rq);
}

static inline void set_sigpending(struct task_struct *p, bool on)
{
    if (on)
        set_bit(TIF_SIGPENDING, &task_thread_info(p)->flags);
    else
        clear_bit(TIF_SIGPENDING, &task_thread_info(p)->flags);
}
