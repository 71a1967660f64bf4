// traps-bench: guest instructions for a TLB refill of a present entry and
// for a null system call round trip, counted on the simulated board between
// breakpoints in one user run of the trap test image.
#include <cstdio>
#include <vector>

#include "traps_board.h"

using traps::test::TrapsBoard;

int main()
{
    std::string error;
    auto tb = TrapsBoard::open(false, &error);
    if (!tb) {
        std::fprintf(stderr, "traps-bench: %s\n", error.c_str());
        return 2;
    }
    const uint32_t ucode = 0x00400000, refill_vector = 0x80000400;
    uint32_t begin = tb->sym("u_bench_begin");
    uint32_t load = ucode + tb->sym("u_bench_load") - begin, sys = ucode + tb->sym("u_bench_sys") - begin;
    for (uint32_t a : {refill_vector, load, sys, sys + 4})
        tb->board().add_breakpoint(a);

    struct Stop {
        uint32_t pc;
        uint64_t insns;
    };
    std::vector<Stop> stops;
    uint32_t status = 1;
    bool done = tb->call("th_bench", {}, &status, 100'000'000);
    while (!done && tb->stopped()) {
        stops.push_back({tb->tp0().pc(), tb->board().instructions()});
        done = tb->resume(&status, 100'000'000);
    }
    if (!done || status) {
        std::fprintf(stderr, "traps-bench: the run did not finish: %s\n", tb->last_error().c_str());
        return 1;
    }

    // The stack load's refill: from the vector to the load again.  The round
    // trip: from the syscall instruction to the one after it.
    long refill = -1, round_trip = -1;
    for (size_t i = 0; i + 1 < stops.size(); i++) {
        if (stops[i].pc == refill_vector && stops[i + 1].pc == load)
            refill = (long)(stops[i + 1].insns - stops[i].insns);
        if (stops[i].pc == sys && stops[i + 1].pc == sys + 4)
            round_trip = (long)(stops[i + 1].insns - stops[i].insns);
    }
    if (refill < 0 || round_trip < 0) {
        std::fprintf(stderr, "traps-bench: the breakpoints were not reached in order\n");
        return 1;
    }
    std::printf("traps-bench: %ld guest instructions per TLB refill (present entry, vector to retry)\n", refill);
    std::printf("traps-bench: %ld guest instructions per null system call (syscall to the next instruction)\n",
                round_trip);
    return 0;
}
