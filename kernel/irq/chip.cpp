// Chip-level start, stop, enable and disable, the setters that bind a chip
// and a flow handler to a number, the flow handlers and the dummy chips.
#include <karvo/percpu.h>
#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <asm/bitops.h>
#include "internals.h"

namespace {

void mask_ack_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    // Masks and acks in one chip call when the chip offers one, otherwise masks and then acks if
    // it can; that path needs irq_mask, and the line is marked masked either way.
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
    } else {
        chip->irq_mask(&desc->irq_data);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
    irqd_set(desc, IRQD_MASKED);
}

bool irq_may_run(struct irq_desc *desc)
{
    // A line runs unless a handler is in progress or a wake-up is armed; if a poll holds it, the
    // result of waiting for that poll decides.
    if (!irqd_test(desc, IRQD_IN_PROGRESS | IRQD_WAKEUP_ARMED))
        return true;
    if (desc->istate & IRQS_POLL_INPROGRESS)
        return irq_wait_for_poll(desc);
    return false;
}

void clear_probe_marks(struct irq_desc *desc)
{
    // Clearing IRQS_WAITING is how probe_irq_on and probe_collect learn that a line fired;
    // IRQS_REPLAY goes because the interrupt has now arrived.
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
}

bool cannot_handle(struct irq_desc *desc)
{
    // With no action or a disabled line, the flow handlers record IRQS_PENDING instead of running
    // anything.
    return !desc->action || irqd_test(desc, IRQD_DISABLED);
}

void noop(struct irq_data *data)
{
}

unsigned int noop_ret(struct irq_data *data)
{
    // Returning 0 from startup tells irq_startup, and through it probe_irq_on, that nothing is
    // pending.
    return 0;
}

void ack_bad(struct irq_data *data)
{
    struct irq_desc *desc = irq_data_to_desc(data);
    dump_irq_desc(data->irq, desc);
    ack_bad_irq(data->irq);
}

irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
    // chained_action carries this handler only so that the line has an action; a chained flow
    // handler never calls it, hence the one-time warning.
    WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
    return IRQ_NONE;
}

} // namespace

extern "C" {

// irq_set_chip installs this chip when it is given a null chip; it has no mask or unmask
// operation, and its ack reports the interrupt as bad.
struct irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irqaction chained_action = {
    .handler = bad_chained_irq,
};

void mask_irq(struct irq_desc *desc)
{
    // The masked flag follows the hardware: a chip without irq_mask leaves both unchanged.
    if (desc->irq_data.chip->irq_mask) {
        desc->irq_data.chip->irq_mask(&desc->irq_data);
        irqd_set(desc, IRQD_MASKED);
    }
}

void unmask_irq(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_unmask) {
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
        irqd_clear(desc, IRQD_MASKED);
    }
}

void unmask_threaded_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    // For IRQCHIP_EOI_THREADED chips, handle_fasteoi_irq leaves the end-of-interrupt to the
    // thread, so it is sent here before unmasking.
    if (chip->flags & IRQCHIP_EOI_THREADED)
        chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
}

int irq_startup(struct irq_desc *desc, bool resend)
{
    int ret = 0;
    // Startup resets the disable depth to 0 and returns the chip's startup value, which
    // probe_irq_on reads as pending when nonzero; a chip without irq_startup is enabled instead
    // and 0 is returned.
    irqd_clear(desc, IRQD_DISABLED);
    desc->depth = 0;
    if (desc->irq_data.chip->irq_startup) {
        ret = (int)desc->irq_data.chip->irq_startup(&desc->irq_data);
        irqd_clear(desc, IRQD_MASKED);
    } else {
        irq_enable(desc);
    }
    // With resend, an edge that was recorded as pending while the line was off is handed to
    // check_irq_resend.
    if (resend)
        check_irq_resend(desc);
    return ret;
}

void irq_shutdown(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    // Depth 1 means one enable is owed. The chip is stopped with the first operation it has:
    // shutdown, then disable, then mask.
    irqd_set(desc, IRQD_DISABLED);
    desc->depth = 1;
    if (chip->irq_shutdown)
        chip->irq_shutdown(&desc->irq_data);
    else if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else
        chip->irq_mask(&desc->irq_data);
    irqd_set(desc, IRQD_MASKED);
}

void irq_enable(struct irq_desc *desc)
{
    irqd_clear(desc, IRQD_DISABLED);
    // Without irq_enable the chip's unmask is called, so a chip needs one of the two.
    if (desc->irq_data.chip->irq_enable)
        desc->irq_data.chip->irq_enable(&desc->irq_data);
    else
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
    irqd_clear(desc, IRQD_MASKED);
}

// Without a disable operation the line stays open until it next fires
// (lazy disable): the flow then masks it and marks it pending.
void irq_disable(struct irq_desc *desc)
{
    irqd_set(desc, IRQD_DISABLED);
    if (desc->irq_data.chip->irq_disable) {
        desc->irq_data.chip->irq_disable(&desc->irq_data);
        irqd_set(desc, IRQD_MASKED);
    } else if (irq_settings_test(desc, IRQ_DISABLE_UNLAZY)) {
        mask_irq(desc);
    }
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->irq_enable)
        desc->irq_data.chip->irq_enable(&desc->irq_data);
    else
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
    // percpu_enabled records the state per CPU; handle_percpu_devid_irq reads it to decide whether
    // a spurious interrupt must be disabled on that CPU.
    cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->irq_disable)
        desc->irq_data.chip->irq_disable(&desc->irq_data);
    else
        desc->irq_data.chip->irq_mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

// A level source stays asserted, so only edges are replayed.
void check_irq_resend(struct irq_desc *desc)
{
    // A level source stays asserted and fires again by itself, so its pending mark is simply
    // dropped.
    if (irq_settings_test(desc, IRQ_LEVEL)) {
        desc->istate &= ~IRQS_PENDING;
        return;
    }
    // A replay already asked for is not asked for twice; the flow handlers clear IRQS_REPLAY
    // through clear_probe_marks.
    if (desc->istate & IRQS_REPLAY)
        return;
    if (desc->istate & IRQS_PENDING) {
        desc->istate &= ~IRQS_PENDING;
        desc->istate |= IRQS_REPLAY;
        if (desc->irq_data.chip->irq_retrigger)
            desc->irq_data.chip->irq_retrigger(&desc->irq_data);
    }
}

int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    // A null chip becomes no_irq_chip, so the chip pointer is never null after this call; the line
    // is marked after the lock is released.
    desc->irq_data.chip = chip ? chip : &no_irq_chip;
    irq_put_desc_unlock(desc, flags);
    irq_mark_irq(irq);
    return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = __irq_set_trigger(desc, type);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_common_data.handler_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return;
    // Only bits in IRQF_MODIFY_MASK change, and clr is applied before set, so a bit named in both
    // ends up set.
    desc->status_use_accessors &= ~((u32)clr & IRQF_MODIFY_MASK);
    desc->status_use_accessors |= (u32)set & IRQF_MODIFY_MASK;
    u32 st = desc->status_use_accessors;
    // The irq_data flags are rebuilt from the new status word, so a flag cleared in the status is
    // cleared here too.
    irqd_clear(desc, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
    if (st & IRQ_NO_BALANCING)
        irqd_set(desc, IRQD_NO_BALANCING);
    if (st & IRQ_PER_CPU)
        irqd_set(desc, IRQD_PER_CPU);
    if (st & IRQ_MOVE_PCNTXT)
        irqd_set(desc, IRQD_MOVE_PCNTXT);
    if (st & IRQ_LEVEL)
        irqd_set(desc, IRQD_LEVEL);
    irqd_set(desc, st & IRQ_TYPE_SENSE_MASK);
    irq_put_desc_unlock(desc, flags);
}

static void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
                                 const char *name)
{
    // A null handler means handle_bad_irq; a real handler on a line with no chip is refused with a
    // warning and nothing changes.
    if (!handle) {
        handle = handle_bad_irq;
    } else if (WARN(desc->irq_data.chip == &no_irq_chip, "no chip for irq %u\n", irq_desc_get_irq(desc))) {
        return;
    }
    if (handle == handle_bad_irq) {
        // Installing the bad handler masks and acks the line when it has a real chip, disables it
        // with depth 1, and takes a chained line's action away.
        if (desc->irq_data.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irqd_set(desc, IRQD_DISABLED);
        if (is_chained)
            desc->action = nullptr;
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != handle_bad_irq && is_chained) {
        // The stored trigger type is applied again, and handle_irq is written afterwards, so the
        // chained handler is the one left in place.
        u32 type = irqd_state(desc) & IRQD_TRIGGER_MASK;
        if (type != IRQ_TYPE_NONE) {
            __irq_set_trigger(desc, type);
            desc->handle_irq = handle;
        }
        // A chained line cannot be probed, requested or threaded; it gets the marker action and is
        // started at once, with any pending edge handed to resend.
        desc->status_use_accessors |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        desc->action = &chained_action;
        irq_startup(desc, true);
    }
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    __irq_do_set_handler(desc, handle, is_chained, name);
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    desc->irq_common_data.handler_data = data;
    __irq_do_set_handler(desc, handle, 1, nullptr);
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name)
{
    // These are two separate locked steps: between them the line has the new chip and the old
    // handler.
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

static void irq_cpu_hook(bool online)
{
    for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        unsigned long flags;
        struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
        if (!desc)
            continue;
        struct irq_chip *chip = desc->irq_data.chip;
        void (*hook)(struct irq_data *) = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
        // With IRQCHIP_ONOFFLINE_ENABLED the hook runs only for lines that are not disabled;
        // otherwise it runs for every line whose chip has one.
        if (hook && (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) || !irqd_test(desc, IRQD_DISABLED)))
            hook(&desc->irq_data);
        irq_put_desc_unlock(desc, flags);
    }
}

void irq_cpu_online(void)
{
    irq_cpu_hook(true);
}

void irq_cpu_offline(void)
{
    irq_cpu_hook(false);
}

int irq_chip_compose_msi_msg(struct irq_data *data, void *msg)
{
    if (!data->chip->irq_compose_msi_msg)
        return -ENOSYS;
    data->chip->irq_compose_msi_msg(data, msg);
    return 0;
}

// No chip of this board has a parent device to keep powered.
int irq_chip_pm_get(struct irq_data *data)
{
    return 0;
}

int irq_chip_pm_put(struct irq_data *data)
{
    return 0;
}

// The flow handlers.  Each runs with local interrupts off.

void handle_simple_irq(struct irq_desc *desc) __no_thread_safety_analysis
{
    // The simple flow makes no chip calls at all: no ack, no mask and no end-of-interrupt.
    raw_spin_lock(&desc->lock);
    if (irq_may_run(desc)) {
        clear_probe_marks(desc);
        if (cannot_handle(desc)) {
            // The pending mark lets a later irq_startup with resend replay the interrupt through
            // check_irq_resend.
            desc->istate |= IRQS_PENDING;
        } else {
            kstat_incr_irqs_this_cpu(desc);
            handle_irq_event(desc);
        }
    }
    raw_spin_unlock(&desc->lock);
}

void handle_untracked_irq(struct irq_desc *desc) __no_thread_safety_analysis
{
    raw_spin_lock(&desc->lock);
    if (irq_may_run(desc)) {
        clear_probe_marks(desc);
        if (cannot_handle(desc)) {
            desc->istate |= IRQS_PENDING;
        } else {
            unsigned int flags = 0;
            // Nothing is counted in the statistics, and the actions run with the lock dropped;
            // IRQD_IN_PROGRESS makes irq_may_run turn away a second entry meanwhile.
            desc->istate &= ~IRQS_PENDING;
            irqd_set(desc, IRQD_IN_PROGRESS);
            raw_spin_unlock(&desc->lock);
            __handle_irq_event_percpu(desc, &flags);
            raw_spin_lock(&desc->lock);
            irqd_clear(desc, IRQD_IN_PROGRESS);
        }
    }
    raw_spin_unlock(&desc->lock);
}

void handle_level_irq(struct irq_desc *desc) __no_thread_safety_analysis
{
    raw_spin_lock(&desc->lock);
    // The level stays asserted, so the line is masked and acked before anything else, or it would
    // fire again at once.
    mask_ack_irq(desc);
    if (irq_may_run(desc)) {
        clear_probe_marks(desc);
        if (cannot_handle(desc)) {
            desc->istate |= IRQS_PENDING;
        } else {
            kstat_incr_irqs_this_cpu(desc);
            handle_irq_event(desc);
            // A one-shot thread still running unmasks the line when it ends.
            if (!irqd_test(desc, IRQD_DISABLED) && irqd_test(desc, IRQD_MASKED) && !desc->threads_oneshot)
                unmask_irq(desc);
        }
    }
    raw_spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(struct irq_desc *desc) __no_thread_safety_analysis
{
    struct irq_chip *chip = desc->irq_data.chip;
    raw_spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    clear_probe_marks(desc);
    if (cannot_handle(desc)) {
        desc->istate |= IRQS_PENDING;
        mask_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    // One-shot lines are masked before the handlers run, and they stay masked until the threads
    // finish.
    if (desc->istate & IRQS_ONESHOT)
        mask_irq(desc);
    handle_irq_event(desc);
    // Without one-shot the end-of-interrupt goes out at once. With one-shot and no threads left,
    // it goes out and the line is unmasked. Otherwise it goes out now unless the chip defers it to
    // unmask_threaded_irq.
    if (!(desc->istate & IRQS_ONESHOT)) {
        chip->irq_eoi(&desc->irq_data);
    } else if (!irqd_test(desc, IRQD_DISABLED) && irqd_test(desc, IRQD_MASKED) && !desc->threads_oneshot) {
        chip->irq_eoi(&desc->irq_data);
        unmask_irq(desc);
    } else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
        chip->irq_eoi(&desc->irq_data);
    }
    raw_spin_unlock(&desc->lock);
    return;
out:
    // A line that did not run still gets its end-of-interrupt, unless the chip wants one only for
    // handled interrupts.
    if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
        chip->irq_eoi(&desc->irq_data);
    raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(struct irq_desc *desc) __no_thread_safety_analysis
{
    raw_spin_lock(&desc->lock);
    // Probe marks are cleared before the checks, so autoprobe sees the edge even when it is only
    // recorded.
    clear_probe_marks(desc);
    if (!irq_may_run(desc) || cannot_handle(desc)) {
        // The edge is kept as pending and the line masked and acked; a CPU already inside the loop
        // below sees the mark and runs again.
        desc->istate |= IRQS_PENDING;
        mask_ack_irq(desc);
        raw_spin_unlock(&desc->lock);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    // The ack comes before the handlers, so an edge that arrives while they run is latched as a
    // new one.
    desc->irq_data.chip->irq_ack(&desc->irq_data);
    do {
        // The action can be gone on a later pass; the line is then masked and the loop left.
        if (!desc->action) {
            mask_irq(desc);
            break;
        }
        // Another edge came while the handlers ran and was masked then.
        if ((desc->istate & IRQS_PENDING) && !irqd_test(desc, IRQD_DISABLED) && irqd_test(desc, IRQD_MASKED))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while ((desc->istate & IRQS_PENDING) && !irqd_test(desc, IRQD_DISABLED));
    raw_spin_unlock(&desc->lock);
}

void handle_percpu_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    // The lock is not taken and no state is checked: count, ack, handle and end-of-interrupt.
    kstat_incr_irqs_this_cpu(desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    handle_irq_event_percpu(desc);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    struct irqaction *action = desc->action;
    unsigned int irq = irq_desc_get_irq(desc);
    unsigned int cpu = smp_processor_id();
    kstat_incr_irqs_this_cpu(desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    if (action) {
        // The cookie is a per-CPU variable: each CPU's handler gets its own
        // instance (an image without per-CPU areas has only the one).
        void *dev_id = action->percpu_dev_id;
        if (__per_cpu_offset)
            dev_id = per_cpu_ptr(dev_id, cpu);
        action->handler((int)irq, dev_id);
    } else {
        // When there is no action, a line enabled on this CPU is disabled here, and the spurious
        // interrupt is reported only once.
        bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
        if (enabled)
            irq_percpu_disable(desc, cpu);
        printk_once(KERN_ERR "Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
    }
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned int irq) __no_thread_safety_analysis
{
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    clear_probe_marks(desc);
    if (cannot_handle(desc)) {
        desc->istate |= IRQS_PENDING;
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    irqd_set(desc, IRQD_IN_PROGRESS);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    struct irqaction *action = desc->action;
    // The first action's thread function runs directly in the caller's context, with the lock
    // released and IRQD_IN_PROGRESS set.
    irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
    if (!noirqdebug)
        note_interrupt(desc, ret);
    raw_spin_lock_irqsave(&desc->lock, flags);
    irqd_clear(desc, IRQD_IN_PROGRESS);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

} // extern "C"
