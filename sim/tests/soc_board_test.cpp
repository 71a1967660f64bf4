// The SoC as attached to a board, driven by physical address through the
// register sequences of the board code: standby and its wake-up, deep
// standby, halt, reset, chip identification and the status words that
// start-up and resume wait for.
#include <gtest/gtest.h>

#include "soc/board_values.h"
#include "host/serial_backend.h"
#include "soc/soc.h"
#include "soc_fake_board.h"

namespace sim::test {
namespace {

constexpr uint32_t kAon = 0x10408000;
constexpr uint32_t kWk = 0x10408e80;
constexpr uint32_t kTp0 = 0x10411400;

class SocTest : public ::testing::Test {
protected:
    void attach(bool halt_wake = false)
    {
        cfg.bare = true;
        cfg.model_halt_wake = halt_wake;
        attach_soc(board, cfg);
    }
    // The kernel's standby entry up to the power-down command, with the
    // wake-up timer armed `secs` ahead when `arm` is set.
    void enter_passive_standby(bool arm, uint32_t secs)
    {
        for (unsigned w = 0; w < 3; w++)
            board.wr(kTp0 + 0x18 + 4 * w, 0xffffffff);
        board.wr(kTp0 + 0x24 + 4, 1u << 18);  // source 51 only
        if (arm) {
            board.wr(kAon + 0x448, 8);
            board.wr(kAon + 0x460, 8);
            board.wr(kAon + 0x454, 8);
            board.wr(kAon + 0x46c, 8);
            board.wr(kWk + 0x00, 1);
            board.wr(kWk + 0x08, board.rd(kWk + 0x04) + secs);
        }
        board.wr(kAon + 0x08c, board.rd(kAon + 0x08c) & ~1u);
        board.wr(kAon + 0x088, board.rd(kAon + 0x088) | 1u);
        board.wr(kAon + 0x010, 0xffff);
        board.wr(kAon + 0x004, 0);
        board.wr(kAon + 0x004, 0x0b);
    }
    bool timer_woke() { return (board.rd(kAon + 0x440) & 8) && !(board.rd(kAon + 0x44c) & 8); }

    FakeBoard board;
    BoardConfig cfg;
};

TEST_F(SocTest, AlarmWakesPassiveStandby)
{
    attach();
    enter_passive_standby(true, 2);
    EXPECT_TRUE(board.gated());
    EXPECT_FALSE(board.irq(0, 2));
    board.advance(Tick(kCpuHz) * 2);
    EXPECT_FALSE(board.gated());
    EXPECT_TRUE(board.irq(0, 2));

    // Wake-up: the event is cleared at the timer, the source still reads
    // as the cause, and disarming it drops the line.
    board.wr(kWk + 0x00, 1);
    EXPECT_TRUE(timer_woke());
    board.wr(kAon + 0x450, 8);
    board.wr(kAon + 0x468, 8);
    EXPECT_FALSE(board.irq(0, 2));
    board.wr(kAon + 0x004, 0);
    EXPECT_FALSE(board.gated());
}

TEST_F(SocTest, MaskedWakeSourceDoesNotWake)
{
    attach();
    enter_passive_standby(false, 0);
    board.wr(kWk + 0x08, board.rd(kWk + 0x04) + 1);
    board.advance(Tick(kCpuHz) * 3);
    EXPECT_TRUE(board.gated());
    EXPECT_TRUE(board.rd(kAon + 0x440) & 8);  // latched, but not armed
    EXPECT_FALSE(timer_woke());
    // Arming it now wakes at once.
    board.wr(kAon + 0x454, 8);
    EXPECT_FALSE(board.gated());
}

TEST_F(SocTest, PendingWakeKeepsTheClocksRunning)
{
    attach();
    board.wr(kAon + 0x454, 8);
    board.wr(kWk + 0x08, board.rd(kWk + 0x04) + 1);
    board.advance(Tick(kCpuHz) * 2);
    board.wr(kAon + 0x004, 0);
    board.wr(kAon + 0x004, 0x0b);
    EXPECT_FALSE(board.gated());
}

TEST_F(SocTest, PowerCommandsNeedTheirPairs)
{
    struct Case {
        std::vector<uint32_t> writes;
        bool halt_wake;
        unsigned core_offs;
        bool powered_off;
    } cases[] = {
        {{0, 0x32, 0x33}, false, 1, false},
        {{0, 0x33}, false, 0, false},
        {{0, 0x1a, 0x1b}, false, 0, true},
        {{0, 0x1b}, false, 0, false},
        // Modelling the wake still ends the run when nothing can wake it.
        {{0, 0x1a, 0x1b}, true, 0, true},
    };
    for (const Case &c : cases) {
        FakeBoard b;
        BoardConfig cf;
        cf.bare = true;
        cf.model_halt_wake = c.halt_wake;
        attach_soc(b, cf);
        for (uint32_t v : c.writes)
            b.wr(kAon + 0x004, v);
        EXPECT_EQ(b.core_offs(), c.core_offs);
        ASSERT_EQ(b.stops().size(), c.powered_off ? 1u : 0u);
        if (c.powered_off) {
            EXPECT_EQ(b.stops()[0].why, StopReason::PowerOff);
            EXPECT_EQ(b.stops()[0].status, 0);
        }
    }
}

TEST_F(SocTest, HaltWithArmedWakeupPowersTheCoreOffWhenModelled)
{
    attach(true);
    board.wr(kAon + 0x454, 8);
    board.wr(kAon + 0x46c, 8);
    board.wr(kWk + 0x08, board.rd(kWk + 0x04) + 3);
    board.wr(kAon + 0x200, 0);
    for (uint32_t v : {0u, 0x1au, 0x1bu})
        board.wr(kAon + 0x004, v);
    EXPECT_EQ(board.core_offs(), 1u);
    EXPECT_TRUE(board.stops().empty());
    board.advance(Tick(kCpuHz) * 3);
    // The wake-up is source 51 at the level-1 controller.
    EXPECT_TRUE(board.rd(kTp0 + 4) & (1u << 18));
}

TEST_F(SocTest, ScratchWordsSurviveASoftwareReset)
{
    attach();
    for (uint32_t off = 0x200; off <= 0x224; off += 4)
        board.wr(kAon + off, 0x1000 + off);
    board.wr(0x10404304, 1);
    board.wr(0x10404308, 1);
    ASSERT_EQ(board.stops().size(), 1u);
    EXPECT_EQ(board.stops()[0].why, StopReason::Reset);
    board.device<Device>(kAon)->reset();
    for (uint32_t off = 0x200; off <= 0x224; off += 4)
        EXPECT_EQ(board.rd(kAon + off), 0x1000 + off);
}

TEST_F(SocTest, ResetTriggerNeedsTheEnable)
{
    attach();
    board.wr(0x10404308, 1);
    EXPECT_TRUE(board.stops().empty());
    board.wr(0x10404304, board.rd(0x10404304) | 1);
    EXPECT_EQ(board.rd(0x10404304) & 1, 1u);
    board.wr(0x10404308, board.rd(0x10404308) | 1);
    EXPECT_EQ(board.stops().size(), 1u);
}

TEST_F(SocTest, ChipIdentification)
{
    attach();
    uint32_t id = board.rd(0x10404000);
    uint32_t chip = (id & 0xf0000000) ? id >> 16 : id >> 8;
    EXPECT_TRUE(chip == board::kChipFamilyShort || chip == board::kChipFamilyLong);
    EXPECT_EQ(id & 0xff, 0x10u);
    uint32_t bond = board.rd(0x10404030);
    EXPECT_FALSE(bond & (1u << 21));
    EXPECT_FALSE(bond & (1u << 27));
    // The identification is read-only.
    board.wr(0x10404000, 0);
    EXPECT_EQ(board.rd(0x10404000), id);

    FakeBoard other;
    BoardConfig cf;
    cf.bare = true;
    cf.chip_id = 0x74250010;
    attach_soc(other, cf);
    EXPECT_EQ(other.rd(0x10404000), 0x74250010u);
}

TEST_F(SocTest, PllLockFollowsItsChannels)
{
    attach();
    constexpr uint32_t kClk = 0x10420000;
    EXPECT_EQ(board.rd(kClk + 0x114) & 1, 1u);
    // Standby's power-down steps, then the resume steps in order.
    board.wr(kClk + 0x120, board.rd(kClk + 0x120) | 2);
    board.wr(kClk + 0x120, board.rd(kClk + 0x120) | 1);
    board.wr(kClk + 0x11c, board.rd(kClk + 0x11c) | 1);
    board.wr(kClk + 0x158, board.rd(kClk + 0x158) | 3);
    board.wr(kClk + 0x154, board.rd(kClk + 0x154) | 1);
    EXPECT_EQ(board.rd(kClk + 0x114) & 1, 0u);
    EXPECT_EQ(board.rd(kClk + 0x14c) & 1, 0u);
    board.wr(kClk + 0x11c, board.rd(kClk + 0x11c) & ~1u);
    board.wr(kClk + 0x120, board.rd(kClk + 0x120) & ~1u);
    EXPECT_EQ(board.rd(kClk + 0x114) & 1, 0u);
    board.wr(kClk + 0x120, board.rd(kClk + 0x120) & ~2u);
    EXPECT_EQ(board.rd(kClk + 0x114) & 1, 1u);
    EXPECT_EQ(board.rd(kClk + 0x14c) & 1, 0u);
    board.wr(kClk + 0x154, 0);
    board.wr(kClk + 0x158, 0);
    EXPECT_EQ(board.rd(kClk + 0x14c) & 1, 1u);
}

TEST_F(SocTest, StatusWordsThatBootWaitsFor)
{
    attach();
    board.wr(0x103b2020, board.rd(0x103b2020) | 0xffff);
    EXPECT_EQ(board.rd(0x103b2028) & 2, 0u);  // the DDR PHY has settled
    EXPECT_EQ(board.rd(0x103b6010) & 1, 1u);  // the memory controller is ready
    board.wr(0x103b60a4, (board.rd(0x103b60a4) & ~0xfu) | 0x25);
    EXPECT_EQ(board.rd(0x103b60a4), 0x25u);
    // The firmware set the USB polarities.
    EXPECT_EQ(board.rd(0x10480200) & 0x30, 0x30u);
    // Chip selects: SPI on 0, NAND on 1.
    EXPECT_EQ(board.rd(0x10410920) & 1, 1u);
    EXPECT_EQ(board.rd(0x10412814) & (1u << 9), 1u << 9);
    // Pin multiplexing reads back what was written, byte lanes included.
    board.wr(0x10408508, 0x12345678);
    board.wr(0x1040850a, 0xab, 1);
    EXPECT_EQ(board.rd(0x10408508), 0x12ab5678u);
    board.wr(0x1040412c, 0x11110000);
    EXPECT_EQ(board.rd(0x1040412c), 0x11110000u);
}

TEST_F(SocTest, UartInterruptsReachTheirSources)
{
    cfg.serial[1].kind = SerialSpec::Kind::Capture;
    cfg.serial[1].capture = std::make_shared<SerialCapture>();
    attach();
    board.wr(kTp0 + 0x24 + 4, 1u << 30);  // source 63, ttyS1
    board.wr(0x10406844, 0x02);
    EXPECT_TRUE(board.irq(0, 2));
    EXPECT_EQ(board.rd(kTp0 + 4) & (1u << 30), 1u << 30);
    board.rd(0x10406848);
    EXPECT_FALSE(board.irq(0, 2));
}

} // namespace
} // namespace sim::test
