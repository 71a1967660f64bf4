// hackbench-bench [loops]: Debian's hackbench on the test build with both
// CPUs, 2 groups of 10 senders and 10 receivers passing 100-byte messages over
// pipes, as processes and as threads: the time hackbench reports (the
// board's clock) and the guest instructions of both hardware threads from
// the script starting the run until hackbench printed it.  The thread run
// is skipped while futexes are not in the image.  Part of `make bench`.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "hackbench_run.h"
#include "kernel_board.h"

using karvo::test::BootSetup;
using karvo::test::HackbenchOptions;
using karvo::test::HackbenchReport;
using karvo::test::KernelBoard;

namespace {

// Fine enough that the instruction counts are good to about a million.
constexpr uint64_t kStep = 1'000'000;
// Each wait is bounded: a run that stops making progress ends here.
constexpr uint64_t kBudget = 30'000'000'000ull;

// The test build booted to run the script with `args`, with the in-kernel
// suites left out; null (after saying why) when the image did not load.
std::unique_ptr<KernelBoard> boot(const std::string &args)
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = "console=ttyS0,115200 rdinit=/bin/sh -- /tests/hackbench.sh " + args;
    setup.cmdline_given = true;
    auto k = std::make_unique<KernelBoard>(setup);
    std::string error;
    if (!k->power_on(&error)) {
        std::fprintf(stderr, "hackbench-bench: %s\n", error.c_str());
        return nullptr;
    }
    k->skip_ktest_suites();
    return k;
}

bool stand_in(const KernelBoard &k, const char *entry)
{
    uint32_t at, ni;
    return k.symbol("sys_ni_syscall", &ni) && k.symbol(entry, &at) && at == ni;
}

// Runs until the console holds `text` past `from`; false when the board
// stopped or the budget ran out first.
bool run_to_text(KernelBoard &k, const std::string &text, size_t from)
{
    for (uint64_t done = 0; done < kBudget; done += kStep) {
        sim::RunResult r = k.run_for(kStep);
        if (k.console().find(text, from) != std::string::npos)
            return true;
        if (r.kind != sim::RunResult::Kind::Budget)
            return false;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    int loops = argc > 1 ? std::atoi(argv[1]) : 100;
    const HackbenchOptions runs[2] = {{HackbenchOptions::Processes, true, 2, 10, loops, 100},
                                      {HackbenchOptions::Threads, true, 2, 10, loops, 100}};
    std::unique_ptr<KernelBoard> k = boot(runs[0].script_args() + " " + runs[1].script_args());
    if (!k)
        return 2;
    // Without futexes only the process run: the script is told nothing of
    // the other.
    int count = 2;
    if (stand_in(*k, "SyS_futex")) {
        count = 1;
        if (!(k = boot(runs[0].script_args())))
            return 2;
    }
    for (int i = 0; i < count; i++) {
        const HackbenchOptions &o = runs[i];
        const std::string args = o.script_args();
        const std::string start = "hackbench.sh: start " + args + "\n";
        if (!run_to_text(*k, start, 0)) {
            std::string c = k->console();
            bool no_files = c.find("fixture: files cannot be written") != std::string::npos ||
                            c.find("fixture: there is no root") != std::string::npos;
            std::fprintf(stderr, "hackbench-bench: %s never started%s\n", args.c_str(),
                         no_files ? " (no files in this image yet: nothing to run)" : "");
            return no_files ? 0 : 1;
        }
        size_t from = k->console().find(start);
        uint64_t first = k->board().instructions();
        bool reported = run_to_text(*k, "\nTime: ", from);
        uint64_t insns = k->board().instructions() - first;
        if (!reported || !run_to_text(*k, "hackbench.sh: " + args + " exit 0\n", from)) {
            std::fprintf(stderr, "hackbench-bench: %s %s\n%s", args.c_str(),
                         reported ? "did not end with 0" : "never reported", k->console().c_str() + from);
            return 1;
        }
        HackbenchReport rep = karvo::test::parse_hackbench(k->console().substr(from), o);
        if (!rep.found) {
            std::fprintf(stderr, "hackbench-bench: %s printed no report of its figures\n%s", args.c_str(),
                         k->console().c_str() + from);
            return 1;
        }
        std::printf("hackbench-bench: %s mode, %d groups x %d fds, %d messages of %d bytes over pipes: "
                    "Time %ld.%03ld s of the board's clock, %llu million guest instructions\n",
                    o.mode == HackbenchOptions::Threads ? "threaded" : "process", o.groups, o.fds, o.loops,
                    o.datasize, rep.millis / 1000, rep.millis % 1000, (unsigned long long)(insns / 1'000'000));
    }
    if (count < 2)
        std::printf("hackbench-bench: threaded mode skipped: futexes (SyS_futex) are not in this image yet\n");
    return 0;
}
