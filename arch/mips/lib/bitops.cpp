// Atomic bit operations for cores without LL/SC: atomic with respect to the
// local CPU only, by holding interrupts off around the read-modify-write.
#include <asm/bitops.h>
#include <asm/irqflags.h>

// Index of the 32-bit word that holds bit nr: bit 40 is in addr[1], since 40 >> 5 = 1.
#define WORD(nr, addr) ((addr) + ((nr) >> 5))
// Mask of bit nr within its word: bit 40 gives 1ul << (40 & 31) = 0x100.
#define MASK(nr) (1ul << ((nr) & 31))

void __mips_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    volatile unsigned long *a = WORD(nr, addr);
    // Interrupts go off before the load, so no handler on this CPU can write the word between the
    // read and the write-back. The restore puts back the saved state instead of enabling, so a
    // call made with interrupts already off leaves them off.
    unsigned long flags = arch_local_irq_save();
    *a = *a | MASK(nr);
    arch_local_irq_restore(flags);
}

void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    volatile unsigned long *a = WORD(nr, addr);
    unsigned long flags = arch_local_irq_save();
    *a = *a & ~MASK(nr);
    arch_local_irq_restore(flags);
}

void __mips_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    volatile unsigned long *a = WORD(nr, addr);
    unsigned long flags = arch_local_irq_save();
    *a = *a ^ MASK(nr);
    arch_local_irq_restore(flags);
}

int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    volatile unsigned long *a = WORD(nr, addr);
    unsigned long flags = arch_local_irq_save();
    // The word is read once inside the interrupts-off window, and the result comes from this copy,
    // so it shows the bit as it was just before this write.
    unsigned long old = *a;
    *a = old | MASK(nr);
    arch_local_irq_restore(flags);
    return (old & MASK(nr)) != 0;
}

int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
    // Uses the plain test-and-set: 1 means the bit was already set, 0 means this call set it.
    return __mips_test_and_set_bit(nr, addr);
}

int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    volatile unsigned long *a = WORD(nr, addr);
    unsigned long flags = arch_local_irq_save();
    unsigned long old = *a;
    *a = old & ~MASK(nr);
    arch_local_irq_restore(flags);
    return (old & MASK(nr)) != 0;
}

int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    volatile unsigned long *a = WORD(nr, addr);
    unsigned long flags = arch_local_irq_save();
    unsigned long old = *a;
    *a = old ^ MASK(nr);
    arch_local_irq_restore(flags);
    return (old & MASK(nr)) != 0;
}
