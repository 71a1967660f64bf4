// sig-bench [rounds]: guest instructions per signal sent to the process
// itself, handled and returned from through the vDSO's trampoline; per fork
// + exit + wait; per clock_gettime through its system call; and per
// periodic POSIX-timer signal from the expired timer sending it to its
// handler in user mode.  The test build runs /tests/sig-bench as its first
// program, which marks each of the first three phases with getppid and
// each timer delivery with getpgrp.  Part of `make bench`.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_bench.h"

using karvo::test::BootSetup;
using karvo::test::bench_setup;
using karvo::test::KernelBoard;
using karvo::test::stop_at;

int main(int argc, char **argv)
{
    unsigned rounds = argc > 1 ? (unsigned)std::strtoul(argv[1], nullptr, 0) : 20;
    BootSetup setup = bench_setup();
    setup.cmdline += " rdinit=/tests/sig-bench -- " + std::to_string(rounds);
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "sig-bench: %s\n", error.c_str());
        return 2;
    }
    uint32_t mark, delivered, expiry;
    k.skip_ktest_suites();
    if (!k.symbol("sys_getppid", &mark) || !k.symbol("sys_getpgrp", &delivered) ||
        !k.symbol("send_sigqueue", &expiry)) {
        std::fprintf(stderr, "sig-bench: the image lacks getppid, getpgrp or send_sigqueue\n");
        return 2;
    }
    const char *what[3] = {"signal sent to itself, handled and returned from", "fork + exit + wait",
                           "clock_gettime(CLOCK_MONOTONIC) system call"};
    int status = karvo::test::measure_marked_phases(k, mark, "sig-bench", what, 3, rounds);
    if (status >= 0)
        return status;
    // Each delivery: from the expired timer queueing its preallocated
    // signal to the handler's mark.
    uint64_t total = 0, least = ~0ull;
    for (unsigned i = 0; i < rounds; i++) {
        if (!stop_at(k, expiry)) {
            std::fprintf(stderr, "sig-bench: timer expiry %u never came\n", i);
            return 1;
        }
        uint64_t start = k.board().instructions();
        if (!stop_at(k, delivered)) {
            std::fprintf(stderr, "sig-bench: timer signal %u never reached its handler\n", i);
            return 1;
        }
        uint64_t c = k.board().instructions() - start;
        total += c;
        least = c < least ? c : least;
        k.run_for(1);
    }
    std::printf("sig-bench: %llu guest instructions per periodic timer signal from expiry to its handler "
                "(least %llu, %u signals)\n",
                (unsigned long long)(total / rounds), (unsigned long long)least, rounds);
    return 0;
}
