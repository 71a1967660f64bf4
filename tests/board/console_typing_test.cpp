// Typing on ttyS0 while the kernel prints on it.  The console puts each log
// record out at the line's rate, which for a long record lasts far longer
// than the 16-byte receive FIFO holds input at the same rate; what the host
// types meanwhile must still reach the reader whole, with no overrun
// counted.  During an oops the console write stays on its own: it prints
// the record before printk returns and leaves the receiver alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

const char kTyped[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string typed_text(size_t length)
{
    std::string s;
    for (size_t i = 0; i < length; i++)
        s.push_back(kTyped[i % 62]);
    return s;
}

struct TypingRun {
    const char *name;
    const char *console; // the boot flags before rdinit=
    unsigned lines;      // records the program's child writes to /dev/kmsg
    unsigned length;     // bytes the host types
    uint64_t seed;       // how the hardware threads interleave
};

class ConsoleTyping : public testing::TestWithParam<TypingRun> {};

// The program (user/programs/console-typing.c) reads ttyS0 raw while its
// child writes long lines to /dev/kmsg; the host types once the first of
// them shows on the wire.
TEST_P(ConsoleTyping, EveryByteTypedDuringABurstReachesTheReader)
{
    const TypingRun &run = GetParam();
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = std::string(run.console) + "rdinit=/tests/console-typing -- " + std::to_string(run.lines) +
                    " " + std::to_string(run.length);
    setup.cmdline_given = true;
    setup.insn_limit = 20'000'000'000ull;
    setup.seed = run.seed;
    KernelBoard k(setup);
    std::string error;
    ASSERT_TRUE(k.power_on(&error)) << error;
    k.skip_ktest_suites();
    if (std::string why = k.run_to_planted_fixture(); !why.empty())
        GTEST_SKIP() << why;

    sim::RunResult end;
    auto run_until = [&](auto &&done) {
        for (uint64_t spent = 0; spent < setup.insn_limit; spent += 1'000'000) {
            end = k.run_for(1'000'000);
            if (done() || end.kind != sim::RunResult::Kind::Budget)
                return done();
        }
        return false;
    };
    const std::string last = "typing-burst " + std::to_string(run.lines - 1) + ":";
    ASSERT_TRUE(run_until([&] { return k.console().find("typing-burst 0:") != std::string::npos; }))
        << describe(end) << "\n" << k.console();
    const std::string text = typed_text(run.length);
    k.serial(0).feed(text);
    // The port takes the input at the line's rate; all of it must have gone
    // in while the burst was still going out, or the run shows nothing.
    ASSERT_TRUE(run_until([&] { return k.serial(0).pending() == 0; })) << k.console();
    ASSERT_EQ(k.console().find(last), std::string::npos) << "the burst ended before the typing did";

    ASSERT_TRUE(run_until([&] { return k.console().find("Rebooting in") != std::string::npos; }))
        << k.console();
    std::string out = k.console();
    size_t at = out.find("typing: ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string result = out.substr(at, out.find('\n', at) - at);
    int got = -1, length = -1, differ = -2, overrun = -1, buf_overrun = -1, rx = -1;
    ASSERT_EQ(std::sscanf(result.c_str(),
                          "typing: got %d of %d, first difference at %d, overrun %d, buffer overrun %d, rx %d", &got,
                          &length, &differ, &overrun, &buf_overrun, &rx),
              6)
        << result;
    EXPECT_EQ(got, (int)run.length) << result;
    EXPECT_EQ(differ, -1) << result;
    EXPECT_EQ(overrun, 0) << result;
    EXPECT_EQ(buf_overrun, 0) << result;
    EXPECT_EQ(rx, (int)run.length) << result;
    EXPECT_EQ(init_exit_status(out), 0) << out;
    // The burst itself went out whole, every record in order.
    size_t from = 0;
    for (unsigned i = 0; i < run.lines; i++) {
        std::string head = "typing-burst " + std::to_string(i) + ":";
        std::string fill;
        for (unsigned j = 0; j < 900; j++)
            fill.push_back((char)('a' + (i + j) % 26));
        size_t p = out.find(head + fill + "\n", from);
        ASSERT_NE(p, std::string::npos) << "record " << i << " missing or damaged";
        from = p + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ConsoleTyping,
                         testing::Values(TypingRun{"OneCpu", kConsoleOneCpu.c_str(), 8, 400, 0},
                                         TypingRun{"TwoCpus", kConsoleTwoCpus.c_str(), 8, 400, 0},
                                         TypingRun{"TwoCpusSeed1", kConsoleTwoCpus.c_str(), 8, 400, 1},
                                         TypingRun{"TwoCpusSeed2", kConsoleTwoCpus.c_str(), 8, 400, 2}),
                         [](const testing::TestParamInfo<TypingRun> &i) { return std::string(i.param.name); });

// The harness's own line calls (drivers/tty/tests/serial_wire.cpp) on ttyS0:
// the line open raw, the host typing, and one long printk from the boot
// thread while the text comes in.
constexpr uint32_t B115200 = 0x1002, CS8 = 0x30, CREAD = 0x80, CLOCAL = 0x800;
constexpr uint32_t TIOCGICOUNT = 0x5492;

struct Icount {
    int32_t cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun, reserved[9];
};
static_assert(sizeof(Icount) == 80);

TEST(ConsoleTypingOops, AnOopsPrintsAtOnceAndLeavesTheReceiverAlone)
{
    struct Case {
        bool oops;
    } cases[] = {{false}, {true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oops ? "oops in progress" : "no oops");
        BootSetup setup;
        setup.kernel = KARVO_TEST_KERNEL_ELF;
        setup.cmdline = kConsoleOneCpu;
        setup.cmdline_given = true;
        setup.insn_limit = 40'000'000'000ull;
        KernelBoard k(setup);
        std::string error;
        ASSERT_TRUE(k.power_on(&error)) << error;
        ASSERT_EQ(k.run_to("ktest_run_ktap").kind, sim::RunResult::Kind::StopPc);

        constexpr unsigned kBuf = 1024;
        uint32_t buf = k.put_bytes(std::string(kBuf, '\0').data(), kBuf);
        uint32_t icount_buf = k.put_bytes(std::string(sizeof(Icount), '\0').data(), sizeof(Icount));
        // A record of 600 characters lasts over 50 ms on the wire; the 64
        // typed bytes come in during its first 6 ms.
        std::string line(600, 'p');
        line += "\n";
        uint32_t fmt = k.put_string(line);
        auto call = [&](const std::string &fn, const std::vector<uint32_t> &args) {
            uint32_t got = 0;
            sim::RunResult r = k.call(fn, args, 8'000'000'000ull, &got);
            EXPECT_EQ(r.kind, sim::RunResult::Kind::StopPc) << fn << ": " << describe(r);
            return (int32_t)got;
        };
        int32_t fd = call("serial_wire_open", {0, B115200 | CS8 | CREAD | CLOCAL, 0});
        ASSERT_GE(fd, 0);
        // Whatever the boot still had to print goes out first.
        size_t last = 0;
        for (int i = 0; i < 100 && k.console().size() != last; i++) {
            last = k.console().size();
            call("serial_wire_sleep", {50});
        }
        call("serial_wire_read", {(uint32_t)fd, buf, kBuf, 0});
        ASSERT_EQ(call("serial_wire_ioctl", {(uint32_t)fd, TIOCGICOUNT, icount_buf}), 0);
        Icount before{};
        std::vector<uint8_t> b = k.read_bytes(icount_buf, sizeof(Icount));
        std::memcpy(&before, b.data(), sizeof(Icount));

        uint32_t oops_addr;
        ASSERT_TRUE(k.symbol("oops_in_progress", &oops_addr));
        uint32_t oops = c.oops ? 1 : 0;
        ASSERT_TRUE(k.write(oops_addr, &oops, sizeof(oops)));
        const std::string text = typed_text(64);
        k.serial(0).feed(text);
        size_t shown = k.console().size();
        call("printk", {fmt});
        // printk returned with the record on the wire: the console printed
        // it in the caller, not later.
        EXPECT_NE(k.console().find(line, shown), std::string::npos);
        oops = 0;
        ASSERT_TRUE(k.write(oops_addr, &oops, sizeof(oops)));

        int32_t n = call("serial_wire_read", {(uint32_t)fd, buf, kBuf, 100});
        ASSERT_GE(n, 0);
        std::vector<uint8_t> g = k.read_bytes(buf, (size_t)n);
        std::string got(g.begin(), g.end());
        ASSERT_EQ(call("serial_wire_ioctl", {(uint32_t)fd, TIOCGICOUNT, icount_buf}), 0);
        Icount after{};
        b = k.read_bytes(icount_buf, sizeof(Icount));
        std::memcpy(&after, b.data(), sizeof(Icount));
        if (!c.oops) {
            EXPECT_EQ(got, text);
            EXPECT_EQ(after.overrun - before.overrun, 0);
        } else {
            // Only what the receive FIFO held when the write was done; the
            // rest was lost on the line, counted, and marked in the input
            // (raw, the mark of an overrun reads as a NUL).
            std::string kept;
            for (char ch : got)
                if (ch != '\0')
                    kept.push_back(ch);
            EXPECT_NE(got.find('\0'), std::string::npos);
            EXPECT_LT(kept.size(), text.size());
            EXPECT_EQ(kept, text.substr(0, kept.size()));
            EXPECT_GT(after.overrun - before.overrun, 0);
        }
        EXPECT_EQ(call("serial_wire_close", {(uint32_t)fd}), 0);
    }
}

} // namespace
} // namespace karvo::test
