// Debian's hackbench (of rt-tests) on both CPUs, as the first program's
// child (tests/hackbench.sh of the fixture): groups of senders and
// receivers, as processes or as threads, pass messages over pipes or socket
// pairs while the scheduler spreads them over the two CPUs.  A run passes
// when hackbench printed its report with the figures its options ask for,
// the script saw it exit with 0, and the kernel printed no warning, bug
// report or RCU stall on the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "first_program.h"
#include "hackbench_run.h"

namespace karvo::test {
namespace {

struct HackbenchRun {
    const char *name;
    HackbenchOptions opts;
    // A system call the run cannot do without, by its entry, and why: while
    // the image has only the not-implemented stand-in in its slot, the run is
    // skipped with that reason.
    const char *needs = nullptr;
    const char *why = nullptr;
};

constexpr char kThreadsNeedFutex[] =
    "its threads are joined by pthread_join, which waits with futex(FUTEX_WAIT) on the thread's id "
    "word that the thread's exit clears and wakes (CLONE_CHILD_CLEARTID): futexes are not in this "
    "image yet";
constexpr char kSocketsNeedSocketpair[] =
    "without -p each sender and receiver talk over a local socket pair (socketpair(AF_UNIX, "
    "SOCK_STREAM)): socket pairs are not in this image yet";

const HackbenchRun kRuns[] = {
    // 40 processes over pipes: each sender's 100-byte messages to its
    // group's ten receivers.
    {"processes_pipes", {HackbenchOptions::Processes, true, 2, 10, 100, 100}},
    // Messages longer than a pipe takes at once: writers block part way and
    // readers put a message together from several reads.
    {"processes_pipes_long_messages", {HackbenchOptions::Processes, true, 1, 4, 200, 6000}},
    // The managing task switched to real-time priority once it has started
    // the workers: it wakes them all and waits for them from the RT class,
    // ahead of the fair-class workers on whichever CPU it runs.
    {"processes_pipes_fifo", {HackbenchOptions::Processes, true, 2, 10, 100, 100, true}},
    {"threads_pipes", {HackbenchOptions::Threads, true, 2, 10, 100, 100}, "SyS_futex", kThreadsNeedFutex},
    {"processes_sockets", {HackbenchOptions::Processes, false, 2, 4, 20, 100}, "SyS_socketpair",
     kSocketsNeedSocketpair},
};

void PrintTo(const HackbenchRun &r, std::ostream *os)
{
    *os << r.opts.script_args();
}

// The busy time (user, nice, system, irq and softirq ticks of /proc/stat)
// of each CPU over the run, from the script's lines around it; empty when a
// line is missing.
std::vector<long> busy_ticks(const std::string &console)
{
    std::vector<long> busy;
    for (int cpu = 0;; cpu++) {
        long t[2] = {0, 0};
        for (int side = 0; side < 2; side++) {
            std::smatch m;
            std::regex line(std::string("hackbench.sh: ") + (side ? "after" : "before") + " cpu" +
                            std::to_string(cpu) + " ([0-9]+) ([0-9]+) ([0-9]+) [0-9]+ [0-9]+ ([0-9]+) ([0-9]+)");
            if (!std::regex_search(console, m, line))
                return busy;
            for (int i = 1; i <= 5; i++)
                t[side] += std::strtol(m[i].str().c_str(), nullptr, 10);
        }
        busy.push_back(t[1] - t[0]);
    }
}

class Hackbench : public testing::TestWithParam<std::tuple<HackbenchRun, uint64_t>> {};

TEST_P(Hackbench, ReportsItsRunAndTheKernelStaysQuiet)
{
    const auto &[run, seed] = GetParam();
    if (run.needs && call_is_stand_in(run.needs))
        GTEST_SKIP() << run.name << ": " << run.why;
    const std::string spec = run.opts.script_args();
    FirstProgram r = boot_first_program(kWatchfulKernel + std::string("rdinit=/bin/sh -- /tests/hackbench.sh ") +
                                        spec, "Rebooting in", seed, kConsoleTwoCpus);
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    const std::string &c = r.console;
    std::cout << hackbench_lines(c);
    ASSERT_NE(c.find("smp: Brought up 1 node, 2 CPUs\n"), std::string::npos) << c;
    EXPECT_NE(c.find("hackbench.sh: " + spec + " exit 0\n"), std::string::npos) << c;
    HackbenchReport rep = parse_hackbench(c, run.opts);
    EXPECT_TRUE(rep.found) << "no report of " << run.opts.tasks() << " tasks with the options' figures\n" << c;
    // The script's limit is 300 s of the board's clock.
    EXPECT_LT(rep.millis, 300'000) << c;
    // With tens of tasks ready at once the balancer keeps both CPUs at work:
    // neither does less than a quarter of the run's busy time.
    std::vector<long> busy = busy_ticks(c);
    ASSERT_EQ(busy.size(), 2u) << c;
    long total = busy[0] + busy[1];
    EXPECT_GT(total, 0) << c;
    for (int cpu = 0; cpu < 2; cpu++)
        EXPECT_GE(4 * busy[cpu], total) << "CPU" << cpu << " was busy for " << busy[cpu] << " of " << total
                                        << " ticks\n" << c;
    EXPECT_EQ(init_exit_status(c), 0) << c;
    for (const char *bad : kKernelComplaints)
        EXPECT_EQ(c.find(bad), std::string::npos) << "the kernel printed \"" << bad << "\"\n" << c;
}

// Each run under three interleavings of the hardware threads.
INSTANTIATE_TEST_SUITE_P(Runs, Hackbench, testing::Combine(testing::ValuesIn(kRuns), testing::Values(0, 1, 2)),
                         [](const testing::TestParamInfo<std::tuple<HackbenchRun, uint64_t>> &p) {
                             return std::string(std::get<0>(p.param).name) + "_seed" +
                                    std::to_string(std::get<1>(p.param));
                         });

} // namespace
} // namespace karvo::test
