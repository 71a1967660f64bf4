// The futex call as programs meet it, on both CPUs: the self-checking
// program user/programs/futex-calls run as process 1, its threads and
// forked children waking each other across the two CPUs.  Each seed gives
// the board another interleaving, replayed exactly by the same seed.
#include <gtest/gtest.h>

#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

const char *const kCases[] = {
    "argument_errors",
    "wake_counts",
    "timeouts",
    "bitsets_select_waiters",
    "requeue_moves_and_limits",
    "wake_op_operations_and_comparisons",
    "shared_across_fork_anonymous",
    "private_not_seen_across_fork",
    "shared_through_a_file_mapping",
    "signals_interrupt_or_restart",
    "thread_exit_wakes_its_tid_word",
};

class FutexCalls : public testing::TestWithParam<int> {};

TEST_P(FutexCalls, PassOnBothCpus)
{
    FirstProgram r = boot_first_program("rdinit=/tests/futex-calls", "Rebooting in", (uint64_t)GetParam(),
                                        kConsoleTwoCpus);
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    ASSERT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
    ASSERT_NE(r.console.find("smp: Brought up 1 node, 2 CPUs"), std::string::npos)
        << "the second CPU did not come up\n" << r.console;
    unsigned n = 0;
    for (const char *name : kCases) {
        ++n;
        std::string ok = "\nok " + std::to_string(n) + " " + name + "\n";
        EXPECT_NE(r.console.find(ok), std::string::npos) << name << " did not pass";
    }
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
    for (const char *bad : {"WARNING", "BUG", "Oops"})
        EXPECT_EQ(r.console.find(bad), std::string::npos) << "the kernel printed \"" << bad << "\"\n" << r.console;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FutexCalls, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int> &p) { return "seed" + std::to_string(p.param); });

} // namespace
} // namespace karvo::test
