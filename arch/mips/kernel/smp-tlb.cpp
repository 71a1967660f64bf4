// The TLB shoot-downs: every online CPU's TLB against a change of the page
// tables, sparing the interrupt where an address space has one user.
#include <karvo/atomic.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>

#include <karvo/irqflags.h>
#include <karvo/missing.h>

// The other online CPUs, waiting.  Images without the cross-CPU call code
// run one CPU, which has no other to reach.
static void on_other_cpus(smp_call_func_t func, void *info)
{
    if (smp_call_function)
        smp_call_function(func, info, 1);
    else if (num_online_cpus() > 1)
        call_missing("smp_call_function: the other CPUs' TLBs");
}

static void on_all_cpus(smp_call_func_t func, void *info)
{
    unsigned long flags;
    on_other_cpus(func, info);
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
}

extern "C" {
// The only user is the caller: the other CPUs take a fresh ASID before they
// next run it, so they need no interrupt.
static bool mm_is_private(struct mm_struct *mm)
{
    return atomic_read(&mm->mm_users) == 1 && current->mm == mm;
}

static void drop_other_contexts(struct mm_struct *mm, unsigned long value)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if ((int)cpu != smp_processor_id() && cpu_context(cpu, mm))
            cpu_context(cpu, mm) = value;
    }
}

static void flush_tlb_all_ipi(void *info) { local_flush_tlb_all(); }

void flush_tlb_all(void)
{
    on_all_cpus(flush_tlb_all_ipi, nullptr);
}

static void flush_tlb_mm_ipi(void *mm) { local_flush_tlb_mm((struct mm_struct *)mm); }

void flush_tlb_mm(struct mm_struct *mm)
{
    if (mm_is_private(mm))
        drop_other_contexts(mm, 0);
    else
        on_other_cpus(flush_tlb_mm_ipi, mm);
    local_flush_tlb_mm(mm);
}

struct flush_tlb_data {
    struct vm_area_struct *vma;
    unsigned long addr1;
    unsigned long addr2;
};

static void flush_tlb_range_ipi(void *info)
{
    struct flush_tlb_data *fd = (struct flush_tlb_data *)info;
    local_flush_tlb_range(fd->vma, fd->addr1, fd->addr2);
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct mm_struct *mm = vma->vm_mm;
    if (mm_is_private(mm)) {
        // An executable mapping may sit in another CPU's instruction path:
        // it loses its context there; otherwise a stale one is enough.
        drop_other_contexts(mm, (vma->vm_flags & VM_EXEC) ? 0 : 1);
    } else {
        struct flush_tlb_data fd = {vma, start, end};
        on_other_cpus(flush_tlb_range_ipi, &fd);
    }
    local_flush_tlb_range(vma, start, end);
}

static void flush_tlb_kernel_range_ipi(void *info)
{
    struct flush_tlb_data *fd = (struct flush_tlb_data *)info;
    local_flush_tlb_kernel_range(fd->addr1, fd->addr2);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    struct flush_tlb_data fd = {nullptr, start, end};
    on_all_cpus(flush_tlb_kernel_range_ipi, &fd);
}

static void flush_tlb_page_ipi(void *info)
{
    struct flush_tlb_data *fd = (struct flush_tlb_data *)info;
    local_flush_tlb_page(fd->vma, fd->addr1);
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long page)
{
    if (mm_is_private(vma->vm_mm)) {
        drop_other_contexts(vma->vm_mm, 1);
    } else {
        struct flush_tlb_data fd = {vma, page, 0};
        on_other_cpus(flush_tlb_page_ipi, &fd);
    }
    local_flush_tlb_page(vma, page);
}

static void flush_tlb_one_ipi(void *info) { local_flush_tlb_one((unsigned long)info); }

void flush_tlb_one(unsigned long vaddr)
{
    on_other_cpus(flush_tlb_one_ipi, (void *)vaddr);
    local_flush_tlb_one(vaddr);
}
}
