// Whether the current task is the only user of its address space, so that
// it may change what the space shares (its keyrings, say) without telling
// anyone.
#include <karvo/mm_types.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <asm/atomic.h>
#include <asm/barrier.h>

extern "C" bool current_is_single_threaded(void)
{
    struct task_struct *task = current;
    struct mm_struct *mm = task->mm;

    if (atomic_read(&task->signal->live) != 1)
        return false;
    if (atomic_read(&mm->mm_users) == 1)
        return true;

    // Other users may be processes sharing the space without sharing the
    // thread group (a clone without CLONE_THREAD): look at every one.
    bool single = true;
    struct task_struct *p, *t;
    rcu_read_lock();
    for_each_process(p) {
        if ((p->flags & PF_KTHREAD) || p == task->group_leader)
            continue;
        for_each_thread(p, t) {
            struct mm_struct *tmm = READ_ONCE(t->mm);
            if (tmm == mm) {
                single = false;
                goto found;
            }
            // Threads of one process share one space: the first that has
            // one answers for the process.
            if (tmm)
                break;
            // An exiting thread has dropped its space; look at the next.
            smp_rmb();
        }
    }
found:
    rcu_read_unlock();
    return single;
}
