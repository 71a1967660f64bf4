// sim-bench IMAGE: runs the benchmark guest and reports guest instructions
// executed per second of host time.
#include "harness/guest.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sim-bench IMAGE [rounds]\n");
        return 2;
    }
    unsigned rounds = argc > 2 ? (unsigned)std::strtoul(argv[2], nullptr, 0) : 1000;
    std::string error;
    auto g = sim::Guest::open(argv[1], &error);
    uint32_t fn;
    if (!g || !g->symbol("bench_run", &fn)) {
        std::fprintf(stderr, "sim-bench: %s\n", g ? "no bench_run in the image" : error.c_str());
        return 2;
    }
    uint64_t result;
    if (!g->call(fn, {2}, &result)) {  // warm up: decode the code, fill the translation caches
        std::fprintf(stderr, "sim-bench: %s\n", g->last_error().c_str());
        return 1;
    }
    uint64_t before = g->instructions();
    auto t0 = std::chrono::steady_clock::now();
    if (!g->call(fn, {rounds}, &result, 50'000'000'000ull)) {
        std::fprintf(stderr, "sim-bench: %s\n", g->last_error().c_str());
        return 1;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t n = g->instructions() - before;
    std::printf("sim-bench: %llu guest instructions in %.3f s (result %08x)\n", (unsigned long long)n, secs,
                (unsigned)result);
    std::printf("sim-bench: %llu guest instructions per second\n", (unsigned long long)(n / secs));
    return 0;
}
