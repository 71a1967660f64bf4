// The translator against the interpreter: random programs (ALU, branches and
// their delay slots, loads and stores at every alignment, ll/sc, traps and
// overflows) run on two boards, one translating, in the same steps; after
// each step every register, HI/LO, the exception state and every byte of the
// data buffer must agree, and so must the instruction counts.
#include "cpu/translate.h"
#include "guest_asm.h"

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace sim::test {
namespace {

// Generates random MIPS guest programs from a seeded generator and assembles each onto two boards,
// one interpreting and one translating. Both boards run in lock-step chunks of the same
// instruction count. After every chunk the visible CPU state and the data buffer of both are
// compared. Gen builds the source: insn emits one non-branch instruction, branch emits a forward
// control transfer, and program joins them into blocks with an exception handler, a three-pass
// loop and a random data buffer. expect_same does the comparison, and the test repeats the whole
// run over 40 seeds for two translation thresholds.
constexpr unsigned kBufSize = 512;

// Registers random operands may name. $gp, $s4 to $s7, $k0, $k1 and $ra are absent, so the buffer
// base, the loop counter in $s5 and the exception tally in $s6 are never picked as operands.
const char *const kRegs[] = {"$v0", "$v1", "$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2", "$t3",
                             "$t4", "$t5", "$t6", "$t7", "$t8", "$t9", "$s0", "$s1", "$s2", "$s3"};

struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    // Returns 0..n-1 from the shared engine; every draw advances rng, so the sequence of calls
    // decides which program a seed yields.
    unsigned below(unsigned n) { return rng() % n; }
    const char *r() { return kRegs[below(sizeof(kRegs) / sizeof(kRegs[0]))]; }
    // The printf format check uses indexes 2 and 3 because the implicit this is argument 1. Each
    // result ends in a newline so pieces join into assembly lines. vsnprintf cuts output at 127
    // characters.
    std::string fmt(const char *f, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[128];
        va_list ap;
        va_start(ap, f);
        std::vsnprintf(buf, sizeof(buf), f, ap);
        va_end(ap);
        return std::string(buf) + "\n";
    }

    // One instruction that is not a branch.
    std::string insn()
    {
        // Signed 16-bit immediate, -32768..32767, for the arithmetic immediates.
        int imm = (int)below(65536) - 32768;
        // Offset 0..507, so even a word access starting there ends inside the 512-byte buffer. Any
        // alignment is allowed, so misaligned halfword and word accesses raise address errors that
        // the handler steps over.
        unsigned off = below(kBufSize - 4);
        // 24 outcomes: cases 0 to 22, plus the default nop for 23. Loads and stores get three
        // outcomes each, which weights memory traffic.
        switch (below(24)) {
        case 0: return fmt("addu %s, %s, %s", r(), r(), r());
        case 1: return fmt("subu %s, %s, %s", r(), r(), r());
        case 2: {
            static const char *const ops[] = {"and", "or", "xor", "nor", "slt", "sltu", "sllv", "srlv", "srav",
                                              "rotrv", "movz", "movn", "mul"};
            return fmt("%s %s, %s, %s", ops[below(13)], r(), r(), r());
        }
        case 3: {
            static const char *const ops[] = {"addiu", "slti", "sltiu"};
            return fmt("%s %s, %s, %d", ops[below(3)], r(), r(), imm);
        }
        case 4: {
            static const char *const ops[] = {"andi", "ori", "xori"};
            return fmt("%s %s, %s, %u", ops[below(3)], r(), r(), below(65536));
        }
        case 5: return fmt("lui %s, %u", r(), below(65536));
        case 6: {
            static const char *const ops[] = {"sll", "srl", "sra", "rotr"};
            return fmt("%s %s, %s, %u", ops[below(4)], r(), r(), below(32));
        }
        case 7: return fmt("add %s, %s, %s", r(), r(), r());  // may overflow
        case 8: return fmt("addi %s, %s, %d", r(), r(), imm);
        case 9: return fmt("sub %s, %s, %s", r(), r(), r());
        case 10: {
            static const char *const ops[] = {"mult", "multu", "madd", "maddu", "msub", "msubu"};
            // One time in four, a raw divide replaces the multiply-accumulate family.
            if (below(4) == 0) {
                // The three-operand form: no check sequence around it.  A
                // divisor of $zero, or -1 against the most negative dividend,
                // takes the core's own results.
                const char *op = below(2) ? "div" : "divu";
                switch (below(4)) {
                case 0: return fmt("%s $zero, %s, $zero", op, r());
                case 1: return fmt("li $s7, -1\n    lui $s4, 0x8000\n    %s $zero, $s4, $s7", op);
                default: return fmt("%s $zero, %s, %s", op, r(), r());
                }
            }
            return fmt("%s %s, %s", ops[below(6)], r(), r());
        }
        case 11: {
            static const char *const ops[] = {"mfhi", "mflo", "mthi", "mtlo"};
            return fmt("%s %s", ops[below(4)], r());
        }
        case 12: {
            static const char *const ops[] = {"clz", "clo", "seb", "seh", "wsbh"};
            return fmt("%s %s, %s", ops[below(5)], r(), r());
        }
        case 13: {
            // pos in 0..31 and size in 1..32-pos keep pos+size at most 32; for example, pos 30
            // allows size 1 or 2.
            unsigned pos = below(32), size = 1 + below(32 - pos);
            return fmt("%s %s, %s, %u, %u", below(2) ? "ext" : "ins", r(), r(), pos, size);
        }
        case 14: case 15: case 16: {
            static const char *const ops[] = {"lb", "lbu", "lh", "lhu", "lw", "lwl", "lwr"};
            return fmt("%s %s, %u($gp)", ops[below(7)], r(), off);
        }
        case 17: case 18: case 19: {
            static const char *const ops[] = {"sb", "sh", "sw", "swl", "swr"};
            return fmt("%s %s, %u($gp)", ops[below(5)], r(), off);
        }
        // Three times in four the offset is rounded down to a word boundary; the rest may be
        // misaligned and fault.
        case 20: return fmt("ll %s, %u($gp)", r(), below(4) ? off & ~3u : off);
        case 21: return fmt("sc %s, %u($gp)", r(), below(4) ? off & ~3u : off);
        case 22: {
            static const char *const ops[] = {"teq", "tne", "tge", "tgeu", "tlt", "tltu"};
            static const char *const iops[] = {"teqi", "tnei", "tgei", "tgeiu", "tlti", "tltiu"};
            if (below(2))
                return fmt("%s %s, %d", iops[below(6)], r(), (int)below(64) - 32);
            return fmt("%s %s, %s", ops[below(6)], r(), r());
        }
        default: return fmt("nop");
        }
    }

    // Emits one transfer to label `to`; the caller appends the delay-slot instruction. Cases 19
    // and 20 jump through $s7 loaded by la. Case 21 raises a syscall before an unconditional
    // branch. The likely forms annul their slot when not taken. The default also covers outcome
    // 15.
    std::string branch(const std::string &to)
    {
        switch (below(22)) {
        case 16: return fmt("bltzal %s, %s", r(), to.c_str());
        case 17: return fmt("bltzall %s, %s", r(), to.c_str());
        case 18: return fmt("bgezall %s, %s", r(), to.c_str());
        case 19: return fmt("la $s7, %s\n    jr $s7", to.c_str());
        case 20: return fmt("la $s7, %s\n    jalr $s7", to.c_str());
        case 21: return fmt("syscall\n    b %s", to.c_str());
        case 0: return fmt("b %s", to.c_str());
        case 1: return fmt("beq %s, %s, %s", r(), r(), to.c_str());
        case 2: return fmt("bne %s, %s, %s", r(), r(), to.c_str());
        case 3: return fmt("blez %s, %s", r(), to.c_str());
        case 4: return fmt("bgtz %s, %s", r(), to.c_str());
        case 5: return fmt("bltz %s, %s", r(), to.c_str());
        case 6: return fmt("bgez %s, %s", r(), to.c_str());
        case 7: return fmt("beql %s, %s, %s", r(), r(), to.c_str());
        case 8: return fmt("bnel %s, %s, %s", r(), r(), to.c_str());
        case 9: return fmt("blezl %s, %s", r(), to.c_str());
        case 10: return fmt("bgtzl %s, %s", r(), to.c_str());
        case 11: return fmt("bltzl %s, %s", r(), to.c_str());
        case 12: return fmt("bgezl %s, %s", r(), to.c_str());
        case 13: return fmt("bgezal %s, %s", r(), to.c_str());
        case 14: return fmt("j %s", to.c_str());
        default: return fmt("jal %s", to.c_str());
        }
    }

    // Produces the whole program: a handler at offset 0x180 of the vector section, then run, which
    // points $gp at the buffer and executes the blocks three times as $s5 counts down from 3, then
    // spins at done.
    std::string program(unsigned blocks)
    {
        // The handler reads EPC ($14) and Cause ($13) and adds Cause into $s6, so each exception
        // changes a compared register. It then tests Cause's sign bit, the branch-delay flag, to
        // choose how far past EPC to resume. noreorder keeps the assembler from filling or moving
        // delay slots.
        std::string s =
            "    .set noreorder\n    .set noat\n"
            "    .section .vectors, \"ax\"\n"
            "    .org 0x180\n"
            // Count the exception in $s6 and go on after the faulting
            // instruction (after the branch's slot for a delay slot).
            "    mfc0 $k0, $14\n    mfc0 $k1, $13\n    addu $s6, $s6, $k1\n"
            "    bltz $k1, 1f\n    addiu $k0, $k0, 4\n    mtc0 $k0, $14\n    eret\n"
            "1:  addiu $k0, $k0, 8\n    mtc0 $k0, $14\n    eret\n"
            "    .text\n    .globl run\nrun:\n    la $gp, buf\n    li $s5, 3\nloop:\n";
        // Each block gets its label, 0 to 7 plain instructions and, three times in four, a branch
        // to the next block or the one after, followed by a delay-slot instruction. Targets are
        // only later labels.
        for (unsigned b = 0; b < blocks; b++) {
            s += fmt("b%u:", b);
            for (unsigned n = below(8); n > 0; n--)
                s += insn();
            if (below(4)) {
                s += branch("b" + std::to_string(b + 1 + below(2)));
                s += insn();
            }
        }
        // Two trailing labels exist so the last block's branch to b+1 or b+2 always resolves; both
        // sit before the loop decrement.
        s += fmt("b%u:", blocks) + fmt("b%u:", blocks + 1);
        s += "    addiu $s5, $s5, -1\n    bnez $s5, loop\n    nop\n"
             "    .globl done\ndone:\n    b done\n    nop\n"
             "    .data\n    .align 4\nbuf:\n";
        // 128 random words fill the 512-byte buffer, drawn after the code from the same engine.
        for (unsigned i = 0; i < kBufSize / 4; i++)
            s += fmt("    .word 0x%08x", (unsigned)rng());
        return s;
    }
};

// Compares the first thread of both boards: $1 to $31 ($zero is fixed), HI, LO, PC, delay-slot
// flag, instruction count, LL bit, CP0 BadVAddr, Status, Cause and EPC, then each buffer byte read
// at virtual address buf. An ASSERT failure returns only from this helper.
void expect_same(AsmBoard &a, AsmBoard &b, uint32_t buf, const std::string &where)
{
    Cpu &x = a.tp(0), &y = b.tp(0);
    for (unsigned r = 1; r < 32; r++)
        ASSERT_EQ(x.gpr(r), y.gpr(r)) << "register " << r << " " << where;
    ASSERT_EQ(x.hi(), y.hi()) << where;
    ASSERT_EQ(x.lo(), y.lo()) << where;
    ASSERT_EQ(x.pc(), y.pc()) << where;
    ASSERT_EQ(x.in_delay_slot(), y.in_delay_slot()) << where;
    ASSERT_EQ(x.instructions(), y.instructions()) << where;
    ASSERT_EQ(x.ll_bit(), y.ll_bit()) << where;
    for (unsigned reg : {8u, 12u, 13u, 14u})
        ASSERT_EQ(x.cp0(reg, 0), y.cp0(reg, 0)) << "cp0 register " << reg << " " << where;
    uint8_t m1[kBufSize], m2[kBufSize];
    ASSERT_TRUE(x.read_virt(buf, m1, kBufSize));
    ASSERT_TRUE(y.read_virt(buf, m2, kBufSize));
    for (unsigned i = 0; i < kBufSize; i++)
        ASSERT_EQ(m1[i], m2[i]) << "byte " << i << " of the buffer " << where;
}

TEST(Translator, RandomProgramsMatchTheInterpreter)
{
    // Hosts without a translator backend skip rather than fail.
    if (!Translator::available())
        GTEST_SKIP() << "no translator on this host";
    // Blocks translated from their first run, and from their third (so
    // translated blocks chain into blocks that are not translated yet).
    for (unsigned hot : {1u, 3u}) {
        uint64_t translated = 0, ran = 0;
        unsigned finished = 0;
        for (unsigned seed = 1; seed <= 40; seed++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", translated after " + std::to_string(hot) + " runs");
            Gen g(seed);
            std::string src = g.program(24);
            AsmBoard a, b;
            ASSERT_EQ(a.load(src), "");
            ASSERT_EQ(b.load(src), "");
            a.tp(0).set_translate(false);
            b.tp(0).set_translate(true);
            b.tp(0).set_translate_hot_runs(hot);
            // Guards against comparing the interpreter with itself.
            ASSERT_TRUE(b.tp(0).translating());
            for (AsmBoard *bd : {&a, &b}) {
                // Both boards draw their registers from an engine seeded with seed*7919, so they
                // start identical. That stream differs from the program's engine seeded with seed.
                std::mt19937 init(seed * 7919);
                for (unsigned r = 1; r < 32; r++)
                    bd->tp(0).set_gpr(r, init());
                bd->start(0, bd->sym("run"));
            }
            uint32_t buf = a.sym("buf"), done = a.sym("done");
            std::mt19937 steps(seed);
            // Only board a's PC is tested; expect_same has already required b's to equal it.
            for (unsigned k = 0; k < 1500 && a.tp(0).pc() != done; k++) {
                // Each step runs 1 to 40 instructions on both boards, so comparisons land at
                // varied points, including inside blocks.
                uint64_t n = 1 + steps() % 40;
                a.board().run(n);
                b.board().run(n);
                expect_same(a, b, buf, "after step " + std::to_string(k));
                // Ends the test at the first mismatch; later steps would only compare diverged
                // state.
                if (testing::Test::HasFatalFailure())
                    return;
            }
            // Counts programs that reached done within 1500 steps.
            finished += a.tp(0).pc() == done;
            translated += b.tp(0).blocks_translated();
            ran += b.tp(0).instructions();
        }
        // A program may end up looping through its exception handler; most
        // run to their end, so the comparison covers whole programs.
        EXPECT_GE(finished, 30u);
        // Blocks translated, summed over 40 seeds, must exceed 100 so the comparisons actually
        // exercised translated code.
        EXPECT_GT(translated, 100u) << "the translator was hardly used (" << ran << " instructions)";
    }
}

} // namespace
} // namespace sim::test
