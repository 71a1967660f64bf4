// Terminals as files in the booted test build: the in-kernel suite of tty
// files run on its own, and a serial line opened through its device node
// that reads what the host types and echoes it; each suite also runs in
// the whole in-kernel run.
#include <gtest/gtest.h>

#include <string>

#include "kernel_board.h"

namespace karvo::test {
namespace {

BootSetup test_build()
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
    setup.cmdline_given = true;
    setup.insn_limit = 40'000'000'000ull;
    return setup;
}

// Runs one in-kernel suite by itself from the start of the suites' run.
void run_alone(const char *entry, const char *suite)
{
    KernelBoard k(test_build());
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    ASSERT_EQ(k.run_to("ktest_run_ktap").kind, sim::RunResult::Kind::StopPc);
    size_t from = k.console().size();
    uint32_t failed = ~0u;
    sim::RunResult r = k.call(entry, {}, 20'000'000'000ull, &failed);
    std::string log = k.console().substr(from);
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r) << "\n" << log;
    EXPECT_NE(log.find(std::string("# Subtest: ") + suite), std::string::npos) << log;
    EXPECT_EQ(failed, 0u) << log;
    EXPECT_EQ(log.find("not ok"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("ok 1 ") + suite + "\n"), std::string::npos) << log;
}

TEST(TtyFile, SuiteOfTerminalFilesPasses)
{
    run_alone("tty_file_suite_run", "tty_file");
}

TEST(TtyFile, SuiteOfPseudoTerminalsPasses)
{
    run_alone("pty_suite_run", "pty");
}

TEST(TtyFile, TypedLineOnTtyS1ComesBackThroughItsNode)
{
    KernelBoard k(test_build());
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    ASSERT_EQ(k.run_to("ktest_run_ktap").kind, sim::RunResult::Kind::StopPc);
    uint32_t fd = 0;
    ASSERT_EQ(k.call("tty_file_serial_open", {1}, 4'000'000'000ull, &fd).kind, sim::RunResult::Kind::StopPc);
    ASSERT_LT((int32_t)fd, 0x1000) << "open failed: " << (int32_t)fd;
    ASSERT_GE((int32_t)fd, 0) << "open failed: " << (int32_t)fd;
    k.serial(1).feed("typed at the host\r");
    uint32_t buf = k.put_bytes(std::string(64, '\0').data(), 64);
    uint32_t got = 0;
    ASSERT_EQ(k.call("tty_file_read", {fd, buf, 64}, 8'000'000'000ull, &got).kind, sim::RunResult::Kind::StopPc);
    ASSERT_EQ((int32_t)got, 18);
    // ICRNL makes the return a new line; the echo comes back with ONLCR.
    std::vector<uint8_t> bytes = k.read_bytes(buf, got);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "typed at the host\n");
    // The echo leaves at the line's rate.
    std::string out = k.serial(1).output();
    for (int i = 0; i < 40 && out.find("host\r\n") == std::string::npos; i++) {
        k.run_for(25'000'000);
        out = k.serial(1).output();
    }
    EXPECT_EQ(out, "typed at the host\r\n") << k.console();
}

} // namespace
} // namespace karvo::test
