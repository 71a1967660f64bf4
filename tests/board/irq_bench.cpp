// irq-bench [rounds]: guest instructions from the store that asserts a
// level-1 source (through the simulator's test interrupt source) to the end
// of its handler, on the kernel's test build booted to the end of its
// suites.  Part of `make bench`.
#include <gtest/gtest.h>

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
    unsigned rounds = argc > 1 ? (unsigned)std::strtoul(argv[1], nullptr, 0) : 200;
    BootSetup setup = bench_setup();
    setup.test_irq = true;
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "irq-bench: %s\n", error.c_str());
        return 2;
    }
    uint32_t fn, assert_pc, end_pc, trap;
    if (!k.symbol("irq_bench_run", &fn) || !k.symbol("irq_bench_assert", &assert_pc) ||
        !k.symbol("irq_bench_handler_end", &end_pc) || !k.symbol("__kernel_entry", &trap)) {
        std::fprintf(stderr, "irq-bench: the image has no benchmark entry\n");
        return 2;
    }
    if (k.run_to("ktest_ktap_finished").kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "irq-bench: the test build did not finish its suites\n");
        return 1;
    }
    // Call irq_bench_run(rounds) from where the boot thread stopped.
    sim::Cpu &tp0 = k.board().core().tp(0);
    tp0.set_gpr(4, rounds);
    tp0.set_gpr(29, (tp0.gpr(29) - 64) & ~7u);
    tp0.set_gpr(31, trap);
    tp0.set_pc(fn);
    uint64_t total = 0, least = ~0ull;
    for (unsigned i = 0; i < rounds; i++) {
        if (!stop_at(k, assert_pc)) {
            std::fprintf(stderr, "irq-bench: round %u never asserted its source\n", i);
            return 1;
        }
        uint64_t start = k.board().instructions();
        if (!stop_at(k, end_pc)) {
            std::fprintf(stderr, "irq-bench: round %u never reached the end of its handler\n", i);
            return 1;
        }
        uint64_t n = k.board().instructions() - start;
        total += n;
        least = n < least ? n : least;
    }
    if (!stop_at(k, trap) || tp0.gpr(2) != rounds) {
        std::fprintf(stderr, "irq-bench: %u of %u interrupts handled\n", tp0.gpr(2), rounds);
        return 1;
    }
    std::printf("irq-bench: %llu guest instructions on average (least %llu) from an asserted source to the end of "
                "its handler\n",
                (unsigned long long)(total / rounds), (unsigned long long)least);
    return 0;
}
