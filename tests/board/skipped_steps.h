#pragma once
// The start-up steps that the kernel image skips up to rest_init, each
// because its subsystem is not in the image yet, in the order the boot names
// them ("start-up: NAME is not in this image yet, skipped").  A subsystem
// that lands takes its steps off this list.
namespace karvo::test {

inline const char *const kSkippedStartupSteps[] = {
    "buffer_init",
    "key_init",
    "bdev_cache_init",
    "cpuset_init",
    "cgroup_init",
};

} // namespace karvo::test
