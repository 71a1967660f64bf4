#pragma once
// TLB maintenance.  Only what is used so far is declared here.
#include <karvo/compiler.h>

__BEGIN_DECLS
// Flushes a kernel virtual range from the TLB of every online CPU.
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_all(void);
__END_DECLS
