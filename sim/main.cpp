// karvo-sim: the command line of the simulated board.
#include "core/board.h"
#include "cpu/core.h"
#include "gdb/gdb_stub.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace sim;

namespace {

// Prints the option summary; the help options send it to stdout, while the error paths send it to
// stderr before main returns 2.
void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: karvo-sim -kernel FILE [options]\n"
                 "  -kernel FILE        ELF image to boot\n"
                 "  -append \"ARGS\"      kernel command line (the firmware's BOOT_FLAGS)\n"
                 "  -m SIZE             DRAM0 size (MiB, or with a K/M/G suffix; default 256M)\n"
                 "  -m1 SIZE            DRAM1 size (default 0)\n"
                 "  -serial SPEC        stdio|pty|file:PATH|unix:PATH|none; repeat for ttyS0..ttyS2\n"
                 "                      (ttyS0 defaults to stdio)\n"
                 "  -gdb tcp::PORT      wait for gdb on localhost:PORT\n"
                 "  -seed N             seed of the thread interleaving\n"
                 "  -insn-limit N       stop after N guest instructions (exit status 4)\n"
                 "  -time-limit MS      stop after MS milliseconds of virtual time (exit status 4)\n"
                 "  -env NAME=VALUE     add a firmware environment variable (repeatable)\n"
                 "  -env-file PATH      firmware environment variables, NAME=VALUE lines\n"
                 "  -bare               no firmware: enter the image directly in kernel mode\n"
                 "  -paced / -unpaced   pace idle time to the wall clock (default: paced on a terminal)\n"
                 "  -trace              trace every instruction on stderr\n"
                 "  -cpu-rev N          PRId revision (default 0x44)\n"
                 "  -chip-id N          SoC chip number\n"
                 "  -cpu-mhz N          CPU clock in MHz, a divisor of 486 (default 486); Count runs at half\n"
                 "  -wktmr-seconds N    the wake-up timer's seconds counter at power-on (default 0)\n"
                 "  -wktmr-split-reads N  test switch: the first N late reads of the wake-up timer's\n"
                 "                      seconds have the second end right after them\n"
                 "  -halt-wake          halt arms a wake-up and cold-boots instead of ending\n"
                 "  -test-irq           map the test interrupt source (for the kernel's own tests)\n"
                 "  -no-strict-icache   instruction fetch sees stores at once\n"
                 "  -translate          run hot blocks as host code (the default on x86-64 hosts)\n"
                 "  -no-translate       interpret every instruction\n"
                 "exit status: 0 power-off, 2 bad input, 3 fatal guest state, 4 instruction limit, else the guest's\n");
}

// Reads a number in any base strtoull takes (base 0), then an optional K, M or G suffix that may
// be followed by one B or b. So "512" gives 512 << 20, "2G" gives 2 << 30 and "64kb" gives 64 <<
// 10, while "256MiB" and "12x" are refused.
bool parse_size(const char *s, uint64_t *out)
{
    char *end;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (end == s)
        return false;
    uint64_t mul = 1ull << 20;  // a bare number is MiB, as users of board emulators expect
    if (*end) {
        switch (*end) {
        case 'k': case 'K': mul = 1ull << 10; break;
        case 'm': case 'M': mul = 1ull << 20; break;
        case 'g': case 'G': mul = 1ull << 30; break;
        default: return false;
        }
        // After the unit letter only a single B or b may follow, and nothing after it.
        if (end[1] && !((end[1] == 'B' || end[1] == 'b') && !end[2]))
            return false;
    }
    *out = v * mul;
    return true;
}

// A whole decimal or 0x-prefixed number no larger than max; anything else
// (a sign, trailing text, an overflow) is refused.
bool parse_number(const char *s, uint64_t max, uint64_t *out)
{
    // strtoull would skip leading spaces and accept a sign, so requiring a digit first is what
    // refuses "-1" and " 5".
    if (!std::isdigit((unsigned char)*s))
        return false;
    errno = 0;
    char *end;
    unsigned long long v = std::strtoull(s, &end, 0);
    // errno catches an out-of-range value and *end refuses trailing text. Base 0 reads a leading 0
    // as octal: "010" gives 8, while "08" stops at the 8 and is refused.
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

// Maps one -serial argument onto a SerialSpec, with "null" taken as another name for "none"; only
// kind, and for file and unix the path, are written.
bool parse_serial(const std::string &s, SerialSpec *spec)
{
    if (s == "stdio")
        spec->kind = SerialSpec::Kind::Stdio;
    else if (s == "pty")
        spec->kind = SerialSpec::Kind::Pty;
    else if (s == "none" || s == "null")
        spec->kind = SerialSpec::Kind::None;
    else if (s.rfind("file:", 0) == 0 && s.size() > 5) {
        // Reached only when the prefix has a nonempty rest, so "file:" alone falls through to
        // false.
        spec->kind = SerialSpec::Kind::File;
        spec->path = s.substr(5);
    } else if (s.rfind("unix:", 0) == 0 && s.size() > 5) {
        spec->kind = SerialSpec::Kind::Unix;
        spec->path = s.substr(5);
    } else
        return false;
    return true;
}

// Written only from the SIGINT handler, hence volatile sig_atomic_t.
volatile sig_atomic_t g_interrupted = 0;
Board *g_board = nullptr;

// Runs in signal context: it records the interrupt and asks the board to leave its run loop, which
// main's loop sees as a Debug result.
void on_sigint(int)
{
    g_interrupted = 1;
    if (g_board)
        g_board->interrupt_run();
}

} // namespace

int main(int argc, char **argv)
{
    BoardConfig cfg;
    // The first -serial fills slot 0 because serials starts at zero, so "-serial none" alone turns
    // the console off.
    cfg.serial[0].kind = SerialSpec::Kind::Stdio;
    bool paced_given = false;
    unsigned serials = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Returns the option's argument and advances i past it, so the loop never reads it as an
        // option; a missing argument ends the program with status 2.
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "karvo-sim: %s needs %s\n", a.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        uint64_t n;
        // Parses with parse_number and prints the complaint itself, naming the range unless any
        // 64-bit value is allowed; callers then return 2.
        auto number = [&](const char *text, uint64_t max, uint64_t *out) {
            if (parse_number(text, max, out))
                return true;
            if (max == UINT64_MAX)
                std::fprintf(stderr, "karvo-sim: %s wants a number, not '%s'\n", a.c_str(), text);
            else
                std::fprintf(stderr, "karvo-sim: %s wants a number from 0 to %llu, not '%s'\n", a.c_str(),
                             (unsigned long long)max, text);
            return false;
        };
        if (a == "-kernel") {
            cfg.kernel_path = value("a file");
        } else if (a == "-append") {
            cfg.append = value("the arguments");
            cfg.append_given = true;
        } else if (a == "-m" || a == "-m1") {
            uint64_t sz;
            if (!parse_size(value("a size"), &sz)) {
                std::fprintf(stderr, "karvo-sim: bad size for %s\n", a.c_str());
                return 2;
            }
            (a == "-m" ? cfg.dram0_size : cfg.dram1_size) = sz;
        } else if (a == "-serial") {
            // Each -serial fills the next of the three slots in order, so a fourth is an error.
            if (serials >= 3) {
                std::fprintf(stderr, "karvo-sim: at most three -serial ports (ttyS0..ttyS2)\n");
                return 2;
            }
            if (!parse_serial(value("a back end"), &cfg.serial[serials])) {
                // argv[i] is the rejected argument here because value already advanced i.
                std::fprintf(stderr, "karvo-sim: bad serial back end '%s'\n", argv[i]);
                return 2;
            }
            serials++;
        } else if (a == "-gdb") {
            cfg.gdb = value("tcp::PORT");
        } else if (a == "-seed") {
            if (!number(value("a number"), UINT64_MAX, &n))
                return 2;
            cfg.seed = n;
        } else if (a == "-insn-limit") {
            if (!number(value("a number"), UINT64_MAX, &n))
                return 2;
            cfg.insn_limit = n;
        } else if (a == "-time-limit") {
            // The bound keeps the count times 10^9 within 64 bits.
            if (!number(value("a number"), UINT64_MAX / 1000000000ull, &n))
                return 2;
            cfg.time_limit_ms = n;
        } else if (a == "-env") {
            std::string kv = value("NAME=VALUE");
            // Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" gives A an empty value;
            // eq == 0 refuses an empty name. Pairs are appended in command-line order and
            // duplicates are kept.
            size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "karvo-sim: -env wants NAME=VALUE\n");
                return 2;
            }
            cfg.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "-env-file") {
            cfg.env_file = value("a file");
        } else if (a == "-bare") {
            cfg.bare = true;
        } else if (a == "-paced") {
            // The last of -paced and -unpaced wins, and either one skips the terminal check below.
            cfg.paced = true;
            paced_given = true;
        } else if (a == "-unpaced") {
            cfg.paced = false;
            paced_given = true;
        } else if (a == "-trace") {
            cfg.trace = true;
        } else if (a == "-cpu-rev") {
            // The revision must fit in one byte, 0 to 0xff.
            if (!number(value("a number"), 0xff, &n))
                return 2;
            cfg.cpu_revision = (uint32_t)n;
        } else if (a == "-cpu-mhz") {
            // Zero is refused before the modulo, so it never divides by zero; 243 and 162 divide
            // 486 and are taken, 200 is not.
            if (!number(value("a number"), 486, &n) || n == 0 || 486 % n != 0) {
                std::fprintf(stderr, "karvo-sim: -cpu-mhz must divide 486\n");
                return 2;
            }
            cfg.cpu_mhz = (uint32_t)n;
        } else if (a == "-wktmr-seconds") {
            if (!number(value("a number"), UINT32_MAX, &n))
                return 2;
            cfg.wktmr_seconds = (uint32_t)n;
        } else if (a == "-wktmr-split-reads") {
            if (!number(value("a number"), UINT32_MAX, &n))
                return 2;
            cfg.wktmr_split_reads = (uint32_t)n;
        } else if (a == "-chip-id") {
            if (!number(value("a number"), UINT32_MAX, &n))
                return 2;
            cfg.chip_id = (uint32_t)n;
        } else if (a == "-halt-wake") {
            cfg.model_halt_wake = true;
        } else if (a == "-test-irq") {
            cfg.test_irq = true;
        } else if (a == "-translate") {
            cfg.translate = true;
        } else if (a == "-no-translate") {
            cfg.translate = false;
        } else if (a == "-no-strict-icache") {
            cfg.strict_icache = false;
        } else if (a == "-h" || a == "-help" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "karvo-sim: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (cfg.kernel_path.empty()) {
        usage(stderr);
        return 2;
    }
    // With no pacing option, pacing follows whether stdin is a terminal.
    if (!paced_given)
        cfg.paced = isatty(STDIN_FILENO);

    Board board(cfg, true);
    std::string error;
    // power_on runs only if init succeeds, and whichever fails leaves its reason in error.
    if (!board.init(&error) || !board.power_on(&error)) {
        std::fprintf(stderr, "karvo-sim: %s\n", error.c_str());
        return 2;
    }
    // Only a notice: the board still runs and enters the image directly.
    if (!board.firmware() && !cfg.bare)
        board.log("karvo-sim: no firmware on this board yet: entering the image directly");

    // Set before the SIGINT handler is installed so that the handler can reach the board; a Ctrl-C
    // before this point only sets the flag.
    g_board = &board;
    std::signal(SIGINT, on_sigint);

    // With a debugger, the gdb stub owns the run loop; its result maps to the exit status the same
    // way as the plain path below.
    if (!cfg.gdb.empty()) {
        GdbStub gdb(board);
        if (!gdb.listen(cfg.gdb, &error)) {
            std::fprintf(stderr, "karvo-sim: %s\n", error.c_str());
            return 2;
        }
        RunResult r = gdb.serve();  // reports how the board ended itself
        std::fflush(stdout);
        return exit_status(r.why, r.status);
    }

    for (;;) {
        RunResult r = board.run();
        // Without a debugger a Debug result comes from Ctrl-C; 130 is the usual status of a
        // process ended by SIGINT.
        if (r.kind == RunResult::Kind::Debug) {
            // Ctrl-C without a debugger: say where the guest is and stop.
            std::fprintf(stderr, "karvo-sim: interrupted after %llu instructions\n%s",
                         (unsigned long long)board.instructions(), board.where().c_str());
            return 130;
        }
        // Guest output on stdout is flushed first, so the end message on stderr appears after it.
        std::fflush(stdout);
        if (!r.message.empty()) {
            std::fputs(r.message.c_str(), stderr);
            // Ends the line even when the message came without a newline.
            if (r.message.back() != '\n')
                std::fputc('\n', stderr);
        }
        // exit_status maps why the run ended, and the guest's own status, to the process status
        // listed in the usage text.
        return exit_status(r.why, r.status);
    }
}
