// Physical memory at boot on the simulated board: the memory map, the
// reserved regions, the zones and the memory summary for each size of the
// first controller, with the second one, and when the firmware does not say
// how much there is.  Expected ranges follow from the board's windows and
// the reservation rules; totals are checked against what the kernel counts.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_board.h"

namespace karvo::test {
namespace {

const std::string kBootFlags = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";

std::vector<std::string> console_lines(KernelBoard &k)
{
    std::vector<std::string> out;
    std::istringstream in(k.console());
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        size_t close = l.find("] ");
        if (!l.empty() && l[0] == '[' && close != std::string::npos)
            l.erase(0, close + 2);
        out.push_back(l);
    }
    return out;
}

bool has_line(const std::vector<std::string> &lines, const std::string &want)
{
    for (const std::string &l : lines)
        if (l == want)
            return true;
    return false;
}

std::string find_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &l : lines)
        if (l.rfind(prefix, 0) == 0)
            return l;
    return "";
}

std::string mem_range(uint64_t first, uint64_t last)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "[mem 0x%016" PRIx64 "-0x%016" PRIx64 "]", first, last);
    return buf;
}

std::string map_line(uint32_t size, uint32_t start, const char *type)
{
    char buf[80];
    std::snprintf(buf, sizeof(buf), " memory: %08x @ %08x (%s)", size, start, type);
    return buf;
}

struct Boot {
    std::unique_ptr<KernelBoard> board;
    sim::RunResult result;
    std::vector<std::string> lines;
    // The free-page counter as mem_init left it: the allocators after it
    // take pages of their own.
    uint32_t free_pages_at_mem_init = 0;
};

Boot boot(uint64_t dram0_mb, uint64_t dram1_mb, const std::string &extra,
          std::vector<std::pair<std::string, std::string>> env = {})
{
    BootSetup setup;
    setup.cmdline = kBootFlags + extra;
    setup.cmdline_given = true;
    setup.dram0_mb = dram0_mb;
    setup.dram1_mb = dram1_mb;
    setup.env = std::move(env);
    Boot b;
    b.board = std::make_unique<KernelBoard>(setup);
    std::string error;
    if (!b.board->power_on(&error)) {
        ADD_FAILURE() << error;
        return b;
    }
    b.result = b.board->run_to("kmem_cache_init");
    uint32_t counters = 0;
    if (b.result.kind == sim::RunResult::Kind::StopPc && b.board->symbol("vm_zone_stat", &counters))
        b.free_pages_at_mem_init = b.board->read_u32(counters);
    b.result = b.board->run_to("rest_init");
    b.lines = console_lines(*b.board);
    return b;
}

struct Summary {
    unsigned long avail_k = 0, total_k = 0, reserved_k = 0;
    bool parsed = false;
};

Summary summary(const std::vector<std::string> &lines)
{
    Summary s;
    std::string l = find_prefix(lines, "Memory: ");
    unsigned long code, rw, ro, init, bss, cma;
    s.parsed = std::sscanf(l.c_str(),
                           "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
                           "%luK bss, %luK reserved, %luK cma-reserved)",
                           &s.avail_k, &s.total_k, &code, &rw, &ro, &init, &bss, &s.reserved_k, &cma) == 9;
    return s;
}

uint32_t sym(KernelBoard &k, const std::string &name)
{
    uint32_t addr = 0;
    EXPECT_TRUE(k.symbol(name, &addr)) << name;
    return addr;
}

// One case: the first controller's size and what the map, the zone and the
// reservation must then be.
struct SizeCase {
    uint64_t dram0_mb;
    std::vector<std::pair<uint32_t, uint32_t>> ram;  // (size, start) entries of the map
    uint32_t reserved_mb;                             // the default region at 64 MB
};

void check_boot(const SizeCase &c, Boot &b)
{
    ASSERT_EQ(b.result.kind, sim::RunResult::Kind::StopPc) << describe(b.result) << "\n" << b.board->console();
    const auto &lines = b.lines;
    KernelBoard &k = *b.board;

    ASSERT_TRUE(has_line(lines, "Determined physical RAM map:")) << k.console();
    uint64_t node_end = 0, present = 0;
    for (auto [size, start] : c.ram) {
        EXPECT_TRUE(has_line(lines, map_line(size, start, "usable"))) << map_line(size, start, "usable");
        node_end = std::max<uint64_t>(node_end, (uint64_t)start + size);
        present += size >> 12;
    }

    EXPECT_TRUE(has_line(lines, "Zone ranges:"));
    EXPECT_TRUE(has_line(lines, "  Normal   " + mem_range(0, node_end - 1))) << k.console();
    EXPECT_TRUE(has_line(lines, "Movable zone start for each node"));
    EXPECT_TRUE(has_line(lines, "Early memory node ranges"));
    for (auto [size, start] : c.ram)
        EXPECT_TRUE(has_line(lines, "  node   0: " + mem_range(start, (uint64_t)start + size - 1)));
    EXPECT_TRUE(has_line(lines, "Initmem setup node 0 " + mem_range(0, node_end - 1)));

    // Before the hand-over the zone list counts present pages less the memory map's.
    uint64_t sections = 0;
    for (uint64_t s = 0; s < node_end >> 28; s++)
        for (auto [size, start] : c.ram)
            if (start < (s + 1) << 28 && (uint64_t)start + size > s << 28) {
                sections++;
                break;
            }
    uint64_t spanned = node_end >> 12;
    uint64_t charged = spanned > present + present / 16 ? present : spanned;
    uint64_t memmap_pages = (charged * 36 + 4095) / 4096;
    EXPECT_TRUE(has_line(lines, "Built 1 zonelists in Zone order, mobility grouping on.  Total pages: " +
                                    std::to_string(present - memmap_pages)))
        << k.console();

    if (c.reserved_mb) {
        char buf[128];
        std::snprintf(buf, sizeof(buf), "qmem: adding %u MB RESERVED region at 64 MB (0x%08x@0x04000000)",
                      c.reserved_mb, c.reserved_mb << 20);
        EXPECT_TRUE(has_line(lines, buf)) << k.console();
    } else {
        EXPECT_EQ(find_prefix(lines, "qmem: adding"), "") << k.console();
    }

    Summary s = summary(lines);
    ASSERT_TRUE(s.parsed) << find_prefix(lines, "Memory: ");
    EXPECT_EQ(s.total_k, present * 4);
    // What the summary calls available is what the buddy lists hold, and
    // the reserved part covers at least the regions and the memory map.
    uint32_t free_pages = b.free_pages_at_mem_init;
    uint32_t totalram = k.read_u32(sym(k, "totalram_pages"));
    EXPECT_EQ(s.avail_k, free_pages * 4ul);
    EXPECT_EQ(s.reserved_k, s.total_k - totalram * 4ul);
    EXPECT_GE(s.reserved_k, (c.reserved_mb << 10) + memmap_pages * 4);
    // The kernel keeps only its image, the map and its boot-time tables
    // (hashes, per-CPU areas, the zero page) beyond that: the bound grows
    // with the image, not with whatever else the boot might leak.
    const uint32_t image_k = (sym(k, "_end") - sym(k, "_text") + 4095) / 4096 * 4;
    EXPECT_LT(s.reserved_k, (c.reserved_mb << 10) + memmap_pages * 4 + image_k + 2048);
}

TEST(BootMemoryTotals, EachSizeOfTheFirstController)
{
    const SizeCase cases[] = {
        {64, {{64u << 20, 0}}, 0},
        {256, {{256u << 20, 0}}, 192},
        {1024, {{0x10000000, 0}, {0x30000000, 0x20000000}}, 192},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.dram0_mb) + " MB");
        Boot b = boot(c.dram0_mb, 0, "");
        check_boot(c, b);
    }
}

TEST(BootMemoryTotals, SecondControllerIsNotGeneralMemory)
{
    Boot b = boot(256, 64, "", {{"DRAM1_SIZE", "64"}});
    EXPECT_TRUE(has_line(b.lines, "Using 256 MB + 64 MB RAM (from QBF)")) << b.board->console();
    check_boot({256, {{256u << 20, 0}}, 192}, b);
}

// Without DRAM0_SIZE the kernel finds the size by the memory wrapping round.
TEST(BootMemoryTotals, SizeProbedWithoutTheFirmwareVariable)
{
    Boot b = boot(64, 0, "", {{"DRAM0_SIZE", ""}});
    EXPECT_TRUE(has_line(b.lines, "Probing system memory size... found 64 MB")) << b.board->console();
    check_boot({64, {{64u << 20, 0}}, 0}, b);
}

// A controller that holds less than the firmware declares: half the declared
// size (0x10000000 higher from 512 MB on, where offset 256 MB and up sits)
// is the same memory as offset 0, and the probe stops the boot there.
TEST(BootMemoryWraparound, DeclaredSizeLargerThanFitted)
{
    struct Case {
        uint64_t declared_mb, fitted_mb;
        uint32_t probe;
    };
    const Case cases[] = {
        {256, 128, 0x08000000},
        {512, 256, 0x20000000},
        {1024, 512, 0x30000000},
        {2048, 1024, 0x50000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.declared_mb) + " MB declared, " + std::to_string(c.fitted_mb) + " MB fitted");
        BootSetup setup;
        setup.cmdline = kBootFlags;
        setup.cmdline_given = true;
        setup.dram0_mb = c.fitted_mb;
        setup.env = {{"DRAM0_SIZE", std::to_string(c.declared_mb)}};
        KernelBoard k(setup);
        std::string error;
        ASSERT_TRUE(k.power_on(&error)) << error;
        sim::RunResult r = k.run_to("panic");
        ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r) << k.console();
        EXPECT_EQ(k.read_string(k.gpr(4)), "DRAM%d wraparound detected at 0x%lx\n");
        EXPECT_EQ(k.gpr(5), 0u);
        EXPECT_EQ(k.gpr(6), c.probe);
    }
}

// The same probe on a controller that holds all it declares finds no wrap.
TEST(BootMemoryWraparound, FullControllerPassesTheProbe)
{
    Boot b = boot(2048, 0, "");
    ASSERT_EQ(b.result.kind, sim::RunResult::Kind::StopPc) << describe(b.result) << b.board->console();
    EXPECT_TRUE(has_line(b.lines, "Using 2048 MB + 0 MB RAM (from QBF)")) << b.board->console();
}

TEST(BootMemoryOptions, MemAndQmemChangeTheMap)
{
    // mem= replaces the map; the reservation then follows the new map.
    Boot b = boot(1024, 0, " mem=64M");
    ASSERT_EQ(b.result.kind, sim::RunResult::Kind::StopPc) << describe(b.result);
    EXPECT_TRUE(has_line(b.lines, "User-defined physical RAM map:"));
    EXPECT_TRUE(has_line(b.lines, map_line(64u << 20, 0, "usable")));
    Summary s = summary(b.lines);
    EXPECT_EQ(s.total_k, 64ul << 10);

    // Two regions in the low 256 MB: the RAM between them goes to the kernel.
    Boot q = boot(256, 0, " qmem=16M@0x3000000 qmem=16M@0x5000000");
    ASSERT_EQ(q.result.kind, sim::RunResult::Kind::StopPc) << describe(q.result);
    EXPECT_TRUE(has_line(q.lines, "qmem: adding 16 MB RESERVED region at 48 MB (0x01000000@0x03000000)"))
        << q.board->console();
    EXPECT_TRUE(has_line(q.lines, "qmem: adding 16 MB RESERVED region at 80 MB (0x01000000@0x05000000)"));
    Summary qs = summary(q.lines);
    EXPECT_GE(qs.reserved_k, 32ul << 10);
    EXPECT_LT(qs.reserved_k, (32ul << 10) + 8192);

    // qmem=0 gives everything to the kernel.
    Boot n = boot(256, 0, " qmem=0");
    EXPECT_TRUE(has_line(n.lines, "qmem: disabling reserved memory"));
    EXPECT_EQ(find_prefix(n.lines, "qmem: adding"), "");
    Summary ns = summary(n.lines);
    EXPECT_LT(ns.reserved_k, 8192ul);
}

} // namespace
} // namespace karvo::test
