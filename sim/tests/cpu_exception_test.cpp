// Exceptions: for every cause, the state the handler finds (ExcCode, CE, BD,
// EPC, BadVAddr, Context, EntryHi) and the vector it is entered at.
#include "guest_asm.h"
#include "cpu/core.h"

#include <regex>
#include <vector>

namespace sim::test {
namespace {

// An address in a row: a label of the row ("fault", "target", ...) plus an
// offset, or a fixed value.
struct Addr {
    const char *label = nullptr;
    uint32_t value = 0;
};
Addr lbl(const char *l, uint32_t off = 0) { return {l, off}; }
Addr fixed(uint32_t v) { return {nullptr, v}; }

enum Mode { kKernel, kUser, kKernelExl };

struct Row {
    const char *name;
    Mode mode;
    // Labels inside the code end in '%', replaced by the row number.
    const char *code;
    unsigned exc;
    unsigned ce = 0;
    bool bd = false;
    Addr epc = lbl("fault");
    Addr badva = fixed(~0u);  // ~0: not checked
    uint32_t vector = kVecGeneral;
};

const std::vector<Row> &rows()
{
    static const std::vector<Row> r = {
        {"add overflows", kKernel, "li $t0, 0x7fffffff\n li $t2, 7\nfault%: add $t2, $t0, $t0", kExcOv},
        {"addi overflows", kKernel, "li $t0, 0x80000000\nfault%: addi $t2, $t0, -1", kExcOv},
        {"sub overflows", kKernel, "li $t0, 0x80000000\n li $t1, 1\nfault%: sub $t2, $t0, $t1", kExcOv},
        {"overflow in a delay slot", kKernel,
         "li $t0, 0x7fffffff\nfault%: b 1f\n add $t2, $t0, $t0\n1: nop", kExcOv, 0, true},
        {"syscall", kKernel, "fault%: syscall 5", kExcSys},
        {"syscall in the delay slot of a branch not taken", kKernel,
         "fault%: bne $zero, $zero, 1f\n syscall\n1: nop", kExcSys, 0, true},
        {"break", kKernel, "fault%: break 7", kExcBp},
        {"teq", kKernel, "fault%: teq $zero, $zero", kExcTr},
        {"tnei", kKernel, "li $t0, 3\nfault%: tnei $t0, 4", kExcTr},
        {"tltu", kKernel, "li $t0, 1\n li $t1, 2\nfault%: tltu $t0, $t1", kExcTr},
        {"unaligned lw", kKernel, "la $t0, data%\nfault%: lw $t2, 1($t0)", kExcAdel, 0, false, lbl("fault"),
         lbl("data", 1)},
        {"unaligned sh", kKernel, "la $t0, data%\nfault%: sh $t2, 3($t0)", kExcAdes, 0, false, lbl("fault"),
         lbl("data", 3)},
        {"unaligned load in a delay slot", kKernel, "la $t0, data%\nfault%: b 1f\n lh $t2, 1($t0)\n1: nop",
         kExcAdel, 0, true, lbl("fault"), lbl("data", 1)},
        {"jump to an unaligned address faults at the target", kKernel,
         "la $t0, target%\n addiu $t0, $t0, 2\n jr $t0\n nop\ntarget%: nop", kExcAdel, 0, false,
         lbl("target", 2), lbl("target", 2)},
        {"reserved instruction", kKernel, "fault%: .word 0x0000003f", kExcRi},
        {"sdbbp outside the firmware ROM", kKernel, "fault%: sdbbp 1", kExcRi},
        {"cop1 move", kKernel, "fault%: .word 0x44080000", kExcCpu, 1},
        {"lwc1", kKernel, "la $t0, data%\nfault%: .word 0xc5000000", kExcCpu, 1},
        {"sdc1", kKernel, "la $t0, data%\nfault%: .word 0xf5000000", kExcCpu, 1},
        {"movf", kKernel, "fault%: .word 0x00000001", kExcCpu, 1},
        {"cop1x", kKernel, "fault%: .word 0x4c000000", kExcCpu, 1},
        {"cop2", kKernel, "fault%: .word 0x48000000", kExcCpu, 2},
        {"rdhwr of the user-local register", kKernel, "fault%: rdhwr $t0, $29", kExcRi},
        {"user rdhwr not enabled in HWREna", kUser, "fault%: rdhwr $t0, $2", kExcRi},
        {"user mfc0 is a reserved instruction", kUser, "fault%: mfc0 $t0, $15", kExcRi},
        {"user mtc0", kUser, "fault%: mtc0 $zero, $12", kExcCpu, 0},
        {"user cache", kUser, "fault%: cache 0x15, 0($zero)", kExcCpu, 0},
        {"user eret", kUser, "fault%: eret", kExcCpu, 0},
        {"user load from kseg0", kUser, "li $t0, 0x80000000\nfault%: lw $t2, 0($t0)", kExcAdel, 0, false,
         lbl("fault"), fixed(0x80000000)},
        {"user store to kseg1", kUser, "li $t0, 0xa0000010\nfault%: sw $t2, 0($t0)", kExcAdes, 0, false,
         lbl("fault"), fixed(0xa0000010)},
        {"user jump into kseg0", kUser, "li $t0, 0x80001000\n jr $t0\n nop", kExcAdel, 0, false,
         fixed(0x80001000), fixed(0x80001000)},
        {"TLB refill on a load", kKernel, "li $t0, 0x00700000\nfault%: lw $t2, 0x124($t0)", kExcTlbl, 0, false,
         lbl("fault"), fixed(0x00700124), kVecRefill},
        {"TLB refill on a store", kKernel, "li $t0, 0x00702000\nfault%: sw $t2, 8($t0)", kExcTlbs, 0, false,
         lbl("fault"), fixed(0x00702008), kVecRefill},
        {"TLB refill on a fetch", kKernel, "li $t0, 0x00704000\n jr $t0\n nop", kExcTlbl, 0, false,
         fixed(0x00704000), fixed(0x00704000), kVecRefill},
        {"TLB refill in a delay slot", kKernel, "li $t0, 0x00706000\nfault%: b 1f\n lw $t2, 0($t0)\n1: nop",
         kExcTlbl, 0, true, lbl("fault"), fixed(0x00706000), kVecRefill},
        {"TLB refill at exception level takes the general vector", kKernelExl,
         "li $t0, 0x00708000\nfault%: lw $t2, 0($t0)", kExcTlbl, 0, true, fixed(0x1234), fixed(0x00708000),
         kVecGeneral},
        {"kernel access to the mapped kseg2", kKernel, "li $t0, 0xc0001000\nfault%: lw $t2, 0($t0)", kExcTlbl, 0,
         false, lbl("fault"), fixed(0xc0001000), kVecRefill},
    };
    return r;
}

std::string source()
{
    std::string s;
    for (size_t i = 0; i < rows().size(); i++) {
        std::string code = std::regex_replace(rows()[i].code, std::regex("%"), std::to_string(i));
        s += " .align 4\nrow" + std::to_string(i) + ":\n" + code + "\n nop\n b .\n nop\n";
        s += " .data\n .align 4\ndata" + std::to_string(i) + ": .word 0, 0\n .text\n";
    }
    return s;
}

// User-mode code and data run at their physical addresses, mapped 1:1 by
// global TLB entries over the first 256 KiB of the image.
void map_user(Cpu &c)
{
    for (unsigned i = 0; i < 16; i++) {
        uint32_t va = 0x00010000 + i * 0x2000;
        uint32_t pfn = va >> 12;
        TlbEntry e;
        e.hi = va;
        e.lo[0] = pfn << 6 | 3 << 3 | 4 | 2;
        e.lo[1] = (pfn + 1) << 6 | 3 << 3 | 4 | 2;
        e.g = true;
        c.set_tlb_entry(i, e);
    }
}

class Exc : public testing::TestWithParam<size_t> {};

TEST_P(Exc, StateAtTheVector)
{
    static AsmBoard b;
    static std::string err = [] {
        std::string e = b.load(source());
        map_user(b.tp(0));
        return e;
    }();
    ASSERT_EQ(err, "");
    const Row &row = rows()[GetParam()];
    SCOPED_TRACE(row.name);
    std::string n = std::to_string(GetParam());
    auto addr = [&](Addr a) {
        if (!a.label)
            return a.value;
        uint32_t v = b.sym(std::string(a.label) + n) + a.value;
        return row.mode == kUser ? v - 0x80000000u : v;
    };
    Cpu &c = b.tp(0);
    // EPC and BD before: an exception at exception level must keep both.
    c.set_cp0(14, 0, 0x1234);
    c.set_cp0(13, 0, kCaBd);
    c.set_cp0(10, 0, 0x2a);    // EntryHi ASID, kept by TLB exceptions
    c.set_cp0(4, 0, 0xff800000);  // Context PTEBase, kept too
    uint32_t entry = b.sym("row" + n);
    uint32_t status = kStCu0;
    if (row.mode == kUser) {
        entry -= 0x80000000u;
        status = kStUm;
    } else if (row.mode == kKernelExl) {
        status = kStCu0 | kStExl;
    }
    b.start(0, entry, status);
    uint32_t hit = b.run_until({}, 10000);
    ASSERT_EQ(hit, row.vector) << "no exception at the expected vector";
    uint32_t cause = c.cp0(13, 0);
    EXPECT_EQ((cause >> 2) & 31, row.exc) << "ExcCode";
    EXPECT_EQ((cause >> 28) & 3, row.ce) << "CE";
    EXPECT_EQ(cause >> 31, row.bd ? 1u : 0u) << "BD";
    EXPECT_EQ(c.cp0(14, 0), addr(row.epc)) << "EPC";
    EXPECT_TRUE(c.cp0(12, 0) & kStExl);
    if (row.badva.value != ~0u || row.badva.label) {
        uint32_t bad = addr(row.badva);
        EXPECT_EQ(c.cp0(8, 0), bad) << "BadVAddr";
        if (row.exc == kExcTlbl || row.exc == kExcTlbs) {
            EXPECT_EQ(c.cp0(4, 0), 0xff800000u | ((bad >> 13) << 4)) << "Context";
            EXPECT_EQ(c.cp0(10, 0), (bad & 0xffffe000u) | 0x2a) << "EntryHi";
        }
    }
    if (row.exc == kExcOv)
        EXPECT_NE(c.gpr(t2), 0xfffffffeu);  // the destination is not written
}

INSTANTIATE_TEST_SUITE_P(Table, Exc, testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t> &i) {
                             std::string n = rows()[i.param].name;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

TEST(Exception, LikelyBranchNotTakenSkipsAFaultingDelaySlot)
{
    AsmBoard b;
    ASSERT_EQ(b.load("start: beql $zero, $t0, 1f\n syscall\n1: nop\ndone: nop\n"), "");
    b.tp(0).set_gpr(t0, 1);
    b.start(0, b.sym("start"));
    EXPECT_EQ(b.run_until({b.sym("done")}), b.sym("done"));
}

TEST(Exception, SoftwareInterruptsAreSharedBitsWithOneTargetEach)
{
    // Bit 8 interrupts TP0 only and bit 9 TP1 only, but both threads see both.
    AsmBoard b;
    ASSERT_EQ(b.load("spin: b spin\n nop\n"), "");
    Cpu &tp0 = b.tp(0);
    b.start(0, b.sym("spin"), kStCu0 | kStIe | 0x300);  // IM0 and IM1
    tp0.set_cp0(13, 0, 0x200);                          // TP1's bit
    EXPECT_EQ(b.run_until({}, 2000), 0u) << "bit 9 must not interrupt TP0";
    b.start(1, b.sym("spin"), kStCu0);
    EXPECT_EQ(b.tp(1).cp0(13, 0) & 0x300, 0x200u) << "TP1 reads the bit TP0 set";
    tp0.set_cp0(13, 0, 0x300);
    EXPECT_EQ(b.run_until({}, 2000), kVecGeneral);
    EXPECT_EQ(b.last_thread(), 0u);
    EXPECT_EQ((tp0.cp0(13, 0) >> 2) & 31, (unsigned)kExcInt);
    EXPECT_EQ(tp0.cp0(14, 0) & ~4u, b.sym("spin"));
}

TEST(Exception, SoftwareInterruptRaisesAreCountedPerTarget)
{
    // A write that sets a clear bit counts once for that bit's thread; writes
    // that leave a bit set, or clear it, do not count.
    AsmBoard b;
    ASSERT_EQ(b.load("spin: b spin\n nop\n"), "");
    Cpu &tp0 = b.tp(0);
    sim::Core &core = b.board().core();
    struct {
        uint32_t cause;
        uint64_t tp0, tp1;
    } steps[] = {
        {0x200, 0, 1}, {0x200, 0, 1}, {0x300, 1, 1}, {0x000, 1, 1}, {0x100, 2, 1}, {0x300, 2, 2},
    };
    for (const auto &s : steps) {
        tp0.set_cp0(13, 0, s.cause);
        EXPECT_EQ(core.sw_raised(0), s.tp0) << std::hex << s.cause;
        EXPECT_EQ(core.sw_raised(1), s.tp1) << std::hex << s.cause;
    }
}

TEST(Exception, ACauseWriteRewritesBothSoftwareBitsAndOnlyItsOwnFields)
{
    // The software pair is one register of the core: a thread's mtc0 to
    // Cause writes both bits, whichever it meant to change, so a write from a
    // stale read undoes the other thread's raise.  IV, WP and DC stay the
    // writer's own.
    AsmBoard b;
    ASSERT_EQ(b.load("write: mtc0 $a0, $13\n ehb\n"
                     "done: b done\n nop\n"),
              "");
    struct {
        uint32_t before, written, after;
    } rows[] = {
        {0x100, 0x00800000u, 0x000},  // a stale read on TP1 clears TP0's request
        {0x000, 0x00800100u, 0x100},  // TP1 raises TP0's
        {0x300, 0x00800200u, 0x200},  // TP1 acknowledges its own, and TP0's with it
        {0x200, 0x00800300u, 0x300},
    };
    for (const auto &r : rows) {
        b.tp(0).set_cp0(13, 0, r.before);
        b.start(1, b.sym("write"), kStCu0);
        b.tp(1).set_gpr(a0, r.written);
        ASSERT_EQ(b.run_until({b.sym("done")}), b.sym("done"));
        EXPECT_EQ(b.tp(0).cp0(13, 0) & 0x300, r.after) << std::hex << r.written;
        EXPECT_EQ(b.tp(1).cp0(13, 0) & 0x300, r.after) << std::hex << r.written;
        EXPECT_EQ(b.tp(0).cp0(13, 0) & kCaIv, 0u) << "TP0's IV is its own";
        EXPECT_EQ(b.tp(1).cp0(13, 0) & kCaIv, (uint32_t)kCaIv);
    }
}

TEST(Exception, InterruptVectorWithCauseIv)
{
    AsmBoard b;
    ASSERT_EQ(b.load("spin: b spin\n nop\n"), "");
    b.start(0, b.sym("spin"), kStCu0 | kStIe | 0x100);
    b.tp(0).set_cp0(13, 0, kCaIv | 0x100);
    EXPECT_EQ(b.run_until({}, 2000), kVecInterrupt);
    // With BEV set the same interrupt goes to the bootstrap general vector's
    // interrupt slot; here the relocated vectors are in use.
    b.core().block_write(kRvcTp0, 0x80080800, 4);
    b.start(0, b.sym("spin"), kStCu0 | kStIe | 0x100);
    uint32_t hit = b.run_until({0x80000600u}, 2000, false);
    EXPECT_EQ(hit, 0x80000600u);  // B + 0x400 + 0x200
}

TEST(Exception, WatchRegistersCatchLoadsStoresAndFetches)
{
    AsmBoard b;
    ASSERT_EQ(b.load("ld: la $t0, buf\n lw $t2, 4($t0)\n nop\nst: la $t0, buf\n sw $t2, 8($t0)\n nop\n"
                     "fx: nop\n nop\n nop\n .data\n .align 4\nbuf: .space 16\n"),
              "");
    Cpu &c = b.tp(0);
    struct Case {
        const char *label;
        uint32_t watch;
        uint32_t status_bit;
    } cases[] = {
        {"ld", (b.sym("buf") + 4) | 2, 2},
        {"st", (b.sym("buf") + 8) | 1, 1},
        {"fx", (b.sym("fx") + 8) | 4, 4},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        c.set_cp0(18, 0, k.watch);
        c.set_cp0(19, 0, 0x40000007);  // any ASID, clear status bits
        b.start(0, b.sym(k.label));
        ASSERT_EQ(b.run_until({}, 100), kVecGeneral);
        EXPECT_EQ((c.cp0(13, 0) >> 2) & 31, (unsigned)kExcWatch);
        EXPECT_EQ(c.cp0(19, 0) & 7, k.status_bit);
        c.set_cp0(18, 0, 0);
    }
    // Pair 0 says another pair follows; the last one does not.
    EXPECT_TRUE(c.cp0(19, 0) & 0x80000000u);
    EXPECT_FALSE(c.cp0(19, kWatchPairs - 1) & 0x80000000u);
}

} // namespace
} // namespace sim::test

namespace sim::test {
namespace {

TEST(Exception, BootstrapVectorsStayInTheRomWithTheExtendedSegments)
{
    struct {
        uint32_t sel3;
        const char *vector;
    } cases[] = {{0, "bfc00380"}, {0x1200, "9fc00380"}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.vector);
        AsmBoard b;
        ASSERT_EQ(b.load("go: syscall\n"), "");
        b.start(0, b.sym("go"), kStCu0 | kStBev);
        b.tp(0).set_cp0(22, 3, k.sel3);
        b.run_until({}, 100, false);
        // No firmware on this board: the ROM window is empty, which is fatal.
        EXPECT_NE(b.last().message.find(k.vector), std::string::npos) << b.last().message;
    }
}

} // namespace
} // namespace sim::test

namespace sim::test {
namespace {

TEST(Exception, HwrenaOpensHardwareRegistersToUserMode)
{
    AsmBoard b;
    ASSERT_EQ(b.load(" .align 12\ngo: rdhwr $t0, $2\n rdhwr $t1, $1\ndone: nop\n"), "");
    map_user(b.tp(0));
    b.tp(0).set_cp0(7, 0, 0x6);  // CC and SYNCI_Step
    b.start(0, b.sym("go") - 0x80000000u, kStUm);
    EXPECT_EQ(b.run_until({b.sym("done") - 0x80000000u}), b.sym("done") - 0x80000000u);
    EXPECT_EQ(b.tp(0).gpr(t1), 64u);
}

} // namespace
} // namespace sim::test
