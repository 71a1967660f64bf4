#pragma once
// A runqueue and tasks built by hand on one simulated CPU: the class code is
// driven through its operations table with the runqueue lock held, and the
// task clock is moved by the case.
#include "../../sched.h"
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <bare/thread.h>

extern "C" int deferred_prints;

struct fake_task {
    struct thread_info ti;
    struct task_struct task;
};

struct sched_env {
    bare_thread th;
    struct rq *rq;
    fake_task idle;

    sched_env();
    ~sched_env();
    void make_task(fake_task *f, int policy, int nice_or_rtprio);
    void set_clock(u64 ns) { rq->clock = rq->clock_task = ns; }
    void advance(u64 ns) { set_clock(rq->clock_task + ns); }
};

// A little deterministic generator for the randomised cases.
struct lcg {
    u32 state;
    explicit lcg(u32 seed) : state(seed) {}
    u32 next() { return state = state * 1664525u + 1013904223u; }
    u32 below(u32 n) { return (next() >> 8) % n; }
};

// Kernel threads on real stacks, switched to by the scheduler itself: the
// case's thread becomes CPU 0's idle task (switch_test.cpp).
namespace sched_bare {

union thread_stack {
    struct thread_info ti;
    unsigned long words[THREAD_SIZE / sizeof(unsigned long)];
};

struct kthread_slot {
    union thread_stack stack;
    struct task_struct task;
};

extern kthread_slot slots[3];
void *start_scheduler(void);
void stop_scheduler(void *saved);
struct task_struct *spawn(kthread_slot *s, void (*fn)(void *), void *arg, int fifo_prio);
void sleep_forever(void);

} // namespace sched_bare
