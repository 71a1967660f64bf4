// Requesting and freeing handlers, handler threads, and switching lines off,
// on, typing and routing them.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kthread.h>
#include <karvo/missing.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/slab.h>
#include <asm/bitops.h>
#include "internals.h"

extern "C" {

// Attaches handlers (irqaction) to interrupt descriptors and runs the thread side of threaded
// handlers. request_threaded_irq builds an action, and __setup_irq checks sharing rules, creates
// handler threads before taking the descriptor lock, and appends the action to desc->action; the
// first action on a line also sets trigger, state and affinity and starts the line. Each handler
// thread waits for IRQTF_RUNTHREAD, runs thread_fn, unmasks oneshot lines once every oneshot bit
// is cleared and decrements threads_active, which synchronize_irq waits on. Disable and enable,
// and wake on and off, nest through the depth and wake_depth counters. Per-CPU lines carry a
// single action and are switched per CPU through percpu_enabled.
bool force_irqthreads;

// The threadirqs boot option turns on forced threading for every later request that does not opt
// out.
static int __init setup_forced_irqthreads(char *arg)
{
    force_irqthreads = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

irqreturn_t no_action(int irq, void *dev_id)
{
    return IRQ_NONE;
}

// Used when only thread_fn is given and by forced threading: the hard part just wakes the thread.
static irqreturn_t irq_default_primary_handler(int irq, void *dev_id)
{
    return IRQ_WAKE_THREAD;
}

// Nested lines run thread_fn from their parent's thread, so this hard handler should never be
// reached.
static irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}

// Hard handler of the secondary made by forced threading; only its thread_fn is meant to run,
// woken by the primary thread.
static irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
    WARN(1, "Secondary action handler called for irq %d\n", irq);
    return IRQ_NONE;
}

static void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
    // The flag is set at thread creation and on every affinity change. The mask is copied under
    // the lock and applied afterwards, and only when set_cpus_allowed_ptr is present.
    if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
        return;
    struct cpumask mask;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    cpumask_copy(&mask, &desc->irq_common_data.affinity);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (set_cpus_allowed_ptr)
        set_cpus_allowed_ptr(current, &mask);
}

// Unmasking while a hard handler of the line runs on the other CPU could
// leave the line masked for good, so that case waits.
static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action) __no_thread_safety_analysis
{
    // Only oneshot lines need this. The forced secondary is skipped: it was never set up as an
    // action, so its thread_mask is zero.
    if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
        return;
    struct irq_chip *chip = desc->irq_data.chip;
    // Spins while a hard handler of the line is in progress, dropping both the bus lock and the
    // descriptor lock between tries; it leaves the loop with both held.
    for (;;) {
        if (chip->irq_bus_lock)
            chip->irq_bus_lock(&desc->irq_data);
        raw_spin_lock_irq(&desc->lock);
        if (!irqd_test(desc, IRQD_IN_PROGRESS))
            break;
        raw_spin_unlock_irq(&desc->lock);
        if (chip->irq_bus_sync_unlock)
            chip->irq_bus_sync_unlock(&desc->irq_data);
        barrier();
    }
    // If the thread was flagged to run again, its bit stays and the line stays masked. Example:
    // two oneshot actions with bits 0x1 and 0x2 give threads_oneshot 0x3; the first finisher
    // leaves 0x2 and the line masked, and the second reaches 0 and unmasks it, unless the line is
    // disabled.
    if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
        desc->threads_oneshot &= ~action->thread_mask;
        if (!desc->threads_oneshot && !irqd_test(desc, IRQD_DISABLED) && irqd_test(desc, IRQD_MASKED))
            unmask_threaded_irq(desc);
    }
    raw_spin_unlock_irq(&desc->lock);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
}

static bool irq_wait_for_interrupt(struct irqaction *action)
{
    // The state is set before the flag test, so a wake arriving between test and schedule is not
    // lost. False means kthread_stop was called.
    set_current_state(STATE_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            __set_current_state(STATE_RUNNING);
            return true;
        }
        schedule();
        set_current_state(STATE_INTERRUPTIBLE);
    }
    __set_current_state(STATE_RUNNING);
    return false;
}

static int irq_thread(void *data)
{
    struct irqaction *action = (struct irqaction *)data;
    struct irq_desc *desc = irq_to_desc(action->irq);
    // Forced threads run their function with bottom halves disabled.
    bool forced = force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
    irq_thread_check_affinity(desc, action);
    while (irq_wait_for_interrupt(action)) {
        irq_thread_check_affinity(desc, action);
        if (forced)
            local_bh_disable();
        irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
        irq_finalize_oneshot(desc, action);
        if (forced)
            local_bh_enable();
        if (ret == IRQ_HANDLED) {
            atomic_inc(&desc->threads_handled);
        } else if (ret == IRQ_WAKE_THREAD) {
            if (action->secondary) {
                unsigned long flags;
                raw_spin_lock_irqsave(&desc->lock, flags);
                __irq_wake_thread(desc, action->secondary);
                raw_spin_unlock_irqrestore(&desc->lock, flags);
            } else {
                WARN_ONCE(1, "irq %u thread asked for a secondary it does not have\n", action->irq);
            }
        }
        // The last thread to finish wakes synchronize_irq waiters.
        if (atomic_dec_and_test(&desc->threads_active))
            wake_up_all(&desc->wait_for_threads);
    }
    return 0;
}

static int setup_irq_thread(struct irqaction *action, unsigned int irq, bool secondary)
{
    struct task_struct *t;
    // Secondary threads get a -s- in their name and one step lower FIFO priority. The extra task
    // reference is dropped by stop_irq_thread. The thread is not woken here; __setup_irq wakes it
    // after success.
    if (secondary)
        t = kthread_create(irq_thread, action, "irq/%d-s-%s", (int)irq, action->name);
    else
        t = kthread_create(irq_thread, action, "irq/%d-%s", (int)irq, action->name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    struct sched_param param = { .sched_priority = secondary ? 49 : 50 };
    if (sched_setscheduler_nocheck)
        sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
    if (get_task_struct)
        get_task_struct(t);
    action->thread = t;
    set_bit(IRQTF_AFFINITY, &action->thread_flags);
    return 0;
}

static void stop_irq_thread(struct irqaction *action)
{
    // Tolerates null actions and actions without threads, so error paths can call it on anything.
    // kthread_stop makes irq_wait_for_interrupt return false.
    if (!action || !action->thread)
        return;
    struct task_struct *t = action->thread;
    action->thread = nullptr;
    kthread_stop(t);
    if (put_task_struct)
        put_task_struct(t);
}

static int irq_setup_forced_threading(struct irqaction *action)
{
    // Skipped unless threading is forced and the action has none of NO_THREAD, PERCPU or ONESHOT.
    if (!force_irqthreads || (action->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT)))
        return 0;
    action->flags |= IRQF_ONESHOT;
    // With both a real handler and thread_fn, the original thread_fn moves to a new secondary. The
    // handler then becomes the primary thread's function, and irq_default_primary_handler runs in
    // hard context.
    if (action->handler != irq_default_primary_handler && action->thread_fn) {
        action->secondary = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
        if (!action->secondary)
            return -ENOMEM;
        action->secondary->handler = irq_forced_secondary_handler;
        action->secondary->thread_fn = action->thread_fn;
        action->secondary->dev_id = action->dev_id;
        action->secondary->irq = action->irq;
        action->secondary->name = action->name;
    }
    set_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
    action->thread_fn = action->handler;
    action->handler = irq_default_primary_handler;
    return 0;
}

static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *na) __no_thread_safety_analysis
{
    if (!desc)
        return -EINVAL;
    if (desc->irq_data.chip == &no_irq_chip)
        return -ENOSYS;
    na->irq = irq;
    // With no trigger requested, the line's current trigger bits are inherited.
    if (!(na->flags & IRQF_TRIGGER_MASK))
        na->flags |= irqd_state(desc) & IRQD_TRIGGER_MASK;
    bool nested = irq_settings_test(desc, IRQ_NESTED_THREAD);
    int ret;
    // Nested lines must supply thread_fn and get no thread of their own.
    if (nested) {
        if (!na->thread_fn)
            return -EINVAL;
        na->handler = irq_nested_primary_handler;
    } else if (!irq_settings_test(desc, IRQ_NOTHREAD)) {
        ret = irq_setup_forced_threading(na);
        if (ret)
            return ret;
    }
    // Threads exist before the spinlock is taken; every later failure ends at out_thread, which
    // stops them.
    if (na->thread_fn && !nested) {
        ret = setup_irq_thread(na, irq, false);
        if (ret)
            return ret;
        if (na->secondary) {
            ret = setup_irq_thread(na->secondary, irq, true);
            if (ret)
                goto out_thread;
        }
    }
    // Chips marked oneshot-safe need no masking, so ONESHOT is dropped.
    if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
        na->flags &= ~IRQF_ONESHOT;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    {
        struct irqaction *old = desc->action, **old_ptr = &desc->action;
        unsigned long thread_mask = 0;
        bool shared = false;
        if (old) {
            // Sharing needs IRQF_SHARED on both sides and agreement in the compared flag bits;
            // IRQF_PROBE_SHARED only suppresses the message. The walk collects used oneshot bits
            // and stops at the tail.
            if (!((old->flags & na->flags) & IRQF_SHARED) || ((old->flags ^ na->flags) & 0x240f)) {
                if (!(na->flags & IRQF_PROBE_SHARED))
                    pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", (int)irq, na->flags,
                           na->name, old->flags, old->name);
                ret = -EBUSY;
                goto out_unlock;
            }
            do {
                thread_mask |= old->thread_mask;
                old_ptr = &old->next;
                old = *old_ptr;
            } while (old);
            shared = true;
        }
        if (na->flags & IRQF_ONESHOT) {
            if (thread_mask == ~0ul) {
                ret = -EBUSY;
                goto out_unlock;
            }
            // Each oneshot action takes the lowest free bit: used bits 0b0101 give ~mask lowest
            // set bit 1, so 0b0010. With every bit taken the request fails with -EBUSY.
            na->thread_mask = 1ul << __builtin_ctzl(~thread_mask);
        } else if (na->handler == irq_default_primary_handler &&
                   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
            pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", (int)irq);
            ret = -EINVAL;
            goto out_unlock;
        }
        // First action on the line: chip resources, trigger, state reset and start-up happen only
        // here.
        if (!shared) {
            if (desc->irq_data.chip->irq_request_resources) {
                ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
                if (ret) {
                    pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", na->name,
                           (int)irq, desc->irq_data.chip->name);
                    goto out_unlock;
                }
            }
            init_waitqueue_head(&desc->wait_for_threads);
            if (na->flags & IRQF_TRIGGER_MASK) {
                ret = __irq_set_trigger(desc, na->flags & IRQF_TRIGGER_MASK);
                if (ret)
                    goto out_unlock;
            }
            desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
            irqd_clear(desc, IRQD_IN_PROGRESS);
            if (na->flags & IRQF_PERCPU) {
                irqd_set(desc, IRQD_PER_CPU);
                desc->status_use_accessors |= IRQ_PER_CPU;
            }
            if (na->flags & IRQF_ONESHOT)
                desc->istate |= IRQS_ONESHOT;
            // NOAUTOEN leaves the line disabled at depth 1, so one enable_irq is needed.
            if (irq_settings_test(desc, IRQ_NOAUTOEN))
                desc->depth = 1;
            else
                irq_startup(desc, true);
            if (na->flags & IRQF_NOBALANCING) {
                desc->status_use_accessors |= IRQ_NO_BALANCING;
                irqd_set(desc, IRQD_NO_BALANCING);
            }
            irq_setup_affinity(desc);
        } else if (na->flags & IRQF_TRIGGER_MASK) {
            unsigned int omsk = desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
            unsigned int nmsk = na->flags & IRQF_TRIGGER_MASK;
            if (nmsk != omsk)
                pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", (int)irq, omsk, nmsk);
        }
        *old_ptr = na;
        desc->nr_actions++;
        desc->irq_count = 0;
        desc->irqs_unhandled = 0;
        // A line switched off as spurious is turned back on when a new sharer arrives.
        if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
            desc->istate &= ~IRQS_SPURIOUS_DISABLED;
            __enable_irq(desc);
        }
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    // Proc entries and thread wake-ups happen after the lock is dropped.
    register_irq_proc(irq, desc);
    register_handler_proc(irq, na);
    if (na->thread)
        wake_up_process(na->thread);
    if (na->secondary && na->secondary->thread)
        wake_up_process(na->secondary->thread);
    return 0;

out_unlock:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
// out_unlock falls through to here, so both error paths stop any threads created.
out_thread:
    stop_irq_thread(na);
    stop_irq_thread(na->secondary);
    return ret;
}

int setup_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    // Per-CPU lines are refused; act stays owned by the caller.
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    return __setup_irq(irq, desc, act);
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    // Shared lines need a dev_id, which free_irq uses to find the action. COND_SUSPEND needs
    // SHARED and excludes NO_SUSPEND.
    if (((irqflags & IRQF_SHARED) && !dev_id) ||
        (!(irqflags & IRQF_SHARED) && (irqflags & IRQF_COND_SUSPEND)) ||
        ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || irq_settings_test(desc, IRQ_NOREQUEST))
        return -EINVAL;
    if (WARN_ON(desc->percpu_enabled))
        return -EINVAL;
    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }
    struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = (unsigned int)irqflags;
    action->name = devname;
    action->dev_id = dev_id;
    // The chip power reference is held for as long as the action is registered and is dropped by
    // __free_irq.
    int ret = irq_chip_pm_get(&desc->irq_data);
    if (ret < 0) {
        kfree(action);
        return ret;
    }
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    ret = __setup_irq(irq, desc, action);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        // Frees a secondary that forced threading may have allocated.
        kfree(action->secondary);
        kfree(action);
    }
    return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    // Nested lines take the handler as thread_fn; success returns the positive IRQC_IS_NESTED or
    // IRQC_IS_HARDIRQ instead of 0.
    if (irq_settings_test(desc, IRQ_NESTED_THREAD)) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return ret ? ret : IRQC_IS_NESTED;
    }
    int ret = request_irq(irq, handler, flags, name, dev_id);
    return ret ? ret : IRQC_IS_HARDIRQ;
}

static struct irqaction *__free_irq(unsigned int irq, void *dev_id) __no_thread_safety_analysis
{
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", (int)irq);
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    // Removes the first action whose dev_id matches, so duplicates go one per call.
    struct irqaction **pp = &desc->action, *action;
    for (;;) {
        action = *pp;
        if (!action) {
            WARN(1, "Trying to free already-free IRQ %d\n", (int)irq);
            raw_spin_unlock_irqrestore(&desc->lock, flags);
            if (chip->irq_bus_sync_unlock)
                chip->irq_bus_sync_unlock(&desc->irq_data);
            return nullptr;
        }
        if (action->dev_id == dev_id)
            break;
        pp = &action->next;
    }
    *pp = action->next;
    desc->nr_actions--;
    // With the last action gone, the line is shut down and the chip resources are released.
    if (!desc->action) {
        desc->status_use_accessors &= ~IRQ_DISABLE_UNLAZY;
        irq_shutdown(desc);
        if (chip->irq_release_resources)
            chip->irq_release_resources(&desc->irq_data);
    }
    if (WARN_ON_ONCE(desc->affinity_hint))
        desc->affinity_hint = nullptr;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
    unregister_handler_proc(irq, action);
    // Handlers and threads are waited for before the threads stop and the power reference drops.
    // The action itself is returned for the caller to free.
    synchronize_irq(irq);
    stop_irq_thread(action);
    stop_irq_thread(action->secondary);
    irq_chip_pm_put(&desc->irq_data);
    kfree(action->secondary);
    action->secondary = nullptr;
    return action;
}

void free_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->percpu_enabled))
        return;
    // The driver forgot its notifier: detached here, not released.
    if (WARN_ON(desc->affinity_notify))
        desc->affinity_notify = nullptr;
    kfree(__free_irq(irq, dev_id));
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    // The action is unlinked but not freed; it belongs to whoever passed it to setup_irq.
    if (desc && !WARN_ON(desc->percpu_enabled))
        __free_irq(irq, act->dev_id);
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return 0;
    int can = 0;
    // 1 when the line is unclaimed, or when both the existing and the new flags carry IRQF_SHARED.
    if (!irq_settings_test(desc, IRQ_NOREQUEST))
        can = !desc->action || (irqflags & desc->action->flags & IRQF_SHARED) != 0;
    irq_put_desc_unlock(desc, flags);
    return can;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->percpu_enabled))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    // Wakes the thread of the first action with this dev_id; actions without a thread are left
    // alone.
    for (struct irqaction *a = desc->action; a; a = a->next)
        if (a->dev_id == dev_id) {
            if (a->thread)
                __irq_wake_thread(desc, a);
            break;
        }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

static void __synchronize_hardirq(struct irq_desc *desc)
{
    for (;;) {
        // Spins without the lock, then rechecks under it, looping if a handler started in between.
        while (irqd_test(desc, IRQD_IN_PROGRESS))
            barrier();
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        bool inprogress = irqd_test(desc, IRQD_IN_PROGRESS);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        if (!inprogress)
            return;
    }
}

bool synchronize_hardirq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return true;
    __synchronize_hardirq(desc);
    // Waits only for hard handlers; false means threads are still running.
    return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    __synchronize_hardirq(desc);
    // Woken by irq_thread when threads_active reaches zero.
    wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

void __disable_irq(struct irq_desc *desc)
{
    // Only the first disable touches hardware: depth 0 to 1 disables, and 1 to 2 just counts.
    if (!desc->depth++)
        irq_disable(desc);
}

static bool __disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return false;
    __disable_irq(desc);
    irq_put_desc_busunlock(desc, flags);
    return true;
}

void disable_irq_nosync(unsigned int irq)
{
    __disable_irq_nosync(irq);
}

void disable_irq(unsigned int irq)
{
    // Also waits for running handlers and threads once the line was found.
    if (__disable_irq_nosync(irq))
        synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
    // True only when the line was found and no handler thread is still active.
    return __disable_irq_nosync(irq) && synchronize_hardirq(irq);
}

void __enable_irq(struct irq_desc *desc)
{
    // Depth 0 is an unbalanced enable. At depth 1 the line is enabled, missed interrupts are
    // resent and depth drops to 0, unless the line is suspended, which is reported the same way.
    // Higher depths just count down, so depth 2 becomes 1 and the line stays off.
    switch (desc->depth) {
    case 0:
    err_out:
        pr_warn("Unbalanced enable for IRQ %d\n", (int)irq_desc_get_irq(desc));
        break;
    case 1:
        if (desc->istate & IRQS_SUSPENDED)
            goto err_out;
        desc->status_use_accessors |= IRQ_NOPROBE;
        irq_enable(desc);
        check_irq_resend(desc);
        desc->depth = 0;
        break;
    default:
        desc->depth--;
    }
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    // Enabling a descriptor without a chip only logs an error.
    if (!desc->irq_data.chip)
        pr_err("enable_irq before setup/request_irq: irq %u\n", irq);
    else
        __enable_irq(desc);
    irq_put_desc_busunlock(desc, flags);
}

static int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
    struct irq_chip *chip = desc->irq_data.chip;
    // IRQCHIP_SKIP_SET_WAKE counts as success without calling the chip; a chip without
    // irq_set_wake gives -ENXIO.
    if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
        return 0;
    if (!chip->irq_set_wake)
        return -ENXIO;
    return chip->irq_set_wake(&desc->irq_data, on);
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    if (on) {
        // Only the 0 to 1 and 1 to 0 transitions reach the chip. A failure restores the counter,
        // so a failed enable leaves wake_depth at 0.
        if (desc->wake_depth++ == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 0;
            else
                irqd_set(desc, IRQD_WAKEUP_STATE);
        }
    } else if (desc->wake_depth == 0) {
        pr_warn("Unbalanced IRQ %d wake disable\n", (int)irq);
    } else if (--desc->wake_depth == 0) {
        ret = set_irq_wake_real(desc, on);
        if (ret)
            desc->wake_depth = 1;
        else
            irqd_clear(desc, IRQD_WAKEUP_STATE);
    }
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (!chip || !chip->irq_set_type)
        return 0;
    bool unmask = false;
    // Chips that need the line masked while the type changes get it masked here. It is unmasked
    // afterwards unless the line is disabled.
    if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
        if (!irqd_test(desc, IRQD_MASKED))
            mask_irq(desc);
        if (!irqd_test(desc, IRQD_DISABLED))
            unmask = true;
    }
    flags &= IRQ_TYPE_SENSE_MASK;
    int ret = chip->irq_set_type(&desc->irq_data, (unsigned int)flags);
    // OK and OK_DONE copy the new type into the irq_data state, while NOCOPY means the chip has
    // stored it already. Both paths mirror the state into the status bits and set the level flag
    // for level types, so LEVEL_HIGH sets IRQ_LEVEL. Any other result is logged and returned.
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        irqd_clear(desc, IRQD_TRIGGER_MASK);
        irqd_set(desc, (u32)flags);
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        desc->status_use_accessors &= ~IRQ_TYPE_SENSE_MASK;
        desc->status_use_accessors |= irqd_state(desc) & IRQD_TRIGGER_MASK;
        irqd_clear(desc, IRQD_LEVEL);
        desc->status_use_accessors &= ~IRQ_LEVEL;
        if (flags & IRQ_TYPE_LEVEL_MASK) {
            desc->status_use_accessors |= IRQ_LEVEL;
            irqd_set(desc, IRQD_LEVEL);
        }
        ret = 0;
        break;
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq_desc_get_irq(desc),
               (void *)chip->irq_set_type);
    }
    if (unmask)
        unmask_irq(desc);
    return ret;
}

static bool __irq_can_set_affinity(struct irq_desc *desc)
{
    // Per-CPU lines, unbalanced lines and chips without irq_set_affinity cannot be moved.
    return desc && !irqd_test(desc, IRQD_PER_CPU | IRQD_NO_BALANCING) && desc->irq_data.chip &&
           desc->irq_data.chip->irq_set_affinity;
}

bool irq_can_set_affinity(unsigned int irq)
{
    return __irq_can_set_affinity(irq_to_desc(irq));
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    // Managed affinity is also refused to user requests.
    return __irq_can_set_affinity(desc) && !irqd_test(desc, IRQD_AFFINITY_MANAGED);
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = irq_data_to_desc(data);
    int ret = data->chip->irq_set_affinity(data, mask, force);
    // OK and OK_DONE store the mask, while NOCOPY means the chip kept it itself. Both paths flag
    // each handler thread to move on its next run; errors come back unchanged.
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        cpumask_copy(&desc->irq_common_data.affinity, mask);
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        for (struct irqaction *a = desc->action; a; a = a->next)
            if (a->thread)
                set_bit(IRQTF_AFFINITY, &a->thread_flags);
        ret = 0;
        break;
    default:
        break;
    }
    return ret;
}

// The notification runs later from the system work queue; an image without
// work queues drops it and says so once.
static void irq_affinity_notify_queue(struct irq_affinity_notify *notify)
{
    // The reference is taken for the queued work, and irq_affinity_notify drops it after the
    // callback.
    kref_get(&notify->kref);
    if (queue_work_on && system_wq && queue_work_on(WORK_CPU_UNBOUND, system_wq, &notify->work))
        return;
    if (!queue_work_on)
        call_missing("queue_work_on (affinity notification)");
    // Already queued, or nowhere to queue it: the reference goes back.
    kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = irq_data_to_desc(data);
    if (!data->chip || !data->chip->irq_set_affinity)
        return -EINVAL;
    int ret = irq_do_set_affinity(data, mask, force);
    // The notifier is queued and the line marked as having an explicit affinity even when the chip
    // call returned an error.
    if (desc->affinity_notify)
        irq_affinity_notify_queue(desc->affinity_notify);
    irqd_set(desc, IRQD_AFFINITY_SET);
    return ret;
}

static void irq_affinity_notify(struct work_struct *work) __no_thread_safety_analysis
{
    struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
    struct irq_desc *desc = irq_to_desc(notify->irq);
    if (desc) {
        struct cpumask mask;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        cpumask_copy(&mask, &desc->irq_common_data.affinity);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        // The mask is copied under the lock and the callback runs outside it.
        notify->notify(notify, &mask);
    }
    kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
    __no_thread_safety_analysis
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    // A null notify unregisters. The old notifier loses the initial reference taken by kref_init
    // and may be released then.
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        INIT_WORK(&notify->work, irq_affinity_notify);
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irq_affinity_notify *old = desc->affinity_notify;
    desc->affinity_notify = notify;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (old)
        kref_put(&old->kref, old->release);
    return 0;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    // The stored pointer must stay valid until cleared; __free_irq warns if a hint is still set. A
    // non-null hint is also applied as affinity.
    desc->affinity_hint = m;
    irq_put_desc_unlock(desc, flags);
    if (m)
        __irq_set_affinity(irq, m, false);
    return 0;
}

// Called with the descriptor lock held.
int irq_setup_affinity(struct irq_desc *desc)
{
    if (!__irq_can_set_affinity(desc))
        return 0;
    struct cpumask *set = &irq_default_affinity, mask;
    if (irqd_test(desc, IRQD_AFFINITY_SET | IRQD_AFFINITY_MANAGED)) {
        // A stored or managed affinity wins while it overlaps the online CPUs: {2,3} with online
        // {0,1,2} gives {2}. Without overlap, as {3} against {0,1}, the explicit flag is cleared
        // and irq_default_affinity is used.
        if (cpumask_and(&mask, &desc->irq_common_data.affinity, cpu_online_mask))
            set = &desc->irq_common_data.affinity;
        else
            irqd_clear(desc, IRQD_AFFINITY_SET);
    }
    cpumask_and(&mask, cpu_online_mask, set);
    return irq_do_set_affinity(&desc->irq_data, &mask, false);
}

int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    int ret = irq_setup_affinity(desc);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    // Positive chip results are reported as 0.
    return ret < 0 ? ret : 0;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    // A chip without the callback gives -ENOSYS here, while the irqchip state calls below give
    // -EINVAL.
    int ret = -ENOSYS;
    if (desc->irq_data.chip->irq_set_vcpu_affinity)
        ret = desc->irq_data.chip->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info);
    irq_put_desc_unlock(desc, flags);
    return ret;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int ret = -EINVAL;
    if (desc->irq_data.chip->irq_get_irqchip_state)
        ret = desc->irq_data.chip->irq_get_irqchip_state(&desc->irq_data, which, state);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int ret = -EINVAL;
    if (desc->irq_data.chip->irq_set_irqchip_state)
        ret = desc->irq_data.chip->irq_set_irqchip_state(&desc->irq_data, which, val);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

} // extern "C"

extern "C" {

// ---- per-CPU-devid lines ------------------------------------------------------

static int __setup_percpu_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
    // Same power and bus-lock handling as request_threaded_irq; the power reference is dropped
    // only on failure.
    int ret = irq_chip_pm_get(&desc->irq_data);
    if (ret < 0)
        return ret;
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    ret = __setup_irq(irq, desc, act);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
    if (ret)
        irq_chip_pm_put(&desc->irq_data);
    return ret;
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return -EINVAL;
    return __setup_percpu_irq(irq, desc, act);
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *dev_id)
{
    if (!dev_id)
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || irq_settings_test(desc, IRQ_NOREQUEST) || !desc->percpu_enabled)
        return -EINVAL;
    struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    // PERCPU means forced threading never applies. The action starts enabled on no CPU; each CPU
    // calls enable_percpu_irq.
    action->flags = IRQF_PERCPU | IRQF_NO_SUSPEND;
    action->name = devname;
    action->percpu_dev_id = dev_id;
    int ret = __setup_percpu_irq(irq, desc, action);
    if (ret)
        kfree(action);
    return ret;
}

static struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id) __no_thread_safety_analysis
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", (int)irq);
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_bus_lock)
        chip->irq_bus_lock(&desc->irq_data);
    struct irqaction *action = nullptr;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    // Only the single action with a matching percpu_dev_id is removed, and only once every CPU has
    // disabled the line.
    if (WARN(!desc->action || desc->action->percpu_dev_id != dev_id, "Trying to free already-free IRQ %d\n",
             (int)irq))
        goto out;
    if (!cpumask_empty(desc->percpu_enabled)) {
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", (int)irq, (int)cpumask_first(desc->percpu_enabled));
        goto out;
    }
    action = desc->action;
    desc->action = nullptr;
    desc->nr_actions--;
out:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
    // No threads to stop; the action is returned for the caller to free.
    if (action) {
        unregister_handler_proc(irq, action);
        irq_chip_pm_put(&desc->irq_data);
    }
    return action;
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return;
    kfree(__free_percpu_irq(irq, dev_id));
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && desc->percpu_enabled)
        __free_percpu_irq(irq, act->percpu_dev_id);
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    type &= IRQ_TYPE_SENSE_MASK;
    // Type none means the stored trigger; a failed trigger change leaves this CPU disabled.
    if (type == IRQ_TYPE_NONE)
        type = irqd_state(desc) & IRQD_TRIGGER_MASK;
    if (type != IRQ_TYPE_NONE) {
        int ret = __irq_set_trigger(desc, type);
        if (ret) {
            WARN(1, "failed to set type for IRQ%d\n", (int)irq);
            goto out;
        }
    }
    irq_percpu_enable(desc, cpu);
out:
    irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, cpu);
    irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return false;
    // Answers for the calling CPU only.
    bool on = cpumask_test_cpu((int)cpu, desc->percpu_enabled);
    irq_put_desc_unlock(desc, flags);
    return on;
}

} // extern "C"
