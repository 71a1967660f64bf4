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

// A frame from user mode: Status had KSU = user.
static __always_inline int user_mode(const struct pt_regs *regs)
{
    return (regs->cp0_status & 0x18) == 0x10;
}

// The address of the instruction that raised the exception: EPC names the
// branch when the faulting instruction sits in its delay slot.
static __always_inline unsigned long exception_epc(const struct pt_regs *regs)
{
    return regs->cp0_epc + ((regs->cp0_cause & CAUSEF_BD) ? 4 : 0);
}

static __always_inline int delay_slot(const struct pt_regs *regs)
{
    return (regs->cp0_cause & CAUSEF_BD) != 0;
}

#define instruction_pointer(regs) ((regs)->cp0_epc)
#define user_stack_pointer(regs) ((regs)->regs[29])

__BEGIN_DECLS
// The oops report of a kernel fault: kills the current task or panics.
__noreturn void die(const char *str, struct pt_regs *regs);
void show_regs(struct pt_regs *regs);
void __show_regs(const struct pt_regs *regs);
void show_registers(struct pt_regs *regs);
void show_code(unsigned int __user *pc);
__END_DECLS

static inline void die_if_kernel(const char *str, struct pt_regs *regs)
{
    if (unlikely(!user_mode(regs)))
        die(str, regs);
}
