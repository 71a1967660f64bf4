// High-resolution timers.  Each CPU keeps four clock bases (monotonic, real,
// boot and TAI time), each an expiry-ordered queue with its earliest timer
// cached.  Expiries are kept on the base's own clock; the device is
// programmed in monotonic time, so the earliest expiry of a base is taken
// back through the base's offset.  A discontinuous clock change only moves
// the offsets (clock_was_set), and absolute real-time and TAI timers follow.
//
// All four bases of a CPU share its lock, taken with interrupts off.  A timer
// changes CPU only while its base points at the migration marker, and never
// while its callback runs, so hrtimer_cancel can rely on `running`.
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/kstrtox.h>
#include <karvo/math64.h>
#include <karvo/missing.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>
#include <karvo/workqueue.h>
#include <asm/barrier.h>
#include <karvo/clockchips.h>
#include "timer_base.h"

#ifndef cpu_relax
// Without an architecture pause, the wait loops only get a compiler barrier.
#define cpu_relax() barrier()
#endif

extern "C" {

// Timer file descriptors re-arm their absolute real-time timers.
void timerfd_clock_was_set(void) __weak;

// Starts at the tick length; high-resolution mode sets it to 1 ns. hrtimer_forward uses it as the
// shortest interval.
unsigned int hrtimer_resolution = TICK_NSEC;
// Set by the highres= option; tick_check_oneshot_change receives its inverse.
bool hrtimer_hres_enabled = true;

// Clock ids without a base of their own run on the monotonic one.
const int hrtimer_clock_to_base_table[MAX_CLOCKS] = {
    HRTIMER_BASE_REALTIME,  HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_TAI,
    HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_MONOTONIC,
};

// Indexed by CPU number; this_cpu_hrtimer_base picks the entry with smp_processor_id.
struct hrtimer_cpu_base hrtimer_bases[NR_CPUS];

// Base 0 of this record marks a timer that is moving between CPUs.
static struct hrtimer_cpu_base migration_cpu_base;
#define migration_base (migration_cpu_base.clock_base[0])

static void init_clock_bases(struct hrtimer_cpu_base *cpu_base)
{
    static const struct {
        int clockid;
        ktime_t (*get_time)(void);
    } clocks[HRTIMER_MAX_CLOCK_BASES] = {
        {CLOCK_MONOTONIC, ktime_get},
        {CLOCK_REALTIME, ktime_get_real},
        {CLOCK_BOOTTIME, ktime_get_boottime},
        {CLOCK_TAI, ktime_get_clocktai},
    };
    // Base i gets the i-th clock and an empty queue; its offset is left as it was.
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
        base->cpu_base = cpu_base;
        base->index = i;
        base->clockid = clocks[i].clockid;
        base->get_time = clocks[i].get_time;
        timerqueue_init_head(&base->active);
    }
}

// ---- helpers -------------------------------------------------------------

s64 __ktime_divns(const ktime_t kt, s64 div)
{
    int sft = 0;
    u64 dclc = (u64)div;
    u64 tmp = kt < 0 ? (u64)-kt : (u64)kt;
    // The divisor is brought below 2^32, the dividend with it.
    while (dclc >> 32) {
        sft++;
        dclc >>= 1;
    }
    // Both operands shift by the same count, so a large divisor gives a close quotient, not an
    // exact one. hrtimer_forward allows for that. The magnitude is divided and the sign restored,
    // so the result truncates toward zero.
    tmp >>= sft;
    tmp = div_u64(tmp, (u32)dclc);
    return kt < 0 ? -(s64)tmp : (s64)tmp;
}

static struct hrtimer_cpu_base *this_cpu_hrtimer_base(void)
{
    return &hrtimer_bases[smp_processor_id()];
}

// Spins while the timer is moving between CPUs. After taking the lock it checks that the timer
// still has the same base, since switch_hrtimer_base may have moved it in between. It returns with
// that lock held, interrupts off and the flags saved.
static struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
    __no_thread_safety_analysis
{
    for (;;) {
        struct hrtimer_clock_base *base = READ_ONCE(timer->base);
        if (likely(base != &migration_base)) {
            raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
            if (likely(base == READ_ONCE(timer->base)))
                return base;
            raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
        }
        cpu_relax();
    }
}

static void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags) __no_thread_safety_analysis
{
    // Unlocks the timer's current base. After switch_hrtimer_base that is the new CPU's lock,
    // which is the one then held.
    raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// The earliest expiry over the active bases, in monotonic time; notes the
// timer that gives it.
static ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base)
{
    ktime_t expires_next = KTIME_MAX;
    cpu_base->next_timer = nullptr;
    for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        if (!(cpu_base->active_mask & (1u << i)))
            continue;
        struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
        struct timerqueue_node *next = timerqueue_getnext(&base->active);
        if (!next)
            continue;
        struct hrtimer *timer = container_of(next, struct hrtimer, node);
        // Queue keys are on the base's clock; subtracting the offset gives monotonic time.
        ktime_t expires = next->expires - base->offset;
        if (expires < expires_next) {
            expires_next = expires;
            cpu_base->next_timer = timer;
        }
    }
    // An expiry already in the past is clamped to 0, as on the device.
    if (expires_next < 0)
        expires_next = 0;
    return expires_next;
}

static void program_event(ktime_t expires, int force)
{
    (void)tick_program_event(expires, force);
}

// Does nothing outside high-resolution mode, where the tick runs the queues. skip_equal avoids
// programming the device when the earliest expiry has not changed.
static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, bool skip_equal)
{
    if (!cpu_base->hres_active)
        return;
    ktime_t expires_next = __hrtimer_get_next_event(cpu_base);
    if (skip_equal && expires_next == cpu_base->expires_next)
        return;
    cpu_base->expires_next = expires_next;
    // During a hang the pause stays programmed.
    if (cpu_base->hang_mode)
        return;
    program_event(expires_next, 1);
}

// Programs the device only when the timer is earlier than anything programmed, and only for this
// CPU's base. Inside the interrupt it leaves the device alone, since the handler programs it
// afterwards. In a hang, the timer is noted but the programmed pause stays.
static void hrtimer_reprogram(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_hrtimer_base();
    WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
    if (base->cpu_base != cpu_base)
        return;
    if (cpu_base->in_handler)
        return;
    ktime_t expires = hrtimer_get_expires(timer) - base->offset;
    if (expires < 0)
        expires = 0;
    if (expires >= cpu_base->expires_next)
        return;
    cpu_base->next_timer = timer;
    if (cpu_base->hang_mode)
        return;
    cpu_base->expires_next = expires;
    program_event(expires, 1);
}

// Sets the base's active bit. The result is true when the timer became the earliest in its queue.
static bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
    base->cpu_base->active_mask |= 1u << base->index;
    timer->state = HRTIMER_STATE_ENQUEUED;
    return timerqueue_add(&base->active, &timer->node);
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate,
                             bool reprogram)
{
    struct hrtimer_cpu_base *cpu_base = base->cpu_base;
    u8 state = timer->state;
    // The new state is set even for a timer that was not queued.
    timer->state = newstate;
    if (!(state & HRTIMER_STATE_ENQUEUED))
        return;
    // A false return from timerqueue_del means the queue is now empty, so the base's active bit is
    // cleared.
    if (!timerqueue_del(&base->active, &timer->node))
        cpu_base->active_mask &= ~(1u << base->index);
    // Only removing the cached earliest timer changes what the device must be programmed for.
    if (reprogram && timer == cpu_base->next_timer)
        hrtimer_force_reprogram(cpu_base, true);
}

static bool remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart)
{
    if (!(timer->state & HRTIMER_STATE_ENQUEUED))
        return false;
    // Only this CPU's device can be reprogrammed, so a timer on another CPU's base is removed
    // without it.
    bool reprogram = base->cpu_base == this_cpu_hrtimer_base();
    // A restart keeps the enqueued state, so that hrtimer_active never sees
    // the timer inactive in between.
    u8 state = restart ? timer->state : HRTIMER_STATE_INACTIVE;
    __remove_hrtimer(timer, base, state, reprogram);
    return true;
}

static bool hrtimer_callback_running(const struct hrtimer *timer)
{
    return timer->base->cpu_base->running == timer;
}

// Moves the timer to the same clock base on this CPU. It stays put when already there or while its
// callback runs. The marker is set before the old lock is dropped, so that lock_hrtimer_base spins
// instead of locking a base that is being left. It returns with the new CPU's lock held,
// interrupts still off.
static struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer, struct hrtimer_clock_base *base)
    __no_thread_safety_analysis
{
    struct hrtimer_cpu_base *new_cpu_base = this_cpu_hrtimer_base();
    struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[base->index];
    if (base == new_base || hrtimer_callback_running(timer))
        return base;
    WRITE_ONCE(timer->base, &migration_base);
    raw_spin_unlock(&base->cpu_base->lock);
    raw_spin_lock(&new_cpu_base->lock);
    WRITE_ONCE(timer->base, new_base);
    return new_base;
}

// ---- the interface ---------------------------------------------------------

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
    // Clearing the whole timer also clears function, so callers set the callback only after this.
    memset(timer, 0, sizeof(*timer));
    // Only a plain absolute real-time timer follows clock changes; the
    // others measure an interval and run on the monotonic base.
    if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
        clock_id = CLOCK_MONOTONIC;
    // Ids outside the table go to the monotonic base.
    int index = (clock_id >= 0 && clock_id < MAX_CLOCKS) ? hrtimer_clock_to_base_table[clock_id]
                                                          : HRTIMER_BASE_MONOTONIC;
    // The timer starts on the calling CPU's base; hrtimer_start_range_ns may move it.
    timer->base = &this_cpu_hrtimer_base()->clock_base[index];
    timerqueue_init(&timer->node);
}

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
    struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
    struct task_struct *task = t->task;
    // The task is cleared before it is woken; the timer is never restarted.
    t->task = nullptr;
    if (task && wake_up_process)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

// Sets only the callback and the task. Calling hrtimer_init on the timer afterwards would clear
// both.
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
    sl->timer.function = hrtimer_wakeup;
    sl->task = task;
}

// A relative time is added to the base's current time without overflow; for example, 1 ms at base
// time 5 s expires at 5.001 s. The range gives a soft expiry at tim and a hard one delta_ns later.
// The timer is then queued on this CPU, and the device is reprogrammed only if the timer became
// the earliest in high-resolution mode.
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode)
{
    unsigned long flags;
    struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);

    remove_hrtimer(timer, base, true);
    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, base->get_time());
    hrtimer_set_expires_range_ns(timer, tim, delta_ns);

    struct hrtimer_clock_base *new_base = switch_hrtimer_base(timer, base);
    bool leftmost = enqueue_hrtimer(timer, new_base);
    if (leftmost && new_base->cpu_base->hres_active)
        hrtimer_reprogram(timer, new_base);
    unlock_hrtimer_base(timer, &flags);
}

// Lock-free. A timer is active while queued or while its callback runs. false is returned only
// when seq and the timer's CPU are unchanged across the reads; otherwise it looks again.
bool hrtimer_active(const struct hrtimer *timer)
{
    for (;;) {
        struct hrtimer_cpu_base *cpu_base = READ_ONCE(timer->base)->cpu_base;
        unsigned int seq;
        while ((seq = READ_ONCE(cpu_base->seq)) & 1)
            cpu_relax();
        smp_rmb();
        if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(cpu_base->running) == timer)
            return true;
        smp_rmb();
        if (READ_ONCE(cpu_base->seq) == seq && READ_ONCE(timer->base)->cpu_base == cpu_base)
            return false;
    }
}

// Returns 0 for a timer not queued, 1 for one removed, and -1 while its callback runs.
int hrtimer_try_to_cancel(struct hrtimer *timer)
{
    if (!hrtimer_active(timer))
        return 0;
    unsigned long flags;
    struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    int ret = -1;
    if (!hrtimer_callback_running(timer))
        ret = remove_hrtimer(timer, base, false) ? 1 : 0;
    unlock_hrtimer_base(timer, &flags);
    return ret;
}

// Spins while the callback runs. From inside the timer's own callback, running always names this
// timer, so the loop never ends.
int hrtimer_cancel(struct hrtimer *timer)
{
    for (;;) {
        int ret = hrtimer_try_to_cancel(timer);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

// Moves the expiry past now by whole intervals and returns how many were added. It returns 0 when
// not yet expired or when the timer is queued. Example: expiry 10 ms, now 35 ms, interval 10 ms
// gives delta 25, orun 2 and expiry 30, which is not past now. So orun becomes 3 and the expiry
// 40; the result is 3.
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - hrtimer_get_expires(timer);
    if (delta < 0)
        return 0;
    if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
        return 0;
    // Intervals below the resolution are raised to it.
    if (interval < (ktime_t)hrtimer_resolution)
        interval = hrtimer_resolution;

    u64 orun = 1;
    if (unlikely(delta >= interval)) {
        s64 incr = interval;
        orun = (u64)__ktime_divns(delta, incr);
        timer->node.expires += incr * (s64)orun;
        timer->soft_expires += incr * (s64)orun;
        if (hrtimer_get_expires(timer) > now)
            return orun;
        // The division may come out one short.
        orun++;
    }
    timer->node.expires = ktime_add_safe(timer->node.expires, interval);
    timer->soft_expires = ktime_add_safe(timer->soft_expires, interval);
    return orun;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
    (void)adjust;
    unsigned long flags;
    lock_hrtimer_base(timer, &flags);
    // Measured on the timer's own base clock; negative once expired. adjust has no effect.
    ktime_t rem = hrtimer_get_expires(timer) - timer->base->get_time();
    unlock_hrtimer_base(timer, &flags);
    return rem;
}

// ---- expiry ----------------------------------------------------------------

static void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base,
                          struct hrtimer *timer) __no_thread_safety_analysis
{
    // Called with the CPU lock held. The timer leaves the queue as inactive before its callback,
    // and running marks it meanwhile. The lock is dropped around the callback, so the callback can
    // start or cancel timers. No reprogramming happens here; hrtimer_interrupt computes the next
    // event afterwards.
    cpu_base->running = timer;
    // seq moves by two around the change, so a lock-free hrtimer_active
    // that saw the timer neither queued nor running knows to look again.
    smp_wmb();
    WRITE_ONCE(cpu_base->seq, cpu_base->seq + 2);
    smp_wmb();
    __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
    enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

    raw_spin_unlock(&cpu_base->lock);
    enum hrtimer_restart restart = fn(timer);
    raw_spin_lock(&cpu_base->lock);

    // The callback may have started the timer itself.
    if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
        enqueue_hrtimer(timer, base);
    smp_wmb();
    WRITE_ONCE(cpu_base->seq, cpu_base->seq + 2);
    smp_wmb();
    WARN_ON_ONCE(cpu_base->running != timer);
    cpu_base->running = nullptr;
}

static void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
    for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        if (!(cpu_base->active_mask & (1u << i)))
            continue;
        struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
        // Each base is checked against now on its own clock, earliest timer first.
        ktime_t basenow = now + base->offset;
        struct timerqueue_node *node;
        while ((node = timerqueue_getnext(&base->active))) {
            struct hrtimer *timer = container_of(node, struct hrtimer, node);
            // Queued by hard expiry: the first timer whose soft expiry is
            // still ahead ends this base's run.
            if (basenow < hrtimer_get_softexpires(timer))
                break;
            __run_hrtimer(cpu_base, base, timer);
        }
    }
}

static ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
    // Returns monotonic now and refreshes the real, boot and TAI offsets; the monotonic offset is
    // left alone.
    return ktime_get_update_offsets_now(&base->clock_was_set_seq,
                                        &base->clock_base[HRTIMER_BASE_REALTIME].offset,
                                        &base->clock_base[HRTIMER_BASE_BOOTTIME].offset,
                                        &base->clock_base[HRTIMER_BASE_TAI].offset);
}

// Runs the queues at the given now, without refreshing the offsets.
void hrtimer_run_expired(struct hrtimer_cpu_base *cpu_base, ktime_t now) __no_thread_safety_analysis
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    __hrtimer_run_queues(cpu_base, now);
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// Runs the due timers, finds the next expiry and programs it without force. A nonzero return means
// that expiry has already passed, so the offsets are refreshed and the queues run again.
// in_handler keeps callbacks from programming the device. A null device is allowed, as from
// hrtimers_dead_cpu.
void hrtimer_interrupt(struct clock_event_device *dev) __no_thread_safety_analysis
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_hrtimer_base();
    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    if (dev)
        dev->next_event = KTIME_MAX;

    raw_spin_lock(&cpu_base->lock);
    ktime_t entry_time = hrtimer_update_base(cpu_base), now = entry_time;
    ktime_t expires_next;
    for (int retries = 0;;) {
        cpu_base->in_handler = 1;
        cpu_base->expires_next = KTIME_MAX;
        __hrtimer_run_queues(cpu_base, now);
        expires_next = __hrtimer_get_next_event(cpu_base);
        cpu_base->expires_next = expires_next;
        cpu_base->in_handler = 0;
        raw_spin_unlock(&cpu_base->lock);

        if (!tick_program_event(expires_next, 0)) {
            // Leaving a hang takes one successful programming.
            cpu_base->hang_mode = 0;
            return;
        }
        // The next expiry passed while the queues ran: run them again.
        raw_spin_lock(&cpu_base->lock);
        now = hrtimer_update_base(cpu_base);
        cpu_base->nr_retries++;
        if (++retries < 3)
            continue;
        break;
    }

    // Three passes did not catch up: pause for as long as the handler took
    // (at most 100 ms), so that the system makes progress elsewhere.
    cpu_base->nr_hangs++;
    cpu_base->hang_mode = 1;
    raw_spin_unlock(&cpu_base->lock);
    ktime_t delta = now - entry_time;
    if ((unsigned int)delta > cpu_base->max_hang_time)
        cpu_base->max_hang_time = (unsigned int)delta;
    // Example: a handler that took 30 ms pauses until now + 30 ms, and one that took 250 ms until
    // now + 100 ms. While hang_mode is set, the reprogramming helpers leave the device alone.
    expires_next = delta > 100 * NSEC_PER_MSEC ? now + 100 * NSEC_PER_MSEC : now + delta;
    program_event(expires_next, 1);
    pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
}

static void hrtimer_switch_to_hres(void)
{
    struct hrtimer_cpu_base *base = this_cpu_hrtimer_base();
    // A nonzero return keeps this CPU on the tick, in low-resolution mode.
    if (tick_init_highres()) {
        pr_warn("Could not switch to high resolution mode on CPU %d\n", base->cpu);
        return;
    }
    base->hres_active = 1;
    // The resolution is global, not per CPU.
    hrtimer_resolution = 1;
    tick_setup_sched_timer();
    // The device served the tick until now: program it for the timers.
    unsigned long flags;
    raw_spin_lock_irqsave(&base->lock, flags);
    hrtimer_update_base(base);
    hrtimer_force_reprogram(base, false);
    raw_spin_unlock_irqrestore(&base->lock, flags);
}

// Called from the tick. In high-resolution mode hrtimer_interrupt runs the queues, so this returns
// at once. When tick_check_oneshot_change allows the switch, the queues wait for the first
// interrupt.
void hrtimer_run_queues(void)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_hrtimer_base();
    if (cpu_base->hres_active)
        return;
    if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
        hrtimer_switch_to_hres();
        return;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    ktime_t now = hrtimer_update_base(cpu_base);
    __hrtimer_run_queues(cpu_base, now);
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// ---- clock changes -----------------------------------------------------------

static void retrigger_next_event(void *) __no_thread_safety_analysis
{
    // Low-resolution CPUs are skipped; hrtimer_run_queues refreshes their offsets on every tick.
    // Otherwise the offsets are refreshed and the device always reprogrammed, since an unchanged
    // next expiry may now mean a different time.
    struct hrtimer_cpu_base *base = this_cpu_hrtimer_base();
    if (!base->hres_active)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&base->lock, flags);
    hrtimer_update_base(base);
    hrtimer_force_reprogram(base, false);
    raw_spin_unlock_irqrestore(&base->lock, flags);
}

void clock_was_set(void)
{
    // Reaches every CPU and waits for them; without on_each_cpu, only this CPU is reprogrammed.
    if (on_each_cpu)
        on_each_cpu(retrigger_next_event, nullptr, 1);
    else
        retrigger_next_event(nullptr);
    if (timerfd_clock_was_set)
        timerfd_clock_was_set();
}

static void clock_was_set_work(struct work_struct *)
{
    clock_was_set();
}

// The work item runs clock_was_set later, in process context.
static DECLARE_WORK(hrtimer_work, clock_was_set_work);

void clock_was_set_delayed(void)
{
    // The work is queued only when queue_work_on and system_wq are linked.
    if (queue_work_on && &system_wq)
        schedule_work(&hrtimer_work);
    else
        call_missing("the system work queue");
}

void hrtimers_resume(void)
{
    WARN_ONCE(!irqs_disabled(), "hrtimers_resume() called with IRQs enabled!");
    // This CPU is reprogrammed at once with interrupts off; the others follow through the work
    // item.
    retrigger_next_event(nullptr);
    clock_was_set_delayed();
}

// ---- CPU hot-plug --------------------------------------------------------------

int hrtimers_prepare_cpu(unsigned int cpu)
{
    struct hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];
    // Starts the slot afresh: a new lock, empty queues, no active base and no event programmed.
    raw_spin_lock_init(&cpu_base->lock);
    init_clock_bases(cpu_base);
    cpu_base->active_mask = 0;
    cpu_base->cpu = cpu;
    cpu_base->hres_active = 0;
    cpu_base->hang_mode = 0;
    cpu_base->next_timer = nullptr;
    cpu_base->expires_next = KTIME_MAX;
    return 0;
}

static void migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
{
    struct timerqueue_node *node;
    while ((node = timerqueue_getnext(&old_base->active))) {
        struct hrtimer *timer = container_of(node, struct hrtimer, node);
        BUG_ON(hrtimer_callback_running(timer));
        // Each timer keeps its enqueued state during the move, so hrtimer_active never sees it
        // inactive. The dead CPU's device is not reprogrammed.
        __remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, false);
        timer->base = new_base;
        enqueue_hrtimer(timer, new_base);
    }
}

int hrtimers_dead_cpu(unsigned int scpu) __no_thread_safety_analysis
{
    // Only a CPU already offline can be emptied.
    BUG_ON(cpu_online(scpu));
    tick_cancel_sched_timer((int)scpu);

    local_irq_disable();
    struct hrtimer_cpu_base *old_base = &hrtimer_bases[scpu];
    struct hrtimer_cpu_base *new_base = this_cpu_hrtimer_base();
    // Locks this CPU's base first and then the dead one's; timers keep their base index on the new
    // CPU.
    raw_spin_lock(&new_base->lock);
    raw_spin_lock(&old_base->lock);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
    raw_spin_unlock(&old_base->lock);
    raw_spin_unlock(&new_base->lock);

    // Run what is already due and program the device for the rest.
    if (new_base->hres_active)
        hrtimer_interrupt(nullptr);
    local_irq_enable();
    return 0;
}

void hrtimers_init(void)
{
    // The boot CPU's slot is prepared here; the other CPUs' slots are set up through
    // hrtimers_prepare_cpu.
    hrtimers_prepare_cpu(smp_processor_id());
}

static int setup_hrtimer_hres(char *str)
{
    // Returns 1 when the value parses as a boolean and 0 otherwise.
    return kstrtobool(str, &hrtimer_hres_enabled) == 0;
}
__setup("highres=", setup_hrtimer_hres);

} // extern "C"
