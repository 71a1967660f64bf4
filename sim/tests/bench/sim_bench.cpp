// sim-bench MIX_IMAGE [COMPUTE_IMAGE [KERNEL]]: guest instructions per
// second of host time for three workloads:
//   mix      the integer mix of bench.cpp over TLB-mapped memory;
//   compute  compute.cpp: fill, copy and CRC 4 MiB, heapsort 16 Ki words;
//   boot     the kernel booted through the firmware into its idle loop
//            (the board's construction is not timed);
//   boot-whole  the same boot with the board built and the image loaded,
//            as a user of the simulator waits for it.
// Each result is one line "sim-bench: NAME: N instructions in T s: R per
// second" (R an integer), which bench/compare.sh reads.  Each workload is
// timed kRepeats times in CPU time and the fastest run is reported, so a
// busy host disturbs the comparison less.  The driver uses
// only the board and harness interfaces that earlier simulators have too,
// so it also builds against them.
#include "core/board.h"
#include "harness/guest.h"
#ifndef KARVO_BENCH_BASELINE
#include "cpu/core.h"
#include "cpu/cpu.h"
#endif

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The thread's own CPU time: on a host shared with other work the wall
// clock measures the others as much as the simulator.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration((int64_t)ts.tv_sec * 1'000'000'000 + ts.tv_nsec));
    }
};
constexpr int kRepeats = 5;

// Turns the translator on for both threads (only today's simulator has one).
void use_translator(sim::Board &board, bool on)
{
#ifndef KARVO_BENCH_BASELINE
    for (unsigned i = 0; i < 2; i++)
        board.core().tp(i).set_translate(on);
#else
    (void)board;
    (void)on;
#endif
}

void report(const char *name, uint64_t n, double secs, const std::string &note)
{
    std::printf("sim-bench: %s: %llu instructions in %.3f s: %llu per second%s\n", name, (unsigned long long)n, secs,
                (unsigned long long)(n / secs), note.c_str());
    std::fflush(stdout);
}

// Calls fn(arg) once to warm up (decode, translation caches), then again timed.
bool run_call(const char *name, const char *image, const char *fn_name, uint32_t warm, uint32_t arg,
              bool translate = false, double *rate = nullptr)
{
    std::string error;
    auto g = sim::Guest::open(image, &error);
    uint32_t fn;
    if (!g || !g->symbol(fn_name, &fn)) {
        std::fprintf(stderr, "sim-bench: %s: %s\n", name, g ? "no entry function in the image" : error.c_str());
        return false;
    }
    use_translator(g->board(), translate);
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
    if (rate)
        *rate = n / best;
    return true;
}

// Virtual time that takes the kernel well into its idle loop, where every
// thread waits and time runs on to the limit without instructions.
constexpr uint64_t kBootMs = 2000;

bool boot_once(const char *kernel, uint64_t *insns, double *secs, bool translate, double *whole)
{
    auto w0 = Clock::now();
    sim::BoardConfig cfg;
    cfg.kernel_path = kernel;
    cfg.paced = false;
    for (auto &s : cfg.serial)
        s.kind = sim::SerialSpec::Kind::None;
#ifndef KARVO_BENCH_BASELINE
    cfg.translate = translate;
    cfg.time_limit_ms = kBootMs;
#endif
    sim::Board board(cfg, true);
    board.set_log_sink([](const std::string &) {});
    std::string error;
    uint32_t idle;
    if (!board.init(&error) || !board.power_on(&error) || !board.image() ||
        !board.image()->lookup("arch_cpu_idle", &idle)) {
        std::fprintf(stderr, "sim-bench: boot: %s\n", error.empty() ? "no arch_cpu_idle in the kernel" : error.c_str());
        return false;
    }
#ifdef KARVO_BENCH_BASELINE
    // No time limit in that simulator: the boot ends where the idle loop
    // begins.
    board.set_stop_pc(0, idle, true);
    (void)translate;
#endif
    auto t0 = Clock::now();
    sim::RunResult r = board.run(20'000'000'000ull);
    auto t1 = Clock::now();
    *secs = std::chrono::duration<double>(t1 - t0).count();
    *whole = std::chrono::duration<double>(t1 - w0).count();
#ifdef KARVO_BENCH_BASELINE
    bool idled = r.kind == sim::RunResult::Kind::StopPc;
#else
    bool idled = r.kind == sim::RunResult::Kind::Stopped && r.why == sim::StopReason::InsnLimit &&
                 board.core().tp(0).waiting();
#endif
    if (!idled) {
        std::fprintf(stderr, "sim-bench: boot: the kernel did not reach its idle loop\n%s", r.message.c_str());
        return false;
    }
    *insns = board.instructions();
    return true;
}

bool run_boot(const char *name, const char *whole_name, const char *kernel, bool translate, double *rate,
              double *whole_rate)
{
    uint64_t n = 0;
    double best = 0, best_whole = 0;
    for (int i = 0; i < kRepeats; i++) {
        double secs, whole;
        if (!boot_once(kernel, &n, &secs, translate, &whole))
            return false;
        if (i == 0 || secs < best)
            best = secs;
        if (i == 0 || whole < best_whole)
            best_whole = whole;
    }
    report(name, n, best, "");
    report(whole_name, n, best_whole, "");
    *rate = n / best;
    *whole_rate = n / best_whole;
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
    double interp = 0;
    if (argc > 2)
        ok &= run_call("compute", argv[2], "compute_run", 4096, 4u << 20, false, &interp);
#ifndef KARVO_BENCH_BASELINE
    double xlat = 0;
    if (argc > 2 && ok && run_call("compute-translated", argv[2], "compute_run", 4096, 4u << 20, true, &xlat))
        std::printf("sim-bench: compute: the translator runs %.2f times the interpreter's rate\n", xlat / interp);
#endif
    double interp_whole = 0;
    if (argc > 3)
        ok &= run_boot("boot", "boot-whole", argv[3], false, &interp, &interp_whole);
#ifndef KARVO_BENCH_BASELINE
    double xlat_whole = 0;
    if (argc > 3 && ok && run_boot("boot-translated", "boot-whole-translated", argv[3], true, &xlat, &xlat_whole)) {
        std::printf("sim-bench: boot: the translator runs %.2f times the interpreter's rate\n", xlat / interp);
        std::printf("sim-bench: boot-whole: the translator runs %.2f times the interpreter's rate\n",
                    xlat_whole / interp_whole);
    }
#endif
    return ok ? 0 : 1;
}
