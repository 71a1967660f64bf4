// sim-bench MIX_IMAGE [COMPUTE_IMAGE [KERNEL]]: guest instructions per
// second of host time for three workloads:
//   mix      the integer mix of bench.cpp over TLB-mapped memory;
//   compute  compute.cpp: fill, copy and CRC 4 MiB, heapsort 16 Ki words;
//   boot     the kernel booted through the firmware until its boot thread
//            reaches rest_init, where the boot ends today (the board's
//            construction is not timed).
// Each result is one line "sim-bench: NAME: N instructions in T s: R per
// second" (R an integer), which bench/compare.sh reads.  Each workload is
// timed kRepeats times and the fastest run is reported, so a busy host
// disturbs the comparison less.  The driver uses
// only the board and harness interfaces that earlier simulators have too,
// so it also builds against them.
#include "core/board.h"
#include "harness/guest.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 3;

void report(const char *name, uint64_t n, double secs, const std::string &note)
{
    std::printf("sim-bench: %s: %llu instructions in %.3f s: %llu per second%s\n", name, (unsigned long long)n, secs,
                (unsigned long long)(n / secs), note.c_str());
    std::fflush(stdout);
}

// Calls fn(arg) once to warm up (decode, translation caches), then again timed.
bool run_call(const char *name, const char *image, const char *fn_name, uint32_t warm, uint32_t arg)
{
    std::string error;
    auto g = sim::Guest::open(image, &error);
    uint32_t fn;
    if (!g || !g->symbol(fn_name, &fn)) {
        std::fprintf(stderr, "sim-bench: %s: %s\n", name, g ? "no entry function in the image" : error.c_str());
        return false;
    }
    uint64_t result;
    if (!g->call(fn, {warm}, &result, 50'000'000'000ull)) {
        std::fprintf(stderr, "sim-bench: %s: %s\n", name, g->last_error().c_str());
        return false;
    }
    uint64_t n = 0;
    double best = 0;
    for (int i = 0; i < kRepeats; i++) {
        uint64_t before = g->instructions();
        auto t0 = Clock::now();
        if (!g->call(fn, {arg}, &result, 50'000'000'000ull)) {
            std::fprintf(stderr, "sim-bench: %s: %s\n", name, g->last_error().c_str());
            return false;
        }
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        n = g->instructions() - before;
        if (i == 0 || secs < best)
            best = secs;
    }
    char note[32];
    std::snprintf(note, sizeof(note), " (result %08x)", (unsigned)result);
    report(name, n, best, note);
    return true;
}

bool boot_once(const char *kernel, uint64_t *insns, double *secs)
{
    sim::BoardConfig cfg;
    cfg.kernel_path = kernel;
    cfg.paced = false;
    for (auto &s : cfg.serial)
        s.kind = sim::SerialSpec::Kind::None;
    sim::Board board(cfg, true);
    board.set_log_sink([](const std::string &) {});
    std::string error;
    uint32_t idle;
    if (!board.init(&error) || !board.power_on(&error) || !board.image() ||
        !board.image()->lookup("rest_init", &idle)) {
        std::fprintf(stderr, "sim-bench: boot: %s\n", error.empty() ? "no rest_init in the kernel" : error.c_str());
        return false;
    }
    board.set_stop_pc(0, idle, true);
    auto t0 = Clock::now();
    sim::RunResult r = board.run(20'000'000'000ull);
    *secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "sim-bench: boot: the kernel did not reach rest_init\n%s", r.message.c_str());
        return false;
    }
    *insns = board.instructions();
    return true;
}

bool run_boot(const char *kernel)
{
    uint64_t n = 0;
    double best = 0;
    for (int i = 0; i < kRepeats; i++) {
        double secs;
        if (!boot_once(kernel, &n, &secs))
            return false;
        if (i == 0 || secs < best)
            best = secs;
    }
    report("boot", n, best, "");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sim-bench MIX_IMAGE [COMPUTE_IMAGE [KERNEL]]\n");
        return 2;
    }
    bool ok = run_call("mix", argv[1], "bench_run", 2, 1000);
    if (argc > 2)
        ok &= run_call("compute", argv[2], "compute_run", 4096, 4u << 20);
    if (argc > 3)
        ok &= run_boot(argv[3]);
    return ok ? 0 : 1;
}
