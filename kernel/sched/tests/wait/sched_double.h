#pragma once
// A stand-in scheduler for the wait-queue suites: one bare thread whose
// "current" task the case picks, sleeps that run what the case says other
// tasks do meanwhile, and wake-ups that are recorded and honour the state
// mask as the real ones do.
#include <karvo/sched.h>
#include <karvo/types.h>
#include <bare/thread.h>

struct sched_double {
    void (*while_asleep)(void *); // run by the next sleep, then forgotten
    void *arg;
    long timeout_left;            // what a timed sleep reports back; -1 keeps the time
    int sleeps;
    int wakes;                    // wake-ups that found their task asleep
    struct task_struct *woken[8];
    unsigned wake_flags[8];
    int fatal;                    // what __fatal_signal_pending answers
    int messages;                 // printk calls: a guard that found no scheduler
};
extern struct sched_double sd;

extern struct task_struct tasks[4]; // tasks[0] is current unless a case switches

// Resets the double and makes tasks[0] the running task of `th`.
void sched_double_reset(bare_thread &th);
void set_current_task(bare_thread &th, struct task_struct *p);
void set_signal_pending(bare_thread &th, bool on);
