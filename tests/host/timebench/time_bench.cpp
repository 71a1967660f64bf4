// time-bench [ticks]: boots the kernel to its idle loop, then counts the
// guest instructions of one ktime_get call and of one tick interrupt with
// nothing due (from one entry of the idle loop to the next, which is the
// interrupt's entry, the tick and its return).
#include <cstdio>
#include <cstdlib>

#include "kernel_board.h"

using karvo::test::BootSetup;
using karvo::test::KernelBoard;

int main(int argc, char **argv)
{
    unsigned ticks = argc > 1 ? (unsigned)std::strtoul(argv[1], nullptr, 0) : 2000;
    BootSetup s;
    s.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
    s.cmdline_given = true;
    s.insn_limit = 4'000'000'000ull;
    KernelBoard k(s);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "time-bench: %s\n", error.c_str());
        return 2;
    }
    // The console is watched in slices: the run ends with its slice spent.
    k.run_until_console("Freeing unused kernel memory");
    if (k.console().find("Freeing unused kernel memory") == std::string::npos ||
        k.run_to("arch_cpu_idle").kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "time-bench: the kernel did not reach its idle loop\n");
        return 1;
    }
    // Settle: the boot's last work items and timers are done by now.
    for (int i = 0; i < 100; i++) {
        k.run_for(1);
        k.run_to("arch_cpu_idle");
    }

    uint64_t start = k.board().instructions();
    for (unsigned i = 0; i < ticks; i++) {
        // One instruction off the idle entry, then on to the next one.
        k.run_for(1);
        if (k.run_to("arch_cpu_idle").kind != sim::RunResult::Kind::StopPc) {
            std::fprintf(stderr, "time-bench: the idle loop stopped\n");
            return 1;
        }
    }
    uint64_t per_tick = (k.board().instructions() - start) / ticks;

    // ktime_get called from the idle loop; the call's own two instructions
    // of return are part of the figure.  The board is left at the return
    // trap, so this comes last.
    uint64_t before = k.board().instructions();
    if (k.call("ktime_get", {}, 1'000'000).kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "time-bench: ktime_get did not return\n");
        return 1;
    }
    uint64_t best = k.board().instructions() - before;
    std::printf("time-bench: %llu guest instructions per ktime_get\n", (unsigned long long)best);
    std::printf("time-bench: %llu guest instructions per tick interrupt with nothing due\n",
                (unsigned long long)per_tick);
    return 0;
}
