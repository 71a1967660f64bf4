// The stand-in scheduler of the sleeping-lock suites.
#include <karvo/sched.h>
#include "lock_double.h"

struct lock_double ld;
struct task_struct ltasks[6];

void lock_double_reset(bare_thread &th)
{
    ld = {};
    ld.th = &th;
    for (auto &p : ltasks)
        p.state = STATE_RUNNING;
    run_as(&ltasks[0]);
    set_sigpending(false);
}

void run_as(struct task_struct *p)
{
    ld.th->ti()->task = p;
}

void set_sigpending(bool on)
{
    if (on)
        ld.th->ti()->flags |= _TIF_SIGPENDING;
    else
        ld.th->ti()->flags &= ~_TIF_SIGPENDING;
}

void add_step(struct task_struct *as, void (*fn)(void *), void *arg)
{
    ld.script[ld.nsteps++] = {as, fn, arg};
}

extern "C" {

void schedule(void)
{
    ld.sleeps++;
    struct task_struct *self = current;
    if (ld.next_step < ld.nsteps) {
        const struct lock_step &s = ld.script[ld.next_step++];
        run_as(s.as);
        s.fn(s.arg);
        run_as(self);
    }
    self->state = STATE_RUNNING;
}

void schedule_preempt_disabled(void)
{
    schedule();
}

int wake_up_process(struct task_struct *p)
{
    if (ld.wakes < 8)
        ld.woken[ld.wakes] = p;
    ld.wakes++;
    p->state = STATE_RUNNING;
    return 1;
}

void get_task_struct(struct task_struct *) { ld.refs++; }
void put_task_struct(struct task_struct *) { ld.refs--; }
int __fatal_signal_pending(struct task_struct *) { return ld.fatal; }

int printk(const char *fmt, ...) { return 0; }
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) {}

} // extern "C"
