#pragma once
// Reports of the TLB state, for the machine-check handler.
#include <karvo/compiler.h>

__BEGIN_DECLS
void dump_tlb_regs(void);
void dump_tlb_all(void);
__END_DECLS
