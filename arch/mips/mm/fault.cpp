// TLB faults the generated handlers could not resolve: the kernel's view of
// the vmalloc window is repaired from the kernel page directory, user faults
// go to the address-space code or become SIGSEGV and SIGBUS, and a kernel
// access to a bad address continues at its fixup or ends in an oops.
#include <karvo/bug.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/panic.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/smp.h>
#include <karvo/string.h>
#include <asm/cpu-info.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

extern "C" {
int show_unhandled_signals = 1;
int fixup_exception(struct pt_regs *regs);
// The address-space code's; until it is in the image the kernel's page
// directory is swapper_pg_dir itself.
extern struct mm_struct init_mm __weak;
// Weak here so that images of the exception code alone need not carry the
// address-space code; the kernel always has it.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) __weak;
int expand_stack(struct vm_area_struct *vma, unsigned long address) __weak;
unsigned int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags) __weak;
void print_vma_addr(const char *prefix, unsigned long ip) __weak;
}

#define HZ 1000

static bool faulthandler_disabled(void)
{
    return current->pagefault_disabled || preempt_count() != 0;
}

static void send_sig_fault(int sig, int code, unsigned long address, struct task_struct *tsk)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_code = code;
    info.si_addr = (void __user *)address;
    force_sig_info(sig, &info, tsk);
}

// The whole of a fault, lock taken and released on the paths below.
extern "C" __no_thread_safety_analysis void do_page_fault(struct pt_regs *regs, unsigned long write,
                                                          unsigned long address)
{
    static DEFINE_RATELIMIT_STATE(ratelimit_state, 5 * HZ, 10);
    const int field = 2 * sizeof(unsigned long);
    struct task_struct *tsk = current;
    struct mm_struct *mm = tsk->mm;
    struct vm_area_struct *vma;
    unsigned int flags = FF_ALLOW_RETRY | FF_KILLABLE;
    int si_code = SEGV_MAPERR;
    int fault;

    // The vmalloc window: only the page directory of the running address
    // space may lack the entry that the kernel's own directory has.
    if (unlikely(address >= VMALLOC_START && address <= VMALLOC_END)) {
        unsigned int offset = pgd_index(address);
        pgd_t *pgd = (pgd_t *)pgd_current[raw_smp_processor_id()] + offset;
        pgd_t *pgd_k = (&init_mm ? init_mm.pgd : swapper_pg_dir) + offset;
        *pgd = *pgd_k;
        if (*pgd_k == (pgd_t)invalid_pte_table)
            goto no_context;
        if (!pte_present(*pte_offset(pgd_k, address)))
            goto no_context;
        return;
    }

    if (faulthandler_disabled() || !mm)
        goto bad_area_nosemaphore;
    if (!find_vma || !expand_stack || !handle_mm_fault) {
        call_missing("the address-space code: a fault on a user address space");
        goto bad_area_nosemaphore;
    }

    if (user_mode(regs))
        flags |= FF_USER;
retry:
    down_read(&mm->mmap_sem);
    vma = find_vma(mm, address);
    if (!vma)
        goto bad_area;
    if (vma->vm_start > address) {
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto bad_area;
        if (expand_stack(vma, address))
            goto bad_area;
    }

    // The area exists: a refusal from here on is an access error.
    si_code = SEGV_ACCERR;
    if (write) {
        if (!(vma->vm_flags & VM_WRITE))
            goto bad_area;
        flags |= FF_WRITE;
    } else if (cpu_has_rixi) {
        // EPC equal to the address: the instruction fetch itself faulted.
        if (address == regs->cp0_epc && !(vma->vm_flags & VM_EXEC))
            goto bad_area;
        if (!(vma->vm_flags & VM_READ) && exception_epc(regs) != address)
            goto bad_area;
    } else if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
        goto bad_area;
    }

    fault = handle_mm_fault(vma, address, flags);
    // The lock was dropped by the retry; a dying task does not retry.
    if ((fault & FR_RETRY) && fatal_signal_pending(current))
        return;

    if (unlikely(fault & FR_ERROR)) {
        if (fault & FR_OOM)
            goto out_of_memory;
        if (fault & FR_SIGSEGV)
            goto bad_area;
        if (fault & FR_SIGBUS)
            goto do_sigbus;
        BUG();
    }
    if (flags & FF_ALLOW_RETRY) {
        if (fault & FR_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
        if (fault & FR_RETRY) {
            flags &= ~FF_ALLOW_RETRY;
            flags |= FF_TRIED;
            goto retry;
        }
    }
    up_read(&mm->mmap_sem);
    return;

bad_area:
    up_read(&mm->mmap_sem);
bad_area_nosemaphore:
    if (user_mode(regs)) {
        tsk->thread.cp0_badvaddr = address;
        tsk->thread.error_code = write;
        if (show_unhandled_signals && (!unhandled_signal || unhandled_signal(tsk, SIGSEGV)) &&
            __ratelimit(&ratelimit_state)) {
            pr_info("do_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx\n", tsk->comm,
                    write ? "write access to" : "read access from", field, address);
            pr_info("epc = %0*lx in", field, regs->cp0_epc);
            if (print_vma_addr)
                print_vma_addr(KERN_CONT " ", regs->cp0_epc);
            pr_cont("\n");
            pr_info("ra  = %0*lx in", field, regs->regs[31]);
            if (print_vma_addr)
                print_vma_addr(KERN_CONT " ", regs->regs[31]);
            pr_cont("\n");
        }
        tsk->thread.trap_nr = (regs->cp0_cause >> 2) & 0x1f;
        send_sig_fault(SIGSEGV, si_code, address, tsk);
        return;
    }

no_context:
    if (fixup_exception(regs)) {
        current->thread.cp0_baduaddr = address;
        return;
    }
    bust_spinlocks(1);
    printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, "
                      "epc == %0*lx, ra == %0*lx\n",
           raw_smp_processor_id(), field, address, field, regs->cp0_epc, field, regs->regs[31]);
    die("Oops", regs);

out_of_memory:
    up_read(&mm->mmap_sem);
    if (!user_mode(regs))
        goto no_context;
    // handle_mm_fault said so, and the out-of-memory handling comes with it.
    if (pagefault_out_of_memory)
        pagefault_out_of_memory();
    return;

do_sigbus:
    up_read(&mm->mmap_sem);
    if (!user_mode(regs))
        goto no_context;
    tsk->thread.cp0_badvaddr = address;
    tsk->thread.trap_nr = (regs->cp0_cause >> 2) & 0x1f;
    send_sig_fault(SIGBUS, BUS_ADRERR, address, tsk);
}
