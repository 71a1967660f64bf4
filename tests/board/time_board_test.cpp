// The kernel's clocks on the simulated board: the counter frequency and the
// delay calibration at two CPU clocks, wall time from the wake-up timer,
// the 1000 Hz tick over ten seconds of virtual time, the switch from the
// jiffies clock to the wake-up timer without a backward step, and the
// wake-up timer's second ending between two register reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/core.h"
#include "cpu/cpu.h"
#include "kernel_board.h"
#include "soc/wktmr.h"

namespace karvo::test {
namespace {

const std::string kBootFlags = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
constexpr uint64_t kTicksPerMs = sim::kCpuHz / 1000;

BootSetup setup_with(const std::string &extra = "")
{
    BootSetup s;
    s.cmdline = kBootFlags + (extra.empty() ? "" : " " + extra);
    s.cmdline_given = true;
    s.insn_limit = 4'000'000'000ull;
    return s;
}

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

std::string find_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &l : lines)
        if (l.rfind(prefix, 0) == 0)
            return l;
    return "";
}

struct Timespec {
    int64_t sec;
    int32_t nsec;
};

// Calls a kernel function that fills a timespec64, from where the boot
// thread stopped, and lets the thread go on afterwards as if nothing had
// happened.
Timespec call_timespec(KernelBoard &k, const std::string &fn)
{
    sim::Cpu &tp0 = k.board().core().tp(0);
    uint32_t regs[32];
    for (unsigned i = 0; i < 32; i++)
        regs[i] = tp0.gpr(i);
    uint32_t pc = tp0.pc(), hi = tp0.hi(), lo = tp0.lo();

    uint8_t zero[16] = {};
    uint32_t buf = k.put_bytes(zero, sizeof(zero));
    sim::RunResult r = k.call(fn, {buf}, 2'000'000);
    EXPECT_EQ(r.kind, sim::RunResult::Kind::StopPc) << fn << ": " << describe(r);
    Timespec ts;
    ts.sec = (int64_t)((uint64_t)k.read_u32(buf) | ((uint64_t)k.read_u32(buf + 4) << 32));
    ts.nsec = (int32_t)k.read_u32(buf + 8);

    for (unsigned i = 1; i < 32; i++)
        tp0.set_gpr(i, regs[i]);
    tp0.set_hi(hi);
    tp0.set_lo(lo);
    tp0.set_pc(pc);
    return ts;
}

int64_t ns(const Timespec &t)
{
    return t.sec * 1'000'000'000ll + t.nsec;
}

uint64_t jiffies_64(KernelBoard &k)
{
    uint32_t lo = k.read_u32("jiffies_64");
    uint32_t addr = 0;
    EXPECT_TRUE(k.symbol("jiffies_64", &addr));
    uint32_t hi = k.read_u32(addr + 4);
    return (uint64_t)lo | ((uint64_t)hi << 32);
}

// Runs until at least `ms` of virtual time have passed, then on to the
// next entry of the idle loop, where no lock is held.
void run_virtual_ms(KernelBoard &k, uint64_t ms)
{
    uint64_t target = k.board().time() + ms * kTicksPerMs;
    while (k.board().time() < target) {
        // Off the idle entry first: a stop there would hold at once.
        k.run_for(1);
        sim::RunResult r = k.run_to("arch_cpu_idle");
        ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    }
}

std::unique_ptr<KernelBoard> boot_to_idle(const BootSetup &setup)
{
    auto k = std::make_unique<KernelBoard>(setup);
    std::string error;
    if (!k->power_on(&error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    k->run_until_console("Freeing unused kernel memory");
    EXPECT_NE(k->console().find("Freeing unused kernel memory"), std::string::npos) << k->console();
    sim::RunResult r = k->run_to("arch_cpu_idle");
    EXPECT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    return k;
}

TEST(BootClocks, CounterFrequencyAndBogoMipsFollowTheCpuClock)
{
    struct {
        uint32_t mhz;
        const char *line;
    } rows[] = {
        {486, "Detected MIPS clock frequency: 486 MHz (243.000 MHz counter)"},
        {162, "Detected MIPS clock frequency: 162 MHz (81.000 MHz counter)"},
    };
    for (auto &row : rows) {
        BootSetup s = setup_with();
        s.cpu_mhz = row.mhz;
        KernelBoard k(s);
        std::string error;
        ASSERT_TRUE(k.power_on(&error)) << error;
        k.run_until_console("pid_max");
        ASSERT_NE(k.console().find("pid_max"), std::string::npos) << k.console();
        std::vector<std::string> lines = console_lines(k);
        EXPECT_NE(find_prefix(lines, "Measuring MIPS counter frequency..."), "");
        EXPECT_EQ(find_prefix(lines, "Detected MIPS clock frequency:"), row.line);
        // The delay loop takes two instructions a turn: about half the
        // clock's cycles per tick, shown as about the clock in MHz.
        std::string cal = find_prefix(lines, "Calibrating delay loop... ");
        unsigned whole = 0, frac = 0;
        unsigned long lpj = 0;
        ASSERT_EQ(std::sscanf(cal.c_str(), "Calibrating delay loop... %u.%u BogoMIPS (lpj=%lu)", &whole, &frac,
                              &lpj),
                  3)
            << cal;
        EXPECT_EQ(whole, lpj / 500);
        EXPECT_EQ(frac, (lpj / 5) % 100);
        EXPECT_GE(lpj, row.mhz * 1000ul / 2 * 98 / 100) << cal;
        EXPECT_LE(lpj, row.mhz * 1000ul / 2) << cal;
        EXPECT_EQ(k.read_u32("loops_per_jiffy"), lpj);
    }
}

TEST(BootClocks, PresetLoopsPerJiffySkipTheMeasurement)
{
    KernelBoard k(setup_with("lpj=0x1e240"));
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    k.run_until_console("pid_max");
    ASSERT_NE(k.console().find("pid_max"), std::string::npos) << k.console();
    EXPECT_EQ(find_prefix(console_lines(k), "Calibrating delay loop"),
              "Calibrating delay loop (skipped) preset value.. 246.91 BogoMIPS (lpj=123456)");
    EXPECT_EQ(k.read_u32("loops_per_jiffy"), 123456u);
}

// The board powers on with the configured seconds; the start-up code
// restarts the count from 0 (the box keeps no time across power-off), and
// from then on wall time is the wake-up timer's time.
TEST(BootClocks, WallTimeIsTheWakeupTimersTime)
{
    BootSetup s = setup_with();
    s.wktmr_seconds = 1'500'000'000;
    KernelBoard k(s);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    auto *wktmr = dynamic_cast<sim::Wktmr *>(k.board().device_named("wktmr"));
    ASSERT_NE(wktmr, nullptr);
    sim::RunResult r = k.run_to("ochip_early_setup");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    EXPECT_EQ(wktmr->seconds(), 1'500'000'000u);

    auto timer_ns = [wktmr] {
        return wktmr->seconds() * 1e9 + (26'999'999.0 - wktmr->prescaler()) * 1e9 / 27e6;
    };
    // The persistent clock is read first thing in timekeeping_init.
    r = k.run_to("timekeeping_init");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    double at_init = timer_ns();
    EXPECT_LT(at_init, 1e9);

    k.run_until_console("Freeing unused kernel memory");
    r = k.run_to("arch_cpu_idle");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    Timespec boot = call_timespec(k, "getboottime64");
    Timespec wall = call_timespec(k, "getnstimeofday64");
    Timespec mono = call_timespec(k, "ktime_get_ts64");
    // Boot time is the timer's reading (its ticks taken as 37 ns), and wall
    // time = boot time + monotonic time.
    EXPECT_NEAR((double)ns(boot), at_init, 3e5);
    EXPECT_NEAR((double)(ns(wall) - ns(boot)), (double)ns(mono), 1000.0);
    // On the wake-up timer, wall time keeps pace with it: ticks lost while
    // the jiffies clock ran (console output with interrupts off) are an
    // offset that no longer grows.
    double offset0 = timer_ns() - (double)ns(wall);
    run_virtual_ms(k, 1000);
    Timespec wall1 = call_timespec(k, "getnstimeofday64");
    double offset1 = timer_ns() - (double)ns(wall1);
    EXPECT_NEAR(offset1, offset0, 1e5);
    EXPECT_NE(find_prefix(console_lines(k), "clocksource: Switched to clocksource wktmr"), "");
}

TEST(BootClocks, TenSecondsOfVirtualTimeAreTenThousandTicks)
{
    auto k = boot_to_idle(setup_with());
    ASSERT_TRUE(k);
    // By now the boot CPU runs in high-resolution mode, where a timer of its
    // own stands in for the periodic tick.
    EXPECT_EQ(k->read_u32("hrtimer_resolution"), 1u);
    uint64_t t0 = k->board().time();
    uint64_t j0 = jiffies_64(*k);
    Timespec m0 = call_timespec(*k, "ktime_get_ts64");
    run_virtual_ms(*k, 10'000);
    uint64_t t1 = k->board().time();
    uint64_t j1 = jiffies_64(*k);
    Timespec m1 = call_timespec(*k, "ktime_get_ts64");
    int64_t elapsed_ms = (int64_t)(t1 / kTicksPerMs) - (int64_t)(t0 / kTicksPerMs);
    EXPECT_GE(elapsed_ms, 10'000);
    EXPECT_NEAR((double)(j1 - j0), (double)elapsed_ms, 1.0);
    // Monotonic time runs with virtual time.
    EXPECT_NEAR((double)(ns(m1) - ns(m0)), (double)(t1 - t0) * 1e9 / (double)sim::kCpuHz, 2e5);
}

TEST(BootClocks, NoBackwardStepAcrossTheSwitchToTheWakeupTimer)
{
    KernelBoard k(setup_with());
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    sim::RunResult r = k.run_to("timekeeping_notify");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    Timespec before = call_timespec(k, "ktime_get_ts64");
    Timespec wall_before = call_timespec(k, "getnstimeofday64");
    r = k.run_to("tick_clock_notify");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    Timespec after = call_timespec(k, "ktime_get_ts64");
    Timespec wall_after = call_timespec(k, "getnstimeofday64");
    EXPECT_GE(ns(after), ns(before));
    EXPECT_LT(ns(after) - ns(before), 5'000'000);
    EXPECT_GE(ns(wall_after), ns(wall_before));
    // Then many samples on the new clock, each one tick or so apart.
    r = k.run_to("arch_cpu_idle");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    int64_t last = ns(after);
    for (int i = 0; i < 200; i++) {
        run_virtual_ms(k, 1);
        Timespec t = call_timespec(k, "ktime_get_ts64");
        ASSERT_GE(ns(t), last) << "sample " << i;
        last = ns(t);
    }
}

TEST(BootClocks, NoBackwardStepAcrossTheSwitchToHighResolution)
{
    KernelBoard k(setup_with());
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    // The tick that finds the one-shot device ready makes the switch, on
    // each CPU for itself; the resolution is the system's, so it changes at
    // the first, which may be CPU 1's.
    uint32_t highres = 0;
    ASSERT_TRUE(k.symbol("tick_init_highres", &highres));
    for (unsigned tp = 0; tp < 2; tp++)
        k.board().set_stop_pc(tp, highres, true);
    sim::RunResult r = k.board().run();
    for (unsigned tp = 0; tp < 2; tp++)
        k.board().set_stop_pc(tp, highres, false);
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    EXPECT_NE(k.read_u32("hrtimer_resolution"), 1u);
    // Time is then watched across the boot CPU's own switch.
    if (r.thread != 0) {
        r = k.run_to("tick_init_highres");
        ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    }
    Timespec before = call_timespec(k, "ktime_get_ts64");
    r = k.run_to("tick_setup_sched_timer");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    EXPECT_EQ(k.read_u32("hrtimer_resolution"), 1u);
    Timespec after = call_timespec(k, "ktime_get_ts64");
    EXPECT_GE(ns(after), ns(before));
    EXPECT_LT(ns(after) - ns(before), 5'000'000);
    // The emulated tick then carries time on, sample by sample.
    r = k.run_to("arch_cpu_idle");
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    int64_t last = ns(after);
    for (int i = 0; i < 200; i++) {
        run_virtual_ms(k, 1);
        Timespec t = call_timespec(k, "ktime_get_ts64");
        ASSERT_GE(ns(t), last) << "sample " << i;
        last = ns(t);
    }
}

TEST(BootClocks, SecondEndingBetweenRegisterReadsDoesNotStepTimeBack)
{
    BootSetup s = setup_with();
    s.wktmr_split_reads = 6;
    auto k = boot_to_idle(s);
    ASSERT_TRUE(k);
    auto *wktmr = dynamic_cast<sim::Wktmr *>(k->board().device_named("wktmr"));
    ASSERT_NE(wktmr, nullptr);
    Timespec w0 = call_timespec(*k, "getnstimeofday64");
    Timespec m0 = call_timespec(*k, "ktime_get_ts64");
    int64_t last = ns(m0);
    for (int i = 0; i < 80; i++) {
        run_virtual_ms(*k, 100);
        Timespec t = call_timespec(*k, "ktime_get_ts64");
        ASSERT_GE(ns(t), last) << "sample " << i;
        ASSERT_LT(ns(t) - last, 200'000'000ll) << "sample " << i;
        last = ns(t);
    }
    // The switch placed its boundaries, each moving the timer on by at
    // most a millisecond, and wall time kept pace with monotonic time.
    EXPECT_EQ(wktmr->splits_done(), 6u);
    Timespec w1 = call_timespec(*k, "getnstimeofday64");
    EXPECT_NEAR((double)(ns(w1) - ns(w0)), (double)(last - ns(m0)), 2e7);
}

} // namespace
} // namespace karvo::test
