// The board: the physical map and its DRAM mirrors, the extended kernel
// segments, fatal guest states, the instruction limit and determinism.
#include "core/memory.h"
#include "guest_asm.h"

#include <map>
#include <vector>

namespace sim::test {
namespace {

TEST(Memory, DramRepeatsModuloItsSizeInEveryWindow)
{
    struct {
        uint64_t dram0, dram1;
        uint32_t a, b;
        bool alias;
    } cases[] = {
        {16u << 20, 0, 0x00000004, 0x01000004, true},    // wraps at 16 MiB
        {16u << 20, 0, 0x00000004, 0x00800004, false},
        {16u << 20, 0, 0x00000004, 0x20000004, true},    // the upper window continues at offset 256 MiB
        {512u << 20, 0, 0x00000004, 0x20000004, false},  // ... which exists with 512 MiB
        {512u << 20, 0, 0x00000004, 0x30000004, true},   // and wraps at 512 MiB
        {1024u << 20, 0, 0x30000004, 0x40000004, false}, // 0x20000000-0x5fffffff is one run
        {1024u << 20, 0, 0x00000004, 0x50000004, true},  // offset 1 GiB of a 1 GiB controller is offset 0
        {2048u << 20, 0, 0x00000004, 0x50000004, false},
        {256u << 20, 32u << 20, 0x60000004, 0x62000004, true},
        {256u << 20, 32u << 20, 0x00000004, 0x60000004, false},  // DRAM1 is its own controller
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.a << " " << k.b << " dram0 " << k.dram0);
        BoardConfig cfg = AsmBoard::small_config();
        cfg.dram0_size = k.dram0;
        cfg.dram1_size = k.dram1;
        AsmBoard b(cfg);
        uint32_t x = 0x11111111, y = 0x22222222, got = 0;
        ASSERT_TRUE(b.board().write_phys(k.a, &x, 4));
        ASSERT_TRUE(b.board().write_phys(k.b, &y, 4));
        ASSERT_TRUE(b.board().read_phys(k.a, &got, 4));
        EXPECT_EQ(got, k.alias ? y : x);
    }
}

TEST(Memory, OnlyRamIsMemoryToBusMasters)
{
    AsmBoard b;
    uint32_t v = 0;
    for (uint32_t pa : {0x10000000u, 0x1fc00000u, 0x60000000u, 0x80000000u, 0xc0000000u})
        EXPECT_FALSE(b.board().read_phys(pa, &v, 4)) << std::hex << pa;
    // A range that runs off the end of RAM is refused whole.
    EXPECT_FALSE(b.board().write_phys(0x5ffffffe, &v, 4));
}

TEST(Memory, SizeProbeOfTheKernelFindsTheFittedSize)
{
    // The kernel's probe: write at physical 0, look for the value at 4, 8,
    // ... 128 MiB through kseg0; the first alias is the size.
    for (uint64_t mb : {4, 32, 128, 256}) {
        BoardConfig cfg = AsmBoard::small_config();
        cfg.dram0_size = mb << 20;
        AsmBoard b(cfg);
        uint64_t found = 256;
        for (uint64_t s = 4; s <= 128; s *= 2) {
            uint32_t m1 = 0xdeadbeef, m2 = 0xfeedcafe, got = 0;
            b.tp(0).write_virt(0x80000000, &m1, 4);
            b.tp(0).read_virt(0x80000000 + (uint32_t)(s << 20), &got, 4);
            if (got != m1)
                continue;
            b.tp(0).write_virt(0x80000000, &m2, 4);
            b.tp(0).read_virt(0x80000000 + (uint32_t)(s << 20), &got, 4);
            if (got == m2) {
                found = s;
                break;
            }
        }
        EXPECT_EQ(found, mb);
    }
}

TEST(Memory, ExtendedSegmentsSwitchSeparately)
{
    AsmBoard b;
    Cpu &c = b.tp(0);
    b.start(0, 0x80010000);
    struct {
        uint32_t sel3;
        uint32_t va, pa;
    } cases[] = {
        {0x0000, 0x90001000, 0x10001000},  // kseg0
        {0x0000, 0xa0001000, 0x00001000},  // kseg1
        {0x1200, 0x90001000, 0x10001000},  // uncached register window
        {0x1200, 0xa0001000, 0x20001000},  // cached upper RAM
        {0x0200, 0xa0001000, 0x00001000},  // bit 9 alone leaves kseg1
        {0x1000, 0xbfc00000, 0x3fc00000},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.sel3 << " " << k.va);
        c.set_cp0(22, 3, k.sel3);
        uint32_t pa = 0;
        ASSERT_TRUE(c.debug_translate(k.va, Acc::Load, &pa));
        EXPECT_EQ(pa, k.pa);
    }
}

// Host memory is made resident a chunk at a time: sizes that end inside a
// chunk, and the ROM after them, keep every byte apart and start out zero.
TEST(Memory, EveryRegionStartsZeroAndKeepsItsBytesAtChunkEdges)
{
    struct {
        uint64_t dram0, dram1;
        uint32_t rom;
    } cases[] = {
        {3u << 20, 0, 1u << 20},        // DRAM0 ends inside the second chunk, the ROM shares it
        {2u << 20, 1u << 20, 64u << 10},  // DRAM1 alone in a chunk with the ROM
        {5u << 20, 3u << 20, 1u << 20},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "dram0 " << k.dram0 << " dram1 " << k.dram1);
        Memory m;
        std::string error;
        ASSERT_TRUE(m.init(k.dram0, k.dram1, k.rom, &error)) << error;
        // The first and last byte of each region, and both sides of every
        // chunk boundary inside the memory.
        std::vector<uint32_t> offs = {0, (uint32_t)k.dram0 - 1, (uint32_t)k.dram0, m.rom_offset() - 1,
                                      m.rom_offset(), (uint32_t)m.size() - 1};
        for (uint64_t c = 1ull << Memory::kChunkShift; c < m.size(); c += 1ull << Memory::kChunkShift) {
            offs.push_back((uint32_t)c - 1);
            offs.push_back((uint32_t)c);
        }
        for (uint32_t off : offs)
            EXPECT_EQ(*m.at(off), 0) << off;
        for (uint32_t off : offs)
            *m.at(off) = (uint8_t)(off * 7 + 1);
        for (uint32_t off : offs)
            EXPECT_EQ(*m.at(off), (uint8_t)(off * 7 + 1)) << off;
        // The base pointer and at() agree, so the CPU's direct accesses
        // see the same bytes.
        EXPECT_EQ(m.base() + m.rom_offset(), m.at(m.rom_offset()));
    }
}

TEST(Memory, DataBusErrorOutsideEveryWindow)
{
    AsmBoard b;
    // A TLB entry onto physical 0x80000000, where nothing answers.
    ASSERT_EQ(b.load("go: li $t2, 0x0000001f\n li $t3, 0x0200001f\n mtc0 $t3, $2\n mtc0 $t2, $3\n"
                     " li $t4, 0x00300000\n mtc0 $t4, $10\n mtc0 $zero, $0\n mtc0 $zero, $5\n ehb\n tlbwi\n ehb\n"
                     "fault: lw $t5, 0($t4)\n"),
              "");
    b.start(0, b.sym("go"));
    ASSERT_EQ(b.run_until({}), kVecGeneral);
    EXPECT_EQ((b.tp(0).cp0(13, 0) >> 2) & 31, (unsigned)kExcDbe);
    EXPECT_EQ(b.tp(0).cp0(14, 0), b.sym("fault"));
}

RunResult run_fatal(const std::string &code, uint32_t status = kStCu0)
{
    AsmBoard b;
    EXPECT_EQ(b.load(code), "");
    b.start(0, b.sym("go"), status);
    b.run_until({}, 2000000, false);
    return b.last();
}

TEST(Fatal, StatesThatEndTheRun)
{
    struct {
        const char *what;
        std::string code;
        uint32_t status;
        const char *says;
    } cases[] = {
        {"waiting with every line masked", "go: wait\n b go\n nop\n", kStCu0, "masked"},
        {"an exception with BEV set and no firmware", "go: syscall\n", kStCu0 | kStBev, "not memory"},
        {"an exception vector holding no code",
         "go: li $t0, 0x80100000\n mtc0 $t0, $15, 1\n ehb\n syscall\n", kStCu0, "holds no code"},
        {"fetch outside memory", "go: li $t0, 0xb0000000\n jr $t0\n nop\n", kStCu0, "outside memory"},
        {"running into zero-filled memory", "go: li $t0, 0x80200000\n jr $t0\n nop\n", kStCu0, "zero-filled"},
        {"an exception loop",
         " .section .vectors, \"ax\"\n .org 0x180\n mfc0 $k0, $14\n mtc0 $k0, $14\n eret\n .text\n"
         "go: lw $t0, 1($zero)\n",
         kStCu0, "exception loop"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        RunResult r = run_fatal(k.code, k.status);
        ASSERT_EQ(r.kind, RunResult::Kind::Stopped);
        EXPECT_EQ(r.why, StopReason::Fatal);
        EXPECT_EQ(exit_status(r.why, r.status), 3);
        EXPECT_NE(r.message.find(k.says), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("backtrace"), std::string::npos);
        EXPECT_NE(r.message.find("last "), std::string::npos);
    }
}

TEST(Fatal, ReportSymbolisesTheBacktrace)
{
    AsmBoard b;
    ASSERT_EQ(b.load(" .globl go\n .ent go\ngo: addiu $sp, $sp, -32\n sw $ra, 28($sp)\n jal inner\n nop\n"
                     " .end go\n .size go, .-go\n .globl inner\n .ent inner\ninner: addiu $sp, $sp, -16\n"
                     " sw $ra, 12($sp)\n wait\n b inner\n nop\n .end inner\n .size inner, .-inner\n"),
              "");
    b.tp(0).set_gpr(sp, 0x80400000);
    b.start(0, b.sym("go"));
    b.run_until({}, 1000, false);
    const std::string &m = b.last().message;
    EXPECT_NE(m.find("<inner+"), std::string::npos) << m;
    EXPECT_NE(m.find("<go+0x8/"), std::string::npos) << m;  // the call site
}

TEST(Board, InstructionLimitStopsTheRun)
{
    BoardConfig cfg = AsmBoard::small_config();
    cfg.insn_limit = 12345;
    AsmBoard b(cfg);
    ASSERT_EQ(b.load("go: b go\n nop\n"), "");
    b.start(0, b.sym("go"));
    b.run_until({}, 0, false);
    EXPECT_EQ(b.last().why, StopReason::InsnLimit);
    EXPECT_EQ(exit_status(b.last().why, b.last().status), 4);
    EXPECT_EQ(b.board().instructions(), 12345u);
    EXPECT_NE(b.last().message.find("TP0"), std::string::npos);
}

// Two threads racing on shared memory without locks: the interleaving shows
// in the result, so it shows whether runs repeat.
const char *const kRace = R"(
go:
    la $t0, shared
    li $t1, 3000
1:  lw $t2, 0($t0)
    addu $t2, $t2, $a0
    sll $t3, $t2, 1
    xor $t2, $t2, $t3
    sw $t2, 0($t0)
    addiu $t1, $t1, -1
    bnez $t1, 1b
    nop
done:
    b done
    nop
 .data
shared: .word 1
)";

struct RaceOutcome {
    uint64_t hash;
    uint32_t shared;
};

RaceOutcome race(uint64_t seed)
{
    BoardConfig cfg = AsmBoard::small_config();
    cfg.seed = seed;
    AsmBoard b(cfg);
    EXPECT_EQ(b.load(kRace), "");
    b.start(0, b.sym("go"));
    b.start(1, b.sym("go"));
    b.tp(0).set_gpr(a0, 3);
    b.tp(1).set_gpr(a0, 5);
    b.board().set_trace_hash(true);
    b.board().run(30000);
    RaceOutcome o{b.board().trace_hash(), 0};
    b.tp(0).read_virt(b.sym("shared"), &o.shared, 4);
    return o;
}

TEST(Determinism, OneSeedOneRunAnotherSeedAnotherInterleaving)
{
    RaceOutcome a = race(1), again = race(1), other = race(2);
    EXPECT_EQ(a.hash, again.hash);
    EXPECT_EQ(a.shared, again.shared);
    EXPECT_NE(a.hash, other.hash);
    EXPECT_NE(a.shared, other.shared);
}

} // namespace
} // namespace sim::test
