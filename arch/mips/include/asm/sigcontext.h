#pragma once
// The saved context of an o32 signal frame (592 bytes).  Every field is part
// of the user ABI; 64-bit slots hold a 32-bit register zero-extended.
#include <karvo/types.h>

struct sigcontext {
    u32 sc_regmask;   // reserved0: neither written nor read
    u32 sc_status;    // reserved1: neither written nor read
    u64 sc_pc;
    u64 sc_regs[32];  // slot 0 is written as 0 and never restored
    u64 sc_fpregs[32];
    u32 sc_acx;       // neither written nor read
    u32 sc_fpc_csr;
    u32 sc_fpc_eir;   // neither written nor read
    u32 sc_used_math; // USED_FP and the register-model bits
    u32 sc_dsp;
    u32 sc_pad0;
    u64 sc_mdhi;
    u64 sc_mdlo;
    u32 sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;
};
static_assert(sizeof(struct sigcontext) == 592, "the o32 saved context is 592 bytes");
static_assert(__builtin_offsetof(struct sigcontext, sc_pc) == 8, "pc at 8");
static_assert(__builtin_offsetof(struct sigcontext, sc_regs) == 16, "gregs at 16");
static_assert(__builtin_offsetof(struct sigcontext, sc_fpregs) == 272, "fpregs at 272");
static_assert(__builtin_offsetof(struct sigcontext, sc_acx) == 528, "acx at 528");
static_assert(__builtin_offsetof(struct sigcontext, sc_fpc_csr) == 532, "fcsr at 532");
static_assert(__builtin_offsetof(struct sigcontext, sc_used_math) == 540, "fp_used at 540");
static_assert(__builtin_offsetof(struct sigcontext, sc_dsp) == 544, "dsp_control at 544");
static_assert(__builtin_offsetof(struct sigcontext, sc_mdhi) == 552, "hi at 552");
static_assert(__builtin_offsetof(struct sigcontext, sc_mdlo) == 560, "lo at 560");
static_assert(__builtin_offsetof(struct sigcontext, sc_hi1) == 568, "the DSP accumulators at 568");

// sc_used_math values.
#define USED_FP (1 << 0)
#define USED_FR1 (1 << 1)
#define USED_HYBRID_FPRS (1 << 2)
#define USED_EXTCONTEXT (1 << 3)

// The records of an extended context after the frame's signal mask.
#define END_EXTCONTEXT_MAGIC 0x78454e44u
#define MSA_EXTCONTEXT_MAGIC 0x784d5341u
