// The test interrupt source: absent without its switch, and with it a
// driver of level-1 sources through the controller's own raising path.
#include <gtest/gtest.h>

#include "soc/board_values.h"
#include "soc/soc.h"
#include "soc/testirq.h"
#include "soc_fake_board.h"

namespace sim::test {
namespace {

// The switch decides whether anything is mapped at this base.
constexpr uint32_t kT = board::kTestIrqBase;
// The interrupt controller's two thread blocks at physical addresses. Offset 0 is the first status
// word and 0x24 the mask-clear word, as in the controller's own test.
constexpr uint32_t kTp[2] = {0x10411400, 0x10411600};

class TestIrqTest : public ::testing::Test {
protected:
    void attach(bool on)
    {
        // Only test_irq differs between the two attachments.
        cfg.bare = true;
        cfg.test_irq = on;
        attach_soc(board, cfg);
    }
    FakeBoard board;
    BoardConfig cfg;
};

TEST_F(TestIrqTest, OnlyTheSwitchMapsIt)
{
    attach(false);
    // Without the switch the id does not read back, and an assert leaves the controller's status
    // at 0.
    EXPECT_NE(board.rd(kT + TestIrq::kId), TestIrq::kIdValue);
    board.wr(kT + TestIrq::kAssert, 5);
    EXPECT_EQ(board.rd(kTp[0]), 0u);
}

TEST_F(TestIrqTest, AssertsAndDeassertsSourcesAndCountsLineRaises)
{
    attach(true);
    EXPECT_EQ(board.rd(kT + TestIrq::kId), TestIrq::kIdValue);
    struct Case {
        unsigned source, word;
        uint32_t bit;
    } cases[] = {{1, 0, 1u}, {33, 1, 1u}, {96, 2, 1u << 31}};
    for (const Case &c : cases) {
        board.wr(kT + TestIrq::kAssert, c.source);
        // Status word c.word of the TP0 block and the test source's level word show the same
        // single bit.
        EXPECT_EQ(board.rd(kTp[0] + 4 * c.word), c.bit) << c.source;
        EXPECT_EQ(board.rd(kT + TestIrq::kLevel + 4 * c.word), c.bit);
        board.wr(kT + TestIrq::kDeassert, c.source);
        EXPECT_EQ(board.rd(kTp[0] + 4 * c.word), 0u);
    }
    // Raises count edges of each CPU line, not assertions.
    board.wr(kTp[0] + 0x24, 1u << 4);   // source 5 open on TP0
    board.wr(kTp[1] + 0x24, 1u << 6);   // source 7 open on TP1
    EXPECT_EQ(board.rd(kT + TestIrq::kRaised), 0u);
    board.wr(kT + TestIrq::kAssert, 5);
    // A second assert while the source is already high is not a new edge.
    board.wr(kT + TestIrq::kAssert, 5);
    EXPECT_TRUE(board.irq(0, 2));
    board.wr(kT + TestIrq::kDeassert, 5);
    EXPECT_FALSE(board.irq(0, 2));
    board.wr(kT + TestIrq::kAssert, 5);
    board.wr(kT + TestIrq::kAssert, 7);
    // TP0's line rose twice, once before and once after the deassert; TP1's rose once. There is
    // one count word per thread, 4 bytes apart.
    EXPECT_EQ(board.rd(kT + TestIrq::kRaised), 2u);
    EXPECT_EQ(board.rd(kT + TestIrq::kRaised + 4), 1u);
    EXPECT_TRUE(board.irq(1, 3));
    // A source past the controller's 96 changes nothing.
    board.wr(kT + TestIrq::kAssert, 97);
    // Source 97 is past the controller's last source, so level word 2 stays 0.
    EXPECT_EQ(board.rd(kT + TestIrq::kLevel + 8), 0u);
}

TEST_F(TestIrqTest, BankWritesAreKeptAndLoggedInOrder)
{
    attach(true);
    // The log holds offset-and-value pairs in write order, here bank 8 first and then bank 4.
    board.wr(kT + TestIrq::kBank + 8, 0x10);
    board.wr(kT + TestIrq::kBank + 4, 0xfffffffe);
    EXPECT_EQ(board.rd(kT + TestIrq::kBank + 8), 0x10u);
    EXPECT_EQ(board.rd(kT + TestIrq::kLogCount), 2u);
    EXPECT_EQ(board.rd(kT + TestIrq::kLog + 0), 8u);
    EXPECT_EQ(board.rd(kT + TestIrq::kLog + 4), 0x10u);
    EXPECT_EQ(board.rd(kT + TestIrq::kLog + 8), 4u);
    EXPECT_EQ(board.rd(kT + TestIrq::kLog + 12), 0xfffffffeu);
    // Writing 0 to the count empties the log but leaves the bank values alone.
    board.wr(kT + TestIrq::kLogCount, 0);
    EXPECT_EQ(board.rd(kT + TestIrq::kLogCount), 0u);
    EXPECT_EQ(board.rd(kT + TestIrq::kBank + 4), 0xfffffffeu);
}

} // namespace
} // namespace sim::test
