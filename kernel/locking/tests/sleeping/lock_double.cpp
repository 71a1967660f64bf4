// The stand-in scheduler of the sleeping-lock suites.
#include <asm/cmpxchg.h>
#include <karvo/rtmutex.h>
#include <karvo/sched.h>
#include <karvo/sprintf.h>
#include <karvo/stdarg.h>
#include <karvo/string.h>
#include "lock_double.h"

struct lock_double ld;
struct task_struct ltasks[6];

void lock_double_reset(bare_thread &th)
{
    // Clears every field, including the script, the counters and the log, so each case starts with
    // no steps queued and nothing logged.
    ld = {};
    ld.th = &th;
    for (auto &p : ltasks) {
        p.state = STATE_RUNNING;
        p.prio = p.normal_prio = 120;
        // Each task gets a pid equal to its index plus 100, so ltasks[0] is 100 and ltasks[5] is
        // 105.
        p.pid = (int)(&p - ltasks) + 100;
        rt_mutex_init_task(&p);
    }
    // After a reset, ltasks[0] is current, so a case that never calls run_as acts as that task.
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

bool logged(const char *text)
{
    return strstr(ld.log, text) != nullptr;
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
    // Each sleep runs at most one scripted step. Once the script is used up, the call just marks
    // the caller running and returns.
    if (ld.next_step < ld.nsteps) {
        const struct lock_step &s = ld.script[ld.next_step++];
        run_as(s.as);
        s.fn(s.arg);
        // Switches back so the sleeping task resumes as itself after the other task's step.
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
    // Only the first eight woken tasks are recorded, while the wakes count keeps rising past
    // eight.
    if (ld.wakes < 8)
        ld.woken[ld.wakes] = p;
    ld.wakes++;
    p->state = STATE_RUNNING;
    return 1;
}

void get_task_struct(struct task_struct *) { ld.refs++; }

// The deferred wake-ups as the scheduler keeps them: a reference while queued.
void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
    // A task whose node is already linked is not queued again and takes no second reference.
    if (cmpxchg(&task->wake_q.next, (struct wake_q_node *)nullptr, WAKE_Q_TAIL) != nullptr)
        return;
    ld.refs++;
    *head->lastp = &task->wake_q;
    head->lastp = &task->wake_q.next;
}

void wake_up_q(struct wake_q_head *head)
{
    struct wake_q_node *node = head->first;
    while (node != WAKE_Q_TAIL) {
        struct task_struct *task = container_of(node, struct task_struct, wake_q);
        // Reads the link before clearing it, because the clear unlinks the node.
        node = node->next;
        task->wake_q.next = nullptr;
        wake_up_process(task);
        // Drops the reference taken in wake_q_add, so refs returns to zero once the queue is
        // drained.
        ld.refs--;
    }
}
void put_task_struct(struct task_struct *) { ld.refs--; }
int __fatal_signal_pending(struct task_struct *) { return ld.fatal; }

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(ld.log + ld.loglen, sizeof(ld.log) - ld.loglen, fmt, ap);
    va_end(ap);
    ld.loglen += (unsigned)n;
    ld.messages++;
    return n;
}

// The scheduler's part of a boost: it records the new effective priority.
void rt_mutex_setprio(struct task_struct *p, int prio)
{
    ld.setprio_calls++;
    // Only the effective priority changes; normal_prio keeps the task's own value.
    p->prio = prio;
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ld.loglen += (unsigned)vscnprintf(ld.log + ld.loglen, sizeof(ld.log) - ld.loglen, fmt, ap);
    va_end(ap);
}

void warn_slowpath_null(const char *file, int line) {}
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) {}

} // extern "C"
