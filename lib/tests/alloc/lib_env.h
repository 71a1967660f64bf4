#pragma once
// What the container and counter suites stand on.  In a bare image: the
// memory suites' environment, booted afresh for each case, whose RCU keeps
// callbacks until the case ends a grace period.  In the booted kernel: the
// kernel's own allocators, per-CPU areas and caches, set up once at boot;
// while RCU is not in the image, what lock-free readers may hold is freed at
// once.  Cases that need the bare environment's controls (a second CPU of
// the case's own, a dry page allocator, counted warnings, a held grace
// period) are built into the bare image only.
#include <karvo/idr.h>
#include <karvo/list.h>
#include <karvo/radix-tree.h>
#include <karvo/rcupdate.h>
#include <karvo/scatterlist.h>

#ifdef KARVO_BARE
#include "../../../mm/tests/alloc_env.h"

class lib_test_boot {
public:
    lib_test_boot()
    {
        radix_tree_init();
        idr_init_cache();
        (void)sg_pool_init();
    }
    void become_cpu(unsigned int cpu) { boot_.become_cpu(cpu); }

private:
    alloc_test_boot boot_;
};

inline void lib_grace_period(void)
{
    alloc_rcu_grace_period();
}
#else
#include <karvo/cpumask.h>
#include <karvo/sched.h>

// The kernel booted once, for every case.  The cases read CPU 0's share of
// the per-CPU counts and tags, so the case runs on CPU 0 whichever CPU the
// suite's task was on, and gets its own CPUs back at the end.
class lib_test_boot {
public:
    lib_test_boot()
    {
        if (!set_cpus_allowed_ptr)
            return;
        cpumask_copy(&allowed_, &current->cpus_allowed);
        pinned_ = set_cpus_allowed_ptr(current, cpumask_of(0)) == 0;
    }
    ~lib_test_boot()
    {
        if (pinned_)
            (void)set_cpus_allowed_ptr(current, &allowed_);
    }
    lib_test_boot(const lib_test_boot &) = delete;
    lib_test_boot &operator=(const lib_test_boot &) = delete;

private:
    struct cpumask allowed_;
    bool pinned_ = false;
};

// Every callback queued so far has run.
inline void lib_grace_period(void)
{
    if (rcu_barrier)
        rcu_barrier();
}
#endif

inline bool lib_list_holds(struct list_head *head, struct list_head *node)
{
    for (struct list_head *p = head->next; p != head; p = p->next)
        if (p == node)
            return true;
    return false;
}
