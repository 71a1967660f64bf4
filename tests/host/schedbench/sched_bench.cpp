// sched-bench IMAGE [rounds]: guest instructions per wake-up and switch
// between two kernel threads that hand a turn back and forth, measured on
// the simulated board with the scheduler of the bare scheduler image.
#include "harness/guest.h"

#include <cstdio>
#include <cstdlib>

namespace {

bool run(sim::Guest &g, uint32_t fn, unsigned rounds, uint64_t *insns)
{
    g.reload();
    uint64_t before = g.instructions();
    uint64_t result;
    if (!g.call(fn, {rounds}, &result, 50'000'000'000ull)) {
        std::fprintf(stderr, "sched-bench: %s\n", g.last_error().c_str());
        return false;
    }
    // The function returns one 32-bit word, in v0.
    result &= 0xffffffffu;
    if (result != rounds) {
        std::fprintf(stderr, "sched-bench: %llu of %u rounds ran\n", (unsigned long long)result, rounds);
        return false;
    }
    *insns = g.instructions() - before;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sched-bench IMAGE [rounds]\n");
        return 2;
    }
    unsigned rounds = argc > 2 ? (unsigned)std::strtoul(argv[2], nullptr, 0) : 20000;
    std::string error;
    auto g = sim::Guest::open(argv[1], &error);
    uint32_t fn;
    if (!g || !g->symbol("sched_bench_run", &fn)) {
        std::fprintf(stderr, "sched-bench: %s\n", g ? "no sched_bench_run in the image" : error.c_str());
        return 2;
    }
    uint64_t base, loaded;
    if (!run(*g, fn, 0, &base) || !run(*g, fn, rounds, &loaded))
        return 1;
    std::printf("sched-bench: %llu guest instructions per wake-up and switch between two kernel threads\n",
                (unsigned long long)((loaded - base) / rounds));
    return 0;
}
