// The level-1 interrupt controller as the board's interrupt code drives it.
#include <gtest/gtest.h>

#include "soc/intc.h"
#include "soc_fake_board.h"

namespace sim::test {
namespace {

constexpr uint32_t kTp[2] = {0x400, 0x600};
enum : uint32_t { kStatus = 0x00, kMaskStatus = 0x0c, kMaskSet = 0x18, kMaskClear = 0x24 };

class IntcTest : public ::testing::Test {
protected:
    uint32_t rd(unsigned tp, uint32_t reg, unsigned w) { return intc.read(kTp[tp] + reg + 4 * w, 4); }
    void wr(unsigned tp, uint32_t reg, unsigned w, uint32_t v) { intc.write(kTp[tp] + reg + 4 * w, v, 4); }

    FakeBoard board;
    Intc intc{board};
};

TEST_F(IntcTest, EverySourceStartsMaskedOnBothThreads)
{
    for (unsigned tp = 0; tp < 2; tp++)
        for (unsigned w = 0; w < 3; w++)
            EXPECT_EQ(rd(tp, kMaskStatus, w), 0xffffffffu);
    intc.set_source(62, true);
    EXPECT_FALSE(board.irq(0, 2));
    EXPECT_FALSE(board.irq(1, 3));
}

TEST_F(IntcTest, SourceNumbersMapToWordAndBit)
{
    struct Case {
        unsigned source, word;
        uint32_t bit;
    } cases[] = {{1, 0, 1u << 0}, {32, 0, 1u << 31}, {33, 1, 1u << 0}, {51, 1, 1u << 18},
                 {62, 1, 1u << 29}, {64, 1, 1u << 31}, {96, 2, 1u << 31}};
    for (const Case &c : cases) {
        intc.set_source(c.source, true);
        for (unsigned w = 0; w < 3; w++)
            EXPECT_EQ(rd(0, kStatus, w), w == c.word ? c.bit : 0u) << c.source;
        // Both blocks show the same sources; only the masks differ.
        EXPECT_EQ(rd(1, kStatus, c.word), c.bit);
        intc.set_source(c.source, false);
        EXPECT_EQ(rd(0, kStatus, c.word), 0u);
    }
}

TEST_F(IntcTest, LinesFollowPendingAndUnmaskedSourcesPerThread)
{
    wr(0, kMaskClear, 1, 1u << 29);  // source 62 on TP0
    EXPECT_EQ(rd(0, kMaskStatus, 1), ~(1u << 29));
    EXPECT_FALSE(board.irq(0, 2));
    intc.set_source(62, true);
    EXPECT_TRUE(board.irq(0, 2));
    EXPECT_FALSE(board.irq(1, 3));

    // Moving the source to TP1, as an affinity change does.
    wr(0, kMaskSet, 1, 1u << 29);
    wr(1, kMaskClear, 1, 1u << 29);
    EXPECT_FALSE(board.irq(0, 2));
    EXPECT_TRUE(board.irq(1, 3));

    // Levels: the line drops with the source, whatever the mask.
    intc.set_source(62, false);
    EXPECT_FALSE(board.irq(1, 3));

    // Mask set and clear change only the bits written.
    wr(1, kMaskClear, 0, 0x5);
    wr(1, kMaskSet, 0, 0x1);
    EXPECT_EQ(rd(1, kMaskStatus, 0), ~0x4u);
    // Status is read-only.
    wr(0, kStatus, 0, 0xffffffff);
    EXPECT_EQ(rd(0, kStatus, 0), 0u);
}

TEST_F(IntcTest, StandbySequenceLeavesOnlySource51)
{
    intc.set_source(62, true);
    wr(0, kMaskClear, 1, 1u << 29);
    ASSERT_TRUE(board.irq(0, 2));
    for (unsigned w = 0; w < 3; w++)
        wr(0, kMaskSet, w, 0xffffffff);
    wr(0, kMaskClear, 1, 1u << 18);
    EXPECT_FALSE(board.irq(0, 2));
    intc.set_source(51, true);
    EXPECT_TRUE(board.irq(0, 2));
}

TEST_F(IntcTest, RoutingWordsReadBack)
{
    intc.write(0x010, 0xffffffff, 4);
    intc.write(0x008, 0xffffffff, 4);
    EXPECT_EQ(intc.read(0x010, 4), 0xffffffffu);
    EXPECT_EQ(intc.read(0x008, 4), 0xffffffffu);
    EXPECT_FALSE(board.irq(0, 2));
}

} // namespace
} // namespace sim::test
