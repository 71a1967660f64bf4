// CPU time: each tick charges one jiffy to the running task and to this
// CPU's counters; the tick-sampled user and system times are scaled to the
// measured runtime when reported, never going backwards.
#include "sched.h"
#include <karvo/irqflags.h>
#include <karvo/smp.h>

enum cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};

extern "C" {
DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
}

static u64 *cpustat(void)
{
    return this_cpu_ptr(&kernel_cpustat)->cpustat;
}

// ---------------------------------------------------------------- the process accumulator

// The process-wide counters are kept only while something process-wide
// watches them (a CPU timer, an interval timer, a CPU limit); otherwise a
// sum over the threads is cheap enough and the hot paths skip the atomics.
static struct thread_group_cputimer *get_running_cputimer(struct task_struct *p)
{
    struct signal_struct *sig = p->signal;
    if (!sig || !READ_ONCE(sig->cputimer.running))
        return nullptr;
    return &sig->cputimer;
}

extern "C" void account_group_user_time(struct task_struct *p, u64 cputime)
{
    if (struct thread_group_cputimer *ct = get_running_cputimer(p))
        atomic64_add((s64)cputime, &ct->cputime_atomic.utime);
}

extern "C" void account_group_system_time(struct task_struct *p, u64 cputime)
{
    if (struct thread_group_cputimer *ct = get_running_cputimer(p))
        atomic64_add((s64)cputime, &ct->cputime_atomic.stime);
}

extern "C" void account_group_exec_runtime(struct task_struct *p, u64 ns)
{
    if (struct thread_group_cputimer *ct = get_running_cputimer(p))
        atomic64_add((s64)ns, &ct->cputime_atomic.sum_exec_runtime);
}

// Live and dead threads: the dead ones' times were folded into the signal
// record as each thread was released, under `stats_lock`.
extern "C" void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
    struct signal_struct *sig = tsk->signal;
    rcu_read_lock();
    unsigned seq;
    do {
        seq = read_seqcount_begin(&sig->stats_lock);
        times->utime = sig->utime;
        times->stime = sig->stime;
        times->sum_exec_runtime = sig->sum_sched_runtime;
        struct task_struct *t;
        for_each_thread(tsk, t) {
            times->utime += t->utime;
            times->stime += t->stime;
            times->sum_exec_runtime += task_sched_runtime(t);
        }
    } while (read_seqcount_retry(&sig->stats_lock, seq));
    rcu_read_unlock();
}

// ---------------------------------------------------------------- the tick's charges

extern "C" void account_user_time(struct task_struct *p, unsigned long cputime)
{
    p->utime += cputime;
    account_group_user_time(p, cputime);
    cpustat()[task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER] += cputime;
}

static void account_guest_time(struct task_struct *p, unsigned long cputime)
{
    p->utime += cputime;
    p->gtime += cputime;
    account_group_user_time(p, cputime);
    if (task_nice(p) > 0) {
        cpustat()[CPUTIME_NICE] += cputime;
        cpustat()[CPUTIME_GUEST_NICE] += cputime;
    } else {
        cpustat()[CPUTIME_USER] += cputime;
        cpustat()[CPUTIME_GUEST] += cputime;
    }
}

extern "C" void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime)
{
    if ((p->flags & PF_VCPU) && (irq_count() - hardirq_offset == 0)) {
        account_guest_time(p, cputime);
        return;
    }
    int index;
    if (hardirq_count() - hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    p->stime += cputime;
    account_group_system_time(p, cputime);
    cpustat()[index] += cputime;
}

extern "C" void account_idle_time(unsigned long cputime)
{
    if (atomic_read(&this_rq()->nr_iowait) > 0)
        cpustat()[CPUTIME_IOWAIT] += cputime;
    else
        cpustat()[CPUTIME_IDLE] += cputime;
}

extern "C" void account_steal_time(unsigned long cputime)
{
    cpustat()[CPUTIME_STEAL] += cputime;
}

extern "C" void account_idle_ticks(unsigned long ticks)
{
    if (ticks)
        account_idle_time(ticks);
}

extern "C" void account_process_tick(struct task_struct *p, int user_tick)
{
    struct rq *rq = this_rq();
    if (user_tick)
        account_user_time(p, 1);
    else if (p != rq->idle || irq_count() != HARDIRQ_OFFSET)
        account_system_time(p, HARDIRQ_OFFSET, 1);
    else
        account_idle_time(1);
}

static unsigned long nsecs_to_jiffies_local(u64 ns)
{
    return (unsigned long)(ns / 1000000);
}

extern "C" void cputime_adjust(unsigned long curr_utime, unsigned long curr_stime, u64 sum_exec_runtime,
                               struct prev_cputime *prev, unsigned long *ut, unsigned long *st)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&prev->lock, flags);
    u64 rtime = nsecs_to_jiffies_local(sum_exec_runtime);

    if (prev->stime + prev->utime < rtime) {
        u64 stime = curr_stime, utime = curr_utime;
        if (stime == 0) {
            utime = rtime;
        } else if (utime == 0) {
            stime = rtime;
        } else {
            // An exact product; the sum fits 32 bits for any real run.
            stime = stime * rtime / (u32)(stime + utime);
        }
        if (stime < prev->stime)
            stime = prev->stime;
        utime = rtime - stime;
        if (utime < prev->utime) {
            utime = prev->utime;
            stime = rtime - utime;
        }
        prev->stime = (unsigned long)stime;
        prev->utime = (unsigned long)utime;
    }
    *ut = prev->utime;
    *st = prev->stime;
    raw_spin_unlock_irqrestore(&prev->lock, flags);
}

extern "C" void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    cputime_adjust(p->utime, p->stime, p->se.sum_exec_runtime, &p->prev_cputime, ut, st);
}
