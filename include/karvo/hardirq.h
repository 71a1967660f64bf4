#pragma once
// Hard-interrupt entry and exit accounting.  Only what the architecture's
// interrupt entry uses so far is declared here.
#include <karvo/compiler.h>
#include <karvo/preempt.h>

// The interrupt core's, weak until it is linked in; without it there are no
// softirqs, and entering and leaving only count the hard-interrupt section.
__BEGIN_DECLS
void irq_enter(void) __weak;
// Leaves the hard-interrupt section and runs pending softirqs.
void irq_exit(void) __weak;
__END_DECLS
