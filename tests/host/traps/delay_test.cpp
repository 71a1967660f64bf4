// The delay loops by the simulator's instruction count: the count-down runs
// loops + 1 times at two instructions each, and the scaled waits turn
// microseconds and nanoseconds into loops with the CPU's loops per jiffy.
#include <gtest/gtest.h>

#include "traps_board.h"

namespace traps::test {
namespace {

class Delay : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        tb = TrapsBoard::open(false, &error);
        ASSERT_TRUE(tb) << error;
    }

    uint64_t insns(const std::string &fn, const std::vector<uint32_t> &args)
    {
        uint64_t before = tb->board().instructions();
        EXPECT_TRUE(tb->call(fn, args)) << tb->last_error();
        return tb->board().instructions() - before;
    }

    std::unique_ptr<TrapsBoard> tb;
};

TEST_F(Delay, CountDownRunsLoopsPlusOneTimes)
{
    uint64_t base = insns("__delay", {0});
    for (uint32_t loops : {1u, 2u, 1000u, 65536u})
        EXPECT_EQ(insns("__delay", {loops}) - base, 2ull * loops) << loops;
}

TEST_F(Delay, ScaledWaitsUseLoopsPerJiffy)
{
    struct Case {
        uint32_t n, lpj;
        bool nano;
    } cases[] = {
        {1, 250000, false}, {100, 250000, false}, {1000, 1000000, false}, {7, 3, false},
        {1000, 250000, true}, {123456, 500000, true}, {1, 1000000, true},
    };
    for (const Case &c : cases) {
        uint64_t base = insns("th_delay", {0, c.lpj, c.nano});
        uint64_t mult = c.nano ? 0x1388 : 0x418958;
        uint64_t loops = ((uint64_t)c.n * c.lpj * mult) >> 32;
        EXPECT_EQ(insns("th_delay", {c.n, c.lpj, c.nano}) - base, 2 * loops)
            << c.n << (c.nano ? " ns" : " us") << " at " << c.lpj << " loops per jiffy";
    }
}

} // namespace
} // namespace traps::test
