// fault-bench [pages]: guest instructions per anonymous page fault (a first
// write to a fresh private page) and per copy-on-write fault (a write after
// the address space was copied), each measured from just before the store
// to just after it, on the kernel's test build booted to the end of its
// suites.  Part of `make bench`.
#include <cstdio>
#include <cstdlib>

#include "cpu/core.h"
#include "board_bench.h"

using karvo::test::BootSetup;
using karvo::test::bench_setup;
using karvo::test::stop_at;
using karvo::test::KernelBoard;

int main(int argc, char **argv)
{
    unsigned pages = argc > 1 ? (unsigned)std::strtoul(argv[1], nullptr, 0) : 64;
    BootSetup setup = bench_setup();
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "fault-bench: %s\n", error.c_str());
        return 2;
    }
    uint32_t fn, begin, end, trap;
    if (!k.symbol("mm_fault_bench_run", &fn) || !k.symbol("mm_fault_bench_mark_begin", &begin) ||
        !k.symbol("mm_fault_bench_mark_end", &end) || !k.symbol("__kernel_entry", &trap)) {
        std::fprintf(stderr, "fault-bench: the image has no benchmark entry\n");
        return 2;
    }
    if (k.run_to("ktest_ktap_finished").kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "fault-bench: the test build did not finish its suites\n");
        return 1;
    }
    sim::Cpu &tp0 = k.board().core().tp(0);
    tp0.set_gpr(4, pages);
    tp0.set_gpr(29, (tp0.gpr(29) - 64) & ~7u);
    tp0.set_gpr(31, trap);
    tp0.set_pc(fn);
    const char *what[2] = {"anonymous page fault", "copy-on-write fault"};
    for (int phase = 0; phase < 2; phase++) {
        uint64_t total = 0, least = ~0ull;
        for (unsigned i = 0; i + 1 < pages; i++) {
            if (!stop_at(k, begin)) {
                std::fprintf(stderr, "fault-bench: write %u of phase %d never started\n", i, phase);
                return 1;
            }
            uint64_t start = k.board().instructions();
            if (!stop_at(k, end)) {
                std::fprintf(stderr, "fault-bench: write %u of phase %d never ended\n", i, phase);
                return 1;
            }
            uint64_t n = k.board().instructions() - start;
            total += n;
            least = n < least ? n : least;
        }
        std::printf("fault-bench: %llu guest instructions per %s on average (least %llu), %u pages\n",
                    (unsigned long long)(total / (pages - 1)), what[phase], (unsigned long long)least, pages - 1);
    }
    if (!stop_at(k, trap) || tp0.gpr(2) != 0) {
        std::fprintf(stderr, "fault-bench: the run failed (%d)\n", (int)tp0.gpr(2));
        return 1;
    }
    return 0;
}
