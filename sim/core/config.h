#pragma once
// Everything the command line (or a test) sets about one board.  The CPU side
// and the SoC side each add their own fields; defaults are a plain board.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class SerialCapture;

struct SerialSpec {
    enum class Kind { None, Stdio, Pty, File, Unix, Capture };
    Kind kind = Kind::None;
    std::string path;  // File and Unix back ends
    std::shared_ptr<SerialCapture> capture;  // Capture back end: shared with the harness
};

struct BoardConfig {
    // Image and boot.
    std::string kernel_path;
    bool bare = false;            // no firmware: enter the ELF at its entry in kernel mode
    std::string append;           // -append: becomes BOOT_FLAGS
    bool append_given = false;
    uint32_t seal = 0x51424631;   // "QBF1", most significant byte first
    std::vector<std::pair<std::string, std::string>> env;  // -env NAME=VALUE, in order
    std::string env_file;         // -env-file PATH: NAME=VALUE lines

    // Memory.
    uint64_t dram0_size = 256ull << 20;
    uint64_t dram1_size = 0;

    // Serial ports ttyS0..ttyS2.
    SerialSpec serial[3];

    // Execution.
    uint64_t seed = 0;
    uint64_t insn_limit = 0;      // 0: no limit
    uint64_t time_limit_ms = 0;   // virtual milliseconds; 0: no limit
    bool paced = false;           // pace idle time to the wall clock
    bool strict_icache = true;    // fetch sees stores only after the kernel's flushes
    bool translate = true;        // run hot blocks as host code (where the host has a translator)
    bool trace = false;
    uint32_t cpu_revision = 0x44; // PRId revision; 0x40-0x6f have the extended segments
    // The CPU clock in MHz; it must divide the board's 486 MHz time base,
    // on which Count runs at half the CPU clock and the wake-up timer at 27 MHz.
    uint32_t cpu_mhz = 486;
    std::string gdb;              // "tcp::PORT" or empty

    // SoC.
    uint32_t chip_id = 0;         // 0: this family's own chip number
    bool model_halt_wake = false; // halt arms a wake-up and cold-boots instead of ending
    uint32_t wktmr_seconds = 0;   // the wake-up timer's seconds counter at power-on
    // Test switch: the first reads of the seconds counter late in a second
    // bring the boundary forward to just after the read, so that the next
    // register read (the prescaler) already belongs to the new second.
    uint32_t wktmr_split_reads = 0;
    bool test_irq = false;        // map the test interrupt source (board::kTestIrqBase)
};

} // namespace sim
