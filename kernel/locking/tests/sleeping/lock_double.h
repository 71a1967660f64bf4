#pragma once
// A stand-in scheduler for the sleeping-lock suites.  One bare thread plays
// every task: the case switches `current` between task records, and each
// sleep runs the next step of the case's script (what the other tasks do
// while this one sleeps) with `current` switched to the step's task.
#include <karvo/sched.h>
#include <karvo/types.h>
#include <bare/thread.h>

struct lock_step {
    struct task_struct *as; // the task the step runs as
    void (*fn)(void *);
    void *arg;
};

struct lock_double {
    bare_thread *th;
    struct lock_step script[8];
    int nsteps;
    int next_step;
    int sleeps;
    int wakes;
    struct task_struct *woken[8];
    int refs;  // task references taken and not dropped
    int fatal; // what __fatal_signal_pending answers
    int setprio_calls;
    char log[512];  // the messages printed, one after the other
    unsigned loglen;
    int messages;
};
extern struct lock_double ld;

extern struct task_struct ltasks[6];

void lock_double_reset(bare_thread &th);
void run_as(struct task_struct *p);
void set_sigpending(bool on);
// Whether `text` was printed since the last reset.
bool logged(const char *text);
void add_step(struct task_struct *as, void (*fn)(void *), void *arg);
