// smp-bench [rounds]: guest instructions, of both hardware threads, for a
// cross-CPU call with wait (from the call to its return on CPU 0), for a
// remote wake-up (from wake_up_process on CPU 0 until the woken thread runs
// on CPU 1) and for an idle pull (from CPU 1's last task going to sleep
// until a task waiting on CPU 0 runs on CPU 1), on the two-CPU test build
// booted to the end of its suites.
// Part of `make bench`.
#include <cstdio>
#include <cstdlib>

#include "cpu/core.h"
#include "kernel_board.h"

using karvo::test::BootSetup;
using karvo::test::KernelBoard;

namespace {

bool stop_at(KernelBoard &k, unsigned thread, uint32_t pc)
{
    k.board().set_stop_pc(thread, pc, true);
    sim::RunResult r = k.board().run(2'000'000'000ull);
    k.board().set_stop_pc(thread, pc, false);
    return r.kind == sim::RunResult::Kind::StopPc;
}

struct Span {
    const char *what;
    unsigned start_thread, end_thread;
    uint32_t start, end;
    uint64_t total = 0, least = ~0ull;
};

} // namespace

int main(int argc, char **argv)
{
    unsigned rounds = argc > 1 ? (unsigned)std::strtoul(argv[1], nullptr, 0) : 100;
    BootSetup setup;
    setup.kernel = KARVO_SMP_TEST_KERNEL_ELF;
    setup.cmdline = "console=ttyS0,115200";
    setup.cmdline_given = true;
    setup.insn_limit = 40'000'000'000ull;
    setup.test_irq = true;
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "smp-bench: %s\n", error.c_str());
        return 2;
    }
    uint32_t fn, trap;
    Span spans[3] = {{"a cross-CPU call with wait", 0, 0, 0, 0},
                     {"a remote wake-up", 0, 1, 0, 0},
                     {"an idle pull", 1, 1, 0, 0}};
    if (!k.symbol("smp_bench_run", &fn) || !k.symbol("__kernel_entry", &trap) ||
        !k.symbol("smp_bench_call_start", &spans[0].start) || !k.symbol("smp_bench_call_end", &spans[0].end) ||
        !k.symbol("smp_bench_wake_start", &spans[1].start) || !k.symbol("smp_bench_woken", &spans[1].end) ||
        !k.symbol("smp_bench_idle_start", &spans[2].start) || !k.symbol("smp_bench_pulled", &spans[2].end)) {
        std::fprintf(stderr, "smp-bench: the image has no benchmark entry\n");
        return 2;
    }
    if (k.run_to("ktest_ktap_finished").kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "smp-bench: the test build did not finish its suites\n");
        return 1;
    }
    sim::Cpu &tp0 = k.board().core().tp(0);
    tp0.set_gpr(4, rounds);
    tp0.set_gpr(29, (tp0.gpr(29) - 64) & ~7u);
    tp0.set_gpr(31, trap);
    tp0.set_pc(fn);
    for (Span &s : spans) {
        for (unsigned i = 0; i < rounds; i++) {
            if (!stop_at(k, s.start_thread, s.start)) {
                std::fprintf(stderr, "smp-bench: round %u of %s never started\n", i, s.what);
                return 1;
            }
            uint64_t start = k.board().instructions();
            if (!stop_at(k, s.end_thread, s.end)) {
                std::fprintf(stderr, "smp-bench: round %u of %s never ended\n", i, s.what);
                return 1;
            }
            uint64_t n = k.board().instructions() - start;
            s.total += n;
            s.least = n < s.least ? n : s.least;
        }
    }
    if (!stop_at(k, 0, trap) || tp0.gpr(2) != rounds) {
        std::fprintf(stderr, "smp-bench: %u of %u rounds completed with a pull\n", tp0.gpr(2), rounds);
        return 1;
    }
    for (const Span &s : spans)
        std::printf("smp-bench: %llu guest instructions on average (least %llu) for %s\n",
                    (unsigned long long)(s.total / rounds), (unsigned long long)s.least, s.what);
    return 0;
}
