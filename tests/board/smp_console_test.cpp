// The serial console on a two-CPU boot: lines typed ahead, before process 1
// becomes the shell, reach it whole, whichever CPU takes the port's
// interrupts and runs its receive worker.
#include <gtest/gtest.h>

#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

const std::string kTwoCpus = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200 ";

class TypedAhead : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TypedAhead, LinesTypedBeforeTheShellRunsReachIt)
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = kTwoCpus + "rdinit=/bin/sh";
    setup.cmdline_given = true;
    setup.seed = GetParam();
    setup.insn_limit = 30'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    k.skip_ktest_suites();
    if (std::string why = k.run_to_planted_fixture(); !why.empty())
        GTEST_SKIP() << why;
    k.run_until_console("does not have kernel memory protection");
    std::string out = k.console();
    ASSERT_NE(out.find("smp: Brought up 1 node, 2 CPUs"), std::string::npos) << out;

    // Both lines at once, well past the receive FIFO's sixteen bytes, while
    // the console is open but nothing reads it yet.
    k.serial(0).feed("echo typed-$((6*7))-and-some-more-text\r");
    k.serial(0).feed("exit 3\r");
    for (uint64_t done = 0; done < setup.insn_limit; done += kSlice) {
        sim::RunResult r = k.run_for(kSlice);
        out = k.console();
        if (out.find("Rebooting in") != std::string::npos || r.kind != sim::RunResult::Kind::Budget)
            break;
    }
    EXPECT_NE(out.find("typed-42-and-some-more-text\n"), std::string::npos) << out;
    EXPECT_EQ(init_exit_status(out), 3 << 8) << out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TypedAhead, ::testing::Values(0u, 1u, 2u));

} // namespace
} // namespace karvo::test
