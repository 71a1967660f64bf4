#pragma once
// The address-space record.  Only the members used so far are declared here.
#include <asm/mmu.h>

struct mm_struct {
    mm_context_t context;
};
