// The second hardware thread: its release from reset through the reset-vector
// control word, the core register block, and load-linked/store-conditional
// between the two threads.
#include "guest_asm.h"

namespace sim::test {
namespace {

// TP0 writes TP1's reset-vector control word through kseg0 + CBR (before the
// extended segments are on, physical CBR lies in the register window), then
// releases TP1 through register 22 select 2.
const char *const kRelease = R"(
 .section .vectors, "ax"
tp1_reset:
    mfc0 $t0, $22, 3
    mfc0 $t1, $12
    mfc0 $t2, $15, 1
tp1_running:
    b tp1_running
    nop
 .text
tp0:
    li $t1, 0x9f038000
    sw $a0, 0($t1)
    lw $t4, 0($t1)
    mfc0 $t2, $22, 2
    ori $t2, $t2, 1
    mtc0 $t2, $22, 2
    mfc0 $t3, $22, 3
tp0_spin:
    b tp0_spin
    nop
)";

// TP0 stores a0 as TP1's control word, reads it back into t4, sets bit 0 of register 22 select 2,
// then reads select 3 into t3. TP1 then starts at tp1_reset and records select 3, Status and EBase
// before spinning.
TEST(Thread, ReleaseFromResetEntersTheRelocatedResetVector)
{
    AsmBoard b;
    ASSERT_EQ(b.load(kRelease), "");
    EXPECT_TRUE(b.tp(1).in_reset());
    b.tp(0).set_gpr(a0, 0xa0080800);
    b.start(0, b.sym("tp0"));
    // Success requires the stop at tp1_running, which TP1 reaches once released. last_thread()
    // below confirms that TP1 made the stop.
    ASSERT_EQ(b.run_until({b.sym("tp1_running")}, 10000, false), b.sym("tp1_running"));
    EXPECT_EQ(b.last_thread(), 1u);
    Cpu &tp1 = b.tp(1);
    // Together with the TP0 check below, this shows the same register reads bit 31 as 1 on TP1 and
    // 0 on TP0.
    EXPECT_EQ(tp1.gpr(t0) >> 31, 1u) << "select 3 bit 31 names the reading thread";
    EXPECT_EQ(tp1.gpr(t1), kStBev | kStErl) << "a thread leaves reset with BEV and ERL";
    // The low 10 bits of EBase (register 15, select 1) hold the thread's number.
    EXPECT_EQ(tp1.gpr(t2) & 0x3ff, 1u) << "EBase.CPUNum";
    EXPECT_EQ(b.tp(0).gpr(t3) >> 31, 0u);
    EXPECT_EQ(b.tp(0).gpr(t4), 0xa0080800u) << "the control word reads back";
}

TEST(Thread, WithoutTheBootBitAReleasedThreadStartsInTheRom)
{
    // 0x80080800 relocates the exception vectors but a release from reset
    // still goes to 0xbfc00000: on a board without firmware that is fatal.
    AsmBoard b;
    ASSERT_EQ(b.load(kRelease), "");
    b.tp(0).set_gpr(a0, 0x80080800);
    b.start(0, b.sym("tp0"));
    // A return of 0 means tp1_running was never reached, because the board stopped first.
    EXPECT_EQ(b.run_until({b.sym("tp1_running")}, 10000, false), 0u);
    ASSERT_EQ(b.last().kind, RunResult::Kind::Stopped);
    EXPECT_EQ(b.last().why, StopReason::Fatal);
    EXPECT_NE(b.last().message.find("bfc00000"), std::string::npos) << b.last().message;
}

// 0x80080800 and 0xa0080800 differ only in bit 29. That bit alone moves the reset vector from
// 0xbfc00000 to 0x80000000, while the BEV general and normal vectors stay the same. A word of 0
// leaves the vectors unrelocated.
TEST(Thread, ControlWordDecoding)
{
    AsmBoard b;
    Core &core = b.core();
    struct {
        uint32_t word;
        bool relocated;
        uint32_t reset, bev_general, normal;
    } cases[] = {
        {0x80080800, true, 0xbfc00000, 0x80000380, 0x80000400},
        {0xa0080800, true, 0x80000000, 0x80000380, 0x80000400},
        {0x00000000, false, 0xbfc00000, 0xbfc00380, 0x80000000},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.word);
        // Writes the control word straight into the core's register block with no guest code
        // involved, then queries the core's decoding for thread 0.
        core.block_write(kRvcTp0, k.word, 4);
        EXPECT_EQ(core.vectors_relocated(0), k.relocated);
        EXPECT_EQ(core.reset_vector(0), k.reset);
        // The relocated bases are checked only for words that relocate.
        if (k.relocated) {
            EXPECT_EQ(core.relocated_base(0) + 0x380, k.bev_general);
            EXPECT_EQ(core.normal_base(0), k.normal);
        }
    }
}

// Reads CBR from register 22 select 6 and masks it with 0x7ffc0000. It then stores to TP0's
// control word, at offset 0x30000, through the kseg1 alias 0xa0000000 | base. Next it sets 0x1200
// in select 3 and reads the same offset back through 0x80000000 | base.
TEST(Thread, CoreRegisterBlockThroughKseg1AndTheUncachedWindow)
{
    AsmBoard b;
    ASSERT_EQ(b.load(R"(
probe:
    mfc0 $t0, $22, 6        # CBR
    li $t1, 0x7ffc0000
    and $t0, $t0, $t1
    lui $t1, 0xa000
    or $t1, $t0, $t1        # kseg1 alias
    li $t2, 0x12345678
    lui $t5, 3
    addu $t1, $t1, $t5      # + 0x30000: TP0's control word
    sw $t2, 0($t1)
    mfc0 $t3, $22, 3
    ori $t3, $t3, 0x1200    # extended segments on
    mtc0 $t3, $22, 3
    ehb
    lui $t1, 0x8000
    or $t1, $t0, $t1        # now the uncached register window
    addu $t1, $t1, $t5
    lw $t4, 0($t1)
done: nop
)"),
              "");
    b.start(0, b.sym("probe"));
    ASSERT_EQ(b.run_until({b.sym("done")}), b.sym("done"));
    EXPECT_EQ(b.tp(0).gpr(t0), kCoreBlockBase);
    EXPECT_EQ(b.tp(0).gpr(t4), 0x12345678u);
    // The control word itself holds the value, so the kseg1 store reached the register block.
    EXPECT_EQ(b.core().rvc(0), 0x12345678u);
}

// Both threads run the same increment loop on a shared counter.
const char *const kCounter = R"(
inc:
    la $t0, counter
    li $t1, 5000
1:  ll $t2, 0($t0)
    addiu $t2, $t2, 1
    sc $t2, 0($t0)
    beqz $t2, 1b
    nop
    addiu $t1, $t1, -1
    bnez $t1, 1b
    nop
    la $t3, finished
    lw $t4, 0($t3)
    addiu $t4, $t4, 1
    sw $t4, 0($t3)          # not atomic: only looked at after both are done
done:
    b done
    nop
 .data
 .align 6
counter: .word 0
 .align 6
finished: .word 0, 0
)";

// Repeats under three seeds. Each board is run in slices until both threads have bumped
// `finished`. A lost ll/sc update would leave counter below 2 × 5000.
TEST(Thread, LlScIncrementsAreAtomicAcrossThreads)
{
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        BoardConfig cfg = AsmBoard::small_config();
        cfg.seed = seed;
        AsmBoard b(cfg);
        ASSERT_EQ(b.load(kCounter), "");
        b.start(0, b.sym("inc"));
        b.start(1, b.sym("inc"));
        uint32_t finished = 0;
        // Gives up after 100 slices, so a hang fails the ASSERT below instead of looping forever.
        for (int i = 0; i < 100 && finished < 2; i++) {
            b.board().run(100000);
            b.tp(0).read_virt(b.sym("finished"), &finished, 4);
        }
        ASSERT_EQ(finished, 2u);
        uint32_t counter = 0;
        b.tp(0).read_virt(b.sym("counter"), &counter, 4);
        EXPECT_EQ(counter, 10000u);
    }
}

// TP0 takes a reservation and says so; TP1 then stores somewhere and sets a
// flag; TP0's sc tells whether the store broke the reservation.
const char *const kReservation = R"(
tp0:
    la $t0, line
    ll $t2, 0($t0)
    la $t5, go
    li $t6, 1
    sw $t6, 0($t5)
    la $t5, flag
1:  lw $t3, 0($t5)
    beqz $t3, 1b
    nop
    li $t2, 7
    sc $t2, 0($t0)
tp0_done:
    b tp0_done
    nop
tp1:
    la $t5, go
1:  lw $t6, 0($t5)
    beqz $t6, 1b
    nop
    sw $a1, 0($a0)
    la $t5, flag
    li $t6, 1
    sw $t6, 0($t5)
tp1_done:
    b tp1_done
    nop
 .data
 .align 6
line: .space 64
other: .space 64
 .align 6
flag: .word 0
 .align 6
go: .word 0
)";

// line and other are 64 bytes each. Offsets 0 and 12 store into the line holding TP0's
// reservation, while offset 64 lands in other and must let sc succeed.
TEST(Thread, StoresByTheOtherThreadBreakAReservation)
{
    struct {
        const char *what;
        int offset;  // from `line`, where TP1 stores
        uint32_t sc;
    } cases[] = {
        {"same word", 0, 0},
        {"same line, other word", 12, 0},
        {"next line", 64, 1},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        AsmBoard b;
        ASSERT_EQ(b.load(kReservation), "");
        b.start(0, b.sym("tp0"));
        b.start(1, b.sym("tp1"));
        // TP1 stores 0x99 at line + offset once TP0 has set go.
        b.tp(1).set_gpr(a0, b.sym("line") + k.offset);
        b.tp(1).set_gpr(a1, 0x99);
        ASSERT_EQ(b.run_until({b.sym("tp0_done")}, 100000, false), b.sym("tp0_done"));
        // sc leaves 1 in t2 on success and 0 on failure.
        EXPECT_EQ(b.tp(0).gpr(t2), k.sc);
    }
}

// TP1 is never started. The host writes the physical word and sets flag itself, taking TP1's
// place.
TEST(Thread, BusMasterWritesBreakAReservation)
{
    AsmBoard b;
    ASSERT_EQ(b.load(kReservation), "");
    b.start(0, b.sym("tp0"));
    ASSERT_EQ(b.run_until({b.sym("tp0") + 12}, 1000, false), b.sym("tp0") + 12);  // after ll
    uint32_t v = 5;
    // Converts the kseg0 address to physical by subtracting 0x80000000. Offset 8 stays in the
    // reserved line but misses the word TP0 loaded.
    ASSERT_TRUE(b.board().write_phys(b.sym("line") - 0x80000000u + 8, &v, 4));
    uint32_t one = 1;
    // Setting flag from the host releases TP0 from its wait loop, so it runs sc.
    b.tp(0).write_virt(b.sym("flag"), &one, 4);
    ASSERT_EQ(b.run_until({b.sym("tp0_done")}, 1000, false), b.sym("tp0_done"));
    EXPECT_EQ(b.tp(0).gpr(t2), 0u);
}

} // namespace
} // namespace sim::test
