// Debian's busybox on the test build, judged from what it prints: the wall
// clock the board woke up with, sleeps and `time` against the uptime, the
// clock discipline through adjtimex, a clock set with `date -s`, and the
// interrupt and timer tables of proc read with `cat`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

// The wake-up timer's seconds at power-on; the start-up code restarts the
// count from 0 (the box keeps no time across power-off), so wall time
// starts at the epoch whatever the board woke up with.
constexpr uint32_t kWakeSeconds = 1'700'000'000;

struct ShellRun {
    std::string console, skip, stop;
    bool ended = false;
};

// One boot of the script as process 1; the board's wake-up timer starts
// at kWakeSeconds.
const ShellRun &clock_irq_run()
{
    static ShellRun r;
    static bool done = false;
    if (done)
        return r;
    done = true;
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = kConsole + "rdinit=/bin/sh -- /tests/clock-irq.sh";
    setup.cmdline_given = true;
    setup.insn_limit = 40'000'000'000ull;
    setup.wktmr_seconds = kWakeSeconds;
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        r.stop = error;
        return r;
    }
    k.skip_ktest_suites();
    r.skip = k.run_to_planted_fixture();
    if (!r.skip.empty())
        return r;
    sim::RunResult end;
    for (uint64_t run = 0; run < setup.insn_limit; run += kSlice) {
        end = k.run_for(kSlice);
        r.console = k.console();
        if (r.console.find("Rebooting in") != std::string::npos) {
            r.ended = true;
            return r;
        }
        if (end.kind != sim::RunResult::Kind::Budget)
            break;
    }
    r.stop = end.message;
    return r;
}

#define BOOT_THE_SCRIPT(r)                                            \
    const ShellRun &r = clock_irq_run();                              \
    if (!r.skip.empty())                                              \
        GTEST_SKIP() << r.skip;                                       \
    ASSERT_TRUE(r.ended) << r.console << r.stop

// The text after "@@<key> " on its line.
std::string value_of(const std::string &out, const std::string &key)
{
    std::string mark = "@@" + key + " ";
    size_t at = out.find(mark);
    if (at == std::string::npos)
        return "";
    at += mark.size();
    return out.substr(at, out.find('\n', at) - at);
}

// The lines between "@@<key>-begin" and "@@<key>-end".
std::string section(const std::string &out, const std::string &key)
{
    std::string b = "@@" + key + "-begin\n", e = "@@" + key + "-end\n";
    size_t at = out.find(b);
    if (at == std::string::npos)
        return "";
    at += b.size();
    size_t stop = out.find(e, at);
    return stop == std::string::npos ? "" : out.substr(at, stop - at);
}

TEST(BusyboxClock, DateShowsTheWallTimeOfTheRestartedWakeupTimer)
{
    BOOT_THE_SCRIPT(r);
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
    // The seconds since the epoch are the uptime at the moment date ran
    // (less the part of a second before the timekeeper started).
    std::istringstream in(value_of(r.console, "date-s"));
    long long now = -1;
    double up = -1;
    in >> now >> up;
    ASSERT_GE(up, 0.0) << r.console;
    EXPECT_NEAR((double)now, up, 1.0) << r.console;
    EXPECT_EQ(value_of(r.console, "date").substr(0, 14), "1970-01-01 00:") << r.console;
    // A clock set through the C library's settime holds.
    long long set = std::atoll(value_of(r.console, "date-after-set").c_str());
    EXPECT_EQ(r.console.find("@@date-set-failed"), std::string::npos) << r.console;
    EXPECT_GE(set, 1'800'000'000LL) << r.console;
    EXPECT_LT(set, 1'800'000'005LL) << r.console;
}

TEST(BusyboxClock, SleepAndTimeLastWhatTheyAsk)
{
    BOOT_THE_SCRIPT(r);
    std::istringstream in(value_of(r.console, "sleep"));
    double before = -1, after = -1;
    in >> before >> after;
    ASSERT_GE(before, 0.0) << r.console;
    // Both readings are in hundredths of a second.
    EXPECT_GE(after - before, 1.995) << r.console;
    EXPECT_LT(after - before, 2.3) << r.console;
    // busybox's time: "real\t0m 1.00s" and user and sys lines.
    std::string t = section(r.console, "time");
    if (t.find("clock_gettime(MONOTONIC) failed") != std::string::npos)
        GTEST_SKIP() << "the vDSO answers -ENOSYS for the monotonic clock in clock mode 0, and this C library "
                        "takes that as the clock's answer instead of making the system call:\n"
                     << t;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(t, m, std::regex(R"(real\s+(\d+)m\s*([0-9.]+)s)"))) << t;
    double real = std::stoi(m[1]) * 60 + std::stod(m[2]);
    EXPECT_GE(real, 1.0) << t;
    EXPECT_LT(real, 1.3) << t;
    EXPECT_NE(t.find("user"), std::string::npos) << t;
    EXPECT_NE(t.find("sys"), std::string::npos) << t;
}

// One adjtimex field as busybox prints it: "<label>: <number>".
long field(const std::string &text, const std::string &label)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))")))
        return -999999;
    return std::stol(m[1]);
}

TEST(BusyboxClock, AdjtimexReadsAndSetsTheDiscipline)
{
    BOOT_THE_SCRIPT(r);
    struct Row {
        const char *section, *label;
        long value;
    } rows[] = {
        // Unsynchronised at boot, no frequency correction, the 100 Hz user
        // tick of 10,000 us.
        {"adjtimex", "status", 64},
        {"adjtimex", "freq.adjust", 0},
        {"adjtimex", "tick", 10000},
        {"adjtimex", "offset", 0},
        {"adjtimex", "maxerror", 16000000},
        {"adjtimex", "esterror", 16000000},
        {"adjtimex-set", "freq.adjust", 655360},
        {"adjtimex-set", "tick", 10010},
    };
    for (const Row &row : rows) {
        std::string s = section(r.console, row.section);
        EXPECT_EQ(field(s, row.label), row.value) << row.section << " " << row.label << "\n" << s;
    }
}

TEST(BusyboxProc, CatShowsTheInterruptTable)
{
    BOOT_THE_SCRIPT(r);
    std::string t = section(r.console, "interrupts");
    ASSERT_FALSE(t.empty()) << r.console;
    // Both CPUs online: the header is 11 spaces and a padded column each.
    EXPECT_EQ(t.substr(0, t.find('\n')), "           CPU0       CPU1       ") << t;
    // The CPUs' timer line, hardware number 7 of each CPU's own domain, has
    // counted the ticks of the boot (over a second of virtual time at
    // 1000 Hz) on CPU 0; the serial port its own.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(t, m, std::regex(R"(\n(\d+):\s+(\d+) +\d+ +MIPS +7  timer\n)"))) << t;
    EXPECT_GT(std::stoi(m[1]), 96) << "the CPU's lines follow the level-1 sources\n" << t;
    EXPECT_GT(std::stol(m[2]), 1000) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(\n +\d+:\s+\d+ +\d+ +ORVN L1[^\n]*  serial\n)"))) << t;
    // The ERR line closes the table.
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(\nERR:\s+\d+\n$)"))) << t;
}

TEST(BusyboxProc, CatShowsTheTimerList)
{
    BOOT_THE_SCRIPT(r);
    std::string t = section(r.console, "timer-list");
    ASSERT_FALSE(t.empty()) << r.console;
    for (const char *line : {"Timer List Version: v0.8\n", "HRTIMER_MAX_CLOCK_BASES: 4\n", "cpu: 0\n",
                             " clock 0:\n", " clock 3:\n", "Tick Device: mode:     1\n", "Per CPU device: 0\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << " in\n" << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(now at \d+ nsecs\n)"))) << t;
    // High-resolution mode runs the tick from a queued timer.
    EXPECT_NE(t.find("tick_sched_timer"), std::string::npos) << t;
    EXPECT_EQ(t.find("Clock Event Device: <NULL>"), std::string::npos) << t;
}

} // namespace
} // namespace karvo::test
