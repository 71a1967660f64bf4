#pragma once
// The o32 user context of a real-time signal frame.
#include <karvo/signal_types.h>
#include <asm/sigcontext.h>

struct ucontext {
    unsigned long uc_flags;
    struct ucontext *uc_link;
    stack_t uc_stack;
    u32 uc_pad; // uc_mcontext starts 8-byte aligned at frame offset 176
    struct sigcontext uc_mcontext;
    sigset_t uc_sigmask;
};
static_assert(__builtin_offsetof(struct ucontext, uc_stack) == 8, "uc_stack at 8");
static_assert(__builtin_offsetof(struct ucontext, uc_mcontext) == 24, "uc_mcontext at 24");
static_assert(__builtin_offsetof(struct ucontext, uc_sigmask) == 616, "uc_sigmask at 616");

// The two o32 frames, from the new user sp.
struct sigframe {
    u32 sf_ass[4];  // argument save space for the handler's callees
    u32 sf_pad[2];
    struct sigcontext sf_sc;
    sigset_t sf_mask;
};
static_assert(sizeof(struct sigframe) == 632, "the o32 signal frame is 632 bytes");
static_assert(__builtin_offsetof(struct sigframe, sf_sc) == 24, "the context at 24");
static_assert(__builtin_offsetof(struct sigframe, sf_mask) == 616, "the mask at 616");

struct rt_sigframe {
    u32 rs_ass[4];
    u32 rs_pad[2];
    siginfo_t rs_info;
    struct ucontext rs_uc;
};
static_assert(sizeof(struct rt_sigframe) == 784, "the o32 real-time frame is 784 bytes");
static_assert(__builtin_offsetof(struct rt_sigframe, rs_info) == 24, "the information at 24");
static_assert(__builtin_offsetof(struct rt_sigframe, rs_uc) == 152, "the user context at 152");
static_assert(__builtin_offsetof(struct rt_sigframe, rs_uc.uc_stack) == 160, "uc_stack at 160");
static_assert(__builtin_offsetof(struct rt_sigframe, rs_uc.uc_mcontext) == 176, "uc_mcontext at 176");
static_assert(__builtin_offsetof(struct rt_sigframe, rs_uc.uc_sigmask) == 768, "uc_sigmask at 768");

struct ksignal;
struct pt_regs;
struct mips_vdso_image;

// The signal ABI of a thread (its thread.abi): the frame builders, the
// restart call and where the FP fields sit in the saved context.
struct mips_abi {
    int (*setup_frame)(void __user *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
    int (*setup_rt_frame)(void __user *sig_return, struct ksignal *ksig, struct pt_regs *regs,
                          sigset_t *set);
    const unsigned long restart;
    unsigned int off_sc_fpregs;
    unsigned int off_sc_fpc_csr;
    unsigned int off_sc_used_math;
    const struct mips_vdso_image *vdso;
};
