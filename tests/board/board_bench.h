#pragma once
// What the board benchmarks share: the test build booted with the console
// on ttyS0, and runs that stop at one guest address.
#include <cstdio>
#include <string>

#include "kernel_board.h"

namespace karvo::test {

inline BootSetup bench_setup()
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    // One CPU: the figures stay comparable with the ones recorded before the
    // second hardware thread ran, and a path's count does not depend on which
    // CPU the balancer put a task on.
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

// Measures phases that the first program brackets with calls reaching the
// guest address mark: for each, the instructions between its two marks over
// rounds, printed as "BENCH: N guest instructions per WHAT (R rounds)".
// Returns -1 when every phase was measured, else the bench's exit status: 0
// when the image cannot hold the program's files (nothing to run), 1 when a
// mark never came.
inline int measure_marked_phases(KernelBoard &k, uint32_t mark, const char *bench, const char *const *what,
                                 int phases, unsigned rounds)
{
    for (int phase = 0; phase < phases; phase++) {
        // Off the mark that ended the last phase: a stop there holds at once.
        if (phase > 0)
            k.run_for(1);
        if (!stop_at(k, mark)) {
            std::string c = k.console();
            bool no_files = c.find("fixture: files cannot be written") != std::string::npos ||
                            c.find("fixture: there is no root") != std::string::npos;
            std::fprintf(stderr, "%s: phase %d never started%s\n", bench, phase,
                         no_files ? " (no files in this image yet: nothing to run)" : "");
            return no_files ? 0 : 1;
        }
        uint64_t start = k.board().instructions();
        k.run_for(1);
        if (!stop_at(k, mark)) {
            std::fprintf(stderr, "%s: phase %d never ended\n", bench, phase);
            return 1;
        }
        uint64_t n = k.board().instructions() - start;
        std::printf("%s: %llu guest instructions per %s (%u rounds)\n", bench, (unsigned long long)(n / rounds),
                    what[phase], rounds);
    }
    return -1;
}

} // namespace karvo::test
