// nanosleep from a user program interrupted by signals: the remaining time
// written on a caught signal, and the restart after a stop and continue.
// The program checks itself and exits with its first failed case.
#include <gtest/gtest.h>

#include "first_program.h"

namespace karvo::test {
namespace {

TEST(UserSleep, SignalsInterruptAndRestartNanosleep)
{
    FirstProgram r = boot_first_program("rdinit=/tests/nanosleep-signal");
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
    EXPECT_EQ(init_exit_status(r.console), 0) << "the program's first failed case is the exit status\n" << r.console;
}

} // namespace
} // namespace karvo::test
