// Priority-inheritance futexes and robust lists from user mode: the
// futex-pi program runs as process 1 of the test build on both CPUs, its
// threads contending for PI locks, and prints one KTAP result per case.
// One boot serves every case here; each is judged by its own result line,
// and a case the program skipped shows as skipped.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

const FirstProgram &run()
{
    static const FirstProgram r = boot_first_program("rdinit=/tests/futex-pi", "Rebooting in", 0, kConsoleTwoCpus);
    return r;
}

// The "# ..." lines that came before a case's result, for the message.
std::string diagnostics_before(const std::string &console, size_t at)
{
    std::string out;
    size_t line = console.rfind('\n', at == 0 ? 0 : at - 1);
    while (line != std::string::npos && line > 0) {
        size_t prev = console.rfind('\n', line - 1);
        size_t from = prev == std::string::npos ? 0 : prev + 1;
        if (console.compare(from, 2, "# ") != 0)
            break;
        out = console.substr(from, line - from) + "\n" + out;
        line = prev;
    }
    return out;
}

class FutexPi : public testing::TestWithParam<const char *> {};

TEST_P(FutexPi, CasePasses)
{
    const FirstProgram &r = run();
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    ASSERT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
    const std::string name = GetParam();
    std::istringstream lines(r.console);
    std::string line;
    size_t offset = 0;
    while (std::getline(lines, line)) {
        size_t at = offset;
        offset += line.size() + 1;
        bool ok = line.rfind("ok ", 0) == 0, failed = line.rfind("not ok ", 0) == 0;
        if (!ok && !failed)
            continue;
        std::string rest = line.substr(line.find(' ', failed ? 4 : 3) + 1);
        if (rest != name && rest.rfind(name + " ", 0) != 0)
            continue;
        size_t skip = rest.find(" # SKIP ");
        if (ok && skip != std::string::npos)
            GTEST_SKIP() << rest.substr(skip + 8);
        EXPECT_TRUE(ok) << diagnostics_before(r.console, at) << line;
        return;
    }
    ADD_FAILURE() << "no result for " << name << "\n" << r.console;
}

INSTANTIATE_TEST_SUITE_P(Cases, FutexPi,
                         testing::Values("word_states_and_errors", "waiter_boosts_owner_and_unlock_hands_over",
                                         "lock_times_out_and_trylock_does_not_wait",
                                         "requeue_moves_waiter_onto_mutex", "requeue_refuses_misuse",
                                         "owner_death_marks_robust_locks_and_wakes_waiters",
                                         "circular_list_ends_at_its_bound",
                                         "robust_list_calls_and_their_access_check"),
                         [](const testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

// Nothing the program did may leave the kernel complaining.
TEST(FutexPiRun, EndsCleanly)
{
    const FirstProgram &r = run();
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    for (const char *bad : {"WARNING: ", "BUG: ", "Oops", "refusing to wake PI futex", "fixup_owner"})
        EXPECT_EQ(r.console.find(bad), std::string::npos) << bad << "\n" << r.console;
    long status = init_exit_status(r.console);
    EXPECT_TRUE(status == 0 || status == kProgramSkipped) << r.console;
}

// The same program under other interleavings of the two hardware threads:
// the hand-overs, boosts and exits race differently each time.
class FutexPiSeed : public testing::TestWithParam<int> {};

TEST_P(FutexPiSeed, PassesEveryCase)
{
    FirstProgram r = boot_first_program("rdinit=/tests/futex-pi", "Rebooting in", (uint64_t)GetParam(), kConsoleTwoCpus);
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    SKIP_IF_PROGRAM_SKIPPED(r);
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
    EXPECT_EQ(r.console.find("WARNING: "), std::string::npos) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FutexPiSeed, testing::Values(1, 2, 3, 4));

} // namespace
} // namespace karvo::test
