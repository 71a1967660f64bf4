// ktask-bench IMAGE: guest instructions per kernel thread created, run,
// stopped and reaped, measured on the booted test kernel across the
// thousand threads of its kernel-task suite (between the two calls of
// ktask_bench_mark).
#include <cstdio>
#include <memory>
#include <string>

#include "core/board.h"
#include "host/serial_backend.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ktask-bench IMAGE\n");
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
        std::fprintf(stderr, "ktask-bench: %s\n", error.c_str());
        return 1;
    }
    uint32_t mark = 0;
    if (!board.image() || !board.image()->lookup("ktask_bench_mark", &mark)) {
        std::fprintf(stderr, "ktask-bench: no ktask_bench_mark in the image\n");
        return 2;
    }
    board.set_stop_pc(0, mark, true);
    uint64_t at[2];
    for (uint64_t &a : at) {
        sim::RunResult r = board.run();
        if (r.kind != sim::RunResult::Kind::StopPc) {
            std::fprintf(stderr, "ktask-bench: the suite did not reach its mark\n");
            return 1;
        }
        a = board.instructions();
        board.set_stop_pc(0, mark, false);
        board.run(1);
        board.set_stop_pc(0, mark, true);
    }
    std::printf("ktask-bench: %llu guest instructions per kernel thread created, run, stopped and reaped\n",
                (unsigned long long)((at[1] - at[0]) / 1000));
    return 0;
}
