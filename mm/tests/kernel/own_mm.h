// A test body run by a kernel thread of its own with a fresh address space,
// so that what the body maps and faults is all that space holds.
#pragma once

#include <karvo/completion.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/signal_types.h>

extern "C" {
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm);
}

namespace karvo::test {

struct mm_run {
    void (*body)(struct ktest *t, struct mm_struct *mm);
    struct ktest *t;
    bool as_process;
    struct completion done;
};

inline int run_in_own_mm(void *data)
{
    struct mm_run *r = (struct mm_run *)data;
    struct mm_struct *mm = mm_alloc();
    if (mm) {
        arch_pick_mmap_layout(mm);
        use_mm(mm);
        // Proc shows no address space of a kernel thread: while the body
        // runs, this one can pass for a process of its own.
        unsigned int kthread = current->flags & PF_KTHREAD;
        if (r->as_process)
            current->flags &= ~PF_KTHREAD;
        r->body(r->t, mm);
        current->flags |= kthread;
        unuse_mm(mm);
        mmput(mm);
    } else {
        KTEST_FAIL(r->t, "no address space");
    }
    complete(&r->done);
    do_exit(0);
}

inline void in_own_mm(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm),
                      bool as_process = false)
{
    struct mm_run r;
    r.body = body;
    r.t = t;
    r.as_process = as_process;
    init_completion(&r.done);
    long pid = kernel_thread(run_in_own_mm, &r, SIGCHLD);
    KTEST_ASSERT_TRUE(t, pid > 0);
    wait_for_completion(&r.done);
}

} // namespace karvo::test
