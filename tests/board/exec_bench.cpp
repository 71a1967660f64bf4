// exec-bench [rounds]: guest instructions per fork + execve of a static
// program + wait, and per one-byte round trip between two processes over a
// pair of pipes, on the test build running /tests/exec-bench as its first
// program.  The program marks each phase's start and end with getppid;
// the bench counts the instructions between the marks.  Part of `make bench`.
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
    setup.cmdline += " rdinit=/tests/exec-bench -- " + std::to_string(rounds);
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "exec-bench: %s\n", error.c_str());
        return 2;
    }
    uint32_t mark;
    k.skip_ktest_suites();
    if (!k.symbol("sys_getppid", &mark)) {
        std::fprintf(stderr, "exec-bench: the image has no getppid entry\n");
        return 2;
    }
    // Without pipes the program stops after the first phase.
    uint32_t pipe2, ni;
    int phases = 2;
    if (k.symbol("sys_pipe2", &pipe2) && k.symbol("sys_ni_syscall", &ni) && pipe2 == ni)
        phases = 1;
    const char *what[2] = {"fork + execve of a static program + wait", "pipe round trip between two processes"};
    int status = karvo::test::measure_marked_phases(k, mark, "exec-bench", what, phases, rounds);
    if (status >= 0)
        return status;
    if (phases < 2)
        std::printf("exec-bench: %s skipped: pipes (sys_pipe2) are not in this image yet\n", what[1]);
    return 0;
}
