// Switching the address space a CPU runs in: the address space gets an ASID
// of the current generation on this CPU, EntryHi takes it, and the refill
// handler walks the new page directory.
#include <karvo/cpumask.h>
#include <karvo/irqflags.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>

extern "C" {

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags = arch_local_irq_save();
    // An ASID of an older generation may have been handed out again.
    if ((cpu_context(cpu, next) ^ asid_cache(cpu)) & ASID_VERSION_MASK)
        get_new_mmu_context(next, cpu);
    write_c0_entryhi(cpu_asid(cpu, next));
    tlbmiss_handler_setup_pgd((unsigned long)next->pgd);
    if (prev && prev != next)
        cpumask_clear_cpu(cpu, mm_cpumask(prev));
    cpumask_set_cpu(cpu, mm_cpumask(next));
    arch_local_irq_restore(flags);
}

} // extern "C"
