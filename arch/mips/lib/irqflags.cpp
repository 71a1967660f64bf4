// The interrupt-flag routines are inline (asm/irqflags.h); this keeps one
// out-of-line copy of each in the image, for callers that need an address
// and for the symbol table.
#include <asm/irqflags.h>

__used static void *const irqflags_routines[] = {
    (void *)arch_local_irq_disable,
    (void *)arch_local_irq_save,
    (void *)arch_local_irq_restore,
};
