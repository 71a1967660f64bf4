// Guest programs booted by the firmware on the whole simulated board: each
// drives a device through the board code's register sequences and reports
// through ttyS0, ttyS1 and the firmware's exit status.
#include <gtest/gtest.h>

#include <memory>

#include "core/board.h"
#include "host/serial_backend.h"
#include "test_mode.h"

namespace sim::test {
namespace {

// Left at its defaults when init or power_on fails; that failure is reported through ADD_FAILURE.
struct Outcome {
    RunResult result;
    std::string tty[3];
    uint64_t instructions = 0;
    Tick time = 0;
};

Outcome boot(const std::string &program, BoardConfig cfg = {})
{
    // The program name selects the guest ELF built into KARVO_GUEST_DIR.
    cfg.kernel_path = std::string(KARVO_GUEST_DIR) + "/guest-" + program + ".elf";
    // Stops a guest that never exits instead of letting the test hang.
    cfg.insn_limit = 400'000'000;
    std::shared_ptr<SerialCapture> cap[3];
    // All three ports are captured, so tests can also check that a port got nothing, as the UART
    // test does for ttyS0.
    for (unsigned i = 0; i < 3; i++) {
        cap[i] = std::make_shared<SerialCapture>();
        cfg.serial[i].kind = SerialSpec::Kind::Capture;
        cfg.serial[i].capture = cap[i];
    }
    Board board(cfg, true);
    std::string error;
    Outcome o;
    if (!board.init(&error)) {
        ADD_FAILURE() << error;
        return o;
    }
    // Test mode goes on between init and power_on.
    apply_test_mode(board);
    if (!board.power_on(&error)) {
        ADD_FAILURE() << error;
        return o;
    }
    o.result = board.run();
    for (unsigned i = 0; i < 3; i++)
        o.tty[i] = cap[i]->output();
    o.instructions = board.instructions();
    o.time = board.time();
    return o;
}

void expect_clean_exit(const Outcome &o)
{
    EXPECT_EQ(o.result.kind, RunResult::Kind::Stopped);
    EXPECT_EQ(o.result.why, StopReason::GuestExit) << o.result.message;
    // A nonzero status comes from the guest program's own exit code.
    EXPECT_EQ(o.result.status, 0) << "the program's failing step; " << o.result.message;
}

TEST(GuestTest, CommandLineFromTheEnvironmentOnTtyS0)
{
    BoardConfig cfg;
    cfg.append = "console=ttyS0,115200 root=ubi0:rootfs quiet";
    cfg.append_given = true;
    // The guest prints the DRAM size it sees, so 512 MiB here must appear as "dram0: 512".
    cfg.dram0_size = 512ull << 20;
    Outcome o = boot("cmdline", cfg);
    expect_clean_exit(o);
    EXPECT_EQ(o.tty[0], "cmdline: console=ttyS0,115200 root=ubi0:rootfs quiet\r\n"
                        "dram0: 512\r\n"
                        "writeblk: done\r\n");
}

TEST(GuestTest, EnvOptionOverridesAppend)
{
    BoardConfig cfg;
    cfg.append = "from append";
    cfg.append_given = true;
    cfg.env = {{"BOOT_FLAGS", "from -env"}};
    Outcome o = boot("cmdline", cfg);
    expect_clean_exit(o);
    // Only the first line, up to its \r, is compared.
    EXPECT_EQ(o.tty[0].substr(0, o.tty[0].find('\r')), "cmdline: from -env");
}

TEST(GuestTest, ForeignSealStillEntersTheImage)
{
    BoardConfig cfg;
    cfg.seal = 0x12345678;
    Outcome o = boot("cmdline", cfg);
    EXPECT_EQ(o.result.why, StopReason::GuestExit);
    EXPECT_EQ(o.result.status, 10);  // the program saw the seal and stopped there
}

TEST(GuestTest, UartStartUpTestsAndTransmitInterrupt)
{
    Outcome o = boot("uart");
    expect_clean_exit(o);
    EXPECT_EQ(o.tty[1], "uart: sent on the transmit interrupt, sixteen bytes at a time\r\n");
    EXPECT_EQ(o.tty[0], "");
}

TEST(GuestTest, InterruptControllerMaskAndPending)
{
    expect_clean_exit(boot("intc"));
}

TEST(GuestTest, CountMeasuredAgainstTheWakeUpTimer)
{
    Outcome o = boot("wktmr");
    expect_clean_exit(o);
    // rfind(prefix, 0) == 0 is a prefix test, which leaves the fractional digits unchecked.
    EXPECT_EQ(o.tty[0].rfind("Detected MIPS clock frequency: 486 MHz (243.", 0), 0u) << o.tty[0];
}

TEST(GuestTest, AlarmWakesPassiveStandby)
{
    Outcome o = boot("standby");
    expect_clean_exit(o);
    EXPECT_EQ(o.tty[0].rfind("standby: woke at second ", 0), 0u) << o.tty[0];
    // The board slept through the wait rather than running it.
    EXPECT_GE(o.time, kCpuHz);
    // A low instruction count together with a second of virtual time shows the board did not spin
    // through the wait.
    EXPECT_LT(o.instructions, 50'000'000u);
}

} // namespace
} // namespace sim::test
