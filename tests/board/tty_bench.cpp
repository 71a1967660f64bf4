// tty-bench [lines]: guest instructions per byte written to ttyS0 through the
// console and through a tty write on its node, per byte written through
// N_TTY's write to a loopback line, and per byte written through N_TTY to
// ttyS2 and out by the 8250's transmit interrupt, on the kernel's test
// build booted to the end of its suites.
// Part of `make bench`.
#include <cstdio>
#include <cstdlib>

#include "kernel_board.h"

using karvo::test::BootSetup;
using karvo::test::KernelBoard;

namespace {

// Instructions of one call of `fn` with `arg`, or 0 when it did not return.
uint64_t measure(KernelBoard &k, const char *fn, uint32_t arg, uint32_t *result)
{
    uint64_t start = k.board().instructions();
    sim::RunResult r = k.call(fn, {arg}, 20'000'000'000ull, result);
    if (r.kind != sim::RunResult::Kind::StopPc)
        return 0;
    return k.board().instructions() - start;
}

uint64_t measure2(KernelBoard &k, const char *fn, uint32_t a, uint32_t b, uint32_t *result)
{
    uint64_t start = k.board().instructions();
    sim::RunResult r = k.call(fn, {a, b}, 40'000'000'000ull, result);
    if (r.kind != sim::RunResult::Kind::StopPc)
        return 0;
    return k.board().instructions() - start;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned lines = argc > 1 ? (unsigned)std::strtoul(argv[1], nullptr, 0) : 64;
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    // One CPU, for figures comparable with the earlier ones.
    setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200 nr_cpus=1";
    setup.cmdline_given = true;
    setup.insn_limit = 80'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "tty-bench: %s\n", error.c_str());
        return 2;
    }
    uint32_t sym;
    if (!k.symbol("tty_bench_console", &sym) || !k.symbol("tty_bench_write", &sym)) {
        std::fprintf(stderr, "tty-bench: the image has no benchmark entry\n");
        return 2;
    }
    if (k.run_to("ktest_ktap_finished").kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "tty-bench: the test build did not finish its suites\n");
        return 1;
    }
    uint32_t got = 0;
    // Each console line is 64 bytes of text; the log adds its time stamp.
    uint64_t base = measure(k, "tty_bench_console", 0, &got);
    uint64_t con = measure(k, "tty_bench_console", lines, &got);
    if (!base || !con || got != lines) {
        std::fprintf(stderr, "tty-bench: the console calls did not return\n");
        return 1;
    }
    uint64_t wbase = measure(k, "tty_bench_write", 0, &got);
    uint64_t w = measure(k, "tty_bench_write", lines * 64, &got);
    if (!wbase || !w || got != lines * 64) {
        std::fprintf(stderr, "tty-bench: the tty writes did not return\n");
        return 1;
    }
    // ttyS2 opened under N_TTY; the writes wait until the last byte left.
    uint32_t tty = 0;
    if (k.call("serial_line_open", {2}, 4'000'000'000ull, &tty).kind != sim::RunResult::Kind::StopPc || !tty) {
        std::fprintf(stderr, "tty-bench: ttyS2 did not open\n");
        return 1;
    }
    uint32_t sbase_got = 0, s_got = 0;
    size_t before = k.serial(2).output().size(); // the suites' own test text
    uint64_t sstart = k.board().instructions();
    if (k.call("serial_line_write", {tty, 0}, 4'000'000'000ull, &sbase_got).kind != sim::RunResult::Kind::StopPc) {
        std::fprintf(stderr, "tty-bench: the serial write did not return\n");
        return 1;
    }
    uint64_t sbase = k.board().instructions() - sstart;
    sstart = k.board().instructions();
    if (k.call("serial_line_write", {tty, lines * 64}, 40'000'000'000ull, &s_got).kind !=
            sim::RunResult::Kind::StopPc ||
        s_got != lines * 64) {
        std::fprintf(stderr, "tty-bench: the serial write did not return\n");
        return 1;
    }
    uint64_t sw = k.board().instructions() - sstart;
    // ONLCR turns each line end into two bytes on the wire.
    if (k.serial(2).output().size() - before != lines * 65) {
        std::fprintf(stderr, "tty-bench: ttyS2 sent %zu bytes, not %u\n", k.serial(2).output().size() - before,
                     lines * 65);
        return 1;
    }
    // The text must have reached the port, not only the log.
    if (k.console().find("tty-bench 0123456789abcdef") == std::string::npos) {
        std::fprintf(stderr, "tty-bench: the console text never reached ttyS0\n");
        return 1;
    }
    // ttyS0 itself as a program writes to it: its node, N_TTY with ONLCR,
    // the serial core's ring and the transmit interrupt, beside the console.
    size_t con_before = k.console().size();
    constexpr uint32_t B115200 = 0x1002, CS8 = 0x30, CREAD = 0x80, CLOCAL = 0x800;
    uint32_t fd = 0;
    if (k.call("serial_wire_open", {0, B115200 | CS8 | CREAD | CLOCAL, 0}, 4'000'000'000ull, &fd).kind !=
            sim::RunResult::Kind::StopPc ||
        (int32_t)fd < 0) {
        std::fprintf(stderr, "tty-bench: ttyS0 did not open: %d\n", (int32_t)fd);
        return 1;
    }
    uint32_t t_got = 0;
    uint64_t tbase = measure2(k, "serial_wire_write_lines", fd, 0, &t_got);
    uint64_t tw = measure2(k, "serial_wire_write_lines", fd, lines * 64, &t_got);
    if (!tbase || !tw || t_got != lines * 64) {
        std::fprintf(stderr, "tty-bench: the ttyS0 writes did not return\n");
        return 1;
    }
    std::string s0 = k.console().substr(con_before);
    if (s0.find(std::string(63, 'w') + "\n") == std::string::npos) {
        std::fprintf(stderr, "tty-bench: the tty write never reached ttyS0\n");
        return 1;
    }
    std::printf("tty-bench: %.1f guest instructions per byte of console text to ttyS0 (%u lines of 64)\n",
                (double)(con - base) / (lines * 64.0), lines);
    std::printf("tty-bench: %.1f guest instructions per byte through an N_TTY write with output processing\n",
                (double)(w - wbase) / (lines * 64.0));
    std::printf("tty-bench: %.1f guest instructions per byte through N_TTY and the 8250 transmit interrupt to "
                "ttyS2 (waiting included)\n",
                (double)(sw - sbase) / (lines * 64.0));
    std::printf("tty-bench: %.1f guest instructions per byte of a tty write to ttyS0 through its node "
                "(waiting included)\n",
                (double)(tw - tbase) / (lines * 64.0));
    return 0;
}
