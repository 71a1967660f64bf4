// Devtmpfs on the booted board: the driver core starts it in process 1,
// before the init calls that register the serial driver, and says so once.
#include <gtest/gtest.h>

#include <string>

#include "kernel_board.h"

namespace karvo::test {
namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

TEST(DevtmpfsBoot, InitializedOnceBeforeTheSerialDriver)
{
    BootSetup setup;
    setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
    setup.cmdline_given = true;
    setup.insn_limit = 3'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    k.run_until_console("ttyS2 at MMIO");
    std::string out = k.console();
    size_t at = out.find("devtmpfs: initialized\n");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(count(out, "devtmpfs: initialized\n"), 1u);
    EXPECT_EQ(out.find("devtmpfs: unable"), std::string::npos) << out;
    // The kernel itself mounts it only when it mounts the root.
    EXPECT_EQ(out.find("devtmpfs: mounted"), std::string::npos) << out;
    size_t serial = out.find("Serial: 8250/16550 driver");
    ASSERT_NE(serial, std::string::npos) << out;
    EXPECT_LT(at, serial);
}

// The boot word is read with an automatic base; no word leaves the mount on.
TEST(DevtmpfsBoot, MountWordIsReadWithAnAutomaticBase)
{
    const struct {
        const char *word;
        uint32_t value;
    } cases[] = {{"", 1}, {" devtmpfs.mount=0", 0}, {" devtmpfs.mount=0x0", 0}, {" devtmpfs.mount=010", 8}};
    for (const auto &c : cases) {
        BootSetup setup;
        setup.cmdline = std::string("earlycon=uart,mmio32,0x10406800 console=ttyS0,115200") + c.word;
        setup.cmdline_given = true;
        setup.insn_limit = 3'000'000'000ull;
        KernelBoard k(setup);
        std::string error;
        ASSERT_TRUE(k.power_on(&error)) << error;
        k.run_until_console("devtmpfs: initialized");
        ASSERT_NE(k.console().find("devtmpfs: initialized"), std::string::npos) << k.console();
        EXPECT_EQ(k.read_u32("mount_dev"), c.value) << "boot word \"" << c.word << "\"";
    }
}

} // namespace
} // namespace karvo::test
