// The process, signal and timer programs again under other interleavings of
// the board's hardware threads: their waits, wake-ups and timer expiries
// must not depend on one schedule.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "first_program.h"

namespace karvo::test {
namespace {

class UserProgramSeed : public testing::TestWithParam<std::tuple<const char *, int>> {};

TEST_P(UserProgramSeed, PassesItsOwnCases)
{
    const auto &[program, seed] = GetParam();
    FirstProgram r = boot_first_program(std::string("rdinit=/tests/") + program, "Rebooting in", (uint64_t)seed);
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    SKIP_IF_PROGRAM_SKIPPED(r);
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Programs, UserProgramSeed,
                         testing::Combine(testing::Values("proc-signals", "posix-clocks"), testing::Values(1, 2, 3, 4)),
                         [](const testing::TestParamInfo<std::tuple<const char *, int>> &p) {
                             std::string name = std::get<0>(p.param);
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name + "_seed" + std::to_string(std::get<1>(p.param));
                         });

} // namespace
} // namespace karvo::test
