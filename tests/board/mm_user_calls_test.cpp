// The mapping calls as a program meets them: a self-checking program of
// user/programs run as process 1 (fault codes, the lowest mappable address,
// cache colours, the locked-memory limit, msync, memfd names and seals, a
// forced write into read-only text).
#include <gtest/gtest.h>

#include "first_program.h"

namespace karvo::test {
namespace {

TEST(MmUserCalls, PassesItsOwnCases)
{
    FirstProgram r = boot_first_program("rdinit=/tests/mm-calls");
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
    SKIP_IF_PROGRAM_SKIPPED(r);
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
}

} // namespace
} // namespace karvo::test
