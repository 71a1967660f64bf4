// Borrowed address spaces: a kernel thread works on a user's memory by
// taking the address space over for a while.
#include <karvo/atomic.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>

extern "C" {
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void __mmdrop(struct mm_struct *mm);

// A kernel thread takes an address space over (to work on a user's memory).
void use_mm(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    struct mm_struct *active_mm = tsk->active_mm;
    if (active_mm != mm) {
        atomic_inc(&mm->mm_count);
        tsk->active_mm = mm;
    }
    tsk->mm = mm;
    switch_mm(active_mm, mm, tsk);
    if (active_mm && active_mm != mm && atomic_dec_and_test(&active_mm->mm_count))
        __mmdrop(active_mm);
}

// And gives it back, staying on it lazily until the next switch.
void unuse_mm(struct mm_struct *mm)
{
    current->mm = nullptr;
}

} // extern "C"
