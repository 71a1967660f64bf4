// The static programs of user/programs that check themselves, each run as
// the first program of the test build from its planted fixture; each exits
// with 0 only when every one of its cases passed.
#include <gtest/gtest.h>

#include "first_program.h"

namespace karvo::test {
namespace {

class UserProgram : public testing::TestWithParam<const char *> {};

TEST_P(UserProgram, PassesItsOwnCases)
{
    FirstProgram r = boot_first_program(std::string("rdinit=/tests/") + GetParam());
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
    SKIP_IF_PROGRAM_SKIPPED(r);
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Programs, UserProgram, testing::Values("fpmix", "heap", "syscall-errno", "proc-signals", "posix-clocks",
                                                           "prctl-options"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             std::string name = p.param;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
} // namespace karvo::test
