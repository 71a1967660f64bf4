// The common fixup step of every kernel fault path: an instruction with an
// exception-table entry continues at its fixup instead of faulting.
#include <karvo/extable.h>
#include <asm/ptrace.h>

extern "C" {
// The copy engine behind memcpy and the user copies (arch/mips/lib/memcpy.S).
extern const char __copy_user_common[] __weak;
extern const char __copy_user_end[] __weak;
}

// The engine's v1 when memcpy or memmove runs it.
constexpr unsigned long COPY_ENGINE_KERNEL = 2;

// memcpy and memmove share the engine's table entries with the user copies
// but are no user copy: their callers set no source end, so the fixups
// would count and zero a garbage length, and the bad access would go
// unreported.  A fault in them is the kernel's own and must end in an oops.
static bool kernel_copy_fault(const struct pt_regs *regs, unsigned long epc)
{
    unsigned long start = (unsigned long)__copy_user_common;
    unsigned long end = (unsigned long)__copy_user_end;
    return epc >= start && epc < end && regs->regs[3] == COPY_ENGINE_KERNEL;
}

extern "C" int fixup_exception(struct pt_regs *regs)
{
    unsigned long epc = exception_epc(regs);
    if (kernel_copy_fault(regs, epc))
        return 0;
    const struct exception_table_entry *fixup = search_exception_tables(epc);
    if (fixup) {
        regs->cp0_epc = fixup->fixup;
        return 1;
    }
    return 0;
}
