#pragma once
// The idle wait and the interrupt entry that closes its race.
#include <karvo/compiler.h>

__BEGIN_DECLS
extern void (*cpu_wait)(void);
void r4k_wait(void);
void r4k_wait_irqoff(void);
void __r4k_wait(void);
void check_wait(void);
void arch_cpu_idle(void);
__END_DECLS
