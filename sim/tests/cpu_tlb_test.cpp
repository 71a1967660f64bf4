// The TLB: which exception each kind of miss raises, read and execute
// inhibit, ASID and global matching, wired entries and Random, duplicate
// entries, large pages, and that cached translations follow TLB writes.
#include "guest_asm.h"

namespace sim::test {
namespace {

const char *const kHelpers = R"(
tlbset:  # a0 index, a1 EntryHi, a2 EntryLo0, a3 EntryLo1, t9 PageMask
    mtc0 $a0, $0
    mtc0 $a1, $10
    mtc0 $a2, $2
    mtc0 $a3, $3
    mtc0 $t9, $5
    ehb
    tlbwi
    ehb
    jr $ra
    nop
tlbrand: # same with a random index
    mtc0 $a1, $10
    mtc0 $a2, $2
    mtc0 $a3, $3
    mtc0 $t9, $5
    ehb
    tlbwr
    ehb
    jr $ra
    nop
load:    # v0 = *(a0)
    lw $v0, 0($a0)
    jr $ra
    nop
store:   # *(a0) = a1
    sw $a1, 0($a0)
    jr $ra
    nop
fetch:   # jumps to a0
    jr $a0
    nop
probe:   # v0 = Index after tlbp of EntryHi a1; then tlbr of v0 (when found) into v1 = EntryLo0
    mtc0 $a1, $10
    ehb
    tlbp
    ehb
    mfc0 $v0, $0
    bltz $v0, 1f
    nop
    tlbr
    ehb
    mfc0 $v1, $2
1:  jr $ra
    nop
back:
    nop
 .data
 .align 12
page0: .space 8192
)";

constexpr uint32_t kV = 2, kD = 4, kG = 1, kCached = 3 << 3, kRI = 0x80000000u, kXI = 0x40000000u;

class Tlb : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(b.load(kHelpers), ""); }

    // Runs a helper in kernel mode; returns the address it stopped at (back
    // on a normal return, a vector when it faulted).
    uint32_t call(const char *fn, std::initializer_list<uint32_t> args, uint32_t pagemask = 0)
    {
        Cpu &c = b.tp(0);
        unsigned r = a0;
        for (uint32_t v : args)
            c.set_gpr(r++, v);
        c.set_gpr(t9, pagemask);
        c.set_gpr(ra, b.sym("back"));
        b.start(0, b.sym(fn), kStCu0);
        return b.run_until({b.sym("back")}, 1000);
    }
    uint32_t exc() { return (b.tp(0).cp0(13, 0) >> 2) & 31; }
    uint32_t pfn(uint32_t kseg0) { return (kseg0 - 0x80000000u) >> 12 << 6; }

    AsmBoard b;
};

TEST_F(Tlb, RefillInvalidAndModifiedAreDistinct)
{
    uint32_t p = pfn(b.sym("page0"));
    // Even page valid but clean, odd page invalid.
    ASSERT_EQ(call("tlbset", {3, 0x00400000, p | kCached | kV, (p + 0x40) | kCached}), b.sym("back"));
    EXPECT_EQ(call("load", {0x00400010}), b.sym("back"));
    struct {
        const char *fn;
        uint32_t va;
        uint32_t vector, code;
    } cases[] = {
        {"load", 0x00401000, kVecGeneral, kExcTlbl},   // odd page not valid
        {"store", 0x00401000, kVecGeneral, kExcTlbs},
        {"store", 0x00400010, kVecGeneral, kExcMod},   // valid, not dirty
        {"load", 0x00402000, kVecRefill, kExcTlbl},    // no entry
        {"store", 0x00402000, kVecRefill, kExcTlbs},
        {"fetch", 0x00401000, kVecGeneral, kExcTlbl},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.fn << " " << std::hex << k.va);
        EXPECT_EQ(call(k.fn, {k.va, 1}), k.vector);
        EXPECT_EQ(exc(), k.code);
        EXPECT_EQ(b.tp(0).cp0(8, 0), k.va);
        b.tp(0).set_cp0(12, 0, kStCu0);
    }
}

TEST_F(Tlb, ReadAndExecuteInhibitFollowPageGrain)
{
    uint32_t p = pfn(b.sym("page0"));
    // Write "jr ra; nop" into the odd page so a fetch there can succeed.
    uint32_t code[2] = {0x03e00008, 0};
    b.tp(0).write_virt(b.sym("page0") + 0x1000, code, 8);
    ASSERT_EQ(call("tlbset", {0, 0x00600000, p | kCached | kD | kV | kRI, (p + 0x40) | kCached | kD | kV | kXI}),
              b.sym("back"));
    // Without RIE/XIE the bits do nothing.
    EXPECT_EQ(call("load", {0x00600000}), b.sym("back"));
    EXPECT_EQ(call("fetch", {0x00601000}), b.sym("back"));
    b.tp(0).set_cp0(5, 1, 0xc0000000);
    EXPECT_EQ(b.tp(1).cp0(5, 1), 0xc0000000u) << "PageGrain is one register for the core";
    EXPECT_EQ(call("load", {0x00600000}), kVecGeneral);
    EXPECT_EQ(exc(), (uint32_t)kExcTlbl) << "no separate read-inhibit code";
    b.tp(0).set_cp0(12, 0, kStCu0);
    EXPECT_EQ(call("store", {0x00600004, 5}), b.sym("back")) << "read inhibit does not stop stores";
    EXPECT_EQ(call("fetch", {0x00601000}), kVecGeneral);
    EXPECT_EQ(exc(), (uint32_t)kExcTlbl);
    EXPECT_EQ(b.tp(0).cp0(8, 0), 0x00601000u);
    b.tp(0).set_cp0(12, 0, kStCu0);
    EXPECT_EQ(call("load", {0x00601000}), b.sym("back")) << "execute inhibit does not stop loads";
}

TEST_F(Tlb, AsidAndGlobalMatching)
{
    uint32_t p = pfn(b.sym("page0"));
    Cpu &c = b.tp(0);
    uint32_t mark = 0x5a5a0001;
    c.write_virt(b.sym("page0"), &mark, 4);
    ASSERT_EQ(call("tlbset", {1, 0x00800000 | 5, p | kCached | kD | kV, 0}), b.sym("back"));
    ASSERT_EQ(call("tlbset", {2, 0x00a00000 | 9, p | kCached | kD | kV | kG, kG}), b.sym("back"));
    struct {
        uint32_t asid, va, stop;
    } cases[] = {
        {5, 0x00800000, b.sym("back")},  // own ASID
        {6, 0x00800000, kVecRefill},     // another ASID misses
        {6, 0x00a00000, b.sym("back")},  // global matches any ASID
        {9, 0x00a00000, b.sym("back")},
        {5, 0x00800000, b.sym("back")},  // and back: cached translations keep ASIDs apart
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "asid " << k.asid << " va " << std::hex << k.va);
        c.set_cp0(10, 0, k.asid);
        EXPECT_EQ(call("load", {k.va}), k.stop);
        if (k.stop == b.sym("back"))
            EXPECT_EQ(c.gpr(v0), mark);
        c.set_cp0(12, 0, kStCu0);
    }
}

TEST_F(Tlb, WiredEntriesSurviveRandomWrites)
{
    Cpu &c = b.tp(0);
    c.set_cp0(6, 0, 4);
    EXPECT_EQ(c.cp0(1, 0), kTlbEntries - 1) << "writing Wired resets Random";
    for (unsigned i = 0; i < 4; i++)
        ASSERT_EQ(call("tlbset", {i, 0x01000000 + i * 0x2000, pfn(b.sym("page0")) | kV | kG, kG}), b.sym("back"));
    bool seen[kTlbEntries] = {};
    for (unsigned n = 0; n < 400; n++) {
        uint32_t r = c.cp0(1, 0);
        ASSERT_GE(r, 4u);
        ASSERT_LT(r, kTlbEntries);
        seen[r] = true;
        // Unique addresses in kseg0 never match: safe to write anywhere.
        ASSERT_EQ(call("tlbrand", {0, 0x80100000 + n * 0x2000, 0, 0}), b.sym("back"));
    }
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(c.tlb_entry(i).hi, 0x01000000 + i * 0x2000) << "wired entry " << i << " replaced";
        EXPECT_FALSE(seen[i]);
    }
    unsigned distinct = 0;
    for (bool s : seen)
        distinct += s;
    EXPECT_GT(distinct, (kTlbEntries - 4) / 2) << "Random should wander over the unwired entries";
}

TEST_F(Tlb, DuplicateEntriesRaiseMachineCheck)
{
    uint32_t p = pfn(b.sym("page0"));
    ASSERT_EQ(call("tlbset", {5, 0x02000000 | 1, p | kV, p | kV}), b.sym("back"));
    // Another ASID, not global: no conflict.
    ASSERT_EQ(call("tlbset", {6, 0x02000000 | 2, p | kV, p | kV}), b.sym("back"));
    // The same address and ASID in another slot: machine check, slot unwritten.
    EXPECT_EQ(call("tlbset", {7, 0x02000000 | 1, p | kV, p | kV}), kVecGeneral);
    EXPECT_EQ(exc(), (uint32_t)kExcMcheck);
    EXPECT_TRUE(b.tp(0).cp0(12, 0) & kStTs);
    EXPECT_NE(b.tp(0).tlb_entry(7).hi, 0x02000001u);
    b.tp(0).set_cp0(12, 0, kStCu0);
    // A global entry overlapping a 16 KiB pair conflicts across ASIDs.
    EXPECT_EQ(call("tlbset", {8, 0x02000000 | 3, p | kV | kG, p | kV | kG}, 0x6000), kVecGeneral);
    EXPECT_EQ(exc(), (uint32_t)kExcMcheck);
    b.tp(0).set_cp0(12, 0, kStCu0);
    // Rewriting the same slot is not a duplicate.
    EXPECT_EQ(call("tlbset", {5, 0x02000000 | 1, p | kV | kD, p | kV}), b.sym("back"));
}

TEST_F(Tlb, LargePageWindowOverUpperMemory)
{
    // The kernel's wired window: 256 MiB pages at 0xc0000000 onto physical
    // 0x40000000, the even page valid and the odd page global only.
    ASSERT_EQ(call("tlbset", {0, 0xc0000000, 0x0100001f, 0x1}, 0x1fffe000), b.sym("back"));
    uint32_t pa;
    ASSERT_TRUE(b.tp(0).debug_translate(0xc0123454, Acc::Load, &pa));
    EXPECT_EQ(pa, 0x40123454u);
    EXPECT_FALSE(b.tp(0).debug_translate(0xd0000000, Acc::Load, &pa)) << "odd page is invalid";
    // Physical 0x40000000 lies 768 MiB into DRAM0: with 16 MiB fitted it is
    // a mirror of the first megabytes, reachable through kseg0 as well.
    uint32_t v = 0x77aa55cc;
    ASSERT_EQ(call("store", {0xc0001000, v}), b.sym("back"));
    uint32_t got = 0;
    ASSERT_TRUE(b.tp(0).read_virt(0x80001000, &got, 4));
    EXPECT_EQ(got, v);
}

TEST_F(Tlb, LargePagesDropTheLowFrameBits)
{
    // A page of 2^n bytes takes its frame from the PFN with the bits below
    // 2^n cleared: the low PFN bits an entry carries select nothing.
    struct {
        uint32_t pagemask, hi, pfn, va, pa;
    } cases[] = {
        {0x00006000, 0x07000000, 0x00103, 0x07002468, 0x00102468},  // 16 KiB, PFN bits 0-1 set
        {0x1fffe000, 0xc0000000, 0x41234, 0xc0123454, 0x40123454},  // 256 MiB, PFN bits 0-15 set
    };
    unsigned slot = 12;
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "pagemask " << std::hex << k.pagemask);
        ASSERT_EQ(call("tlbset", {slot++, k.hi, k.pfn << 6 | kCached | kD | kV | kG, kG}, k.pagemask),
                  b.sym("back"));
        uint32_t pa = 0;
        ASSERT_TRUE(b.tp(0).debug_translate(k.va, Acc::Load, &pa));
        EXPECT_EQ(pa, k.pa);
    }
    // And what a load reads through the 16 KiB page is the frame's own word.
    uint32_t mark = 0x16b00c16;
    ASSERT_TRUE(b.tp(0).write_virt(0x80102468, &mark, 4));
    ASSERT_EQ(call("load", {0x07002468}), b.sym("back"));
    EXPECT_EQ(b.tp(0).gpr(v0), mark);
}

TEST_F(Tlb, ProbeMatchesGlobalEntriesUnderAnyAsid)
{
    uint32_t p = pfn(b.sym("page0"));
    ASSERT_EQ(call("tlbset", {13, 0x03100000 | 7, p | kV | kG, p | kV | kG}), b.sym("back"));
    ASSERT_EQ(call("tlbset", {14, 0x03200000 | 7, p | kV, p | kV}), b.sym("back"));
    struct {
        uint32_t entryhi;
        bool found;
        uint32_t index;
    } cases[] = {
        {0x03100000 | 7, true, 13},
        {0x03100000 | 3, true, 13},  // global: the ASID of EntryHi does not matter
        {0x03200000 | 7, true, 14},
        {0x03200000 | 3, false, 0},  // not global: another ASID misses
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "EntryHi " << std::hex << k.entryhi);
        ASSERT_EQ(call("probe", {0, k.entryhi}), b.sym("back"));
        uint32_t index = b.tp(0).gpr(v0);
        EXPECT_EQ(!(index & 0x80000000u), k.found);
        if (k.found)
            EXPECT_EQ(index, k.index);
    }
}

TEST_F(Tlb, ProbeReadAndTheEntryLoFillBits)
{
    // EntryLo keeps RI/XI and PFN bits 6-25; bits 26-29 read back as zero.
    ASSERT_EQ(call("tlbset", {9, 0x03000000, 0xffffffff, 0x0}), b.sym("back"));
    EXPECT_EQ(call("probe", {0, 0x03000000}), b.sym("back"));
    EXPECT_EQ(b.tp(0).gpr(v0), 9u);
    EXPECT_EQ(b.tp(0).gpr(v1), 0xc3fffffeu) << "G reads as the AND of both EntryLo G bits";
    EXPECT_EQ(call("probe", {0, 0x03004000}), b.sym("back"));
    EXPECT_TRUE(b.tp(0).gpr(v0) & 0x80000000u) << "a miss sets Index.P";
}

TEST_F(Tlb, CachedTranslationsFollowTlbWrites)
{
    uint32_t p = pfn(b.sym("page0"));
    uint32_t a = 0x11111111, bb = 0x22222222;
    b.tp(0).write_virt(b.sym("page0"), &a, 4);
    b.tp(0).write_virt(b.sym("page0") + 0x1000, &bb, 4);
    ASSERT_EQ(call("tlbset", {10, 0x04000000, p | kCached | kD | kV | kG, kG}), b.sym("back"));
    ASSERT_EQ(call("load", {0x04000000}), b.sym("back"));
    EXPECT_EQ(b.tp(0).gpr(v0), a);
    // Same slot, same address, other frame: the next load must see it.
    ASSERT_EQ(call("tlbset", {10, 0x04000000, (p + 0x40) | kCached | kD | kV | kG, kG}), b.sym("back"));
    ASSERT_EQ(call("load", {0x04000000}), b.sym("back"));
    EXPECT_EQ(b.tp(0).gpr(v0), bb);
    // Replaced by an entry elsewhere: the old address misses.
    ASSERT_EQ(call("tlbset", {10, 0x05000000, p | kCached | kV | kG, kG}), b.sym("back"));
    EXPECT_EQ(call("load", {0x04000000}), kVecRefill);
}

TEST_F(Tlb, EachThreadHasItsOwnTlb)
{
    uint32_t p = pfn(b.sym("page0"));
    ASSERT_EQ(call("tlbset", {11, 0x06000000, p | kV | kG, kG}), b.sym("back"));
    uint32_t pa;
    EXPECT_TRUE(b.tp(0).debug_translate(0x06000000, Acc::Load, &pa));
    b.start(1, b.sym("back"));
    EXPECT_FALSE(b.tp(1).debug_translate(0x06000000, Acc::Load, &pa));
}

} // namespace
} // namespace sim::test
