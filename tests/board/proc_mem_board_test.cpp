// A process's memory as other programs see it through proc and the
// cross-process copy calls: a self-checking program of user/programs and
// busybox reading its own maps and smaps, each run as process 1.
#include <gtest/gtest.h>

#include "first_program.h"

namespace karvo::test {
namespace {

struct MemCase {
    const char *name;
    const char *args;
};

class ProcessMemory : public testing::TestWithParam<MemCase> {};

TEST_P(ProcessMemory, ExitsZero)
{
    FirstProgram r = boot_first_program(GetParam().args);
    SKIP_WITHOUT_FIXTURE(r);
    if (r.lacks("sys_pipe2"))
        GTEST_SKIP() << "the programs wait on pipes: sys_pipe2 is not in this image yet";
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
    EXPECT_EQ(init_exit_status(r.console), 0) << "the first failed step is the exit status\n" << r.console;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProcessMemory,
                         testing::Values(MemCase{"copies_and_mem_file_with_access_rules", "rdinit=/tests/pidmem"},
                                         MemCase{"busybox_reads_its_maps_and_smaps",
                                                 "rdinit=/bin/sh -- /tests/maps.sh"}),
                         [](const testing::TestParamInfo<MemCase> &p) { return std::string(p.param.name); });

} // namespace
} // namespace karvo::test
