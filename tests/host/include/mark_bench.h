#pragma once
// Counts the guest instructions the booted test kernel runs between two
// calls of a marker function: the benchmarks built on the kernel's own
// suites stop there before and after the work they measure.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/board.h"
#include "host/serial_backend.h"

namespace karvo::bench {

// Boots IMAGE and returns the instructions between the first two calls of
// mark in *delta; false (after saying why, prefixed with tool) otherwise.
// *has_probe tells whether the image holds the optional symbol probe.
inline bool instructions_between_marks(const char *tool, const char *image, const char *mark, uint64_t *delta,
                                       const char *probe = nullptr, bool *has_probe = nullptr)
{
    sim::BoardConfig cfg;
    cfg.kernel_path = image;
    // One CPU: the figures stay comparable with the ones recorded before the
    // second hardware thread ran, and a path's count does not depend on which
    // CPU the balancer put a task on.
    cfg.append = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200 nr_cpus=1";
    cfg.append_given = true;
    cfg.insn_limit = 60'000'000'000ull;
    for (unsigned i = 0; i < 3; i++) {
        cfg.serial[i].kind = sim::SerialSpec::Kind::Capture;
        cfg.serial[i].capture = std::make_shared<sim::SerialCapture>();
    }
    sim::Board board(cfg, true);
    board.set_log_sink([](const std::string &) {});
    std::string error;
    if (!board.init(&error) || !board.power_on(&error)) {
        std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return false;
    }
    uint32_t addr = 0;
    if (!board.image() || !board.image()->lookup(mark, &addr)) {
        std::fprintf(stderr, "%s: no %s in the image\n", tool, mark);
        return false;
    }
    if (probe && has_probe) {
        uint32_t unused = 0;
        *has_probe = board.image()->lookup(probe, &unused);
    }
    board.set_stop_pc(0, addr, true);
    uint64_t at[2];
    for (uint64_t &a : at) {
        sim::RunResult r = board.run();
        if (r.kind != sim::RunResult::Kind::StopPc) {
            std::fprintf(stderr, "%s: the suite did not reach its mark\n", tool);
            return false;
        }
        a = board.instructions();
        board.set_stop_pc(0, addr, false);
        board.run(1);
        board.set_stop_pc(0, addr, true);
    }
    *delta = at[1] - at[0];
    return true;
}

} // namespace karvo::bench
