#pragma once
// The local interrupt-enable state.  A saved flags value is the whole Status
// word; restoring it puts back only its IE bit, so the interrupt mask, the
// exception level and the mode are never changed by a restore.
//
// Inline: every lock, atomic fall-back and per-CPU list runs them, and a
// call costs more than the sequence.  Each Status write is followed by the
// three no-operations and the hazard barrier before anything else runs; the
// Status writes clobber memory, so no access moves across them.
#include <karvo/compiler.h>
#include <asm/hazards.h>
#include <asm/mipsregs.h>

__BEGIN_DECLS

__always_inline void arch_local_irq_disable(void)
{
    unsigned int status = read_c0_status();
    write_c0_status(status & ~0x1fu);
    irq_disable_hazard();
}

__always_inline unsigned long arch_local_irq_save(void)
{
    unsigned int status = read_c0_status();
    write_c0_status(status & ~0x1fu);
    irq_disable_hazard();
    return status;
}

__always_inline void arch_local_irq_restore(unsigned long flags)
{
    unsigned int status = read_c0_status();
    write_c0_status((status & ~0x1fu) | (flags & ST0_IE));
    irq_disable_hazard();
}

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
