// The common fixup step of every kernel fault path: an instruction with an
// exception-table entry continues at its fixup instead of faulting.
#include <karvo/extable.h>
#include <asm/ptrace.h>

extern "C" int fixup_exception(struct pt_regs *regs)
{
    const struct exception_table_entry *fixup = search_exception_tables(exception_epc(regs));
    if (fixup) {
        regs->cp0_epc = fixup->fixup;
        return 1;
    }
    return 0;
}
