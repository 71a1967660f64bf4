// What the two-CPU suites share: CPU 1 brought back before a case that
// needs it, since an earlier case may have left it offline.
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
