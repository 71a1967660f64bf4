/*
 * Wraps a simulated board for tests: the constructor turns a BootSetup into the board's
 * configuration with every serial port captured, power_on builds and starts the board, and the run
 * helpers advance it whole, by a budget, to a symbol or until console text shows. Memory,
 * registers and calls all go through hardware thread 0. put_bytes and call share scratch_ and
 * scratch_time_, which tie staged data to the board's time at the current stop, so data put before
 * a call stays below the stack it runs on. Every method but the constructor needs power_on first,
 * since board_ is empty until then.
 */
#include "kernel_board.h"

#include <gtest/gtest.h>

#include "cpu/core.h"

namespace karvo::test {

namespace {

// Console text is looked for after every slice of this many instructions.
constexpr uint64_t kSlice = 2'000'000;

// The entry stub behind the zero-filled first KiB: a jump nothing takes once
// the kernel runs, so a return address there marks the end of a call.
constexpr const char *kReturnTrap = "__kernel_entry";

} // namespace

// The first switch names the kinds that carry their own text; only Stopped falls through to the
// stop reason, and a value neither switch names gives "?".
std::string describe(const sim::RunResult &r)
{
    switch (r.kind) {
    case sim::RunResult::Kind::StopPc:
        return "reached the stop address";
    case sim::RunResult::Kind::Budget:
        return "ran out of its instruction budget";
    case sim::RunResult::Kind::Debug:
        return "stopped by the debugger";
    case sim::RunResult::Kind::Stopped:
        break;
    }
    switch (r.why) {
    case sim::StopReason::PowerOff:
        return "powered off";
    case sim::StopReason::Reset:
        return "reset";
    case sim::StopReason::GuestExit:
        return "firmware exit with status " + std::to_string(r.status);
    case sim::StopReason::Fatal:
        return "fatal guest state:\n" + r.message;
    case sim::StopReason::InsnLimit:
        return "instruction limit:\n" + r.message;
    }
    return "?";
}

KernelBoard::KernelBoard(const BootSetup &setup)
{
    // An empty kernel path falls back to the build's default image.
    cfg_.kernel_path = setup.kernel.empty() ? std::string(KARVO_KERNEL_ELF) : setup.kernel;
    cfg_.append = setup.cmdline;
    cfg_.append_given = setup.cmdline_given;
    cfg_.env = setup.env;
    cfg_.seal = setup.seal;
    cfg_.chip_id = setup.chip_id;
    cfg_.cpu_revision = setup.cpu_revision;
    // Sizes come in MiB and are shifted into bytes: 64 becomes 67108864.
    cfg_.dram0_size = setup.dram0_mb << 20;
    cfg_.dram1_size = setup.dram1_mb << 20;
    cfg_.insn_limit = setup.insn_limit;
    cfg_.seed = setup.seed;
    cfg_.cpu_mhz = setup.cpu_mhz;
    cfg_.wktmr_seconds = setup.wktmr_seconds;
    cfg_.wktmr_split_reads = setup.wktmr_split_reads;
    cfg_.test_irq = setup.test_irq;
    cfg_.translate = setup.translate;
    // All three ports are captured, though console() reads only the first.
    for (unsigned i = 0; i < 3; i++) {
        tty_[i] = std::make_shared<sim::SerialCapture>();
        cfg_.serial[i].kind = sim::SerialSpec::Kind::Capture;
        cfg_.serial[i].capture = tty_[i];
    }
}

KernelBoard::~KernelBoard() = default;

bool KernelBoard::power_on(std::string *error)
{
    board_ = std::make_unique<sim::Board>(cfg_, true);
    // The board's log lines are discarded.
    board_->set_log_sink([](const std::string &) {});
    // Short-circuit: power_on runs only after init succeeds, and error holds the message of
    // whichever failed.
    return board_->init(error) && board_->power_on(error);
}

sim::RunResult KernelBoard::run_to(const std::string &symbol)
{
    uint32_t addr = 0;
    // A missing symbol records a test failure and returns a default result without running.
    if (!board_->image()->lookup(symbol, &addr)) {
        ADD_FAILURE() << "no symbol " << symbol << " in the image";
        return {};
    }
    // The stop address holds only for this run and is cleared after it, so later runs pass through
    // it.
    board_->set_stop_pc(0, addr, true);
    sim::RunResult r = board_->run();
    board_->set_stop_pc(0, addr, false);
    return r;
}

sim::RunResult KernelBoard::run_sliced(const std::string &text)
{
    for (;;) {
        sim::RunResult r = board_->run(kSlice);
        // Text is checked only between slices, so the board may run up to kSlice instructions past
        // its appearance; empty text never matches, and the run goes on until a stop other than
        // the budget.
        if (!text.empty() && console().find(text) != std::string::npos)
            return r;
        if (r.kind != sim::RunResult::Kind::Budget)
            return r;
    }
}

sim::RunResult KernelBoard::run_until_console(const std::string &text)
{
    return run_sliced(text);
}

sim::RunResult KernelBoard::run()
{
    return board_->run();
}

sim::RunResult KernelBoard::run_for(uint64_t insns)
{
    return board_->run(insns);
}

std::string KernelBoard::console() const
{
    std::string out;
    // Carriage returns are dropped so searches can match plain "\n" line ends.
    for (char c : tty_[0]->output())
        if (c != '\r')
            out.push_back(c);
    return out;
}

bool KernelBoard::symbol(const std::string &name, uint32_t *addr) const
{
    return board_->image()->lookup(name, addr);
}

uint32_t KernelBoard::pc()
{
    return board_->core().tp(0).pc();
}

std::vector<uint8_t> KernelBoard::read_bytes(uint32_t va, size_t len)
{
    std::vector<uint8_t> out(len);
    // A zero length returns an empty vector without touching memory.
    if (len && !board_->core().tp(0).read_virt(va, out.data(), len)) {
        ADD_FAILURE() << "cannot read " << len << " bytes at " << std::hex << va;
        out.clear();
    }
    return out;
}

uint32_t KernelBoard::read_u32(uint32_t va)
{
    uint32_t v = 0;
    if (!board_->core().tp(0).read_virt(va, &v, 4))
        ADD_FAILURE() << "cannot read the word at " << std::hex << va;
    return v;
}

bool KernelBoard::write(uint32_t va, const void *buf, size_t len)
{
    return board_->core().tp(0).write_virt(va, buf, len);
}

uint32_t KernelBoard::gpr(unsigned n)
{
    return board_->core().tp(0).gpr(n);
}

uint32_t KernelBoard::cp0(unsigned reg, unsigned sel)
{
    return board_->core().tp(0).cp0(reg, sel);
}

void KernelBoard::skip_ktest_suites()
{
    uint32_t off;
    // Without the symbol nothing is written; with it, a zero word is stored at that address.
    if (symbol("ktest_run_suites", &off)) {
        uint32_t zero = 0;
        write(off, &zero, sizeof(zero));
    }
}

std::string KernelBoard::run_to_planted_fixture()
{
    // The planting reports first; a fixture that could not be planted runs
    // nothing, and the boot goes no further than that.
    run_until_console("fixture: ");
    // The extra two million instructions let the rest of the report reach the console before it is
    // read.
    run_for(2'000'000);
    const std::string out = console();
    for (const char *why : {"fixture: files cannot be written in this image yet",
                            "fixture: there is no root to plant into"})
        if (out.find(why) != std::string::npos)
            return why;
    return "";
}

uint32_t KernelBoard::read_u32(const std::string &name)
{
    uint32_t addr = 0;
    if (!symbol(name, &addr)) {
        ADD_FAILURE() << "no symbol " << name << " in the image";
        return 0;
    }
    return read_u32(addr);
}

std::string KernelBoard::read_string(uint32_t va, size_t max)
{
    std::string s;
    sim::Cpu &tp0 = board_->core().tp(0);
    char c;
    while (s.size() < max && tp0.read_virt(va + (uint32_t)s.size(), &c, 1) && c)
        s.push_back(c);
    return s;
}

uint32_t KernelBoard::put_bytes(const void *data, size_t len)
{
    sim::Cpu &tp0 = board_->core().tp(0);
    // A new scratch area starts 256 bytes below thread 0's stack pointer when nothing was staged
    // yet or the board has run since; each put then goes lower, 8-byte aligned: from base
    // 0x80000F00, 13 bytes land at 0x80000EF0.
    if (!scratch_ || scratch_time_ != board_->time())
        scratch_ = (tp0.gpr(29) - 256) & ~7u;
    scratch_time_ = board_->time();
    scratch_ = (scratch_ - (uint32_t)len) & ~7u;
    if (!tp0.write_virt(scratch_, data, len))
        ADD_FAILURE() << "cannot write below the stack at " << std::hex << scratch_;
    return scratch_;
}

uint32_t KernelBoard::put_string(const std::string &s)
{
    // The length counts the terminating NUL.
    return put_bytes(s.c_str(), s.size() + 1);
}

sim::RunResult KernelBoard::call(const std::string &function, const std::vector<uint32_t> &args,
                                 uint64_t budget, uint32_t *result)
{
    uint32_t fn = 0, trap = 0;
    if (!symbol(function, &fn) || !symbol(kReturnTrap, &trap)) {
        ADD_FAILURE() << "no symbol " << function << " or " << kReturnTrap;
        return {};
    }
    sim::Cpu &tp0 = board_->core().tp(0);
    // When data was staged at this same stop, the call's stack starts 64 bytes below the lowest of
    // it so the callee cannot overwrite its own arguments.
    bool fresh = scratch_ && scratch_time_ == board_->time();
    uint32_t sp = (fresh ? scratch_ : tp0.gpr(29)) - 64;
    sp &= ~7u;
    // Registers 4 to 7 carry the first four arguments, zero where none is given; arguments past
    // four are not passed.
    for (unsigned i = 0; i < 4; i++)
        tp0.set_gpr(4 + i, i < args.size() ? args[i] : 0);
    tp0.set_gpr(29, sp);
    // The return address is the trap and the stop is set there, so the run ends when the function
    // returns.
    tp0.set_gpr(31, trap);
    tp0.set_pc(fn);
    board_->set_stop_pc(0, trap, true);
    sim::RunResult r = board_->run(budget);
    board_->set_stop_pc(0, trap, false);
    // What the call's arguments point to stays in place for the next call
    // from the same stop.
    if (fresh)
        scratch_time_ = board_->time();
    if (result)
        *result = tp0.gpr(2);
    return r;
}

} // namespace karvo::test
