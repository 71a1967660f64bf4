// Kernel messages printed with interrupts masked reach ttyS0 whole and in
// order, on the test build booted to the end of its suites.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kernel_board.h"

using karvo::test::BootSetup;
using karvo::test::KernelBoard;

TEST(TtyConsole, MessagesWithInterruptsMaskedArriveWholeAndInOrder)
{
    BootSetup setup;
    // Both CPUs: the lines are printed on CPU 0 while CPU 1 runs on.
    setup.kernel = KARVO_SMP_TEST_KERNEL_ELF;
    setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
    setup.cmdline_given = true;
    setup.insn_limit = 80'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    ASSERT_EQ(k.run_to("ktest_ktap_finished").kind, sim::RunResult::Kind::StopPc);
    const unsigned lines = 300;
    uint32_t got = 0;
    ASSERT_EQ(k.call("tty_console_masked", {lines}, 20'000'000'000ull, &got).kind,
              sim::RunResult::Kind::StopPc);
    ASSERT_EQ(got, lines);
    std::string out = k.console();
    size_t at = 0;
    for (unsigned i = 0; i < lines; i++) {
        char want[64];
        std::snprintf(want, sizeof(want), "console-order %04u abcdefghijklmnopqrstuvwxyz\n", i);
        size_t p = out.find(want, at);
        ASSERT_NE(p, std::string::npos) << "line " << i << " missing, incomplete or out of order";
        at = p + 1;
    }
}
