// The static programs of user/programs, each of which reports in KTAP once
// the kernel runs it.  Nothing runs them before processes and program
// loading are in the image: until then each one is a visible skip, and when
// they are, the test fails until it runs the program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kernel_board.h"

namespace karvo::test {
namespace {

class UserProgram : public testing::TestWithParam<const char *> {};

TEST_P(UserProgram, ReportsInKtap)
{
    std::string path = std::string(KARVO_USER_BIN) + "/" + GetParam();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path << " was not built";

    BootSetup setup;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    uint32_t addr;
    bool processes = k.symbol("_do_fork", &addr), loader = k.symbol("do_execve", &addr);
    ASSERT_FALSE(processes && loader) << "processes and program loading are in the image: run " << path;
    GTEST_SKIP() << GetParam() << " waits on processes and program loading";
}

INSTANTIATE_TEST_SUITE_P(Programs, UserProgram, testing::Values("fpmix", "heap", "syscall-errno"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             std::string name = p.param;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
} // namespace karvo::test
