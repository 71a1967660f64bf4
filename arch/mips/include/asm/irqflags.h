#pragma once
// The local interrupt-enable state.  A saved flags value is the whole Status
// word; restoring it puts back only its IE bit, so the interrupt mask, the
// exception level and the mode are never changed by a restore.
#include <karvo/compiler.h>
#include <asm/hazards.h>
#include <asm/mipsregs.h>

__BEGIN_DECLS
void arch_local_irq_disable(void);
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
__END_DECLS

static __always_inline void arch_local_irq_enable(void)
{
    // IE on; EXL, ERL and the mode bits off, as the disable side leaves them.
    unsigned int status = read_c0_status();
    write_c0_status((status | 0x1f) ^ 0x1e);
    irq_enable_hazard();
}

static __always_inline unsigned long arch_local_save_flags(void)
{
    return read_c0_status();
}

static __always_inline int arch_irqs_disabled_flags(unsigned long flags)
{
    return !(flags & ST0_IE);
}

static __always_inline int arch_irqs_disabled(void)
{
    return arch_irqs_disabled_flags(arch_local_save_flags());
}
