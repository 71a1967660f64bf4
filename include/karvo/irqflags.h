#pragma once
// Local interrupt control for the running CPU.
#include <asm/irqflags.h>

#define local_irq_enable() arch_local_irq_enable()
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_save(flags)            \
    do {                                 \
        (flags) = arch_local_irq_save(); \
    } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags)            \
    do {                                   \
        (flags) = arch_local_save_flags(); \
    } while (0)
#define irqs_disabled() arch_irqs_disabled()
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)

#ifdef __cplusplus
// Interrupts off for the guard's scope, the previous state restored on every exit.
class local_irq_save_guard {
public:
    local_irq_save_guard() : flags_(arch_local_irq_save()) {}
    ~local_irq_save_guard() { arch_local_irq_restore(flags_); }
    local_irq_save_guard(const local_irq_save_guard &) = delete;
    local_irq_save_guard &operator=(const local_irq_save_guard &) = delete;

private:
    unsigned long flags_;
};
#endif
