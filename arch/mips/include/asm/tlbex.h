#pragma once
// The TLB exception handler generator.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
void build_tlb_refill_handler(void);

// The generated code's spaces, for the tests that read them back.
extern u32 handle_tlbl_end[], handle_tlbs_end[], handle_tlbm_end[], tlbmiss_handler_setup_pgd_end[];
extern int scratch_reg, pgd_reg;
extern bool fill_includes_sw_bits;
extern unsigned int kscratch_used_mask;
__END_DECLS
