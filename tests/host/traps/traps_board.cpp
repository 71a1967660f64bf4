/*
 * Runs functions of the bare trap test image on TP0 of a simulated board and reports how each run
 * ended. open loads the image and needs its stack-top and return-trap symbols; call puts the o32
 * arguments in place, sets the return address to the trap and arms a stop there. finish sorts out
 * how the run ended: a stop at the trap is a return, a breakpoint leaves the call pending for
 * resume, and anything else is an error kept for last_error.
 */
#include "traps_board.h"

#include "cpu/core.h"
#include "cpu/cpu.h"

namespace traps::test {

std::unique_ptr<TrapsBoard> TrapsBoard::open(bool soc, std::string *error)
{
    std::unique_ptr<TrapsBoard> t(new TrapsBoard);
    std::string path = KARVO_TRAPS_ELF;
    std::string e = t->elf_.load(path);
    if (!e.empty()) {
        *error = e;
        return nullptr;
    }
    if (!t->elf_.lookup("bare_stack_top", &t->stack_top_) || !t->elf_.lookup("bare_return_trap", &t->trap_)) {
        *error = path + ": not a bare image";
        return nullptr;
    }
    sim::BoardConfig cfg;
    cfg.kernel_path = path;
    cfg.bare = true;
    t->board_ = std::make_unique<sim::Board>(cfg, soc);
    t->board_->set_log_sink([](const std::string &) {});
    if (!t->board_->init(error) || !t->board_->power_on(error))
        return nullptr;
    return t;
}

bool TrapsBoard::symbol(const std::string &name, uint32_t *addr) const
{
    return elf_.lookup(name, addr);
}

uint32_t TrapsBoard::sym(const std::string &name) const
{
    uint32_t a = 0;
    return elf_.lookup(name, &a) ? a : 0;
}

bool TrapsBoard::call(const std::string &fn, const std::vector<uint32_t> &args, uint32_t *result, uint64_t budget)
{
    uint32_t addr = sym(fn);
    error_.clear();
    stopped_ = false;
    // sym gives 0 for a missing name, so address 0 counts as a missing function.
    if (!addr) {
        error_ = "no " + fn + " in the image";
        return false;
    }
    sim::Cpu &cpu = tp0();
    // The 32 bytes below the stack top hold eight o32 argument words: arguments five to eight go
    // at sp+16 to sp+28, above the home slots of $a0-$a3, and any past eight are dropped.
    uint32_t sp = stack_top_ - 32;
    for (unsigned i = 0; i < 4; i++)
        cpu.set_gpr(4 + i, i < args.size() ? args[i] : 0);
    for (unsigned i = 4; i < args.size() && i < 8; i++)
        cpu.write_virt(sp + 4 * i, &args[i], 4);
    cpu.set_gpr(29, sp);
    cpu.set_gpr(31, trap_);
    cpu.set_pc(addr);
    board_->clear_stop();
    board_->set_stop_pc(0, trap_, true);
    return finish(board_->run(budget), result, budget);
}

bool TrapsBoard::resume(uint32_t *result, uint64_t budget)
{
    stopped_ = false;
    board_->clear_stop();
    board_->resume_from_debug(0);
    board_->set_stop_pc(0, trap_, true);
    return finish(board_->run(budget), result, budget);
}

bool TrapsBoard::finish(const sim::RunResult &r, uint32_t *result, uint64_t budget)
{
    if (r.kind == sim::RunResult::Kind::StopPc && tp0().pc() == trap_) {
        board_->set_stop_pc(0, trap_, false);
        if (result)
            *result = tp0().gpr(2);
        return true;
    }
    // The stop at the trap is left set here; resume goes on from the debug stop and arms it again.
    if (r.kind == sim::RunResult::Kind::Debug && board_->breakpoint_hit()) {
        stopped_ = true;
        return false;
    }
    board_->set_stop_pc(0, trap_, false);
    if (r.kind == sim::RunResult::Kind::Budget)
        error_ = "instruction budget of " + std::to_string(budget) + " exhausted\n" + board_->where();
    else
        error_ = r.message.empty() ? "the board stopped" : r.message;
    return false;
}

uint32_t TrapsBoard::read_u32(uint32_t va)
{
    uint32_t v = 0;
    tp0().read_virt(va, &v, 4);
    return v;
}

bool TrapsBoard::write(uint32_t va, const void *buf, size_t len)
{
    return tp0().write_virt(va, buf, len);
}

} // namespace traps::test
