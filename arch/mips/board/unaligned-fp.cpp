// Unaligned FP loads and stores (LWC1, LDC1, SWC1, SDC1) of user programs
// that asked for fix-ups: the address-error handler hands them here, and the
// bytes are moved one by one between user memory and the thread's saved FP
// registers.  Kept apart from the rest of the core set-up so that an image
// that links the address-error handler does not drag the clock divider in.
#include <asm/atomic.h>
#include <asm/cpu-info.h>
#include <asm/fpu.h>
#include <asm/fpu_emulator.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <karvo/errno.h>
#include <karvo/sched.h>

extern "C" {

atomic_t orvn_unaligned_fp_count;

// 0 done, -EINVAL when the range is not the task's to touch (the caller
// raises SIGBUS), -EFAULT when a byte could not be copied.
int orvn_unaligned_fp(void __user *addr, unsigned int *insn, struct pt_regs *regs)
{
    unsigned int opcode = *insn >> 26;
    unsigned int ft = (*insn >> 16) & 31;
    // The indexed COP1X forms name their registers elsewhere in the word:
    // taking them for LDC1/SDC1 would move the wrong register's bytes.
    if (opcode != 0x31 && opcode != 0x35 && opcode != 0x39 && opcode != 0x3d)
        return -EINVAL;
    bool is_load = (opcode & 0x3b) == 0x31;
    unsigned long size = (opcode & 0x37) == 0x31 ? 4 : 8;

    // In the 32-bit register model an even/odd pair shares one 64-bit slot,
    // the odd register in its upper word; the slot's bytes are in memory order.
    u8 *reg = (u8 *)&current->thread.fpu.fpr[ft & ~1u];
    if (size == 4 && (ft & 1))
        reg += 4;

    // Make the saved context the current one before it is read or written.
    if (cpu_has_fpu) {
        if (is_fpu_owner())
            _save_fp(current);
        else
            own_fpu(1);
    }

    unsigned long a = (unsigned long)addr;
    if (!__access_ok(a, size))
        return -EINVAL;

    u8 __user *p = (u8 __user *)addr;
    for (unsigned long i = 0; i < size; i++) {
        int err;
        if (is_load) {
            u8 b;
            err = __get_user(b, p + i);
            if (!err)
                reg[i] = b;
        } else {
            err = __put_user(reg[i], p + i);
        }
        if (err)
            return -EFAULT;
    }

    if (is_load && is_fpu_owner())
        _restore_fp(current);

    atomic_inc(&orvn_unaligned_fp_count);
    return 0;
}

} // extern "C"
