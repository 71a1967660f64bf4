// Where execution goes after a branch or jump and its delay slot: the
// kernel's evaluation (the return address it gives an exception taken in a
// delay slot) against the simulator's own, which steps the same instruction
// with the same registers.  Every branch and jump class of this core, taken
// and not taken, forwards and backwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "traps_board.h"

namespace traps::test {
namespace {

uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int16_t off)
{
    return op << 26 | rs << 21 | rt << 16 | (uint16_t)off;
}
uint32_t regimm(uint32_t rt, uint32_t rs, int16_t off) { return itype(1, rs, rt, off); }
uint32_t jtype(uint32_t op, uint32_t target) { return op << 26 | ((target >> 2) & 0x03ffffff); }
uint32_t jr(uint32_t rs) { return rs << 21 | 8; }
uint32_t jalr(uint32_t rd, uint32_t rs) { return rs << 21 | rd << 11 | 9; }

struct Case {
    std::string name;
    uint32_t insn;
    uint32_t rs_val, rt_val;   // values of registers 8 and 9
};

// Registers 8 (rs) and 9 (rt) carry the compared values; 10 a jump target.
std::vector<Case> cases()
{
    std::vector<Case> out;
    const int16_t offs[] = {0x20, -0x40};
    const struct { uint32_t a, b; } pairs[] = {{5, 5}, {5, 6}, {0, 0}, {0xffffffff, 0}, {0x80000000, 0x7fffffff}};
    const struct { const char *name; uint32_t op; } two[] = {{"beq", 4}, {"bne", 5}, {"beql", 20}, {"bnel", 21}};
    const struct { const char *name; uint32_t op; } one[] = {{"blez", 6}, {"bgtz", 7}, {"blezl", 22}, {"bgtzl", 23}};
    const struct { const char *name; uint32_t rt; } rim[] = {
        {"bltz", 0}, {"bgez", 1}, {"bltzl", 2}, {"bgezl", 3},
        {"bltzal", 16}, {"bgezal", 17}, {"bltzall", 18}, {"bgezall", 19}};
    const uint32_t singles[] = {0, 1, 0xffffffff, 0x80000000, 0x7fffffff};
    for (int16_t off : offs) {
        std::string dir = off > 0 ? " fwd" : " back";
        for (auto &t : two)
            for (auto &p : pairs)
                out.push_back({std::string(t.name) + dir, itype(t.op, 8, 9, off), p.a, p.b});
        for (auto &t : one)
            for (uint32_t v : singles)
                out.push_back({std::string(t.name) + dir, itype(t.op, 8, 0, off), v, 0});
        for (auto &t : rim) {
            for (uint32_t v : singles)
                out.push_back({std::string(t.name) + dir, regimm(t.rt, 8, off), v, 0});
            // Register 0 as the operand: BGEZAL is the always-taken BAL.
            out.push_back({std::string(t.name) + " $0" + dir, regimm(t.rt, 0, off), 0, 0});
        }
        out.push_back({"beq $0,$0" + dir, itype(4, 0, 0, off), 0, 0});
    }
    return out;
}

class Branches : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        tb = TrapsBoard::open(false, &error);
        ASSERT_TRUE(tb) << error;
        code = tb->sym("th_code");
        regs = tb->sym("th_regs");
        ASSERT_TRUE(code && regs);
    }

    struct Outcome {
        uint32_t pc, r31, r5;
        int steps;
    };

    // The simulator steps the branch (and its slot, unless annulled) in a
    // fresh slot of its own.
    Outcome simulate(uint32_t at, uint32_t insn, const uint32_t set[32])
    {
        const uint32_t words[4] = {insn, 0, 0, 0};
        EXPECT_TRUE(tb->write(at, words, sizeof(words)));
        sim::Cpu &cpu = tb->tp0();
        for (unsigned r = 1; r < 32; r++)
            cpu.set_gpr(r, set[r]);
        cpu.set_pc(at);
        tb->board().clear_stop();
        Outcome o{};
        while (o.steps < 3 && (cpu.pc() == at || cpu.pc() == at + 4)) {
            // A step is one-shot: armed again for each instruction.
            tb->board().set_single_step(0);
            tb->board().resume_from_debug(0);
            sim::RunResult r = tb->board().run(10);
            EXPECT_EQ(r.kind, sim::RunResult::Kind::Debug) << r.message;
            o.steps++;
        }
        tb->board().set_single_step(-1);
        o.pc = cpu.pc();
        o.r31 = cpu.gpr(31);
        o.r5 = cpu.gpr(5);
        return o;
    }

    // The kernel's answer for an exception at the branch.
    Outcome kernel(uint32_t at, uint32_t insn, const uint32_t set[32], uint32_t *ret)
    {
        // The frame: 8 words of argument area, the 32 registers, then
        // Status, Hi, Lo, BadVAddr, Cause and EPC.
        uint32_t frame[46] = {};
        for (unsigned r = 0; r < 32; r++)
            frame[8 + r] = set[r];
        frame[8 + 0] = 4001;  // the r0 slot may hold a call number
        frame[45] = at;
        EXPECT_TRUE(tb->write(regs, frame, sizeof(frame)));
        EXPECT_TRUE(tb->call("__compute_return_epc_for_insn", {regs, insn}, ret)) << tb->last_error();
        Outcome o{};
        o.pc = tb->read_u32(regs + 4 * 45);
        o.r31 = tb->read_u32(regs + 4 * (8 + 31));
        o.r5 = tb->read_u32(regs + 4 * (8 + 5));
        return o;
    }

    void check(const std::string &name, uint32_t insn, const uint32_t set[32])
    {
        uint32_t at = code + 64 * next++;
        ASSERT_LT(next, 256u);
        Outcome s = simulate(at, insn, set);
        uint32_t ret = 0;
        Outcome k = kernel(at, insn, set, &ret);
        char what[96];
        std::snprintf(what, sizeof(what), "%s (%08x) rs=%08x rt=%08x at %08x", name.c_str(), insn, set[8],
                      set[9], at);
        EXPECT_EQ(k.pc, s.pc) << what;
        EXPECT_EQ(k.r31, s.r31) << what;
        EXPECT_EQ(k.r5, s.r5) << what;
        // A taken likely branch is reported as such (1); everything else 0.
        bool likely = (insn >> 26 >= 20 && insn >> 26 <= 23) ||
                      (insn >> 26 == 1 && (((insn >> 16) & 31) == 2 || ((insn >> 16) & 31) == 3 ||
                                           ((insn >> 16) & 31) == 18 || ((insn >> 16) & 31) == 19));
        EXPECT_EQ((int)ret, likely && s.pc != at + 8 ? 1 : 0) << what;
    }

    std::unique_ptr<TrapsBoard> tb;
    uint32_t code = 0, regs = 0, next = 0;
};

TEST_F(Branches, ConditionalBranchesAsTheSimulatorTakesThem)
{
    for (const Case &c : cases()) {
        uint32_t set[32] = {};
        set[8] = c.rs_val;
        set[9] = c.rt_val;
        set[31] = 0x1234;  // a link must replace it, a branch must not touch it
        check(c.name, c.insn, set);
        if (next >= 250) {
            SetUp();
            next = 0;
        }
    }
}

TEST_F(Branches, JumpsAsTheSimulatorTakesThem)
{
    uint32_t set[32] = {};
    set[31] = 0x1234;
    set[10] = 0x80012344;
    set[5] = 0x5555;
    check("j", jtype(2, 0x0abcdef0), set);
    check("jal", jtype(3, 0x00012340), set);
    check("jr", jr(10), set);
    check("jalr ra", jalr(31, 10), set);
    check("jalr a1", jalr(5, 10), set);
    check("jalr zero", jalr(0, 10), set);
}

} // namespace
} // namespace traps::test
