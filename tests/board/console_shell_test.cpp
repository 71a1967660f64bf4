// Process 1 on the console: the test build booted with rdinit=/bin/sh opens
// "/dev/console" (the node the initial root has) onto ttyS0 as descriptors
// 0, 1 and 2, and busybox's shell runs the lines the host types there.
#include <gtest/gtest.h>

#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

TEST(ConsoleShell, TypedLinesRunInBusyboxShellOnTtyS0)
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = kConsole + "rdinit=/bin/sh";
    setup.cmdline_given = true;
    setup.insn_limit = 30'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    k.skip_ktest_suites();
    if (std::string why = k.run_to_planted_fixture(); !why.empty())
        GTEST_SKIP() << why;
    // Just before process 1 becomes the shell.
    k.run_until_console("does not have kernel memory protection");
    std::string out = k.console();
    ASSERT_NE(out.find("does not have kernel memory protection"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning: unable to open an initial console."), std::string::npos) << out;

    // Typed once the shell runs; the line discipline keeps what it has not
    // read yet.
    k.run_for(300'000'000);
    k.serial(0).feed("echo typed-$((6*7))\r");
    auto run_until = [&](const std::string &text) {
        for (uint64_t done = 0; done < setup.insn_limit; done += kSlice) {
            sim::RunResult r = k.run_for(kSlice);
            out = k.console();
            if (out.find(text) != std::string::npos || r.kind != sim::RunResult::Kind::Budget)
                return;
        }
    };
    // The echo of the typed line, then the shell's own output of it.
    run_until("typed-42\n");
    EXPECT_NE(out.find("echo typed-$((6*7))\ntyped-42\n"), std::string::npos) << out;
    k.serial(0).feed("exit 3\r");
    run_until("Rebooting in");
    // The interactive shell prompts again (and asks the terminal where its
    // cursor is) before it echoes the next line.
    size_t typed = out.find("typed-42\n");
    ASSERT_NE(typed, std::string::npos) << out;
    EXPECT_NE(out.find("exit 3\n", typed), std::string::npos) << out;
    EXPECT_EQ(init_exit_status(out), 3 << 8) << out;
}

} // namespace
} // namespace karvo::test
