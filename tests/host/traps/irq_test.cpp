// The board's interrupt code on a simulated board with its SoC: the level-1
// controller's registers, the CPU lines, dispatch order, the moves between
// the threads and standby.  The UARTs' transmit interrupts (sources 62 and
// 64) are the level sources; the interrupt core is the image's recorder.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "cpu/cpu.h"
#include "traps_board.h"

namespace traps::test {
namespace {

constexpr uint32_t kTp0 = 0x10411400, kTp1 = 0x10411600;
constexpr uint32_t kRegWindow = 0x10000000;  // blocks are named by their offset in it
constexpr uint32_t kMaskStatus = 0x0c;
constexpr uint32_t kUart0 = 0x10406800, kUart2 = 0x10406880;

enum Op : uint32_t { kEnable, kDisable, kAffinity, kStandbyEnter, kStandbyExit, kUnmaskLine, kMaskLine,
                     kDescAffinity, kCpu1Online, kDescMasked };

class BoardIrq : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        tb = TrapsBoard::open(true, &error);
        ASSERT_TRUE(tb) << error;
        ASSERT_TRUE(tb->call("th_irq_init", {})) << tb->last_error();
    }

    void op(Op o, uint32_t irq, uint32_t arg = 0)
    {
        ASSERT_TRUE(tb->call("th_irq_op", {o, irq, arg})) << tb->last_error();
    }

    std::array<uint32_t, 3> masks(uint32_t block)
    {
        return {tb->phys_read(block + kMaskStatus), tb->phys_read(block + kMaskStatus + 4),
                tb->phys_read(block + kMaskStatus + 8)};
    }

    // The sources handed to the core by one dispatch.
    std::vector<uint32_t> seen(uint32_t n)
    {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < n; i++)
            out.push_back(tb->read_u32(tb->sym("th_seen") + 4 * i));
        return out;
    }

    std::vector<uint32_t> dispatch(uint32_t lines)
    {
        uint32_t n = 0;
        EXPECT_TRUE(tb->call("th_irq_dispatch", {lines, 0}, &n)) << tb->last_error();
        return seen(n);
    }

    std::vector<uint32_t> block_dispatch(uint32_t block, uint32_t cpu)
    {
        uint32_t n = 0;
        EXPECT_TRUE(tb->call("th_irq_block_dispatch", {block, cpu}, &n)) << tb->last_error();
        return seen(n);
    }

    uint32_t next_cpu(uint32_t irq) { return tb->read_u32(tb->sym("next_cpu") + 4 * irq); }
    uint32_t status() { return tb->tp0().cp0(12, 0); }

    // A UART's transmit-empty interrupt: asserted for as long as it is enabled.
    void raise_uart(uint32_t uart)
    {
        tb->phys_write(uart + 0x0c, 3);
        tb->phys_write(uart + 0x04, 2);
    }

    std::unique_ptr<TrapsBoard> tb;
};

TEST_F(BoardIrq, SetUpMasksEverySourceAndOpensOnlyTheFirstBlocksLine)
{
    EXPECT_EQ(masks(kTp0), (std::array<uint32_t, 3>{~0u, ~0u, ~0u}));
    EXPECT_EQ(status() & 0xff01u, 0x0400u);  // IM2 alone, interrupts off

    uint32_t l1 = tb->sym("orvn_intc_type"), cpu = tb->sym("mips_cpu_irq_controller");
    uint32_t level = tb->sym("handle_level_irq"), percpu = tb->sym("handle_percpu_irq");
    for (uint32_t irq = 0; irq <= 160; irq++) {
        uint32_t chip = tb->read_u32(tb->sym("th_chip") + 4 * irq);
        uint32_t flow = tb->read_u32(tb->sym("th_flow") + 4 * irq);
        if (irq >= 1 && irq <= 128) {
            EXPECT_EQ(chip, l1) << irq;
            EXPECT_EQ(flow, level) << irq;
        } else if (irq >= 129 && irq <= 136) {
            EXPECT_EQ(chip, cpu) << irq;  // this core has no MT extension
            EXPECT_EQ(flow, percpu) << irq;
        } else {
            EXPECT_EQ(chip, 0u) << irq;
        }
    }
    uint32_t d = tb->sym("th_domain");
    EXPECT_EQ(tb->read_u32(d), 8u);
    EXPECT_EQ(tb->read_u32(d + 4), 129u);
    EXPECT_EQ(tb->read_u32(d + 8), 0u);
    EXPECT_EQ(tb->read_u32(d + 12), 8u);
    EXPECT_EQ(tb->read_u32(tb->sym("irq_default_affinity")), 1u);

    EXPECT_EQ(tb->phys_read(0x10406600), 0x00070000u);
    EXPECT_EQ(tb->phys_read(0x10411010), 0xffffffffu);
    EXPECT_EQ(tb->phys_read(0x10411008), 0xffffffffu);
}

// Sources are numbered from 1 by word and bit; the CPU lines go lowest
// first, the controller's sources in between.
TEST_F(BoardIrq, DispatchOrderAndNumbers)
{
    raise_uart(kUart0);
    raise_uart(kUart2);
    EXPECT_EQ(tb->phys_read(kTp0 + 4) & 0xa0000000u, 0xa0000000u);
    EXPECT_TRUE(dispatch(0).empty());  // both still masked

    op(kEnable, 64);
    EXPECT_EQ(masks(kTp0)[1], ~0x80000000u);
    EXPECT_EQ(dispatch(0), (std::vector<uint32_t>{64}));

    op(kEnable, 62);
    EXPECT_EQ(dispatch(0x81), (std::vector<uint32_t>{129, 62, 64, 136}));
    EXPECT_EQ(dispatch(0x02), (std::vector<uint32_t>{130, 62, 64}));
    EXPECT_EQ(status() & 0xff00u, 0x0400u);
}

TEST_F(BoardIrq, SourceAllowedOnBothCpusAlternates)
{
    raise_uart(kUart2);
    op(kCpu1Online, 0, 1);
    op(kDescAffinity, 64, 3);
    op(kEnable, 64);
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(dispatch(0), (std::vector<uint32_t>{64})) << round;
        EXPECT_EQ(next_cpu(64), 1u);
        EXPECT_TRUE(masks(kTp0)[1] & 0x80000000u);
        EXPECT_FALSE(masks(kTp1)[1] & 0x80000000u);
        EXPECT_TRUE(dispatch(0).empty());

        EXPECT_EQ(block_dispatch(kTp1 - kRegWindow, 1), (std::vector<uint32_t>{64})) << round;
        EXPECT_EQ(next_cpu(64), 0u);
        EXPECT_FALSE(masks(kTp0)[1] & 0x80000000u);
        EXPECT_TRUE(masks(kTp1)[1] & 0x80000000u);
    }
}

TEST_F(BoardIrq, SourceBoundToCpu0StaysOnTp0)
{
    raise_uart(kUart2);
    op(kCpu1Online, 0, 1);
    op(kDescAffinity, 64, 1);
    op(kEnable, 64);
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(dispatch(0), (std::vector<uint32_t>{64})) << round;
        EXPECT_EQ(next_cpu(64), 0u);
        EXPECT_EQ(masks(kTp0)[1], ~0x80000000u);
    }
}

TEST_F(BoardIrq, AffinityAndDisable)
{
    // To CPU 1 alone while the core holds it masked: routed to TP1 but
    // masked on both threads; the next unmask opens it on TP1.
    op(kDisable, 64);
    op(kDescMasked, 64, 1);
    op(kAffinity, 64, 2);
    EXPECT_EQ(next_cpu(64), 1u);
    EXPECT_EQ(masks(kTp1)[1], ~0u);
    EXPECT_EQ(masks(kTp0)[1], ~0u);
    op(kDescMasked, 64, 0);
    op(kEnable, 64);
    EXPECT_EQ(masks(kTp1)[1], ~0x80000000u);
    EXPECT_EQ(masks(kTp0)[1], ~0u);
    // Enabling goes to the recorded thread.
    op(kAffinity, 64, 1);
    EXPECT_EQ(masks(kTp1)[1], ~0u);
    op(kAffinity, 64, 2);
    op(kDisable, 64);
    EXPECT_EQ(masks(kTp1)[1], ~0x80000000u);  // CPU 1 offline: only TP0 is masked
    op(kCpu1Online, 0, 1);
    op(kDisable, 64);
    EXPECT_EQ(masks(kTp1)[1], ~0u);
    op(kEnable, 64);
    EXPECT_EQ(masks(kTp1)[1], ~0x80000000u);
    EXPECT_EQ(masks(kTp0)[1], ~0u);

    // Numbers without a register bit only record their thread.
    std::array<uint32_t, 3> tp0 = masks(kTp0), tp1 = masks(kTp1);
    op(kEnable, 100);
    op(kDisable, 128);
    op(kAffinity, 97, 2);
    EXPECT_EQ(next_cpu(97), 1u);
    EXPECT_EQ(masks(kTp0), tp0);
    EXPECT_EQ(masks(kTp1), tp1);
}

TEST_F(BoardIrq, StandbyKeepsOnlyTheWakeSourceAndRestoresTheMask)
{
    op(kEnable, 3);
    op(kEnable, 62);
    op(kEnable, 64);
    op(kEnable, 90);
    std::array<uint32_t, 3> before = masks(kTp0);

    op(kStandbyEnter, 51);
    EXPECT_EQ(masks(kTp0), (std::array<uint32_t, 3>{~0u, ~(1u << 18), ~0u}));
    uint32_t state = tb->sym("orvn_irq_state");
    for (unsigned w = 0; w < 3; w++)
        EXPECT_EQ(tb->read_u32(state + 4 * w), before[w]) << w;
    EXPECT_EQ(tb->read_u32(state + 12), 0u);
    op(kStandbyExit, 0);
    EXPECT_EQ(masks(kTp0), before);

    op(kStandbyEnter, 120);
    EXPECT_EQ(masks(kTp0), (std::array<uint32_t, 3>{~0u, ~0u, ~0u}));
    op(kStandbyExit, 0);
    EXPECT_EQ(masks(kTp0), before);
}

TEST_F(BoardIrq, CpuLineOfAnInterrupt)
{
    op(kUnmaskLine, 130);
    EXPECT_EQ(status() & 0xff00u, 0x0600u);
    op(kUnmaskLine, 136);
    EXPECT_EQ(status() & 0xff00u, 0x8600u);
    op(kMaskLine, 130);
    EXPECT_EQ(status() & 0xff00u, 0x8400u);
}

} // namespace
} // namespace traps::test
