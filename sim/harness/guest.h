#pragma once
// Runs functions of a bare image on the simulated board, for host-side tests
// of kernel code (the ktest runner, oracle tests).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Board;
class ElfImage;

class Guest {
public:
    ~Guest();
    // A bare board (no firmware, no SoC devices) with the ELF image loaded and TP0 in kernel mode.
    static std::unique_ptr<Guest> open(const std::string &elf_path, std::string *error);
    bool symbol(const std::string &name, uint32_t *addr) const;
    // Calls the o32 function at addr on TP0: a0..a3 and args 5..8 on the stack (16-byte arg area), sp = symbol bare_stack_top, ra = symbol bare_return_trap;
    // runs until PC reaches bare_return_trap. Result v0 | (uint64_t)v1 << 32. False on a fatal guest state or when insn_budget runs out; last_error() then says why (with the fatal-state report text).
    bool call(uint32_t addr, const std::vector<uint32_t> &args, uint64_t *result, uint64_t insn_budget = 2'000'000'000ull);
    std::string last_error() const;
    bool read(uint32_t va, void *buf, size_t len);        // through TP0's translation (KSEG0 etc.)
    bool write(uint32_t va, const void *buf, size_t len);
    std::string read_string(uint32_t va, size_t max = 1u << 20);
    void reload();              // re-applies the image's segments and zeroes .bss, fresh CPU state
    uint64_t instructions() const;  // guest instructions executed so far

    // The board underneath, for tests that look deeper.
    Board &board() { return *board_; }

private:
    Guest() = default;
    std::unique_ptr<Board> board_;
    std::unique_ptr<ElfImage> elf_;
    uint32_t stack_top_ = 0, trap_ = 0;
    std::string error_;
};

} // namespace sim
