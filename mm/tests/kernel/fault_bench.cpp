// The guest side of the fault benchmark: an address space of its own, one
// write to each of `pages` fresh anonymous pages, then a copy of the address
// space and one write to each page again, which copies it.  The host counts
// the guest instructions from each mark_begin to the following mark_end.
#include <karvo/compiler.h>
#include <karvo/err.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/sched.h>
#include <asm/uaccess.h>

extern "C" {
struct mm_struct *mm_alloc(void);
struct mm_struct *dup_mm(struct task_struct *tsk);
void mmput(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm);

// Marks for the host: empty, never inlined, so that their addresses are
// where the host stops.
noinline void mm_fault_bench_mark_begin(void)
{
    __asm__ __volatile__("" ::: "memory");
}

noinline void mm_fault_bench_mark_end(void)
{
    __asm__ __volatile__("" ::: "memory");
}

// 0 when every write went through; phase 1 anonymous faults, phase 2
// copy-on-write faults, each one begin/end pair per page.
int mm_fault_bench_run(unsigned int pages)
{
    struct mm_struct *mm = mm_alloc();
    if (!mm)
        return -1;
    arch_pick_mmap_layout(mm);
    use_mm(mm);
    unsigned long a = vm_mmap(nullptr, 0, pages << PAGE_SHIFT, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    if (IS_ERR_VALUE(a))
        return -2;
    int bad = 0;
    // The table page is there before the first measured fault.
    bad |= put_user(0u, (u32 __user *)(a + (pages << PAGE_SHIFT) - 4));
    for (unsigned int i = 0; i + 1 < pages; i++) {
        mm_fault_bench_mark_begin();
        bad |= put_user(i, (u32 __user *)(a + (i << PAGE_SHIFT)));
        mm_fault_bench_mark_end();
    }
    struct mm_struct *child = dup_mm(current);
    if (!child)
        return -3;
    for (unsigned int i = 0; i + 1 < pages; i++) {
        mm_fault_bench_mark_begin();
        bad |= put_user(i + 1, (u32 __user *)(a + (i << PAGE_SHIFT)));
        mm_fault_bench_mark_end();
    }
    mmput(child);
    return bad ? -4 : 0;
}

} // extern "C"
