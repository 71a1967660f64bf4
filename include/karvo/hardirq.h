#pragma once
// Hard-interrupt entry and exit accounting.  Only what the architecture's
// interrupt entry uses so far is declared here.
#include <karvo/compiler.h>
#include <karvo/preempt.h>

__BEGIN_DECLS
void irq_enter(void);
// Leaves the hard-interrupt section and runs pending softirqs.
void irq_exit(void);
__END_DECLS
