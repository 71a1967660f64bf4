// The stand-in scheduler of the wait-queue suites.
#include <karvo/sched.h>
#include <karvo/wait.h>
#include "sched_double.h"

struct sched_double sd;
struct task_struct tasks[4];

void sched_double_reset(bare_thread &th)
{
    sd = {};
    sd.timeout_left = -1;
    for (auto &p : tasks)
        p.state = STATE_RUNNING;
    set_current_task(th, &tasks[0]);
    set_signal_pending(th, false);
}

void set_current_task(bare_thread &th, struct task_struct *p)
{
    th.ti()->task = p;
}

void set_signal_pending(bare_thread &th, bool on)
{
    if (on)
        th.ti()->flags |= _TIF_SIGPENDING;
    else
        th.ti()->flags &= ~_TIF_SIGPENDING;
}

static int wake(struct task_struct *p, unsigned state, int wake_flags)
{
    if (!(p->state & (long)state))
        return 0;
    p->state = STATE_RUNNING;
    if (sd.wakes < 8) {
        sd.woken[sd.wakes] = p;
        sd.wake_flags[sd.wakes] = (unsigned)wake_flags;
    }
    sd.wakes++;
    return 1;
}

extern "C" {

// A sleep ends with the task running: either the meanwhile step woke it, or
// the case did not care (a sleeper that is never woken would hang a real
// kernel, and the cases say which wake-ups they expect).
void schedule(void)
{
    sd.sleeps++;
    if (sd.while_asleep) {
        auto fn = sd.while_asleep;
        sd.while_asleep = nullptr;
        fn(sd.arg);
    }
    current->state = STATE_RUNNING;
}

long schedule_timeout(long timeout)
{
    schedule();
    return sd.timeout_left < 0 ? timeout : sd.timeout_left;
}

int try_to_wake_up(struct task_struct *p, unsigned state, int wake_flags)
{
    return wake(p, state, wake_flags);
}

int default_wake_function(struct wait_queue_entry *entry, unsigned mode, int flags, void *key)
{
    return wake(static_cast<struct task_struct *>(entry->private_data), mode, flags);
}

int wake_up_process(struct task_struct *p)
{
    return wake(p, STATE_INTERRUPTIBLE | STATE_UNINTERRUPTIBLE, 0);
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
    return wake(p, state, 0);
}

int __fatal_signal_pending(struct task_struct *)
{
    return sd.fatal;
}

volatile unsigned long jiffies;

// No case runs as a kernel thread.
bool kthread_should_stop(void)
{
    return false;
}

bool is_kthread_should_stop(void)
{
    return false;
}

// A message here is a guard that found a scheduler entry missing: the
// stand-ins above provide them all, so the cases check that none came.
int printk(const char *fmt, ...)
{
    sd.messages++;
    return 0;
}

// The bottom-half forms of the spinlocks are not used by these suites.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) {}

} // extern "C"
