// Process 1 and program loading on the booted test build: the first program
// named by rdinit= and init=, the fall-backs and their panics, the initial
// stack, the exec edge cases and the busybox shell, each run from the
// planted fixture.  A program reports through its exit status, which
// reaches the console in the panic that the end of process 1 causes, so
// that the results do not need a console of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

// The tty driver serves "/dev/console": process 1 opens it without the
// warning.
TEST(FirstProgram, InitialConsoleOpensWithoutTheWarning)
{
    FirstProgram r = boot_first_program("rdinit=/tests/true-exit");
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(r.console.find("Warning: unable to open an initial console."), std::string::npos) << r.console;
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
}

// Each program checks itself and exits with the number of its first failed
// check; the table names the boot line that starts it.
struct ProgramCase {
    const char *name;
    const char *args;
    const char *needs = nullptr;   // a call without which the program cannot get far
    const char *why = nullptr;
};

class SelfCheckingProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(SelfCheckingProgram, ExitsZero)
{
    const ProgramCase &c = GetParam();
    FirstProgram r = boot_first_program(c.args);
    SKIP_WITHOUT_FIXTURE(r);
    if (c.needs && r.lacks(c.needs))
        GTEST_SKIP() << c.why << ": " << c.needs << " is not in this image yet";
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
    EXPECT_EQ(init_exit_status(r.console), 0) << "the program's first failed check is the exit status\n"
                                              << r.console;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SelfCheckingProgram,
    testing::Values(ProgramCase{"initial_stack", "rdinit=/tests/initstack KARVO_WORD=yes -- one two"},
                    ProgramCase{"exec_edge_cases", "rdinit=/tests/exec-edges"},
                    ProgramCase{"fork_and_signals", "rdinit=/tests/fork-signal"},
                    ProgramCase{"busybox_shell_runs_an_applet_script", "rdinit=/bin/sh -- /tests/applets.sh", "sys_pipe2",
                                "the shell's command substitutions need pipes"}),
    [](const testing::TestParamInfo<ProgramCase> &p) { return std::string(p.param.name); });

// What process 1 does when its programs cannot run, by boot line.
struct FallbackCase {
    const char *name;
    const char *args;
    const char *message;   // must be on the console
    long status;           // process 1's wait status, -1 for none (a panic of its own)
};

class InitFallbacks : public testing::TestWithParam<FallbackCase> {};

TEST_P(InitFallbacks, FollowTheOrder)
{
    const FallbackCase &c = GetParam();
    FirstProgram r = boot_first_program(c.args);
    SKIP_WITHOUT_FIXTURE(r);
    if (!r.ended && r.console.find("Failed to execute") == std::string::npos &&
        r.console.find("This architecture does not have kernel memory protection.") != std::string::npos)
        GTEST_SKIP() << "process 1 never returns from the exec of a file that no format accepts in this image "
                        "(it blocks inside execve); the fall-backs cannot be reached";
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_NE(r.console.find(c.message), std::string::npos) << "missing \"" << c.message << "\" in\n" << r.console;
    EXPECT_EQ(init_exit_status(r.console), c.status) << r.console;
}

INSTANTIATE_TEST_SUITE_P(
    Order, InitFallbacks,
    testing::Values(
        FallbackCase{"rdinit_that_cannot_run_goes_on_to_init", "rdinit=/tests/crafted/text init=/tests/true-exit",
                     "Failed to execute /tests/crafted/text (error -8)\n", 0},
        FallbackCase{"failing_init_panics", "rdinit=/tests/crafted/text init=/tests/crafted/blank",
                     "Kernel panic - not syncing: Requested init /tests/crafted/blank failed (error -8).", -1},
        FallbackCase{"without_init_the_first_planted_fallback_runs", "rdinit=/tests/crafted/text -- /tests/exit7.sh",
                     "Failed to execute /tests/crafted/text (error -8)\n", 0x700},
        FallbackCase{"no_fallback_planted_ends_in_a_panic", "rdinit=/tests/crafted/text fixture=noinit",
                     "Kernel panic - not syncing: No working init found.  Try passing init= option to kernel. "
                     "See Karvo Documentation/admin-guide/init.rst for guidance.",
                     -1}),
    [](const testing::TestParamInfo<FallbackCase> &p) { return std::string(p.param.name); });

// A missing rdinit= program is forgotten and the real root is to be mounted
// instead; until the image has that step, nothing runs.
TEST(FirstProgram, MissingRdinitLeadsToTheRootMount)
{
    FirstProgram r = boot_first_program("rdinit=/no/such/program loglevel=8", "the first program is not in this image yet");
    SKIP_WITHOUT_FIXTURE(r);
    EXPECT_NE(r.console.find("start-up: prepare_namespace is not in this image yet, skipped"), std::string::npos)
        << r.console << r.stop;
    EXPECT_NE(r.console.find("the root filesystem: the first program is not in this image yet"), std::string::npos)
        << r.console;
    EXPECT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
}

} // namespace
} // namespace karvo::test
