// What the kernel's CPU probe reads from CP0, decoded the way the kernel
// decodes it, and the writable bits of the registers it writes.
#include "guest_asm.h"

namespace sim::test {
namespace {

TEST(Cp0, ProbeSeesAQmipsk196WithoutFpu)
{
    AsmBoard b;
    Cpu &c = b.tp(0);
    uint32_t prid = c.cp0(15, 0);
    EXPECT_EQ((prid >> 16) & 0xff, 2u) << "company";
    EXPECT_EQ((prid >> 8) & 0xff, 0xa0u) << "implementation";
    EXPECT_GE(prid & 0xff, 0x40u);
    EXPECT_LE(prid & 0xff, 0x6fu) << "a revision with the extended segments";

    uint32_t c0 = c.cp0(16, 0), c1 = c.cp0(16, 1), c2 = c.cp0(16, 2), c3 = c.cp0(16, 3), c4 = c.cp0(16, 4);
    EXPECT_TRUE(c0 & 0x80000000u);
    EXPECT_EQ((c0 >> 13) & 3, 0u) << "MIPS32";
    EXPECT_EQ((c0 >> 10) & 7, 1u) << "release 2";
    EXPECT_EQ((c0 >> 7) & 7, 1u) << "standard TLB";
    EXPECT_EQ(((c1 >> 25) & 63) + 1, kTlbEntries);
    EXPECT_EQ(c1 & 1, 0u) << "no FPU";
    EXPECT_TRUE(c1 & 8) << "watch registers";
    EXPECT_EQ(c1 & 0x12, 0u) << "no EJTAG, no performance counters";
    // Cache geometry as the cache probe computes it: 64-byte lines both sides.
    for (unsigned shift : {22u, 13u}) {
        unsigned line = 2u << ((c1 >> (shift - 3)) & 7);
        unsigned ways = ((c1 >> (shift - 6)) & 7) + 1;
        unsigned sets = 32u << ((((c1 >> shift) & 7) + 1) % 8);
        EXPECT_EQ(line, 64u);
        EXPECT_EQ(sets * ways * line, 32u * 1024);
        EXPECT_EQ(sets * line, 8192u) << "a way larger than a page: the data cache aliases";
    }
    EXPECT_TRUE(c2 & 0x80000000u);
    EXPECT_EQ((c2 >> 4) & 15, 0u) << "no secondary cache";
    EXPECT_TRUE(c3 & 0x80000000u);
    EXPECT_TRUE(c3 & (1u << 12)) << "RXI";
    EXPECT_EQ(c3 & ((1u << 13) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 10)), 0u)
        << "no ULRI, MT, VInt, VEIC, DSP";
    EXPECT_EQ(c4 & (1u << 28), 0u) << "8-bit ASIDs";
    EXPECT_EQ((c4 >> 16) & 0xff, 0u) << "no KScratch registers";
    EXPECT_EQ(c.cp0(16, 5) & 0x80000000u, 0u);
    EXPECT_EQ(c.cp0(22, 0) & 0x40, 0x40u) << "Count does not depend on the clock divider";
    EXPECT_EQ(c.cp0(22, 6), kCoreBlockBase);
}

TEST(Cp0, RevisionComesFromTheConfiguration)
{
    BoardConfig cfg = AsmBoard::small_config();
    cfg.cpu_revision = 0x30;
    AsmBoard b(cfg);
    EXPECT_EQ(b.tp(0).cp0(15, 0), 0x0002a030u);
}

TEST(Cp0, WritableBits)
{
    AsmBoard b;
    Cpu &c = b.tp(0);
    struct {
        unsigned reg, sel;
        uint32_t write, read;
    } cases[] = {
        {12, 0, 0xffffffff, 0xf878ff1f},  // Status: no RE, FR, MX, KX/SX/UX on this core
        {7, 0, 0xffffffff, 0x0000000f},   // HWREna: no user-local register
        {5, 0, 0xffffffff, 0x1fffe000},   // PageMask
        {10, 0, 0xffffffff, 0xffffe0ff},  // EntryHi: VPN2 and ASID
        {2, 0, 0xffffffff, 0xc3ffffff},   // EntryLo0: bits 26-29 are not implemented
        {4, 0, 0xffffffff, 0xff800000},   // Context: only PTEBase is written
        {5, 1, 0xffffffff, 0xc0000000},   // PageGrain: RIE and XIE, no IEC
        {15, 1, 0xffffffff, 0xbffff000},  // EBase: base bits; CPUNum read-only
        {16, 0, 0xfffffff8, 0x80000480},  // Config: only K0 is writable
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "reg " << k.reg << " sel " << k.sel);
        c.set_cp0(k.reg, k.sel, k.write);
        EXPECT_EQ(c.cp0(k.reg, k.sel), k.read);
    }
    b.start(1, 0x80010000);
    EXPECT_EQ(b.tp(1).cp0(15, 1) & 0x3ff, 1u);
    b.tp(1).set_cp0(22, 3, 0);
    EXPECT_EQ(b.tp(1).cp0(22, 3), 0x80000000u) << "select 3 bit 31 stays the thread's number";
}

TEST(Cp0, ClockDividerSlowsInstructionsNotTime)
{
    // The divider slows instructions, not Count.
    AsmBoard b;
    ASSERT_EQ(b.load("go: b go\n nop\n"), "");
    b.start(0, b.sym("go"));
    b.core().set_r22(5, 2u << 29);  // divide by 4
    EXPECT_EQ(b.core().clock_div(), 4u);
    Tick t0 = b.board().time();
    uint64_t n0 = b.board().instructions();
    b.board().run(1000);
    EXPECT_EQ(b.board().instructions() - n0, 1000u);
    EXPECT_EQ(b.board().time() - t0, 4000u);
}

} // namespace
} // namespace sim::test
