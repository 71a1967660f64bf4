#pragma once
// Test support: assemble MIPS code with clang, load it on a bare board and
// run it on either thread until it reaches a label or an exception vector.
#include "core/board.h"
#include "core/elf.h"
#include "cpu/core.h"
#include "test_mode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace sim::test {

// Assembles `source` (GNU syntax, mipsel, MIPS32r2) and links it: section
// .vectors at 0x80000000, .text at 0x80010000, data after it.  Empty string
// on success, else the assembler's complaint.
std::string assemble(const std::string &source, ElfImage *out, std::string *path = nullptr);

// Register numbers by ABI name, for tables.
enum Reg : unsigned {
    zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
    s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra,
};

// Exception vectors with EBase at its reset value and BEV clear.
constexpr uint32_t kVecRefill = 0x80000000, kVecGeneral = 0x80000180, kVecInterrupt = 0x80000200;

class AsmBoard {
public:
    explicit AsmBoard(BoardConfig cfg = small_config());
    static BoardConfig small_config();

    // Assembles and loads; ASSERT-style failure through the returned string.
    std::string load(const std::string &source);
    uint32_t sym(const std::string &name) const;

    Board &board() { return *board_; }
    Cpu &tp(unsigned i) { return board_->core().tp(i); }
    Core &core() { return board_->core(); }

    // Prepares thread t to start at `entry` in kernel mode with the normal
    // (non-BEV) vectors at EBase, interrupts off.
    void start(unsigned t, uint32_t entry, uint32_t status = kStCu0);
    // Runs until a thread reaches one of the addresses (the labels given, and
    // the vectors when catch_vectors), or the budget ends.  Returns the
    // address reached, or 0 when the board stopped or ran out of budget.
    uint32_t run_until(std::initializer_list<uint32_t> stops, uint64_t budget = 1000000,
                       bool catch_vectors = true);
    unsigned last_thread() const { return last_thread_; }
    const RunResult &last() const { return last_; }

private:
    std::unique_ptr<Board> board_;
    ElfImage image_;
    unsigned last_thread_ = 0;
    RunResult last_;
};

} // namespace sim::test
