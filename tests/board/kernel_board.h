#pragma once
// The kernel image booted on the simulated board, as the firmware boots it,
// with every serial port captured in memory.  A test runs the board to a
// kernel symbol or to a text on the console, reads kernel variables through
// the image's symbols, and may call kernel functions on the boot thread once
// it has stopped somewhere.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/board.h"
#include "host/serial_backend.h"

namespace karvo::test {

struct BootSetup {
    // The image; empty is the kernel, build/mips/karvo.elf.
    std::string kernel;
    // BOOT_FLAGS; unset leaves the plain board's empty one.
    std::string cmdline;
    bool cmdline_given = false;
    std::vector<std::pair<std::string, std::string>> env;
    uint32_t seal = 0x51424631;   // "QBF1"
    uint32_t chip_id = 0;         // 0: the board's own chip
    uint32_t cpu_revision = 0x44;
    uint64_t dram0_mb = 256;
    uint64_t dram1_mb = 0;
    // Every run is bounded: a boot that hangs ends here.
    uint64_t insn_limit = 1'500'000'000;
    // How the two hardware threads interleave.
    uint64_t seed = 0;
    // The CPU clock, and the wake-up timer's seconds at power-on and its
    // test switch (see sim::BoardConfig).
    uint32_t cpu_mhz = 486;
    uint32_t wktmr_seconds = 0;
    uint32_t wktmr_split_reads = 0;
    // Map the simulator's test interrupt source.
    bool test_irq = false;
    bool translate = true;      // off: every instruction interpreted
};

class KernelBoard {
public:
    explicit KernelBoard(const BootSetup &setup);
    ~KernelBoard();

    // Builds the board and lets the firmware load the image.
    bool power_on(std::string *error);

    // Runs until the boot thread is about to run the first instruction of
    // `symbol`, or the board stops.
    sim::RunResult run_to(const std::string &symbol);
    // Runs until ttyS0 has shown `text`, or the board stops.
    sim::RunResult run_until_console(const std::string &text);
    // Runs until the board stops (instruction limit included).
    sim::RunResult run();
    // Runs at most `insns` more instructions.
    sim::RunResult run_for(uint64_t insns);

    // The test build runs its in-kernel suites before process 1 unless this
    // turns them off; call it before the board runs.
    void skip_ktest_suites();
    // Runs the test build until its fixture has been planted in the initial
    // root: empty then, otherwise the planting's report of why it could not.
    std::string run_to_planted_fixture();

    // What ttyS0 has shown, with the line ends as "\n".
    std::string console() const;
    // The in-memory host end of ttyS0..ttyS2: what the port sent, and input for it.
    sim::SerialCapture &serial(unsigned port) { return *tty_[port]; }

    bool symbol(const std::string &name, uint32_t *addr) const;
    // Reads through the boot thread's address translation.  Fail the test
    // on an unreadable address.
    uint32_t read_u32(uint32_t va);
    std::string read_string(uint32_t va, size_t max = 8192);
    std::vector<uint8_t> read_bytes(uint32_t va, size_t len);
    uint32_t read_u32(const std::string &symbol);
    bool write(uint32_t va, const void *buf, size_t len);
    // A register of the boot thread where it stopped.
    uint32_t gpr(unsigned n);
    uint32_t cp0(unsigned reg, unsigned sel);

    // Copies a string onto the boot thread's stack, below where it stopped,
    // for a call's arguments.  Returns its guest address.
    uint32_t put_string(const std::string &s);
    // The same for any bytes, 8-byte aligned.
    uint32_t put_bytes(const void *data, size_t len);
    // Calls a kernel function on the boot thread with up to four word
    // arguments, from where the thread stopped.  StopPc when it returned
    // (v0 in *result), otherwise how the board went on.
    sim::RunResult call(const std::string &function, const std::vector<uint32_t> &args,
                        uint64_t budget, uint32_t *result = nullptr);

    sim::Board &board() { return *board_; }
    uint32_t pc();

private:
    sim::RunResult run_sliced(const std::string &text);

    sim::BoardConfig cfg_;
    std::unique_ptr<sim::Board> board_;
    std::shared_ptr<sim::SerialCapture> tty_[3];
    // Lowest byte used by put_bytes, and the board time at which it was
    // valid: once the board has run on, the boot thread may be in another
    // task or deeper in this one, so the area starts again below its stack
    // pointer of the moment rather than eating down into a stack that is no
    // longer the one stopped.
    uint32_t scratch_ = 0;
    uint64_t scratch_time_ = 0;
};

// One line that says how a run ended, for assertion messages.
std::string describe(const sim::RunResult &r);

} // namespace karvo::test
