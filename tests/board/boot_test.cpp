// The kernel's start on the simulated board: what the console shows, what
// the firmware's environment becomes, how a wrong chip, core or seal ends,
// and the reports of panic, warnings and register frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "kernel_board.h"
#include "skipped_steps.h"

namespace karvo::test {
namespace {

const std::string kBootFlags = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";

BootSetup with_cmdline(const std::string &cmdline)
{
    BootSetup setup;
    setup.cmdline = cmdline;
    setup.cmdline_given = true;
    return setup;
}

// A board booted until the boot thread enters rest_init: start_kernel has
// run every step before it.
struct Booted {
    std::unique_ptr<KernelBoard> board;
    sim::RunResult result;
};

Booted boot_to(const BootSetup &setup, const std::string &symbol = "rest_init")
{
    Booted b;
    b.board = std::make_unique<KernelBoard>(setup);
    std::string error;
    if (!b.board->power_on(&error)) {
        ADD_FAILURE() << error;
        return b;
    }
    b.result = b.board->run_to(symbol);
    return b;
}

#define ASSERT_REACHED(b)                                                                       \
    ASSERT_EQ((b).result.kind, sim::RunResult::Kind::StopPc)                                     \
        << describe((b).result) << "\nconsole:\n"                                               \
        << console(*(b).board)

// The console without the log's time stamps ("[    0.000000] "), so that
// lines read as the kernel wrote them.
std::string plain(const std::string &text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        size_t close = line.find("] ");
        if (!line.empty() && line[0] == '[' && close != std::string::npos &&
            line.find_first_not_of(" 0123456789.", 1) == close)
            line.erase(0, close + 2);
        out += line;
        pos = end;
    }
    return out;
}

std::string console(KernelBoard &k)
{
    return plain(k.console());
}

// Console lines without the time stamp that printk.time puts before each.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.size() >= 15 && l[0] == '[' && l[13] == ']' && l[14] == ' ')
            l.erase(0, 15);
        out.push_back(l);
    }
    return out;
}

std::string hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08x", v);
    return buf;
}

std::vector<std::string> string_table(KernelBoard &k, const std::string &symbol, unsigned slots)
{
    uint32_t addr = 0;
    std::vector<std::string> out;
    if (!k.symbol(symbol, &addr)) {
        ADD_FAILURE() << "no " << symbol << " in the image";
        return out;
    }
    for (unsigned i = 0; i < slots; i++) {
        uint32_t p = k.read_u32(addr + 4 * i);
        if (!p)
            break;
        out.push_back(k.read_string(p));
    }
    return out;
}

uint32_t symbol_or_fail(KernelBoard &k, const std::string &name)
{
    uint32_t addr = 0;
    EXPECT_TRUE(k.symbol(name, &addr)) << "no " << name << " in the image";
    return addr;
}

// ------------------------------------------------------------ the console

TEST(BootConsole, BannerFirstThenBoardLinesThenCommandLine)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    std::vector<std::string> out = lines(console(*b.board));
    ASSERT_FALSE(out.empty());

    std::string banner = b.board->read_string(symbol_or_fail(*b.board, "karvo_banner"));
    ASSERT_EQ(banner.rfind("Karvo version 4.10.6 (", 0), 0u) << banner;
    EXPECT_EQ(out[0] + "\n", banner);

    auto at = [&](const std::string &prefix) -> size_t {
        for (size_t i = 0; i < out.size(); i++)
            if (out[i].rfind(prefix, 0) == 0)
                return i;
        ADD_FAILURE() << "no line starting \"" << prefix << "\" in:\n" << console(*b.board);
        return out.size();
    };
    size_t fetch = at("Fetching vars from bootloader... found 17 vars.");
    size_t cpu = at("CPU0 revision is: 0002a044 (Orvane QMIPSK196)");
    size_t map = at("Determined physical RAM map:");
    size_t cmdline = at("Kernel command line: " + kBootFlags);
    EXPECT_LT(fetch, cpu) << "the firmware is read before the CPU is reported";
    EXPECT_LT(cpu, map);
    EXPECT_LT(map, cmdline) << "setup_arch prints its own lines first";
    EXPECT_EQ(out[cmdline], "Kernel command line: " + kBootFlags);
    at(" memory: 10000000 @ 00000000 (usable)");
    at("Options: moca=0 sata=1 pcie=0 usb=1");
    at("Using 256 MB + 0 MB RAM (from QBF)");
}

// RCU names its implementation and geometry once, before interrupts are on;
// a leaf fanout outside 2..32 is adjusted back to 32 with a warning.
TEST(BootConsole, RcuStartupLinesAndTheGeometry)
{
    struct Row {
        std::string flags;
        std::vector<std::string> want;
        bool warns;
    };
    const Row rows[] = {
        {kBootFlags, {"Hierarchical RCU implementation.", "\tBuild-time adjustment of leaf fanout to 32."}, false},
        {kBootFlags + " rcutree.rcu_fanout_leaf=1",
         {"Hierarchical RCU implementation.", "\tBuild-time adjustment of leaf fanout to 32.",
          "\tBoot-time adjustment of leaf fanout to 1.", "RCU: Adjusting geometry for rcu_fanout_leaf=1, nr_cpu_ids="},
         true},
    };
    for (const Row &r : rows) {
        Booted b = boot_to(with_cmdline(r.flags));
        ASSERT_REACHED(b);
        std::vector<std::string> out = lines(console(*b.board));
        size_t from = 0;
        for (const std::string &w : r.want) {
            size_t i = from;
            while (i < out.size() && out[i].rfind(w, 0) != 0)
                i++;
            ASSERT_LT(i, out.size()) << "no line \"" << w << "\" after line " << from << " with " << r.flags
                                     << ":\n" << console(*b.board);
            from = i;
        }
        uint32_t ids = b.board->read_u32("nr_cpu_ids");
        bool restrict_line = console(*b.board).find("\tRCU restricting CPUs from NR_CPUS=2 to nr_cpu_ids=" +
                                                    std::to_string(ids) + ".\n") != std::string::npos;
        EXPECT_EQ(restrict_line, ids != 2) << console(*b.board);
        EXPECT_EQ(console(*b.board).find("WARNING: ") != std::string::npos &&
                      console(*b.board).find("kernel/rcu/tree.cpp") != std::string::npos,
                  r.warns)
            << console(*b.board);
        EXPECT_EQ(b.board->read_u32("rcu_fanout_leaf"), 32u);
    }
}

TEST(BootConsole, CpuReportNamesTheCoreWithItsPrid)
{
    for (uint32_t rev : {0x40u, 0x44u, 0x6fu}) {
        BootSetup setup = with_cmdline(kBootFlags);
        setup.cpu_revision = rev;
        Booted b = boot_to(setup);
        ASSERT_REACHED(b);
        EXPECT_NE(console(*b.board).find("CPU0 revision is: " + hex8(0x0002a000 | rev) + " (Orvane QMIPSK196)\n"),
                  std::string::npos)
            << "revision " << rev << ":\n" << console(*b.board);
    }
}

// Every missing step is named once, and exactly the steps of the list that
// shrinks as subsystems land (skipped_steps.h) are missing.
TEST(BootConsole, SkippedStepsAreNamedOnce)
{
    Booted b = boot_to(with_cmdline(kBootFlags + " loglevel=8"));
    ASSERT_REACHED(b);
    const std::string prefix = "start-up: ", suffix = " is not in this image yet, skipped";
    std::vector<std::string> skipped;
    for (const std::string &l : lines(console(*b.board))) {
        size_t p = l.find(prefix);
        if (p == std::string::npos || l.size() < suffix.size() ||
            l.compare(l.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        skipped.push_back(l.substr(p + prefix.size(), l.size() - suffix.size() - p - prefix.size()));
    }
    std::string list;
    for (const std::string &s : skipped)
        list += "  " + s + "\n";
    std::printf("start-up steps skipped in this image (%zu):\n%s", skipped.size(), list.c_str());
    for (size_t i = 0; i < skipped.size(); i++)
        for (size_t j = i + 1; j < skipped.size(); j++)
            EXPECT_NE(skipped[i], skipped[j]) << "named twice";
    std::vector<std::string> want(std::begin(kSkippedStartupSteps), std::end(kSkippedStartupSteps));
    EXPECT_EQ(skipped, want) << "update tests/board/skipped_steps.h as subsystems land";
}

// ---------------------------------------------------------- the command line

TEST(BootCommandLine, LongestLineReachesBothCopiesWhole)
{
    // Parameters of modules not built in: ignored, so init's tables do not
    // overflow.
    std::string line = kBootFlags;
    for (unsigned i = 0; line.size() < 4095; i++) {
        char word[32];
        std::snprintf(word, sizeof(word), " m.w%04u=%u", i, i * 7);
        line += word;
    }
    line.resize(4095);
    if (line.back() == ' ')
        line.back() = 'x';
    ASSERT_EQ(line.size(), 4095u);

    // The main parse cuts static_command_line up in place: look at it as
    // start_kernel hands it over.
    auto k = std::make_unique<KernelBoard>(with_cmdline(line));
    std::string error;
    ASSERT_TRUE(k->power_on(&error)) << error;
    uint32_t parse_args = 0;
    bool stopped = false;
    if (k->symbol("parse_args", &parse_args)) {
        for (int calls = 0; calls < 8 && !stopped; calls++) {
            sim::RunResult r = k->run_to("parse_args");
            ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
            stopped = k->read_string(k->gpr(4)) == "Booting kernel";
            if (!stopped)
                k->run_for(1);
        }
    } else {
        sim::RunResult r = k->run_to("rest_init");
        ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
        stopped = true;
    }
    ASSERT_TRUE(stopped);
    EXPECT_EQ(k->read_string(k->read_u32("saved_command_line")), line);
    EXPECT_EQ(k->read_string(k->read_u32("static_command_line")), line);
    EXPECT_EQ(k->read_string(symbol_or_fail(*k, "boot_command_line")), line);

    // The console's copy is cut at the message limit, but starts the same.
    sim::RunResult r = k->run_to("rest_init");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    std::string shown = console(*k);
    size_t at = shown.find("Kernel command line: ");
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_EQ(shown.compare(at + 21, 200, line, 0, 200), 0);
}

TEST(BootCommandLine, UnknownWordsAndWordsAfterDashesGoToInit)
{
    struct Case {
        std::string words;
        std::vector<std::string> argv, envp;
    } cases[] = {
        {"foo bar=1 usbcore.autosuspend=2 -- a b=c", {"init", "foo", "a", "b=c"},
         {"HOME=/", "TERM=karvo", "bar=1"}},
        {"x=1 y x=2", {"init", "y"}, {"HOME=/", "TERM=karvo", "x=2"}},
        {"quiet one --", {"init", "one"}, {"HOME=/", "TERM=karvo"}},
        {"early init=/bin/sh late", {"init", "late"}, {"HOME=/", "TERM=karvo"}},
    };
    for (const Case &c : cases) {
        Booted b = boot_to(with_cmdline(kBootFlags + " " + c.words));
        ASSERT_REACHED(b);
        EXPECT_EQ(string_table(*b.board, "argv_init", 34), c.argv) << c.words;
        EXPECT_EQ(string_table(*b.board, "envp_init", 34), c.envp) << c.words;
    }
}

// A built-in parameter set on the command line takes effect during the boot
// passes, before there are threads or a mutex implementation to lock with.
TEST(BootCommandLine, BuiltInParameterTakesEffect)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    EXPECT_EQ(b.board->read_u32(symbol_or_fail(*b.board, "printk_time")) & 0xff, 1u);

    b = boot_to(with_cmdline(kBootFlags + " printk.time=0"));
    ASSERT_REACHED(b);
    EXPECT_EQ(b.board->read_u32(symbol_or_fail(*b.board, "printk_time")) & 0xff, 0u);
}

// --------------------------------------------------------- the environment

TEST(BootEnvironment, ForeignSealBootsOnDefaultsWithASilentConsole)
{
    BootSetup setup = with_cmdline(kBootFlags);  // never read: the seal says there is no environment
    setup.seal = 0x12345678;
    Booted b = boot_to(setup);
    ASSERT_REACHED(b);
    EXPECT_EQ(console(*b.board), "");
    EXPECT_EQ(b.board->read_string(symbol_or_fail(*b.board, "arcs_cmdline")), "");
    EXPECT_EQ(b.board->read_u32("orvn_dram0_size_mb"), 256u) << "probed, not read";
    std::vector<uint8_t> mac = b.board->read_bytes(symbol_or_fail(*b.board, "orvn_primary_macaddr"), 6);
    EXPECT_EQ(mac, (std::vector<uint8_t>{0x00, 0x00, 0xde, 0xad, 0xbe, 0xef}));
}

TEST(BootEnvironment, VariablesParsedAndRejected)
{
    struct Case {
        const char *name, *value;
        const char *symbol;
        std::vector<uint8_t> want;  // bytes at the symbol
    } cases[] = {
        {"ETH0_HWADDR", "02-1a-2B-3c-4D-5e", "orvn_primary_macaddr", {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"ETH0_HWADDR", "2:1a:2b:3c:4d:5e", "orvn_primary_macaddr", {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef}},
        {"ETH0_HWADDR", "02:1a:2g:3c:4d:5e", "orvn_primary_macaddr", {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef}},
        {"ETH0_SPEED", "100M", "orvn_eth0_speed", {0, 0, 0, 0}},
        {"ETH0_SPEED", "0x64", "orvn_eth0_speed", {100, 0, 0, 0}},
        {"ETH0_MDIO_MODE", "boot", "orvn_eth0_no_mdio", {1, 0, 0, 0}},
        {"ETH0_MDIO_MODE", "1", "orvn_eth0_no_mdio", {0, 0, 0, 0}},
        {"KARVO_FFS_STARTAD", "800000", "orvn_mtd_rootfs_start", {0, 0, 0x80, 0}},
        {"KARVO_FFS_STARTAD", "80000g", "orvn_mtd_rootfs_start", {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        BootSetup setup = with_cmdline(kBootFlags);
        setup.env = {{c.name, c.value}};
        Booted b = boot_to(setup);
        ASSERT_REACHED(b);
        EXPECT_EQ(b.board->read_bytes(symbol_or_fail(*b.board, c.symbol), c.want.size()), c.want)
            << c.name << "=" << c.value;
    }
}

TEST(BootEnvironment, ConsoleNamesTheEarlyUart)
{
    struct Case {
        std::string cmdline;
        uint32_t uart;
    } cases[] = {
        {"console=ttyS2,115200", 0x406880},
        {"console=ttyS1", 0x406840},
        {"console=ttyS3", 0x406800},
        {"console=tty0", 0x406800},
        {"root=/dev/sda1", 0x406800},
    };
    for (const Case &c : cases) {
        Booted b = boot_to(with_cmdline(c.cmdline));
        ASSERT_REACHED(b);
        EXPECT_EQ(b.board->read_u32("orvn_early_uart"), c.uart) << c.cmdline;
        // Programmed for 8N1 with DTR and RTS, the divisor latch closed again.
        EXPECT_EQ(b.board->board().bus_read(0x10000000 + c.uart + 12, 4), 0x03u) << c.cmdline;
        EXPECT_EQ(b.board->board().bus_read(0x10000000 + c.uart + 16, 4) & 0x03, 0x03u) << c.cmdline;
    }
}

TEST(BootEnvironment, UbiRootAndMemc1Conveniences)
{
    const std::string ubi = " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs";
    Booted b = boot_to(with_cmdline(kBootFlags + " noubiroot memc1=64M"));
    ASSERT_REACHED(b);
    EXPECT_EQ(b.board->read_string(symbol_or_fail(*b.board, "arcs_cmdline")), kBootFlags + " noubiroot memc1=64M" + ubi);
    EXPECT_NE(console(*b.board).find("warning: MEMC1 is not available on this system; ignoring\n"), std::string::npos)
        << console(*b.board);
    EXPECT_EQ(b.board->read_u32("orvn_dram1_karvo_mb"), 0u);
}

// The map as boot_mem_map holds it: the count, then {start, size, type}.
std::vector<std::array<uint32_t, 3>> memory_map(KernelBoard &k)
{
    uint32_t map = symbol_or_fail(k, "boot_mem_map");
    std::vector<std::array<uint32_t, 3>> out;
    uint32_t n = k.read_u32(map);
    for (uint32_t i = 0; i < n && i < 32; i++)
        out.push_back({k.read_u32(map + 4 + 12 * i), k.read_u32(map + 8 + 12 * i), k.read_u32(map + 12 + 12 * i)});
    return out;
}

TEST(BootMemory, FirstControllerWindowsAndSplit)
{
    using Map = std::vector<std::array<uint32_t, 3>>;
    struct Case {
        uint64_t mb;
        Map map;
        uint32_t extra_mb;
    } cases[] = {
        {64, {{0, 64u << 20, 1}}, 0},
        {1024, {{0, 0x10000000, 1}, {0x20000000, 0x30000000, 1}}, 0},
        {2048, {{0, 0x10000000, 1}, {0x20000000, 0x30000000, 1}}, 1024},
    };
    for (const Case &c : cases) {
        BootSetup setup = with_cmdline(kBootFlags);
        setup.dram0_mb = c.mb;
        Booted b = boot_to(setup);
        ASSERT_REACHED(b);
        EXPECT_EQ(memory_map(*b.board), c.map) << c.mb << " MB";
        EXPECT_EQ(b.board->read_u32("orvn_dram1_size_mb"), c.extra_mb) << c.mb << " MB";
        bool split = console(*b.board).find("MEMC0 split: 1024 MB -> Karvo; 1024 MB -> extra qmem\n") !=
                     std::string::npos;
        EXPECT_EQ(split, c.extra_mb != 0) << console(*b.board);
    }
}

TEST(BootMemory, WiredEntryReachesRamBeyondTheUpperWindow)
{
    BootSetup setup = with_cmdline(kBootFlags);
    setup.dram0_mb = 1024;
    Booted b = boot_to(setup);
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    EXPECT_EQ(k.cp0(6, 0), 1u) << "one wired TLB entry";
    // Physical 0x40000000 is controller memory at offset 768 MB.
    const uint32_t pattern = 0x5eed1234;
    ASSERT_TRUE(k.board().write_phys(0x40000010, &pattern, 4));
    EXPECT_EQ(k.read_u32(0xc0000010), pattern);
}

TEST(BootMemory, MemOptionReplacesTheMap)
{
    using Map = std::vector<std::array<uint32_t, 3>>;
    struct Case {
        std::string option;
        Map map;
    } cases[] = {
        {"mem=64M", {{0, 64u << 20, 1}}},
        {"mem=64M mem=128M@0x20000000", {{0, 64u << 20, 1}, {0x20000000, 128u << 20, 1}}},
    };
    for (const Case &c : cases) {
        BootSetup setup = with_cmdline(kBootFlags + " " + c.option);
        setup.dram0_mb = 1024;
        Booted b = boot_to(setup);
        ASSERT_REACHED(b);
        EXPECT_EQ(memory_map(*b.board), c.map) << c.option;
        EXPECT_NE(console(*b.board).find("User-defined physical RAM map:\n"), std::string::npos);
    }
}

TEST(BootMemory, RegionsMergeRefuseAndStopShortOfFourGigabytes)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    uint32_t map = symbol_or_fail(k, "boot_mem_map");
    uint32_t zero = 0;
    ASSERT_TRUE(k.write(map, &zero, 4));

    struct Add {
        uint32_t start, size, type;
    } adds[] = {
        {0x01000000, 0x00100000, 1},
        {0x01100000, 0x00100000, 1},  // adjacent RAM: merges
        {0x01200000, 0x00100000, 3},  // reserved next to RAM: separate
        {0xf0000000, 0x10000000, 1},  // reaches 4 GB: one byte short
        {0xf8000000, 0x10000000, 1},  // wraps: refused
    };
    for (const Add &a : adds) {
        sim::RunResult r = k.call("add_memory_region", {a.start, a.size, a.type}, 50'000'000);
        ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    }
    using Map = std::vector<std::array<uint32_t, 3>>;
    EXPECT_EQ(memory_map(k), (Map{{0x01000000, 0x00200000, 1}, {0x01200000, 0x00100000, 3}, {0xf0000000, 0x0fffffff, 1}}));
    EXPECT_NE(console(k).find("Trying to add an invalid memory region, skipped\n"), std::string::npos);
}

// ----------------------------------------------------------- firmware and chip

TEST(BootFirmware, GetenvSendsNamesAndBuffersTheFirmwareAccepts)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    uint32_t buf = k.put_string(std::string(4095, 'x'));
    uint32_t status = 0;

    uint32_t name = k.put_string("QBF_BOARDNAME");
    ASSERT_EQ(k.call("qbf_getenv", {name, buf, 4096}, 10'000'000, &status).kind, sim::RunResult::Kind::StopPc);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(k.read_string(buf), "OVN9308SIM");

    k.write(buf, "xxxx", 4);
    uint32_t missing = k.put_string("NO_SUCH_VAR");
    ASSERT_EQ(k.call("qbf_getenv", {missing, buf, 16}, 10'000'000, &status).kind, sim::RunResult::Kind::StopPc);
    EXPECT_LT((int32_t)status, 0);
    EXPECT_EQ(k.read_string(buf), "");
}

// The chip number is the upper half of the chip-ID word when its top nibble
// is set, else the bits above the revision byte: the family's short and long
// forms.
TEST(BootFirmware, ChipCheckAcceptsTheFamilyAndStopsOnAnother)
{
    struct Case {
        uint32_t chip_id;
        std::string message;  // empty: the boot goes on
        std::string system_type;
    } cases[] = {
        {0x93080010, "", "OVN9308B0 STB platform"},
        {0x09308010, "", "OVN93080B0 STB platform"},
        {0x73580010, "PANIC: OVN9308 kernel cannot boot on OVN7358 chip.\n", ""},
        {0x07358010, "PANIC: OVN9308 kernel cannot boot on OVN73580 chip.\n", ""},
    };
    for (const Case &c : cases) {
        BootSetup setup = with_cmdline(kBootFlags);
        setup.chip_id = c.chip_id;
        auto k = std::make_unique<KernelBoard>(setup);
        std::string error;
        ASSERT_TRUE(k->power_on(&error)) << error;
        if (c.message.empty()) {
            sim::RunResult r = k->run_to("rest_init");
            ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << std::hex << c.chip_id << " " << describe(r);
            uint32_t type = 0;
            ASSERT_EQ(k->call("get_system_type", {}, 10'000'000, &type).kind, sim::RunResult::Kind::StopPc);
            EXPECT_EQ(k->read_string(type), c.system_type);
            continue;
        }
        sim::RunResult r = k->run_until_console(c.message);
        // The message with the line end the firmware console wants; it is
        // all the console shows, and the kernel still waits for it to drain.
        EXPECT_EQ(console(*k), c.message + "\n") << describe(r);
        EXPECT_EQ(r.kind, sim::RunResult::Kind::Budget) << describe(r);
    }
}

TEST(BootFirmware, IoremapAliases)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    struct Case {
        uint32_t phys, size, flags, alias;
    } cases[] = {
        {0x10406800, 0x1000, 0x400, 0x90406800},
        {0x10406800, 0x1000, 0x600, 0x90406800},
        {0x00100000, 0x1000, 0x600, 0x80100000},
        {0x00100000, 0x1000, 0x400, 0},
        {0x40001000, 0x1000, 0x600, 0},
        {0x10000000, 0, 0x400, 0},
    };
    for (const Case &c : cases) {
        uint32_t v = 1;
        ASSERT_EQ(b.board->call("plat_ioremap", {c.phys, c.size, c.flags}, 1'000'000, &v).kind,
                  sim::RunResult::Kind::StopPc);
        EXPECT_EQ(v, c.alias) << std::hex << c.phys << " " << c.flags;
    }
}

// --------------------------------------------------------------- the CPU

TEST(BootCpu, ProbeRecordsTheCore)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    uint32_t c = symbol_or_fail(k, "cpu_data");
    // The board's core: Config0 says MIPS32r2 with a TLB, Config1 a 32-entry
    // TLB with watch registers and no FPU, Config3 read/execute inhibit; the
    // cache set-up adds prefetch support.  The option bits of cpu_data:
    enum : uint64_t {
        tlb = 1ull << 0,
        r4k_exceptions = 1ull << 1,
        r4k_cache = 1ull << 3,
        counter = 1ull << 7,
        watch = 1ull << 8,
        divided_vector = 1ull << 9,
        machine_check = 1ull << 13,
        ll_sc = 1ull << 16,
        prefetch = 1ull << 18,
        read_exec_inhibit = 1ull << 23,
        nan_legacy = 1ull << 38,
        nan_2008 = 1ull << 39,
    };
    const uint64_t want_options = tlb | r4k_exceptions | r4k_cache | counter | watch | divided_vector |
                                  machine_check | ll_sc | prefetch | read_exec_inhibit | nan_legacy | nan_2008;
    uint64_t options = k.read_u32(c + 8) | (uint64_t)k.read_u32(c + 12) << 32;
    EXPECT_EQ(options, want_options) << std::hex << options;
    EXPECT_EQ(k.read_u32(c + 20), 0x0002a044u);             // processor_id
    EXPECT_EQ(k.read_u32(c + 24), 0x00f30000u);             // emulated FIR: S D W L F64 2008
    EXPECT_EQ(k.read_u32(c + 36), 59u);                     // cputype
    EXPECT_EQ(k.read_u32(c + 40), 0x31u);                   // isa_level: MIPS32r2 and below
    EXPECT_EQ(k.read_u32(c + 44), 32u);                     // tlbsize
    EXPECT_EQ(k.read_string(k.read_u32("__cpu_name")), "Orvane QMIPSK196");
    EXPECT_EQ(k.read_string(k.read_u32("__elf_platform")), "qmipsk196");
}

TEST(BootCpu, OtherCoresStopAtTheBugTrap)
{
    // Revision 0x30 is a QMIPSK172; 0x3f and 0x70 lie just outside the QMIPSK196's.
    for (uint32_t rev : {0x30u, 0x3fu, 0x70u}) {
        BootSetup setup = with_cmdline(kBootFlags);
        setup.cpu_revision = rev;
        auto k = std::make_unique<KernelBoard>(setup);
        std::string error;
        ASSERT_TRUE(k->power_on(&error)) << error;
        sim::RunResult r = k->run();
        ASSERT_EQ(r.kind, sim::RunResult::Kind::Stopped);
        ASSERT_EQ(r.why, sim::StopReason::Fatal) << describe(r);
        // Cause ExcCode 9: the break instruction, before any vector of the kernel.
        const std::string what = "general exception before the kernel's vectors: cause 00000024 epc ";
        size_t at = r.message.find(what);
        ASSERT_NE(at, std::string::npos) << r.message;
        uint32_t epc = (uint32_t)std::stoul(r.message.substr(at + what.size(), 8), nullptr, 16);
        EXPECT_EQ(k->board().symbolize(epc).rfind("<cpu_probe+", 0), 0u) << k->board().symbolize(epc);
        EXPECT_EQ(k->read_u32(epc), 0x000c000du) << "break 12, the bug trap";
    }
}

TEST(BootCpu, ThreadPointerAndPridReadsAreEmulated)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    // The boot thread's thread_info: the thread pointer is its third word.
    uint32_t ti = k.gpr(28);
    const uint32_t tp = 0x7ffe1230;
    ASSERT_TRUE(k.write(ti + 8, &tp, 4));
    uint32_t count = symbol_or_fail(k, "orvn_rdhwr_count");

    struct Case {
        uint32_t opcode;
        int32_t result;
        unsigned reg;     // the register it writes
        uint32_t value;
    } cases[] = {
        {0x7c03e83b, 0, 3, tp},              // rdhwr $3, $29
        {0xec03e83b, 0, 3, tp},              // its legacy encoding
        {0x7c03e03b, -1, 3, 0},              // rdhwr $3, $28: not emulated here
        {0x40057800, 0, 5, 0x0002a044},      // mfc0 $5, $15
        {0x40057801, -1, 5, 0},              // mfc0 $5, $15, 1: EBase, not emulated
    };
    uint32_t rdhwr_before = k.read_u32(count);
    unsigned rdhwr_done = 0;
    for (const Case &c : cases) {
        uint32_t frame[46] = {};
        uint32_t at = k.put_bytes(frame, sizeof(frame));
        uint32_t result = 0;
        ASSERT_EQ(k.call("orvn_simulate_opcode", {at, c.opcode}, 1'000'000, &result).kind,
                  sim::RunResult::Kind::StopPc);
        EXPECT_EQ((int32_t)result, c.result) << std::hex << c.opcode;
        EXPECT_EQ(k.read_u32(at + 32 + 4 * c.reg), c.value) << std::hex << c.opcode;
        if (c.result == 0 && (c.opcode >> 26) != 0x10)
            rdhwr_done++;
    }
    EXPECT_EQ(k.read_u32(count) - rdhwr_before, rdhwr_done);
}

TEST(BootChip, FeaturesAndSataSscPorts)
{
    struct Case {
        std::string option;
        uint32_t mask;
    } cases[] = {
        {"sata3_ssc", 0xffffffffu},
        {"sata3_ssc=0,1", 0x3},
        {"sata3_ssc=40", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        Booted b = boot_to(with_cmdline(kBootFlags + " " + c.option));
        ASSERT_REACHED(b);
        EXPECT_EQ(b.board->read_u32("sata3_enable_ssc"), c.mask) << c.option;
        // The board bonds out everything.
        for (const char *on : {"qmips_smp_enabled", "orvn_pm_enabled", "orvn_sata_enabled", "orvn_usb_enabled"})
            EXPECT_EQ(b.board->read_u32(on), 1u) << on;
        for (const char *off : {"orvn_moca_enabled", "orvn_pcie_enabled"})
            EXPECT_EQ(b.board->read_u32(off), 0u) << off;
    }
}

TEST(BootChip, UsbPolaritiesFromTheFirmwareOrForced)
{
    struct Case {
        bool firmware_set;  // the firmware left the polarity bits
        bool warned;
    } cases[] = {{true, false}, {false, true}};
    for (const Case &c : cases) {
        Booted b = boot_to(with_cmdline(kBootFlags));
        ASSERT_REACHED(b);
        KernelBoard &k = *b.board;
        sim::Board &board = k.board();
        if (!c.firmware_set)
            board.bus_write(0x10480200, 0, 4);
        size_t before = console(k).size();
        ASSERT_EQ(k.call("ochip_usb_init", {}, 50'000'000).kind, sim::RunResult::Kind::StopPc);
        std::string out = console(k).substr(before);
        EXPECT_EQ(out.find("USB0: IOC was not set by the bootloader; forcing default settings\n") !=
                      std::string::npos,
                  c.warned)
            << out;
        EXPECT_NE(out.find("USB0: power enable is active low; overcurrent is active low\n"), std::string::npos)
            << out;
        EXPECT_EQ(board.bus_read(0x10480200, 4) & 0x3f, 0x33u);
        EXPECT_EQ(board.bus_read(0x1048020c, 4) & 0xf81, 0x400u);
        EXPECT_NE(board.bus_read(0x10480204, 4) & (1u << 27), 0u);
        EXPECT_EQ(board.bus_read(0x10480210, 4) & 1, 0u);
    }
}

// ------------------------------------------------------ panic and warnings

TEST(BootReports, PanicPrintsItsMessageAndTheBoardIdles)
{
    // The board asks for a restart 180 seconds after a panic; the command
    // line shortens that to one second, which the calibrated delay counts
    // out in virtual time.  Without the reboot code the end line follows.
    BootSetup setup = with_cmdline(kBootFlags + " panic=1");
    setup.insn_limit = 4'000'000'000ull;
    Booted b = boot_to(setup);
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    uint32_t fmt = k.put_string("%s"), msg = k.put_string("board test %d");
    sim::RunResult r = k.call("panic", {fmt, msg}, 1);
    ASSERT_EQ(r.kind, sim::RunResult::Kind::Budget) << describe(r);
    const std::string waiting_line = "Rebooting in 1 seconds..\n";
    const std::string end_line = "---[ end Kernel panic - not syncing: board test %d\n";
    k.run_until_console(waiting_line);
    ASSERT_NE(console(k).find(waiting_line), std::string::npos) << console(k);
    uint64_t waiting = k.board().time();
    k.run_until_console(end_line);
    ASSERT_NE(console(k).find(end_line), std::string::npos) << console(k);
    double waited_s = (double)(k.board().time() - waiting) / (double)sim::kCpuHz;
    // The console is watched in slices of a few milliseconds.
    EXPECT_GE(waited_s, 0.98);
    EXPECT_LT(waited_s, 1.1);
    std::string out = console(k);
    size_t at = out.find("Kernel panic - not syncing: board test %d\n");
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_LT(at, out.find(waiting_line)) << out;
    // And then the board idles in the panic loop: it does not stop.
    r = k.run_for(50'000'000);
    EXPECT_EQ(r.kind, sim::RunResult::Kind::Budget) << "the board keeps running: " << describe(r);
}

TEST(BootReports, WarningPrintsCutHereAndWhere)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    uint32_t file = k.put_string("init/board_test"), fmt = k.put_string("board test warning\n");
    sim::RunResult r = k.call("warn_slowpath_fmt", {file, 42, fmt}, 200'000'000);
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << "a warning returns: " << describe(r);
    std::string out = console(k);
    size_t cut = out.find("------------[ cut here ]------------\n");
    ASSERT_NE(cut, std::string::npos) << out;
    size_t where = out.find("WARNING: CPU: 0 PID: 0 at init/board_test:42 ", cut);
    EXPECT_NE(where, std::string::npos) << out;
    EXPECT_NE(out.find("board test warning\n", where), std::string::npos) << out;
    size_t end = out.find("---[ end trace ", where);
    EXPECT_NE(end, std::string::npos) << out;
    // Without a frame the warning's report is the stack dump.
    uint32_t dump_stack = 0;
    EXPECT_TRUE(k.symbol("dump_stack", &dump_stack)) << "no dump_stack in the image";
    EXPECT_LT(out.find("Call Trace:\n", where), end) << out;
}

TEST(BootReports, RegisterReportOfAFrame)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    uint32_t rest_init = symbol_or_fail(k, "rest_init");

    // A frame as exception entry saves it: 8 words of argument area, the 32
    // registers, then Status, Hi, Lo, BadVAddr, Cause and EPC.
    uint32_t frame[46] = {};
    for (unsigned i = 0; i < 32; i++)
        frame[8 + i] = 0x11111111u * (i % 15 + 1);
    frame[8 + 0] = 4001;                // a system-call number in the r0 slot
    frame[8 + 31] = rest_init + 8;      // ra
    frame[40] = 0x10000003;             // Status: CU0, EXL, IE, kernel mode
    frame[41] = 0x0000abcd;             // Hi
    frame[42] = 0x00001234;             // Lo
    frame[43] = 0xdeadbee0;             // BadVAddr
    frame[44] = 0x0000000c;             // Cause: ExcCode 3, a TLB store miss
    frame[45] = rest_init + 4;          // EPC
    uint32_t at = k.put_bytes(frame, sizeof(frame));

    size_t before = console(k).size();
    sim::RunResult r = k.call("show_regs", {at}, 200'000'000);
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    std::string out = console(k).substr(before);

    // $0 reads 0 whatever its slot holds; k0 and k1 are not saved registers.
    EXPECT_NE(out.find("$ 0   : 00000000 22222222 33333333 44444444\n"), std::string::npos) << out;
    EXPECT_NE(out.find("$24   : aaaaaaaa bbbbbbbb" + std::string(18, ' ') + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("$28   : eeeeeeee ffffffff 11111111 " + hex8(rest_init + 8) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Hi    : 0000abcd\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Lo    : 00001234\n"), std::string::npos) << out;
    EXPECT_NE(out.find("epc   : " + hex8(rest_init + 4) + " rest_init+0x4/"), std::string::npos) << out;
    EXPECT_NE(out.find("ra    : " + hex8(rest_init + 8) + " rest_init+0x8/"), std::string::npos) << out;
    EXPECT_NE(out.find("Status: 10000003\tKERNEL EXL IE \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Cause : 0000000c (ExcCode 03)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BadVA : deadbee0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PrId  : 0002a044 (Orvane QMIPSK196)\n"), std::string::npos) << out;
}

TEST(BootReports, StackAndCodeAroundAFrame)
{
    Booted b = boot_to(with_cmdline(kBootFlags));
    ASSERT_REACHED(b);
    KernelBoard &k = *b.board;
    uint32_t rest_init = symbol_or_fail(k, "rest_init");
    uint32_t stack = symbol_or_fail(k, "init_thread_union");

    // Two words below a 4 KiB boundary of the boot stack: the dump stops at
    // the boundary, short of its 40-word limit.
    uint32_t frame[46] = {};
    frame[8 + 29] = stack + 4096 - 8;
    frame[40] = 0x10000000;
    frame[45] = rest_init + 4;
    uint32_t at = k.put_bytes(frame, sizeof(frame));
    size_t before = console(k).size();
    sim::RunResult r = k.call("show_registers", {at}, 300'000'000);
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    std::string out = console(k).substr(before);
    std::string words = hex8(k.read_u32(stack + 4096 - 8)) + " " + hex8(k.read_u32(stack + 4096 - 4));
    EXPECT_NE(out.find("\nStack : " + words + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Call Trace:\n"), std::string::npos) << out;
    // Without a task record the boot thread has no name and a null task,
    // which %p prints as "(null)" in the pointer's width; with one it is
    // the boot CPU's idle task, which the scheduler named.  The thread
    // pointer is thread_info's third word.
    uint32_t ti = k.gpr(28), task = k.read_u32(ti);
    char task_text[16], process[128];
    std::snprintf(task_text, sizeof(task_text), task ? "%08x" : "  (null)", task);
    std::snprintf(process, sizeof(process), "\nProcess %s (pid: 0, threadinfo=%08x, task=%s, tls=%08x)\n",
                  task ? "swapper/0" : "", ti, task_text, k.read_u32(ti + 8));
    EXPECT_NE(out.find(process), std::string::npos) << process << out;

    // Nine instructions, the one at epc in angle brackets.
    std::string code = "Code:";
    for (int i = -3; i < 6; i++) {
        uint32_t insn = k.read_u32(rest_init + 4 + 4 * i);
        code += (i == 0 ? "<" : " ") + hex8(insn) + (i == 0 ? ">" : " ");
    }
    EXPECT_NE(out.find(code + "\n"), std::string::npos) << out;

    // The caller's own stack: the unwinder's trace starts at show_stack and,
    // the boot thread having no task record (and so no stack page) yet,
    // ends there.
    uint32_t unwinder = 0;
    EXPECT_TRUE(k.symbol("unwind_stack", &unwinder)) << "no unwind_stack in the image";
    before = console(k).size();
    r = k.call("show_stack", {0, 0}, 300'000'000);
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    out = console(k).substr(before);
    size_t trace = out.find("Call Trace:\n");
    ASSERT_NE(trace, std::string::npos) << out;
    EXPECT_NE(out.find("] show_stack+", trace), std::string::npos) << out;
}

} // namespace
} // namespace karvo::test
