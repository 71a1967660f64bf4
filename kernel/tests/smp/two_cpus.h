// What the two-CPU suites share: CPU 1 brought back before a case that
// needs it, since an earlier case may have left it offline, and the skip
// of a case that finds it missing.
#pragma once

#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/sched.h>
#include <karvo/ktest.h>

inline int bring_up_cpu1(struct ktest *t)
{
    if (cpu_online(1) || !cpu_present(1))
        return 0;
    int err = cpu_up(1);
    if (err)
        ktest_log_str(t, "cpu_up(1) failed");
    return err;
}

// A case that needs both CPUs skips, by name, when CPU 1 is not there.
inline bool both_online(struct ktest *t)
{
    if (num_online_cpus() == 2)
        return true;
    ktest_skip(t, "CPU 1 is not online");
    return false;
}

// The cases measure and wait from CPU 0: interrupts they count are sent to
// CPU 1, and the kernel does not preempt a kernel thread, so one that
// busy-waited on CPU 1 for that CPU's workers would starve them.  With CPU 1
// left online between cases, the scheduler may have placed this thread
// there.  The allowed CPUs are given back after the case.
inline struct cpumask two_cpus_allowed_before;

inline int bring_up_cpu1_run_on_cpu0(struct ktest *t)
{
    int err = bring_up_cpu1(t);
    if (err)
        return err;
    if (!set_cpus_allowed_ptr) {
        ktest_log_str(t, "set_cpus_allowed_ptr missing: cannot keep off CPU 1");
        return -ENOSYS;
    }
    cpumask_copy(&two_cpus_allowed_before, &current->cpus_allowed);
    err = set_cpus_allowed_ptr(current, cpumask_of(0));
    if (err)
        ktest_log_str(t, "cannot move to CPU 0");
    return err;
}

inline void restore_cpus_allowed(struct ktest *t)
{
    if (set_cpus_allowed_ptr && set_cpus_allowed_ptr(current, &two_cpus_allowed_before))
        ktest_log_str(t, "cannot restore the allowed CPUs");
}
