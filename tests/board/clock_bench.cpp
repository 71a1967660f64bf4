// clock-bench [n]: guest instructions per clock_gettime through its
// system-call entry, on the kernel's test build booted to the end of its
// suites.  Part of `make bench`.
#include <cstdio>
#include <cstdlib>

#include "cpu/core.h"
#include "board_bench.h"

using karvo::test::bench_setup;
using karvo::test::BootSetup;
using karvo::test::KernelBoard;
using karvo::test::stop_at;

namespace {

// Starts fn(arg) on TP0, returning to trap.
void start_call(KernelBoard &k, uint32_t fn, uint32_t arg, uint32_t trap)
{
    sim::Cpu &tp0 = k.board().core().tp(0);
    tp0.set_gpr(4, arg);
    tp0.set_gpr(29, (tp0.gpr(29) - 64) & ~7u);
    tp0.set_gpr(31, trap);
    tp0.set_pc(fn);
}

} // namespace

int main(int argc, char **argv)
{
    unsigned n = argc > 1 ? (unsigned)std::strtoul(argv[1], nullptr, 0) : 64;
    // The early console from the first line; one CPU, as the bench's own
    // setup has it.
    BootSetup setup = bench_setup();
    setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200 nr_cpus=1";
    setup.insn_limit = 80'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "clock-bench: %s\n", error.c_str());
        return 2;
    }
    uint32_t get_fn, begin, end, trap;
    if (!k.symbol("posix_bench_clock_gettime", &get_fn) || !k.symbol("posix_bench_mark_begin", &begin) ||
        !k.symbol("posix_bench_mark_end", &end) || !k.symbol("__kernel_entry", &trap)) {
        std::fprintf(stderr, "clock-bench: the image has no benchmark entry\n");
        return 2;
    }
    if (k.run_to("ktest_ktap_finished").kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "clock-bench: the test build did not finish its suites\n");
        return 1;
    }
    sim::Cpu &tp0 = k.board().core().tp(0);

    start_call(k, get_fn, n, trap);
    uint64_t total = 0, least = ~0ull;
    for (unsigned i = 0; i < n; i++) {
        if (!stop_at(k, begin)) {
            std::fprintf(stderr, "clock-bench: read %u never started\n", i);
            return 1;
        }
        uint64_t start = k.board().instructions();
        if (!stop_at(k, end)) {
            std::fprintf(stderr, "clock-bench: read %u never ended\n", i);
            return 1;
        }
        uint64_t c = k.board().instructions() - start;
        total += c;
        least = c < least ? c : least;
    }
    if (!stop_at(k, trap) || tp0.gpr(2) != 0) {
        std::fprintf(stderr, "clock-bench: the reads failed (%d)\n", (int)tp0.gpr(2));
        return 1;
    }
    std::printf("clock-bench: %llu guest instructions per clock_gettime(CLOCK_MONOTONIC) on average (least %llu), "
                "%u calls\n",
                (unsigned long long)(total / n), (unsigned long long)least, n);

    return 0;
}
