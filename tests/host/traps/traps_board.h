#pragma once
// The trap test image on a bare simulated board, optionally with its SoC
// devices, with calls of its functions from the host and stops at chosen
// guest addresses.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/elf.h"
#include "cpu/core.h"
#include "cpu/cpu.h"

namespace traps::test {

class TrapsBoard {
public:
    // soc: map the SoC's devices (no firmware either way).
    static std::unique_ptr<TrapsBoard> open(bool soc, std::string *error);

    bool symbol(const std::string &name, uint32_t *addr) const;
    uint32_t sym(const std::string &name) const;  // 0 when missing

    // Calls fn on TP0 with the o32 arguments; false when the call did not
    // return (last_error says why) or when a breakpoint of the board was
    // reached first (stopped() then says true).
    bool call(const std::string &fn, const std::vector<uint32_t> &args, uint32_t *result = nullptr,
              uint64_t budget = 200'000'000);
    // Goes on after a breakpoint, to the next one or the end of the call.
    bool resume(uint32_t *result = nullptr, uint64_t budget = 200'000'000);
    bool stopped() const { return stopped_; }
    std::string last_error() const { return error_; }

    uint32_t read_u32(uint32_t va);
    bool write(uint32_t va, const void *buf, size_t len);
    uint32_t phys_read(uint32_t pa) { return board_->bus_read(pa, 4); }
    void phys_write(uint32_t pa, uint32_t v) { board_->bus_write(pa, v, 4); }

    sim::Board &board() { return *board_; }
    sim::Cpu &tp0() { return board_->core().tp(0); }

private:
    TrapsBoard() = default;
    bool finish(const sim::RunResult &r, uint32_t *result, uint64_t budget);

    std::unique_ptr<sim::Board> board_;
    sim::ElfImage elf_;
    uint32_t stack_top_ = 0, trap_ = 0;
    bool stopped_ = false;
    std::string error_;
};

} // namespace traps::test
