// What the two-CPU suites share: CPU 1 brought back before a case that
// needs it, since an earlier case may have left it offline, and the skip
// of a case that finds it missing.
#pragma once

#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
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
