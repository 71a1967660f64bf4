#pragma once
// What the board benchmarks share: the test build booted with the console
// on ttyS0, and runs that stop at one guest address.
#include "kernel_board.h"

namespace karvo::test {

inline BootSetup bench_setup()
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    // The test build's one-CPU world, as its test boots have it.
    setup.cmdline = "console=ttyS0,115200 nr_cpus=1";
    setup.cmdline_given = true;
    setup.insn_limit = 60'000'000'000ull;
    return setup;
}

// Runs TP0 until it reaches pc; false when the budget ran out first.
inline bool stop_at(KernelBoard &k, uint32_t pc)
{
    k.board().set_stop_pc(0, pc, true);
    sim::RunResult r = k.board().run(2'000'000'000ull);
    k.board().set_stop_pc(0, pc, false);
    return r.kind == sim::RunResult::Kind::StopPc;
}

} // namespace karvo::test
