// The 8250 serial driver on the simulated board: the lines it prints at
// start-up, the log moving from the early console to the real driver (on
// ttyS0 or where console= says), the THRE re-assertion test against a part
// that withholds it, and a line opened under N_TTY echoing what the host
// types.
#include <gtest/gtest.h>

#include <string>

#include "kernel_board.h"
#include "soc/uart.h"

namespace karvo::test {
namespace {

const std::string kEarly = "earlycon=uart,mmio32,0x10406800 ";

std::string strip_cr(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != '\r')
            out.push_back(c);
    return out;
}

// Where `want` appears in `text` at or after `from`; npos when it does not.
size_t find_from(const std::string &text, const std::string &want, size_t from)
{
    return text.find(want, from);
}

TEST(SerialBoot, DriverLinesThenTheLogMovesToTheRealConsole)
{
    BootSetup setup;
    setup.cmdline = kEarly + "console=ttyS0,115200";
    setup.cmdline_given = true;
    setup.insn_limit = 3'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    k.run_until_console("ttyS2 at MMIO");
    k.run_for(50'000'000);
    std::string out = k.console();
    const char *const order[] = {
        "bootconsole [uart0] enabled",
        "Serial: 8250/16550 driver, 4 ports, IRQ sharing disabled\n",
        "serial8250.0: ttyS0 at MMIO 0x10406800 (irq = 62, base_baud = 5062500) is a 16550A\n",
        "console [ttyS0] enabled\n",
        "bootconsole [uart0] disabled\n",
        "serial8250.0: ttyS1 at MMIO 0x10406840 (irq = 63, base_baud = 5062500) is a 16550A\n",
        "serial8250.0: ttyS2 at MMIO 0x10406880 (irq = 64, base_baud = 5062500) is a 16550A\n",
    };
    size_t at = 0;
    for (const char *line : order) {
        size_t p = find_from(out, line, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = p + 1;
    }
    // The slot without hardware prints nothing, and no line failed.
    EXPECT_EQ(out.find("ttyS3 at"), std::string::npos);
    EXPECT_EQ(out.find("Cannot register tty device"), std::string::npos) << out;
    // The real console replays nothing: the banner is on the wire once.
    size_t first = out.find("Kernel command line:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find("Kernel command line:", first + 1), std::string::npos);
}

TEST(SerialBoot, ConsoleOnTtyS1TakesTheLogThere)
{
    BootSetup setup;
    setup.cmdline = kEarly + "console=ttyS1,115200";
    setup.cmdline_given = true;
    setup.insn_limit = 3'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    k.run_until_console("ttyS1 at MMIO");
    std::string s1;
    for (int i = 0; i < 40 && s1.find("ttyS2 at MMIO") == std::string::npos; i++) {
        k.run_for(50'000'000);
        s1 = strip_cr(k.serial(1).output());
    }
    // ttyS1 gets the log from its console on; what came before the boot
    // console already showed, so it is not replayed.  ttyS0 stops there.
    EXPECT_NE(s1.find("console [ttyS1] enabled\n"), std::string::npos) << s1;
    EXPECT_NE(s1.find("serial8250.0: ttyS2 at MMIO 0x10406880"), std::string::npos) << s1;
    EXPECT_EQ(s1.find("Kernel command line:"), std::string::npos) << s1;
    std::string s0 = k.console();
    EXPECT_NE(s0.find("serial8250.0: ttyS1 at MMIO 0x10406840"), std::string::npos) << s0;
    EXPECT_EQ(s0.find("ttyS2 at MMIO"), std::string::npos) << s0;
}

// The test build, to be stopped where its suites start: the drivers are up
// and nothing has opened ttyS1 or ttyS2 yet.
BootSetup test_build()
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = kEarly + "console=ttyS0,115200";
    setup.cmdline_given = true;
    setup.insn_limit = 20'000'000'000ull;
    return setup;
}

TEST(SerialStartup, ThreReassertionTestTakesTheBranchThePartAsksFor)
{
    struct Case {
        bool withhold;
        bool thre_lost;
    } cases[] = {{false, false}, {true, true}};
    for (const Case &c : cases) {
        KernelBoard k(test_build());
        std::string error;
        ASSERT_TRUE(k.power_on(&error)) << error;
        auto *uart = dynamic_cast<sim::Uart16550 *>(k.board().device_named("ttyS2"));
        ASSERT_NE(uart, nullptr);
        uart->set_thre_once(c.withhold);
        ASSERT_EQ(k.run_to("ktest_run_ktap").kind, sim::RunResult::Kind::StopPc);
        const std::string text = "through the transmit interrupt, one FIFO load after another\n";
        uint32_t s = k.put_string(text);
        uint32_t got = 0;
        ASSERT_EQ(k.call("serial8250_selftest_write", {2, s, 0}, 4'000'000'000ull, &got).kind,
                  sim::RunResult::Kind::StopPc);
        ASSERT_EQ(got & 0x80000000u, 0u) << "start-up failed";
        EXPECT_EQ((got & 0x8) != 0, c.thre_lost) << "withhold " << c.withhold;
        // Either way the text goes out whole: with the fault the back-up
        // timer finds THRE by hand.
        EXPECT_NE(got & 0x10000, 0u) << "the ring never drained, withhold " << c.withhold;
        EXPECT_EQ(k.serial(2).output(), text) << "withhold " << c.withhold;
    }
}

TEST(SerialLine, TypedLineIsEchoedThroughNTty)
{
    BootSetup setup = test_build();
    setup.insn_limit = 80'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    // The serial8250 suite left ttyS1 open under N_TTY.
    ASSERT_EQ(k.run_to("ktest_ktap_finished").kind, sim::RunResult::Kind::StopPc);
    ASSERT_NE(k.console().find("ok 8 a_line_opens_under_n_tty_and_stays_open"), std::string::npos);
    k.serial(1).feed("echo me\r");
    std::string out;
    for (int i = 0; i < 40 && out.find("me\r\n") == std::string::npos; i++) {
        k.run_for(25'000'000);
        out = k.serial(1).output();
    }
    // ECHO with ICRNL and ONLCR: the return comes back as a new line.
    EXPECT_EQ(out, "echo me\r\n");
}

} // namespace
} // namespace karvo::test
