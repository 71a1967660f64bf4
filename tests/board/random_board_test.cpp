// The kernel's generator on a booted board: unseeded at its early start,
// so that a non-blocking getrandom is refused, then fast-initialised from
// interrupt timings and fully seeded once the input pool is credited, as
// the boot log says.
#include <gtest/gtest.h>

#include "kernel_board.h"

namespace karvo::test {
namespace {

constexpr uint32_t kEagain = (uint32_t)-11;

BootSetup board_setup()
{
    BootSetup setup;
    setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
    setup.cmdline_given = true;
    setup.insn_limit = 40'000'000'000ull;
    return setup;
}

TEST(RandomBoard, GetrandomIsRefusedAtTheGeneratorsStart)
{
    KernelBoard k(board_setup());
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    ASSERT_EQ(k.run_to("rand_initialize").kind, sim::RunResult::Kind::StopPc) << k.console();
    // flags 1: non-blocking.  The buffer is never reached.  The board is
    // not run on after the call.
    uint32_t got = 0;
    ASSERT_EQ(k.call("sys_getrandom", {0, 16, 1}, 10'000'000, &got).kind, sim::RunResult::Kind::StopPc);
    EXPECT_EQ(got, kEagain);
}

TEST(RandomBoard, TheBootLogShowsTheFastAndTheFullSeeding)
{
    KernelBoard k(board_setup());
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    sim::RunResult r = k.run_until_console("random: crng init done");
    std::string out = k.console();
    size_t full = out.find("random: crng init done");
    ASSERT_NE(full, std::string::npos) << describe(r) << "\n" << out;
    size_t fast = out.find("random: fast init done");
    ASSERT_NE(fast, std::string::npos) << out;
    EXPECT_LT(fast, full);
}

} // namespace
} // namespace karvo::test
