// rcu-bench IMAGE: guest instructions per call_rcu round trip (a callback
// queued and waited for, through a whole grace period), measured on the
// booted test kernel across the hundred round trips of its RCU suite
// (between the two calls of rcu_bench_mark).
#include <cstdio>
#include <memory>
#include <string>

#include "core/board.h"
#include "host/serial_backend.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: rcu-bench IMAGE\n");
        return 2;
    }
    sim::BoardConfig cfg;
    cfg.kernel_path = argv[1];
    cfg.append = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
    cfg.append_given = true;
    cfg.insn_limit = 6'000'000'000ull;
    for (unsigned i = 0; i < 3; i++) {
        cfg.serial[i].kind = sim::SerialSpec::Kind::Capture;
        cfg.serial[i].capture = std::make_shared<sim::SerialCapture>();
    }
    sim::Board board(cfg, true);
    board.set_log_sink([](const std::string &) {});
    std::string error;
    if (!board.init(&error) || !board.power_on(&error)) {
        std::fprintf(stderr, "rcu-bench: %s\n", error.c_str());
        return 1;
    }
    uint32_t mark = 0;
    if (!board.image() || !board.image()->lookup("rcu_bench_mark", &mark)) {
        std::fprintf(stderr, "rcu-bench: no rcu_bench_mark in the image\n");
        return 2;
    }
    board.set_stop_pc(0, mark, true);
    uint64_t at[2];
    for (uint64_t &a : at) {
        sim::RunResult r = board.run();
        if (r.kind != sim::RunResult::Kind::StopPc) {
            std::fprintf(stderr, "rcu-bench: the suite did not reach its mark\n");
            return 1;
        }
        a = board.instructions();
        board.set_stop_pc(0, mark, false);
        board.run(1);
        board.set_stop_pc(0, mark, true);
    }
    uint32_t tick = 0;
    bool has_tick = board.image()->lookup("update_process_times", &tick);
    std::printf("rcu-bench: %llu guest instructions per call_rcu round trip%s\n",
                (unsigned long long)((at[1] - at[0]) / 100),
                has_tick ? "" : " (no tick in this image: the grace-period threads drive RCU)");
    return 0;
}
