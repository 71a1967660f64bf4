// The idle loop: wait for an interrupt until a reschedule is due, then
// schedule.  Interrupts stay off from the last test of the flag until the
// wait instruction, which ends at once on an interrupt already pending.
#include "sched.h"
#include <karvo/irqflags.h>
#include <karvo/mm_types.h>
#include <karvo/printk.h>
#include <karvo/smp.h>

extern "C" {
void arch_cpu_idle(void);
// Each __weak function here may be left unlinked, so every call site below tests its address
// before calling it.
void arch_cpu_idle_dead(void) __weak;
void cpuhp_online_idle(int state) __weak;
void cpuhp_report_idle_dead(void) __weak;
void rcu_idle_enter(void) __weak;
void rcu_idle_exit(void) __weak;

// This is a nesting count, not a flag. cpu_idle_poll_ctrl adds one per enable and takes one away
// per disable, so polling stays forced until every enable has been matched. do_idle polls while it
// is non-zero.
int cpu_idle_force_poll;
extern char __cpuidle_text_start[] __weak, __cpuidle_text_end[] __weak;
}

#define __cpuidle __section(".cpuidle.text") noinline

extern "C" void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        cpu_idle_force_poll++;
    } else {
        cpu_idle_force_poll--;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

static void rcu_enter(void)
{
    if (rcu_idle_enter)
        rcu_idle_enter();
}

static void rcu_exit(void)
{
    if (rcu_idle_exit)
        rcu_idle_exit();
}

extern "C" __cpuidle int cpu_idle_poll(void)
{
    rcu_enter();
    local_irq_enable();
    // Spins with interrupts on until a reschedule is due or the last poll request is withdrawn.
    // READ_ONCE rereads the count on every round, because other CPUs change it.
    while (!need_resched() && READ_ONCE(cpu_idle_force_poll))
        cpu_relax();
    rcu_exit();
    return 1;
}

extern "C" __cpuidle void default_idle_call(void)
{
    // Entered with interrupts off. When a reschedule is already due, the wait is skipped and
    // interrupts are turned back on here, since do_idle expects them on afterwards and warns if
    // they are not.
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    arch_cpu_idle();
}

extern "C" bool cpu_in_idle(unsigned long pc)
{
    // Without the section bounds linked, no address counts as idle code.
    if (!__cpuidle_text_start)
        return false;
    return pc >= (unsigned long)__cpuidle_text_start && pc < (unsigned long)__cpuidle_text_end;
}

extern "C" void arch_cpu_idle_prepare(void) {}
extern "C" void arch_cpu_idle_enter(void) {}
extern "C" void arch_cpu_idle_exit(void) {}

extern "C" void sched_idle_set_state(void *state)
{
}

extern "C" void do_idle(void)
{
    while (!need_resched()) {
        smp_rmb();
        // An offline CPU reports itself dead and enters arch_cpu_idle_dead when those are linked.
        // If that returns or is absent, the pass goes on as an ordinary idle round.
        if (!cpu_online(smp_processor_id())) {
            if (cpuhp_report_idle_dead)
                cpuhp_report_idle_dead();
            if (arch_cpu_idle_dead)
                arch_cpu_idle_dead();
        }
        local_irq_disable();
        arch_cpu_idle_enter();
        if (cpu_idle_force_poll) {
            cpu_idle_poll();
        } else if (need_resched()) {
            local_irq_enable();
        } else {
            rcu_enter();
            default_idle_call();
            if (WARN_ON_ONCE(irqs_disabled()))
                local_irq_enable();
            rcu_exit();
        }
        arch_cpu_idle_exit();
    }
    // Wakeups queued for this CPU are processed before scheduling, so the tasks they make runnable
    // are visible to the pick.
    sched_ttwu_pending();
    schedule_preempt_disabled();
}

extern "C" __noreturn void cpu_startup_entry(int state)
{
    arch_cpu_idle_prepare();
    if (cpuhp_online_idle)
        cpuhp_online_idle(state);
    for (;;)
        do_idle();
}

extern "C" void idle_task_exit(void)
{
    // Must run on a CPU already marked offline. If the idle task still holds a borrowed address
    // space, it switches to init_mm and drops that space's count, freeing it when the count
    // reaches zero.
    extern struct mm_struct init_mm __weak;
    struct mm_struct *mm = current->active_mm;
    BUG_ON(cpu_online(smp_processor_id()));
    if (&init_mm && mm != &init_mm) {
        extern void switch_mm(struct mm_struct *, struct mm_struct *, struct task_struct *) __weak;
        if (switch_mm)
            switch_mm(mm, &init_mm, current);
        current->active_mm = &init_mm;
        extern void __mmdrop(struct mm_struct *) __weak;
        if (mm && atomic_dec_and_test(&mm->mm_count) && __mmdrop)
            __mmdrop(mm);
    }
}
