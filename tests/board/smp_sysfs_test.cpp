// CPU hot-plug and the work queues' attributes driven by busybox's shell
// through sysfs on the two-CPU board (tests/cpu-sysfs.sh of the fixture):
// the script reads and writes the files and exits with the number of its
// first failed check.
#include <gtest/gtest.h>

#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

class CpuSysfsScript : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CpuSysfsScript, ShellDrivesHotplugAndWorkqueueFiles)
{
    FirstProgram r = boot_first_program("rdinit=/bin/sh -- /tests/cpu-sysfs.sh", "Rebooting in", GetParam(),
                                        kConsoleTwoCpus);
    SKIP_WITHOUT_FIXTURE(r);
    if (r.lacks("sys_pipe2"))
        GTEST_SKIP() << "the script's command substitutions need pipes";
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(init_exit_status(r.console), 0) << "the script's first failed check is the exit status\n"
                                              << r.console;
    EXPECT_NE(r.console.find("cpu-sysfs: all checks passed\n"), std::string::npos) << r.console;
}

// Hot-plug from user space under more than one interleaving of the threads.
INSTANTIATE_TEST_SUITE_P(Seeds, CpuSysfsScript, ::testing::Values(0, 3));

} // namespace
} // namespace karvo::test
