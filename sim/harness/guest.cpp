/*
 * Wraps a bare ELF image in its own board so host tests can call guest functions on TP0 and
 * inspect memory. open() loads the ELF, takes the stack top and return trap from its symbols, then
 * builds and powers on the board. call() sets up the registers and stack, arms a stop at the trap
 * address and runs. reload() restarts the same board between calls.
 */
#include "harness/guest.h"

#include "core/board.h"
#include "core/elf.h"
#include "cpu/core.h"

namespace sim {

Guest::~Guest() = default;

std::unique_ptr<Guest> Guest::open(const std::string &elf_path, std::string *error)
{
    std::unique_ptr<Guest> g(new Guest);
    g->elf_ = std::make_unique<ElfImage>();
    std::string e = g->elf_->load(elf_path);
    if (!e.empty()) {
        *error = e;
        return nullptr;
    }
    // Both symbols are required; without the trap address call() would have no point at which the
    // guest is known to have returned.
    if (!g->elf_->lookup("bare_stack_top", &g->stack_top_) || !g->elf_->lookup("bare_return_trap", &g->trap_)) {
        *error = elf_path + ": not a bare image (no bare_stack_top or bare_return_trap)";
        return nullptr;
    }
    BoardConfig cfg;
    cfg.kernel_path = elf_path;
    cfg.bare = true;
    g->board_ = std::make_unique<Board>(cfg, false);
    // Board log output is thrown away so test output stays clean.
    g->board_->set_log_sink([](const std::string &) {});
    if (!g->board_->init(error))
        return nullptr;
    if (!g->board_->power_on(error))
        return nullptr;
    return g;
}

bool Guest::symbol(const std::string &name, uint32_t *addr) const
{
    return elf_->lookup(name, addr);
}

void Guest::reload()
{
    Board &b = *board_;
    b.clear_stop();
    std::string error;
    // Any power-on error is discarded here; error_ is cleared so a stale message from an earlier
    // call does not show through.
    b.power_on(&error);
    error_.clear();
}

bool Guest::call(uint32_t addr, const std::vector<uint32_t> &args, uint64_t *result, uint64_t insn_budget)
{
    Board &b = *board_;
    Cpu &tp0 = b.core().tp(0);
    b.clear_stop();
    error_.clear();
    // The 32 bytes below the stack top hold the 16-byte home area for a0..a3 and then slots for
    // arguments 5..8. With args {1,2,3,4,5,6}, a0..a3 get 1..4, 5 goes to sp+16 and 6 to sp+20.
    uint32_t sp = stack_top_ - 32;
    // Arguments past the eighth are ignored.
    for (unsigned i = 0; i < args.size() && i < 8; i++) {
        if (i < 4)
            tp0.set_gpr(4 + i, args[i]);
        else if (!tp0.write_virt(sp + 4 * i, &args[i], 4)) {
            error_ = "cannot write stack arguments";
            return false;
        }
    }
    // Unused argument registers are zeroed so a callee reading them sees no leftovers from an
    // earlier call.
    for (unsigned i = (unsigned)args.size(); i < 4; i++)
        tp0.set_gpr(4 + i, 0);
    tp0.set_gpr(29, sp);
    tp0.set_gpr(31, trap_);
    tp0.set_pc(addr);
    // The stop at the trap is armed only for this run and is cleared again right after it.
    b.set_stop_pc(0, trap_, true);
    RunResult r = b.run(insn_budget);
    b.set_stop_pc(0, trap_, false);
    switch (r.kind) {
    case RunResult::Kind::StopPc:
        *result = tp0.gpr(2) | (uint64_t)tp0.gpr(3) << 32;
        return true;
    case RunResult::Kind::Budget:
        error_ = "instruction budget of " + std::to_string(insn_budget) + " exhausted\n" + b.where();
        return false;
    case RunResult::Kind::Debug:
        error_ = "stopped by the debugger\n" + b.where();
        return false;
    case RunResult::Kind::Stopped:
        error_ = r.message.empty() ? "the board stopped" : r.message;
        return false;
    }
    return false;
}

std::string Guest::last_error() const
{
    return error_;
}

bool Guest::read(uint32_t va, void *buf, size_t len)
{
    return board_->core().tp(0).read_virt(va, buf, len);
}

bool Guest::write(uint32_t va, const void *buf, size_t len)
{
    return board_->core().tp(0).write_virt(va, buf, len);
}

std::string Guest::read_string(uint32_t va, size_t max)
{
    std::string s;
    char chunk[256];
    while (s.size() < max) {
        // Reads up to the next 256-byte boundary so a chunk never crosses a page. With va & 255 ==
        // 52, n is 204.
        uint32_t n = 256 - (va & 255);
        if (!read(va, chunk, n)) {
            // Fall back to bytes at the end of readable memory.
            char c;
            if (!read(va, &c, 1) || c == 0)
                return s;
            s.push_back(c);
            va++;
            continue;
        }
        for (uint32_t i = 0; i < n; i++) {
            // The max check sits inside the loop as well, because a full chunk may carry the
            // string past max.
            if (chunk[i] == 0 || s.size() >= max)
                return s;
            s.push_back(chunk[i]);
        }
        va += n;
    }
    return s;
}

uint64_t Guest::instructions() const
{
    return board_->instructions();
}

} // namespace sim
