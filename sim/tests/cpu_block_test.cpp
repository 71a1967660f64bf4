// The interpreter runs basic blocks: what is checked once per block must
// still fall on the exact instruction.  The stop address and the
// instruction budget inside a straight run, the delay slot of a branch at
// the end of a page, and the history of the fatal-state report.
#include "guest_asm.h"

#include <algorithm>
#include <vector>

namespace sim::test {
namespace {

const char *const kCode = R"(
run:                    # a straight run of 12 instructions, then a loop
    addiu $t0, $zero, 1
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
mid:
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
loop:
    addiu $t1, $t1, 1
    bne $t1, $t2, loop
    addiu $t3, $t3, 1   # delay slot
done:
    b done
    nop
 .align 12
    .space 4092
edge:                   # a jump in the last word of a page: its delay slot is on the next
    j edge_target
edge_slot:
    addiu $t4, $t4, 1
    nop
edge_target:
    b edge_target
    nop
 .align 6
lineA:                  # two lines of one straight run; a branch is patched into the second
    .rept 16
    addiu $t0, $t0, 1
    .endr
lineB:
    .rept 14
    addiu $t0, $t0, 1
    .endr
    b lineB_end
    nop
lineB_end:
    b lineB_end
    nop
patched:
    addiu $t5, $zero, 1
patched_end:
    b patched_end
    nop
)";

class Block : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(b.load(kCode), "");
        // Decode the code once, as a warm run would, so blocks are long.
        b.start(0, b.sym("run"));
        b.tp(0).set_gpr(t2, 3);
        b.board().run(200);
    }
    void start(const char *label, uint32_t loops = 3)
    {
        Cpu &c = b.tp(0);
        for (unsigned r : {t0, t1, t3, t4})
            c.set_gpr(r, 0);
        c.set_gpr(t2, loops);
        b.start(0, b.sym(label));
    }

    AsmBoard b;
};

TEST_F(Block, StopAddressInsideAStraightRun)
{
    start("run");
    b.board().set_stop_pc(0, b.sym("mid"), true);
    RunResult r = b.board().run(1000);
    b.board().set_stop_pc(0, b.sym("mid"), false);
    EXPECT_EQ(r.kind, RunResult::Kind::StopPc);
    EXPECT_EQ(b.tp(0).pc(), b.sym("mid"));
    EXPECT_EQ(b.tp(0).gpr(t0), 3u) << "the instruction at the stop address has not run";
}

TEST_F(Block, BudgetEndsOnTheExactInstruction)
{
    for (uint64_t n : {1u, 5u, 11u, 12u, 13u, 14u, 16u}) {
        SCOPED_TRACE(n);
        start("run");
        uint64_t before = b.board().instructions();
        RunResult r = b.board().run(n);
        EXPECT_EQ(r.kind, RunResult::Kind::Budget);
        EXPECT_EQ(b.board().instructions() - before, n);
        Cpu &c = b.tp(0);
        if (n <= 12) {
            EXPECT_EQ(c.pc(), b.sym("run") + 4 * (uint32_t)n);
            EXPECT_EQ(c.gpr(t0), n);
        }
    }
    // 14: the loop's branch ran, so the delay slot is next.
    start("run");
    b.board().run(14);
    EXPECT_TRUE(b.tp(0).in_delay_slot());
    EXPECT_EQ(b.tp(0).pc(), b.sym("loop") + 8);
    b.board().run(1);
    EXPECT_EQ(b.tp(0).pc(), b.sym("loop")) << "the taken branch goes back after its slot";
    EXPECT_EQ(b.tp(0).gpr(t3), 1u);
}

TEST_F(Block, DelaySlotOnTheNextPage)
{
    start("edge");
    ASSERT_EQ(b.sym("edge_slot") & 0xfff, 0u) << "the slot must open a page";
    b.board().run(2);  // the jump and its slot
    EXPECT_EQ(b.tp(0).pc(), b.sym("edge_target"));
    EXPECT_EQ(b.tp(0).gpr(t4), 1u);
}

TEST_F(Block, ABranchWrittenIntoARunEndsItsBlock)
{
    // Run both lines once so the block from lineA spans them, then put a
    // branch at the start of lineB: the next run must take it.
    start("lineA");
    b.board().run(40);
    ASSERT_EQ(b.tp(0).gpr(t0), 30u);
    uint32_t target = b.sym("patched"), at = b.sym("lineB");
    uint32_t patch[2] = {0x10000000u | (((target - at - 4) >> 2) & 0xffff), 0};  // b patched; nop
    ASSERT_TRUE(b.tp(0).write_virt(at, patch, sizeof(patch)));
    // Twice: the first run fills lineB again, the second runs the blocks
    // of lineA as that fill left them.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        start("lineA");
        b.tp(0).set_gpr(t5, 0);
        b.board().run(40);
        EXPECT_EQ(b.tp(0).gpr(t0), 16u);
        EXPECT_EQ(b.tp(0).gpr(t5), 1u) << "the patched branch was not taken";
        uint32_t pc = b.tp(0).pc(), end = b.sym("patched_end");
        EXPECT_TRUE(pc == end || pc == end + 4) << std::hex << pc;
    }
}

TEST_F(Block, HistoryFollowsTakenBranches)
{
    start("run", 2);
    b.board().run(12 + 3 + 3 + 2);  // the run, two loop passes, two turns of `done`
    std::vector<uint32_t> h = b.tp(0).history();
    uint32_t run = b.sym("run"), loop = b.sym("loop"), done = b.sym("done");
    std::vector<uint32_t> want;
    for (unsigned i = 0; i < 12; i++)
        want.push_back(run + 4 * i);
    for (unsigned pass = 0; pass < 2; pass++)
        for (unsigned i = 0; i < 3; i++)
            want.push_back(loop + 4 * i);
    want.push_back(done);
    want.push_back(done + 4);
    ASSERT_GE(h.size(), want.size());
    EXPECT_EQ(std::vector<uint32_t>(h.end() - (long)want.size(), h.end()), want);
}

} // namespace
} // namespace sim::test

namespace sim::test {
namespace {

// Likely branches taken and not, links, a loop, and exceptions in and out of
// delay slots (the handler folds Cause and EPC into $s1 and resumes at $k1).
const char *const kCuts = R"(
    .section .vectors, "ax"
    .org 0x180
    mfc0 $k0, $13
    addu $s1, $s1, $k0
    mfc0 $k0, $14
    xor $s1, $s1, $k0
    mtc0 $k1, $14
    ehb
    eret
    .text
cuts:
    li $t1, 0
    li $t2, 5
cloop:
    addiu $t1, $t1, 1
    beql $t1, $t2, clast      # taken on the last pass only
    addiu $s0, $s0, 100
    bnel $t1, $zero, cnext    # always taken
    addiu $s0, $s0, 1
    addiu $s0, $s0, 1000      # skipped
cnext:
    la $k1, c1
    b c1
    lw $t3, 1($zero)          # address error in a delay slot
    addiu $s0, $s0, 7         # never runs
c1:
    la $k1, c2
    syscall
c2:
    bal csub
    addiu $s2, $s2, 3
    blezl $t1, cnever         # not taken: the slot is skipped
    addiu $s0, $s0, 10000
    b cloop
    sll $s0, $s0, 1
csub:
    jr $ra
    addu $s3, $s3, $ra
cnever:
    addiu $s0, $s0, 30000
clast:
    li $t4, 1
cdone:
    b cdone
    nop
)";

struct Cut {
    std::vector<uint32_t> gpr;
    uint32_t pc;
    bool delay;
    std::vector<uint32_t> history;
};

Cut run_in_pieces(uint64_t piece, uint64_t total)
{
    AsmBoard b;
    EXPECT_EQ(b.load(kCuts), "");
    b.start(0, b.sym("cuts"));
    for (uint64_t done = 0; done < total;) {
        uint64_t n = std::min(piece, total - done);
        b.board().run(n);
        done += n;
    }
    Cut c;
    for (unsigned r = 0; r < 32; r++)
        c.gpr.push_back(b.tp(0).gpr(r));
    c.pc = b.tp(0).pc();
    c.delay = b.tp(0).in_delay_slot();
    c.history = b.tp(0).history();
    EXPECT_EQ(b.tp(0).gpr(t4), 1u) << "the program did not reach its end";
    return c;
}

// However the instruction budget cuts the run into batches (between a
// branch and its slot, before a skipped slot, at an exception), the thread
// ends in the same state and with the same history.
TEST(BlockCuts, BatchesOfAnySizeLeaveTheSameState)
{
    const uint64_t total = 400;
    Cut one = run_in_pieces(total, total);
    for (uint64_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 11u, 13u, 17u}) {
        SCOPED_TRACE(piece);
        Cut c = run_in_pieces(piece, total);
        EXPECT_EQ(c.gpr, one.gpr);
        EXPECT_EQ(c.pc, one.pc);
        EXPECT_EQ(c.delay, one.delay);
        EXPECT_EQ(c.history, one.history);
    }
}

} // namespace
} // namespace sim::test
