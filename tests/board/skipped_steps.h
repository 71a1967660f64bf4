#pragma once
// The start-up steps that the kernel image skips up to rest_init, each
// because its subsystem is not in the image yet, in the order the boot names
// them ("start-up: NAME is not in this image yet, skipped").  A subsystem
// that lands takes its steps off this list.
namespace karvo::test {

inline const char *const kSkippedStartupSteps[] = {
    "cpumask_clear(mm_cpumask(&init_mm))",
    "vfs_caches_init_early",
    "init_mm: the address space the boot CPU borrows",
    "tick_init",
    "timekeeping_init",
    "plat_time_init",
    "r4k_clockevent_init",
    "sched_clock_postinit",
    "console_init",
    "calibrate_delay",
    "anon_vma_init",
    "buffer_init",
    "key_init",
    "vfs_caches_init",
    "proc_root_init",
    "nsfs_init",
    "cpuset_init",
    "cgroup_init",
    "loops_per_jiffy",
};

} // namespace karvo::test
