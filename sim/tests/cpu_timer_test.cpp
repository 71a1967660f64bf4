// Count/Compare on virtual time, and WAIT.
#include "guest_asm.h"

namespace sim::test {
namespace {

// In `arm`, 0x8001 sets IM7 and IE in Status. In `sleep`, Status becomes 0x8000 (IM7) | a1 (IE) |
// 0x10000000 (CU0), so a1 alone decides whether the wakeup is taken as an interrupt.
const char *const kTimer = R"(
rate:                   # t4 = Count delta over a loop of 3000 instructions
    li $t2, 1000
    mfc0 $t0, $9
1:  addiu $t2, $t2, -1
    bnez $t2, 1b
    nop
    mfc0 $t1, $9
    subu $t4, $t1, $t0
rate_done: nop
spin:
    b spin
    nop
arm:                    # Compare = Count + a0, then spin with the timer line enabled
    mfc0 $t0, $9
    addu $t1, $t0, $a0
    mtc0 $t1, $11
    ehb
    mfc0 $t3, $12
    ori $t3, $t3, 0x8001
    mtc0 $t3, $12
    ehb
armed:
    b armed
    nop
sleep:                  # Compare = Count + a0; WAIT with IE as given in a1
    mfc0 $t0, $9
    addu $t1, $t0, $a0
    mtc0 $t1, $11
    li $t3, 0x8000
    or $t3, $t3, $a1
    lui $t4, 0x1000
    or $t3, $t3, $t4
    mtc0 $t3, $12
    ehb
wait_here:
    wait
after_wait:
    mfc0 $t5, $9
    mfc0 $t6, $13
woke: nop
)";

TEST(Timer, CountRunsAtHalfTheClockAndSlowsWithTwoThreads)
{
    AsmBoard b;
    ASSERT_EQ(b.load(kTimer), "");
    b.start(0, b.sym("rate"));
    ASSERT_EQ(b.run_until({b.sym("rate_done")}), b.sym("rate_done"));
    uint32_t alone = b.tp(0).gpr(t4);
    // 3001 instructions between the reads, one cycle each, Count at half.
    EXPECT_NEAR(alone, 3001 / 2, 1);
    // With TP1 spinning, the threads share the pipeline: TP1's instructions
    // take cycles too, twice as many on average (give or take a quantum).
    b.start(1, b.sym("spin"));
    // Same board, with TP0 restarted at rate while TP1 spins.
    b.start(0, b.sym("rate"));
    ASSERT_EQ(b.run_until({b.sym("rate_done")}), b.sym("rate_done"));
    // Shared issue should roughly double the Count delta. The bounds 1.5× and 3× leave room for
    // scheduling quanta.
    EXPECT_GT(b.tp(0).gpr(t4), alone * 3 / 2);
    EXPECT_LT(b.tp(0).gpr(t4), alone * 3);
}

TEST(Timer, CompareMatchRaisesLineSevenAndAWriteClearsIt)
{
    AsmBoard b;
    ASSERT_EQ(b.load(kTimer), "");
    Cpu &c = b.tp(0);
    c.set_gpr(a0, 500);
    b.start(0, b.sym("arm"));
    // An empty stop set with a 5000-step limit, so only a trap into the general exception vector
    // ends the run successfully.
    ASSERT_EQ(b.run_until({}, 5000), kVecGeneral);
    // Unsigned subtraction keeps the difference right even if Count wrapped.
    uint32_t count = c.cp0(9, 0), armed_at = c.gpr(t0);
    EXPECT_GE(count - armed_at, 500u);
    EXPECT_LT(count - armed_at, 520u) << "taken at the match, not later";
    uint32_t cause = c.cp0(13, 0);
    // ExcCode is Cause bits 2 to 6.
    EXPECT_EQ((cause >> 2) & 31, (unsigned)kExcInt);
    EXPECT_TRUE(cause & kCaTi);
    // 0x8000 is Cause IP7, the timer's interrupt line.
    EXPECT_TRUE(cause & 0x8000);
    // Rewriting Compare with its own value must drop both the timer-interrupt bit (kCaTi) and IP7.
    c.set_cp0(11, 0, c.cp0(11, 0));  // the acknowledgement of the clock-event code
    EXPECT_FALSE(c.cp0(13, 0) & (kCaTi | 0x8000));
}

// Compare is set 10,000,000 counts ahead. Fewer than 100 instructions may execute, so WAIT has to
// jump virtual time forward rather than step through it.
TEST(Timer, WaitSkipsToTheNextEvent)
{
    struct {
        const char *what;
        uint32_t ie;
        uint32_t stop;
    } cases[] = {
        {"interrupts off: execution continues after the wait", 0, 0},
        {"interrupts on: the interrupt is taken behind the wait", 1, kVecGeneral},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        AsmBoard b;
        ASSERT_EQ(b.load(kTimer), "");
        Cpu &c = b.tp(0);
        c.set_gpr(a0, 10000000);  // about 41 ms of virtual time
        c.set_gpr(a1, k.ie);
        b.start(0, b.sym("sleep"));
        uint64_t before = b.board().instructions();
        Tick t0 = b.board().time();
        // With IE set, the run must stop at the general vector before reaching woke. Without it,
        // the run must reach woke.
        uint32_t stop = k.stop ? k.stop : b.sym("woke");
        ASSERT_EQ(b.run_until({b.sym("woke")}, 100000), stop);
        EXPECT_LT(b.board().instructions() - before, 100u) << "the wait must not spin";
        // Time must advance by at least twice the Count delta, in line with Count running at half
        // the clock.
        EXPECT_GE(b.board().time() - t0, 2 * 10000000ull);
        if (k.ie)
            EXPECT_EQ(c.cp0(14, 0), b.sym("after_wait"));
        else
            EXPECT_TRUE(c.gpr(t6) & 0x8000) << "the timer line is pending";
    }
}

} // namespace
} // namespace sim::test

#include <chrono>

namespace sim::test {
namespace {

// kCountHz / 50 counts is 20 ms of virtual time. The 15 ms threshold separates the paced case from
// the unpaced one.
TEST(Timer, PacedIdleTimeFollowsTheWallClock)
{
    // 20 ms of waiting: unpaced it passes at once, paced it takes as long.
    for (bool paced : {false, true}) {
        SCOPED_TRACE(paced);
        BoardConfig cfg = AsmBoard::small_config();
        cfg.paced = paced;
        AsmBoard b(cfg);
        ASSERT_EQ(b.load(kTimer), "");
        b.tp(0).set_gpr(a0, (uint32_t)(kCountHz / 50));
        b.tp(0).set_gpr(a1, 0);
        b.start(0, b.sym("sleep"));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(b.run_until({b.sym("woke")}, 100000), b.sym("woke"));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (paced)
            EXPECT_GE(ms, 15.0);
        else
            EXPECT_LT(ms, 15.0);
    }
}

} // namespace
} // namespace sim::test
