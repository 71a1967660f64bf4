#pragma once
// The exception frame: every entry into the kernel saves the interrupted
// registers here, and the entry code, the TLB handlers and the register
// reports address it by these offsets.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS

struct pt_regs {
    unsigned long pad0[8];      // o32 argument area of the handler called with the frame
    unsigned long regs[32];
    unsigned long cp0_status;
    unsigned long hi;
    unsigned long lo;
    unsigned long cp0_badvaddr;
    unsigned long cp0_cause;
    unsigned long cp0_epc;
};
static_assert(sizeof(struct pt_regs) == 184, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, regs) == 32, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, cp0_epc) == 180, "pt_regs layout");

__END_DECLS

// Cause register: the exception was taken in a branch delay slot.
#define CAUSEB_BD 31
#define CAUSEF_BD (1ul << CAUSEB_BD)
