// Each CPU's tick device and the periodic tick.  The board's devices have
// no periodic mode, so a periodic tick is one one-shot event per period,
// reprogrammed from the handler.  One CPU advances jiffies and wall time.
#include <karvo/bug.h>
#include <karvo/clockchips.h>
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/interrupt.h>
#include <karvo/irq_work.h>
#include <karvo/jiffies.h>
#include <karvo/kernel_stat.h>
#include <karvo/missing.h>
#include <karvo/percpu.h>
#include <karvo/preempt.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>
#include <karvo/timer.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

#include "tick-internal.h"

extern "C" {
// RCU and the CPU-time timers that the tick drives; weak until they land.
void rcu_check_callbacks(int user) __weak;
void run_posix_cpu_timers(struct task_struct *tsk) __weak;
bool try_module_get(struct module *m) __weak;

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
ktime_t tick_next_period;
ktime_t tick_period;
}

namespace {

DEFINE_RAW_SPINLOCK(tick_freeze_lock);
int tick_freeze_depth;

// The interrupted frame of the exception being handled.
int tick_user_mode(void)
{
    struct pt_regs *regs = current_thread_info()->regs;
    return regs && user_mode(regs) ? 1 : 0;
}

bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
    if (!cpumask_test_cpu(cpu, newdev->cpumask))
        return false;
    if (cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
        return true;
    // A shared device needs its interrupt routed here.
    if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
        return false;
    // An existing CPU-local device is kept.
    if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
        return false;
    return true;
}

bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
            return false;
        if (tick_oneshot_mode_active())
            return false;
    }
    // A CPU-local device wins over a shared one whatever its rating.
    return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
                       const struct cpumask *cpumask)
{
    void (*handler)(struct clock_event_device *) = nullptr;
    ktime_t next_event = 0;

    if (!td->device) {
        if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
            tick_do_timer_cpu = cpu;
            tick_next_period = ktime_get();
            tick_period = NSEC_PER_SEC / HZ;
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        handler = td->device->event_handler;
        next_event = td->device->next_event;
        td->device->event_handler = clockevents_handle_noop;
    }
    td->device = newdev;
    if (!cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
        irq_set_affinity((unsigned int)newdev->irq, cpumask);

    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

} // namespace

extern "C" {

void __init tick_init(void)
{
    // No broadcast device and no tickless idle: nothing to set up.
}

struct tick_device *tick_get_device(int cpu)
{
    return &per_cpu(tick_cpu_device, cpu);
}

int tick_is_oneshot_available(void)
{
    struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
    return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT) ? 1 : 0;
}

void tick_periodic(int cpu)
{
    if (tick_do_timer_cpu == cpu) {
        write_seqlock(&jiffies_lock);
        tick_next_period = ktime_add(tick_next_period, tick_period);
        do_timer(1);
        write_sequnlock(&jiffies_lock);
        update_wall_time();
    }
    update_process_times(tick_user_mode());
}

void tick_handle_periodic(struct clock_event_device *dev)
{
    int cpu = (int)smp_processor_id();
    ktime_t next = dev->next_event;

    tick_periodic(cpu);

    // This CPU switched to high resolution inside the tick, or the device
    // runs periodic by itself.
    if (dev->event_handler != tick_handle_periodic)
        return;
    if (!clockevent_state_oneshot(dev))
        return;
    for (;;) {
        next = ktime_add(next, tick_period);
        if (!clockevents_program_event(dev, next, false))
            return;
        // The period passed before it could be programmed; with a clock
        // that interpolates, the missed tick is accounted.
        if (timekeeping_valid_for_hres())
            tick_periodic(cpu);
    }
}

void tick_setup_periodic(struct clock_event_device *dev, int)
{
    dev->event_handler = tick_handle_periodic;
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return;
    if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
        clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
        return;
    }
    unsigned int seq;
    ktime_t next;
    do {
        seq = read_seqbegin(&jiffies_lock);
        next = tick_next_period;
    } while (read_seqretry(&jiffies_lock, seq));
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
    for (;;) {
        if (!clockevents_program_event(dev, next, false))
            return;
        next = ktime_add(next, tick_period);
    }
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if (!tick_check_percpu(curdev, newdev, (int)smp_processor_id()))
        return false;
    return tick_check_preferred(curdev, newdev);
}

void tick_install_replacement(struct clock_event_device *newdev)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    int cpu = (int)smp_processor_id();
    clockevents_exchange_device(td->device, newdev);
    tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
    if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_oneshot_notify();
}

void tick_check_new_device(struct clock_event_device *newdev)
{
    int cpu = (int)smp_processor_id();
    struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
    struct clock_event_device *curdev = td->device;

    if (!tick_check_percpu(curdev, newdev, cpu))
        return;
    if (!tick_check_preferred(curdev, newdev))
        return;
    if (newdev->owner && !(try_module_get && try_module_get(newdev->owner)))
        return;
    clockevents_exchange_device(curdev, newdev);
    tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
    if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_oneshot_notify();
}

void tick_handover_do_timer(void)
{
    if (tick_do_timer_cpu == (int)smp_processor_id()) {
        unsigned int cpu = cpumask_first(cpu_online_mask);
        tick_do_timer_cpu = cpu < nr_cpu_ids ? (int)cpu : TICK_DO_TIMER_NONE;
    }
}

void tick_shutdown(unsigned int cpu)
{
    struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
    struct clock_event_device *dev = td->device;
    td->mode = TICKDEV_MODE_PERIODIC;
    if (dev) {
        // No state operation runs on a dead CPU.
        clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
        clockevents_exchange_device(dev, nullptr);
        dev->event_handler = clockevents_handle_noop;
        td->device = nullptr;
    }
}

void tick_suspend_local(void)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    if (td->device)
        clockevents_shutdown(td->device);
}

void tick_resume_local(void)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    if (!td->device)
        return;
    clockevents_tick_resume(td->device);
    if (td->mode == TICKDEV_MODE_ONESHOT)
        tick_resume_oneshot();
    else
        tick_setup_periodic(td->device, 0);
}

void tick_suspend(void)
{
    tick_suspend_local();
}

void tick_resume(void)
{
    tick_resume_local();
}

void tick_freeze(void)
{
    raw_spin_lock_guard g(&tick_freeze_lock);
    tick_freeze_depth++;
    if ((unsigned int)tick_freeze_depth == num_online_cpus())
        timekeeping_suspend();
    else
        tick_suspend_local();
}

void tick_unfreeze(void)
{
    raw_spin_lock_guard g(&tick_freeze_lock);
    if ((unsigned int)tick_freeze_depth == num_online_cpus())
        timekeeping_resume();
    else
        tick_resume_local();
    tick_freeze_depth--;
}

void tick_irq_enter(void)
{
}

// The per-CPU work of every tick, in the order the rest of the system
// expects: charge the tick, high-resolution timers while still in low
// resolution, the wheel, RCU, the interrupt-work queue, the scheduler, and
// last the CPU-time timers (which may signal the task just charged).
void update_process_times(int user_tick)
{
    struct task_struct *p = current;
    if (account_process_tick)
        account_process_tick(p, user_tick);
    else
        call_missing("account_process_tick: the CPU-time accounting");
    run_local_timers();
    if (rcu_check_callbacks)
        rcu_check_callbacks(user_tick);
    else
        call_missing("rcu_check_callbacks: RCU's tick");
    if (in_irq())
        irq_work_tick();
    if (scheduler_tick)
        scheduler_tick();
    else
        call_missing("scheduler_tick: the scheduler");
    if (run_posix_cpu_timers)
        run_posix_cpu_timers(p);
    else
        call_missing("run_posix_cpu_timers: the CPU-time timers");
}

} // extern "C"
