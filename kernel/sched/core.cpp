// The scheduler core: runqueues, the class chain, the switch, yielding.
#include "sched.h"
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/mm_types.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <asm/smp-ops.h>
#include <asm/switch_to.h>

extern "C" {
// Each of these hooks is declared weak, so in an image that does not define one its address is
// null; every use below tests the address before calling.
void rcu_note_context_switch(void) __weak;
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule) __weak;
bool blk_needs_flush_plug(struct blk_plug *plug) __weak;
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) __weak;
void __mmdrop(struct mm_struct *mm) __weak;
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) __weak;

// One struct rq per CPU, holding that CPU's runnable tasks, clocks, switch counters and lock, as
// used throughout this document.
DEFINE_PER_CPU(struct rq, runqueues);
// While zero, schedule() returns at once without switching.
int scheduler_running;
}

// ---------------------------------------------------------------- clocks and locks

extern "C" void update_rq_clock(struct rq *rq)
{
    // An active skip request leaves both clocks untouched for this update; check_preempt_curr and
    // yield_task_dl ask for it through rq_clock_skip_update.
    if (rq->clock_update_flags & RQCF_ACT_SKIP)
        return;
    // The delta is signed so that a sched_clock reading behind rq->clock (990 against 1000 gives
    // -10) is ignored rather than wrapping into a huge jump. Both clock and clock_task advance by
    // the same amount, so neither moves backwards.
    s64 delta = (s64)(sched_clock_cpu(cpu_of(rq)) - rq->clock);
    if (delta < 0)
        return;
    rq->clock += delta;
    rq->clock_task += delta;
}

// The runqueue read before locking can be stale, so it is read again under the lock. If p moved or
// is mid-migration, the lock is dropped and the loop waits without it so the migrating side can
// finish.
extern "C" struct rq *__task_rq_lock(struct task_struct *p)
{
    for (;;) {
        struct rq *rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
            return rq;
        raw_spin_unlock(&rq->lock);
        while (unlikely(task_on_rq_migrating(p)))
            cpu_relax();
    }
}

// The same loop, but p->pi_lock is taken before rq->lock, with the caller's interrupt state saved
// into *flags. Both locks are dropped before waiting out a migration. It returns with both held,
// to be released by task_rq_unlock.
extern "C" struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
    for (;;) {
        raw_spin_lock_irqsave(&p->pi_lock, *flags);
        struct rq *rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
            return rq;
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
        while (unlikely(task_on_rq_migrating(p)))
            cpu_relax();
    }
}

extern "C" void __task_rq_unlock(struct rq *rq)
{
    raw_spin_unlock(&rq->lock);
}

extern "C" void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags)
{
    raw_spin_unlock(&rq->lock);
    // Interrupts come back only with the pi_lock release, the lock that saved them in
    // task_rq_lock.
    raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
}

extern "C" void double_rq_lock(struct rq *a, struct rq *b)
{
    // The caller must already have interrupts off. The lock ordering itself is left to
    // double_rq_lock_irq_off.
    BUG_ON(!irqs_disabled());
    double_rq_lock_irq_off(a, b);
}

extern "C" void double_rq_unlock(struct rq *a, struct rq *b)
{
    raw_spin_unlock(&a->lock);
    // When a and b are the same runqueue there is only one lock to release.
    if (a != b)
        raw_spin_unlock(&b->lock);
}

// Takes busiest's lock while this_rq's is held; 1 when this_rq's lock had to
// be dropped on the way (the caller re-checks what it saw).
extern "C" int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
    BUG_ON(!irqs_disabled());
    // Same runqueue: its lock is already held.
    if (this_rq == busiest)
        return 0;
    // If busiest's lock is free, taking it raises no ordering question.
    if (raw_spin_trylock(&busiest->lock))
        return 0;
    // Runqueue locks are taken lowest address first. Waiting on a lower-addressed busiest while
    // holding this_rq could deadlock against a CPU locking the other way. So this_rq is dropped
    // and both are retaken in order, and the 1 tells the caller that state read under this_rq's
    // lock may have changed.
    if (busiest < this_rq) {
        raw_spin_unlock(&this_rq->lock);
        raw_spin_lock(&busiest->lock);
        raw_spin_lock(&this_rq->lock);
        return 1;
    }
    // busiest lies above this_rq, so waiting on it while holding this_rq keeps the address order.
    raw_spin_lock(&busiest->lock);
    return 0;
}

extern "C" void double_unlock_balance(struct rq *this_rq, struct rq *busiest)
{
    if (this_rq != busiest)
        raw_spin_unlock(&busiest->lock);
}

// ---------------------------------------------------------------- reschedule requests

static void send_resched_ipi(int cpu)
{
    // Without an mp_ops table or its single-IPI hook, nothing is sent.
    if (mp_ops && mp_ops->send_ipi_single)
        mp_ops->send_ipi_single(cpu, 1);
}

extern "C" void smp_send_reschedule(int cpu)
{
    send_resched_ipi(cpu);
}

extern "C" void resched_curr(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    // Already flagged: the flag and any IPI were handled by the earlier request, so repeated calls
    // cost nothing.
    if (test_tsk_need_resched(curr))
        return;
    set_tsk_need_resched(curr);
    int cpu = cpu_of(rq);
    // Only a remote CPU gets an interrupt; the local CPU is left to notice the flag at its own
    // next check.
    if (cpu != smp_processor_id())
        send_resched_ipi(cpu);
}

extern "C" void resched_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    local_irq_save(flags);
    // Best effort: if the remote runqueue's lock is busy, the request is dropped rather than
    // waited for. Interrupts are off around it so the lock is never held with them on.
    if (raw_spin_trylock(&rq->lock)) {
        resched_curr(rq);
        raw_spin_unlock(&rq->lock);
    }
    local_irq_restore(flags);
}

extern "C" void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
    // Same class: that class decides. Otherwise the chain is walked from the top; reaching p's
    // class first means p outranks curr and curr must reschedule, while reaching curr's class
    // first means p ranks lower and nothing happens.
    if (p->sched_class == rq->curr->sched_class) {
        rq->curr->sched_class->check_preempt_curr(rq, p, flags);
    } else {
        const struct sched_class *c;
        for_each_class(c) {
            if (c == rq->curr->sched_class)
                break;
            if (c == p->sched_class) {
                resched_curr(rq);
                break;
            }
        }
    }
    // When curr stays queued but must now reschedule, the next clock update is asked to be
    // skipped.
    if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
        rq_clock_skip_update(rq, true);
}

// ---------------------------------------------------------------- queueing

static bool contributes_to_load(const struct task_struct *p)
{
    // Only an uninterruptible sleeper that is neither frozen nor marked NOLOAD counts in
    // nr_uninterruptible.
    return (p->state & STATE_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN) && !(p->state & STATE_NOLOAD);
}

extern "C" void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
    // A counted sleeper leaves that state here, so the count drops; deactivate_task adds it back
    // when a task leaves with such a state. The clock is brought up to date before the class sees
    // the task.
    if (contributes_to_load(p))
        rq->nr_uninterruptible--;
    update_rq_clock(rq);
    p->sched_class->enqueue_task(rq, p, flags);
}

extern "C" void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
    if (contributes_to_load(p))
        rq->nr_uninterruptible++;
    update_rq_clock(rq);
    p->sched_class->dequeue_task(rq, p, flags);
}

// ---------------------------------------------------------------- the switch

extern "C" void balance_callback_run(struct rq *rq)
{
    // An unlocked quick check; an empty list returns without locking.
    if (likely(!rq->balance_callback))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    // The whole list is detached under the lock. Each entry's next is cleared before its func
    // runs, so the entry is unlinked while its callback executes.
    struct balance_callback *head = rq->balance_callback;
    rq->balance_callback = nullptr;
    while (head) {
        struct balance_callback *next = head->next;
        head->next = nullptr;
        head->func(rq);
        head = next;
    }
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void mmdrop(struct mm_struct *mm)
{
    // Drops one mm_count reference; the last one frees the mm through __mmdrop when the image has
    // it.
    if (atomic_dec_and_test(&mm->mm_count) && __mmdrop)
        __mmdrop(mm);
}

// Runs right after switch_to, still holding the rq->lock taken in __schedule, and releases it with
// interrupts back on.
extern "C" struct rq *finish_task_switch(struct task_struct *prev)
{
    struct rq *rq = this_rq();
    struct mm_struct *mm = rq->prev_mm;

    // preempt_count must be zero across a switch; a nonzero count is reported once and forced to
    // zero.
    if (WARN_ONCE(preempt_count() != 0, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
                  current->pid, preempt_count()))
        *preempt_count_ptr() = 0;

    rq->prev_mm = nullptr;
    // prev->state is read before on_cpu is cleared, because once on_cpu is 0 another CPU may pick
    // prev up and change its state.
    long prev_state = prev->state;
    // The full barrier makes prev's earlier stores visible before on_cpu = 0 is.
    smp_mb();
    WRITE_ONCE(prev->on_cpu, 0);
    raw_spin_unlock_irq(&rq->lock);

    // The mm handed over by context_switch is dropped only after the lock is released.
    if (mm)
        mmdrop(mm);
    // A dead prev can no longer run, so its class cleanup and the release of its task reference
    // happen here.
    if (unlikely(prev_state == STATE_DEAD)) {
        if (prev->sched_class->task_dead)
            prev->sched_class->task_dead(prev);
        if (put_task_struct)
            put_task_struct(prev);
    }
    // rq is read with this_rq() after the switch, so the caller gets the runqueue of the CPU now
    // running it.
    return rq;
}

static struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
    // next->on_cpu is set before the switch; finish_task_switch clears prev's once the switch is
    // done.
    next->on_cpu = 1;
    struct mm_struct *mm = next->mm;
    struct mm_struct *oldmm = prev->active_mm;

    // A task with no mm of its own borrows prev's active_mm and pins it with an mm_count reference
    // while it borrows.
    if (!mm) {
        next->active_mm = oldmm;
        if (oldmm)
            atomic_inc(&oldmm->mm_count);
    } else if (switch_mm) {
        switch_mm(oldmm, mm, next);
    } else {
        WARN_ONCE(1, "sched: no address-space switch in this image\n");
    }
    // If prev was itself borrowing, its reference is handed to rq->prev_mm. finish_task_switch
    // drops it after the switch, not while it may still be in use here.
    if (!prev->mm) {
        prev->active_mm = nullptr;
        rq->prev_mm = oldmm;
    }

    struct task_struct *last;
    // switch_to returns on the stack of whichever task runs next on this CPU. last names the task
    // switched away from at that moment, and that task, not this frame's prev, is what
    // finish_task_switch cleans up.
    switch_to(prev, next, last);
    // Keeps the compiler from moving memory accesses across the switch.
    barrier();
    return finish_task_switch(last);
}

static inline struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev)
{
    const struct sched_class *c;
    struct task_struct *p;

    // Fast path: prev is fair and every runnable task is fair (nr_running equals
    // cfs.h_nr_running), so only the fair class can have work, with idle as the fallback.
    if (likely(prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.h_nr_running)) {
        p = fair_sched_class.pick_next_task(rq, prev);
        // RETRY_TASK means a class changed the runqueue while picking; pick_next_task_dl returns
        // it when a stop task became queued during its pull. The full walk then restarts from the
        // top class.
        if (unlikely(p == RETRY_TASK))
            goto again;
        if (unlikely(!p))
            p = idle_sched_class.pick_next_task(rq, prev);
        return p;
    }
again:
    // Classes are asked in chain order and the first non-null task wins; running out of classes is
    // treated as impossible.
    for_each_class(c) {
        p = c->pick_next_task(rq, prev);
        if (p) {
            if (unlikely(p == RETRY_TASK))
                goto again;
            return p;
        }
    }
    BUG();
}

// A work-queue worker going to sleep may hand its work to another worker of
// its pool, woken here under this runqueue's lock.
static void try_to_wake_up_local(struct rq *rq, struct task_struct *prev, struct task_struct *p)
{
    // p must be on this runqueue and must not be the task going to sleep.
    if (WARN_ON_ONCE(task_rq(p) != rq) || WARN_ON_ONCE(p == prev))
        return;
    // pi_lock comes before rq->lock in the lock order. If the trylock fails, rq->lock is dropped
    // and both are retaken in order, so anything read under it earlier may have changed.
    if (!raw_spin_trylock(&p->pi_lock)) {
        raw_spin_unlock(&rq->lock);
        raw_spin_lock(&p->pi_lock);
        raw_spin_lock(&rq->lock);
    }
    // Only a task whose state still has a STATE_NORMAL bit is woken. One already queued is not
    // enqueued again; ttwu_do_wakeup alone handles it.
    if (p->state & STATE_NORMAL) {
        if (!task_on_rq_queued(p)) {
            activate_task(rq, p, ENQUEUE_WAKEUP);
            p->on_rq = ON_RQ_QUEUED;
            if ((p->flags & PF_WQ_WORKER) && wq_worker_waking_up)
                wq_worker_waking_up(p, cpu_of(rq));
        }
        ttwu_do_wakeup(rq, p, 0);
    }
    // rq->lock stays held on return, as __schedule needs it.
    raw_spin_unlock(&p->pi_lock);
}

extern "C" int __fatal_signal_pending(struct task_struct *p) __weak;

// A sleep cancelled by a signal already pending: any signal for an
// interruptible sleep, the kill signal for a killable one.
static bool sleep_cancelled(struct task_struct *prev)
{
    long state = prev->state;
    if (!(state & (STATE_INTERRUPTIBLE | STATE_WAKEKILL)))
        return false;
    if (!test_ti_thread_flag(task_thread_info(prev), TIF_SIGPENDING))
        return false;
    if (state & STATE_INTERRUPTIBLE)
        return true;
    // A killable sleep is cancelled only by a fatal signal; without the __fatal_signal_pending
    // hook, never.
    return __fatal_signal_pending && __fatal_signal_pending(prev);
}

static __sched void __schedule(bool preempt)
{
    struct rq *rq = this_rq();
    struct task_struct *prev = rq->curr;

    // Entering with a nonzero preempt_count is reported and the count is forced to zero.
    if (unlikely(preempt_count() != 0)) {
        __schedule_bug(prev);
        *preempt_count_ptr() = 0;
    }

    // Interrupts go off before rq->lock is taken, so an interrupt on this CPU cannot try to take
    // the same lock.
    local_irq_disable();
    if (rcu_note_context_switch)
        rcu_note_context_switch();
    smp_mb();
    raw_spin_lock(&rq->lock);

    // The flags are shifted at the start of this pass and reset to zero once the next task is
    // chosen, so skip state built during the pass ends with it.
    rq->clock_update_flags <<= 1;

    // Involuntary switches are counted by default; a voluntary sleep below counts in nvcsw
    // instead.
    unsigned long *switch_count = &prev->nivcsw;
    // A non-running state without preempt means prev is going to sleep. A preemption leaves prev
    // queued whatever its state, so a task preempted between setting its state and calling
    // schedule stays runnable.
    if (!preempt && prev->state) {
        // A pending signal cancels the sleep: prev stays queued and goes back to RUNNING.
        if (unlikely(sleep_cancelled(prev))) {
            prev->state = STATE_RUNNING;
        } else {
            // prev is dequeued and on_rq is cleared. A sleeping work-queue worker may name another
            // worker of its pool to wake.
            deactivate_task(rq, prev, DEQUEUE_SLEEP);
            prev->on_rq = 0;
            if ((prev->flags & PF_WQ_WORKER) && wq_worker_sleeping) {
                struct task_struct *to_wakeup = wq_worker_sleeping(prev);
                if (to_wakeup)
                    try_to_wake_up_local(rq, prev, to_wakeup);
            }
        }
        switch_count = &prev->nvcsw;
    }

    // Only a still-queued prev needs the clock updated here; deactivate_task already updated it
    // for a sleeper.
    if (task_on_rq_queued(prev))
        update_rq_clock(rq);

    struct task_struct *next = pick_next_task(rq, prev);
    clear_tsk_need_resched(prev);
    rq->clock_update_flags = 0;

    // The counters and rq->curr change under the lock. context_switch returns with the lock
    // released by finish_task_switch; with no switch, the lock is released here with interrupts
    // back on.
    if (likely(prev != next)) {
        rq->nr_switches++;
        rq->curr = next;
        ++*switch_count;
        rq = context_switch(rq, prev, next);
    } else {
        raw_spin_unlock_irq(&rq->lock);
    }
    // Callbacks the classes queued while picking (push or pull of deadline tasks) run after the
    // lock is released, on the runqueue returned from the switch.
    balance_callback_run(rq);
}

extern "C" __sched void schedule(void)
{
    struct task_struct *tsk = current;
    if (unlikely(!scheduler_running))
        return;
    // A task about to sleep, and not blocked on a PI mutex, flushes its block plug first.
    // blk_needs_flush_plug, when present, can say the plug is empty.
    if (tsk->state && !tsk->pi_blocked_on && tsk->plug && blk_flush_plug_list &&
        (!blk_needs_flush_plug || blk_needs_flush_plug(tsk->plug)))
        blk_flush_plug_list(tsk->plug, true);
    // The loop repeats because need_resched can be set again while switching.
    do {
        __schedule(false);
    } while (need_resched());
}

extern "C" __sched void schedule_preempt_disabled(void)
{
    schedule();
}

extern "C" __sched void preempt_schedule_irq(void)
{
    // Called with preempt_count zero and interrupts off. They are enabled only around each
    // __schedule and are off again when the loop ends.
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        local_irq_enable();
        __schedule(true);
        local_irq_disable();
    } while (need_resched());
}

static bool should_resched(void)
{
    return preempt_count() == 0 && need_resched();
}

static void preempt_schedule_common(void)
{
    do {
        __schedule(true);
    } while (need_resched());
}

// Returns 1 when the task gave up the CPU, otherwise 0.
extern "C" int _cond_resched(void)
{
    if (should_resched()) {
        preempt_schedule_common();
        return 1;
    }
    return 0;
}

// The caller's lock is dropped across the switch and retaken afterwards. A return of 1 tells the
// caller that anything the lock guards may have changed.
extern "C" int __cond_resched_lock(spinlock_t *lock)
{
    if (should_resched()) {
        spin_unlock(lock);
        preempt_schedule_common();
        spin_lock(lock);
        return 1;
    }
    return 0;
}

extern "C" int __cond_resched_softirq(void)
{
    BUG_ON(!in_softirq());
    // Acts only when a single softirq-disable level is all of preempt_count. That level is removed
    // for the switch and restored afterwards, so the caller returns still inside its bh-disabled
    // section.
    if (preempt_count() == SOFTIRQ_DISABLE_OFFSET && need_resched()) {
        if (__local_bh_enable_ip)
            __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
        else
            __preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
        preempt_schedule_common();
        __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
        return 1;
    }
    return 0;
}

extern "C" __noreturn void do_task_dead(void)
{
    struct task_struct *tsk = current;
    smp_mb();
    // A waker still holding pi_lock must be done with the task first.
    u32 seen = READ_ONCE(tsk->pi_lock.raw_lock.slock);
    // The wait ends when the lock is free or its word has changed, meaning the holder seen at
    // entry has let go.
    while (raw_spin_is_locked(&tsk->pi_lock) && READ_ONCE(tsk->pi_lock.raw_lock.slock) == seen)
        cpu_relax();
    smp_mb();
    // DEAD makes finish_task_switch, running in the next task, call the class's task_dead and drop
    // the task reference.
    tsk->state = STATE_DEAD;
    tsk->flags |= PF_NOFREEZE;
    // A dead task is never picked again, so this __schedule call does not return; the BUG and the
    // loop below only mark that.
    __schedule(false);
    BUG();
    for (;;)
        cpu_relax();
}

// ---------------------------------------------------------------- yielding

extern "C" long sys_sched_yield(void)
{
    local_irq_disable();
    struct rq *rq = this_rq();
    raw_spin_lock(&rq->lock);
    // The class's yield runs under rq->lock. The lock is released without enabling interrupts;
    // __schedule enables them when it drops rq->lock.
    current->sched_class->yield_task(rq);
    raw_spin_unlock(&rq->lock);
    schedule();
    return 0;
}

extern "C" void yield(void)
{
    // RUNNING first, so the schedule inside sys_sched_yield does not treat the caller as going to
    // sleep.
    set_current_state(STATE_RUNNING);
    sys_sched_yield();
}

extern "C" int yield_to(struct task_struct *p, bool preempt)
{
    struct task_struct *curr = current;
    unsigned long flags;
    int yielded = 0;

    local_irq_save(flags);
    struct rq *rq = this_rq();
    struct rq *p_rq;
again:
    p_rq = task_rq(p);
    // If both runqueues have just one runnable task each, there is nothing to hand over: -ESRCH.
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
        local_irq_restore(flags);
        return -ESRCH;
    }
    double_rq_lock(rq, p_rq);
    // p's runqueue was read before locking; if p moved meanwhile, retry with its new one.
    if (task_rq(p) != p_rq) {
        double_rq_unlock(rq, p_rq);
        goto again;
    }
    // Only a class with yield_to_task, shared by both tasks, and only for a p that is runnable but
    // not running.
    if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class && !task_running(p_rq, p) &&
        p->state == STATE_RUNNING) {
        yielded = curr->sched_class->yield_to_task(rq, p, preempt);
        // With preempt, p's CPU is told to reschedule so p can run there.
        if (yielded && preempt && rq != p_rq)
            resched_curr(p_rq);
    }
    double_rq_unlock(rq, p_rq);
    local_irq_restore(flags);
    // A positive result makes the caller give up the CPU and return 1; 0, or a class's negative
    // value, is returned as it is.
    if (yielded > 0) {
        schedule();
        return 1;
    }
    return yielded;
}

extern "C" long io_schedule_timeout(long timeout)
{
    // The task is marked as waiting for I/O and counted in this runqueue's nr_iowait, which
    // account_idle_time reads to charge idle ticks as iowait. The old in_iowait is restored so
    // calls can nest. The count is dropped on the same runqueue it was added to.
    int old_iowait = current->in_iowait;
    current->in_iowait = 1;
    if (current->plug && blk_flush_plug_list)
        blk_flush_plug_list(current->plug, true);
    struct rq *rq = this_rq();
    atomic_inc(&rq->nr_iowait);
    // Without schedule_timeout the wait is a plain schedule() that returns 0.
    long ret = schedule_timeout ? schedule_timeout(timeout) : (schedule(), 0);
    current->in_iowait = old_iowait;
    atomic_dec(&rq->nr_iowait);
    return ret;
}

// ---------------------------------------------------------------- queries

extern "C" int task_curr(const struct task_struct *p)
{
    return cpu_curr(task_cpu(p)) == p;
}

extern "C" bool single_task_running(void)
{
    return this_rq()->nr_running == 1;
}

extern "C" int idle_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    // A CPU is idle only when it runs its idle task, has no runnable tasks and has no wakeups
    // pending on wake_list.
    return rq->curr == rq->idle && rq->nr_running == 0 && llist_empty(&rq->wake_list);
}

extern "C" struct task_struct *idle_task(int cpu)
{
    return cpu_rq(cpu)->idle;
}

extern "C" const struct cpumask *cpu_cpu_mask(int cpu)
{
    // Every cpu gets the same answer: the online mask.
    return cpu_online_mask;
}
