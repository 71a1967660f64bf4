// pipe-bench [rounds]: guest instructions for a pipe write and read of one
// byte and of 4096 bytes between two kernel threads, on the kernel's test
// build booted up to its suites (the ping-pong needs nothing they leave
// behind, and a suite that never ends does not hold it up).  Part of
// `make bench`.
#include <cstdio>
#include <cstdlib>

#include "kernel_board.h"

using karvo::test::BootSetup;
using karvo::test::KernelBoard;

namespace {

// Instructions of one call, or 0 when it did not return.
uint64_t measure(KernelBoard &k, uint32_t rounds, uint32_t bytes, uint32_t *done)
{
    uint64_t start = k.board().instructions();
    sim::RunResult r = k.call("pipe_bench_pingpong", {rounds, bytes}, 40'000'000'000ull, done);
    if (r.kind != sim::RunResult::Kind::StopPc)
        return 0;
    return k.board().instructions() - start;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned rounds = argc > 1 ? (unsigned)std::strtoul(argv[1], nullptr, 0) : 200;
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    // One CPU, for figures comparable with the earlier ones.
    setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200 nr_cpus=1";
    setup.cmdline_given = true;
    setup.insn_limit = 80'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "pipe-bench: %s\n", error.c_str());
        return 2;
    }
    uint32_t sym;
    if (!k.symbol("pipe_bench_pingpong", &sym)) {
        std::fprintf(stderr, "pipe-bench: the image has no benchmark entry\n");
        return 2;
    }
    if (k.run_to("ktest_run_ktap").kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "pipe-bench: the test build did not reach its suites\n");
        return 1;
    }
    for (unsigned bytes : {1u, 4096u}) {
        uint32_t got = 0;
        // The set-up alone (pipes, the thread, the closes), then the rounds.
        uint64_t base = measure(k, 0, bytes, &got);
        uint64_t all = measure(k, rounds, bytes, &got);
        if (!base || !all || got != rounds) {
            std::fprintf(stderr, "pipe-bench: the %u-byte ping-pong did not complete (%u of %u)\n", bytes, got,
                         rounds);
            return 1;
        }
        // Each round is a write and a read each way.
        std::printf("pipe-bench: %.0f guest instructions per pipe write and read of %u byte%s between two kernel "
                    "threads (%u rounds, wake-ups included)\n",
                    (double)(all - base) / (2.0 * rounds), bytes, bytes == 1 ? "" : "s", rounds);
    }
    return 0;
}
