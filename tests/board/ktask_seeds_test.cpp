// The kernel-task suite of the test build (kernel/tests/ktask) under three
// interleavings of the simulator: creation, reaping, parking and
// stop-machine must not depend on when the other hardware thread runs.
#include <gtest/gtest.h>

#include <sstream>

#include "kernel_board.h"

namespace karvo::test {
namespace {

// Both CPUs: the other hardware thread runs kernel threads of its own.
const std::string kBootFlags = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";

// The lines of one KTAP subtest, from its header to its own result line.
std::vector<std::string> subtest(const std::string &console, const std::string &name)
{
    std::vector<std::string> out;
    std::istringstream in(console);
    bool inside = false;
    for (std::string l; std::getline(in, l);) {
        size_t close = l.find("] ");
        if (!l.empty() && l[0] == '[' && close != std::string::npos)
            l.erase(0, close + 2);
        if (l.find("# Subtest: " + name) != std::string::npos)
            inside = true;
        if (!inside)
            continue;
        out.push_back(l);
        if (l.rfind("ok ", 0) == 0 || l.rfind("not ok ", 0) == 0)
            break;
    }
    return out;
}

class KernelTasksSeed : public ::testing::TestWithParam<uint64_t> {};

TEST_P(KernelTasksSeed, SuitePasses)
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = kBootFlags;
    setup.cmdline_given = true;
    setup.seed = GetParam();
    // The suites before it sleep to the jiffies wrap five minutes in, and
    // both CPUs take every tick of those.
    setup.insn_limit = 12'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    k.run_until_console("# ktest: ");
    std::vector<std::string> lines = subtest(k.console(), "kernel_tasks");
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    ASSERT_FALSE(lines.empty()) << k.console();
    // "ok N kernel_tasks": N is the suite's place in the image.
    const std::string &last = lines.back();
    EXPECT_TRUE(last.rfind("ok ", 0) == 0 && last.size() > 13 &&
                last.compare(last.size() - 13, 13, " kernel_tasks") == 0)
        << all;
    size_t cases = 0;
    for (const std::string &l : lines)
        if (l.find("    ok ") == 0)
            cases++;
    EXPECT_EQ(cases, 8u) << all;
}

INSTANTIATE_TEST_SUITE_P(Seeds, KernelTasksSeed, ::testing::Values(1u, 2u, 3u));

} // namespace
} // namespace karvo::test
