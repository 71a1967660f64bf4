// The serial line from the host's end of ttyS2: the frames the port runs
// at the settings the tty gave it, what framing, parity, break and overrun
// errors become under each input mode, the counters that record them
// (TIOCGICOUNT and /proc/tty/driver/serial), and flow control both ways.
#include <gtest/gtest.h>

#include <string>

#include "cpu/core.h"
#include "kernel_board.h"
#include "soc/uart.h"

namespace karvo::test {
namespace {

// The guest's termios values.
constexpr uint32_t IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, IXON = 0x400,
                   IXOFF = 0x1000;
constexpr uint32_t B0 = 0, B115200 = 0x1002, CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100,
                   PARODD = 0x200, CLOCAL = 0x800, CRTSCTS = 0x80000000u;
constexpr uint32_t TIOCGICOUNT = 0x5492;
// The host end's framing, as 16550 LCR bits.
constexpr uint8_t k8N1 = 0x03, k7O1 = 0x0a, k7E1 = 0x1a, k8E1 = 0x1b, k8O2 = 0x0f;
// What the UART model takes as a line error in fed input.
constexpr uint8_t kOverrun = 0x02, kParity = 0x04, kBreak = 0x10 | 0x08;
constexpr unsigned kLine = 2;

struct Icount {
    int32_t cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun, reserved[9];
};
static_assert(sizeof(Icount) == 80);

class Wire {
public:
    Wire()
    {
        BootSetup setup;
        setup.kernel = KARVO_TEST_KERNEL_ELF;
        setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
        setup.cmdline_given = true;
        setup.insn_limit = 40'000'000'000ull;
        k_ = std::make_unique<KernelBoard>(setup);
        std::string error;
        ok_ = k_->power_on(&error);
        EXPECT_TRUE(ok_) << error;
        // Stopped where the suites would start: the drivers are up and
        // nothing has opened ttyS2.
        if (ok_)
            ok_ = k_->run_to("ktest_run_ktap").kind == sim::RunResult::Kind::StopPc;
        EXPECT_TRUE(ok_);
        if (ok_)
            uart_ = dynamic_cast<sim::Uart16550 *>(k_->board().device_named("ttyS2"));
        ok_ = ok_ && uart_;
        // One buffer for every call, below the boot thread's stack pointer:
        // the calls run on what is left of that kernel stack beneath it.
        if (ok_)
            buf_ = k_->put_bytes(std::string(kBuf + kSmall, '\0').data(), kBuf + kSmall);
    }
    bool ok() const { return ok_; }
    KernelBoard &k() { return *k_; }
    sim::SerialCapture &host() { return k_->serial(kLine); }
    sim::Uart16550 &uart() { return *uart_; }

    int32_t call(const std::string &fn, const std::vector<uint32_t> &args)
    {
        uint32_t got = 0;
        sim::RunResult r = k_->call(fn, args, 8'000'000'000ull, &got);
        EXPECT_EQ(r.kind, sim::RunResult::Kind::StopPc)
            << fn << ": " << describe(r) << " at " << k_->board().symbolize(k_->board().core().tp(0).pc());
        return (int32_t)got;
    }
    int32_t open(uint32_t cflag, uint32_t iflag) { return call("serial_wire_open", {kLine, cflag, iflag}); }
    std::string read(int32_t fd, int ms, unsigned max = kBuf)
    {
        uint32_t buf = buf_;
        int32_t n = call("serial_wire_read", {(uint32_t)fd, buf, max, (uint32_t)ms});
        EXPECT_GE(n, 0);
        if (n <= 0)
            return "";
        std::vector<uint8_t> b = k_->read_bytes(buf, (size_t)n);
        return std::string(b.begin(), b.end());
    }
    int32_t write(int32_t fd, const std::string &s)
    {
        uint32_t buf = put(buf_, s.data(), s.size());
        return call("serial_wire_write", {(uint32_t)fd, buf, (uint32_t)s.size()});
    }
    void sleep(int ms) { call("serial_wire_sleep", {(uint32_t)ms}); }
    // Until the kernel log has said what the boot still had to say: the
    // console writes with interrupts masked, and at the same rate as this
    // line a 40-character message outlasts the receive FIFO.
    void until_log_quiet()
    {
        size_t last = 0;
        for (int i = 0; i < 100 && k_->console().size() != last; i++) {
            last = k_->console().size();
            sleep(50);
        }
    }
    void close(int32_t fd) { EXPECT_EQ(call("serial_wire_close", {(uint32_t)fd}), 0); }
    Icount icount(int32_t fd)
    {
        Icount c{};
        uint32_t buf = put(buf_ + kBuf, &c, sizeof(c));
        EXPECT_EQ(call("serial_wire_ioctl", {(uint32_t)fd, TIOCGICOUNT, buf}), 0);
        std::vector<uint8_t> b = k_->read_bytes(buf, sizeof(c));
        memcpy(&c, b.data(), sizeof(c));
        return c;
    }
    std::string proc(const std::string &name)
    {
        uint32_t path = put(buf_ + kBuf, name.c_str(), name.size() + 1);
        uint32_t buf = buf_;
        int32_t n = call("serial_wire_read_proc", {path, buf, kBuf});
        EXPECT_GE(n, 0) << name;
        if (n <= 0)
            return "";
        std::vector<uint8_t> b = k_->read_bytes(buf, (size_t)n);
        return std::string(b.begin(), b.end());
    }

private:
    static constexpr unsigned kBuf = 1024, kSmall = 128;
    uint32_t put(uint32_t va, const void *data, size_t len)
    {
        EXPECT_TRUE(len <= kBuf && k_->board().core().tp(0).write_virt(va, data, len));
        return va;
    }

    std::unique_ptr<KernelBoard> k_;
    sim::Uart16550 *uart_ = nullptr;
    uint32_t buf_ = 0;
    bool ok_ = false;
};

std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x ", c);
        out += b;
    }
    return out;
}

// One thing the host sends: text in a framing of its own, or one
// character with line errors the UART model reports as they are.
struct Sent {
    std::string text;
    uint8_t frame = 0;   // LCR bits; 0 with `errors`
    uint8_t errors = 0;
};

Sent framed(const std::string &text, uint8_t lcr) { return Sent{text, lcr, 0}; }
Sent faulty(char c, uint8_t errors) { return Sent{std::string(1, c), 0, errors}; }

TEST(SerialWire, LineErrorsBecomeWhatTheInputModeAsks)
{
    Wire w;
    ASSERT_TRUE(w.ok());
    const uint32_t base = B115200 | CREAD | CLOCAL;
    struct Case {
        const char *what;
        uint32_t cflag, iflag;
        // The frame the port must then run.
        unsigned bits;
        char parity;
        unsigned stop_half_bits;
        std::vector<Sent> sent;
        std::string want;
    } cases[] = {
        {"8N1, no checks: the bad character passes, a break reads as NUL", base | CS8, 0, 8, 'N', 2,
         {framed("a", k8N1), faulty('p', kParity), faulty(0, kBreak), framed("z", k8N1)},
         std::string("ap\0z", 4)},
        {"7E1 with INPCK: a parity and a framing error each read as NUL", base | CS7 | PARENB, INPCK, 7, 'E', 2,
         {framed("A", k7O1), framed("A", k8E1), framed("B", k7E1)}, std::string("\0\0B", 3)},
        {"7E1 with INPCK and PARMRK: errors and the break are marked", base | CS7 | PARENB, INPCK | PARMRK, 7, 'E', 2,
         {framed("A", k7O1), framed("A", k8E1), faulty(0, kBreak), framed("C", k7E1)},
         std::string("\377\0A\377\0A\377\0\0C", 10)},
        {"8O2 with INPCK, PARMRK, IGNBRK: the break is dropped, a real 0377 doubled", base | CS8 | PARENB | PARODD | CSTOPB,
         INPCK | PARMRK | IGNBRK, 8, 'O', 4,
         {faulty(0, kBreak), framed("\377", k8O2), framed("C", k8E1), framed("k", k8O2)},
         std::string("\377\377\377\0Ck", 6)},
        {"8N1 with INPCK and IGNPAR: bad characters are dropped", base | CS8, INPCK | IGNPAR, 8, 'N', 2,
         {faulty('p', kParity), framed("A", k8E1), framed("k", k8N1), faulty(0, kBreak)}, std::string("k\0", 2)},
        {"8N1 with BRKINT: the break flushes what came before it", base | CS8, BRKINT, 8, 'N', 2,
         {framed("before", k8N1), faulty(0, kBreak), framed("after", k8N1)}, "after"},
        // Raw input that no check applies to is copied as it came, flags
        // unread: the overrun's marker byte is a NUL after its character.
        {"8N1 raw: an overrun's marker reads as NUL", base | CS8, 0, 8, 'N', 2,
         {faulty('o', kOverrun), framed("k", k8N1)}, std::string("o\0k", 3)},
        {"8N1 with INPCK: an overrun is only reported", base | CS8, INPCK, 8, 'N', 2,
         {faulty('o', kOverrun), framed("k", k8N1)}, "ok"},
    };

    int32_t first = w.open(base | CS8, 0);
    ASSERT_GE(first, 0);
    Icount before = w.icount(first);
    w.close(first);
    int rx = 0, parity = 0, frame = 0, brk = 0, overrun = 0;
    for (const Case &c : cases) {
        int32_t fd = w.open(c.cflag, c.iflag);
        ASSERT_GE(fd, 0) << c.what;
        sim::Uart16550::Frame f = w.uart().frame();
        EXPECT_EQ(f.data_bits, c.bits) << c.what;
        EXPECT_EQ(f.parity, c.parity) << c.what;
        EXPECT_EQ(f.stop_half_bits, c.stop_half_bits) << c.what;
        EXPECT_EQ(f.divisor, 44u) << c.what;  // 81 MHz / 16 / 44: 115200 within 0.2%
        for (const Sent &s : c.sent) {
            if (s.frame)
                w.host().feed_framed(s.text, s.frame);
            else
                w.host().feed_error((uint8_t)s.text[0], s.errors);
            rx += (int)s.text.size();
            for (char ch : s.text) {
                (void)ch;
                if (s.errors == kParity)
                    parity++;
                if (s.errors == kBreak)
                    brk++;
                if (s.errors == kOverrun)
                    overrun++;
                // A peer's framing that differs from the port's: which error
                // it makes is the model's own test; here only how many.
            }
        }
        std::string got = w.read(fd, 30);
        EXPECT_EQ(hex(got), hex(c.want)) << c.what;
        w.close(fd);
    }
    // Mismatched frames above: 7O1 A twice (parity), 8E1 A on 7E1 twice
    // (framing), 8E1 C on 8O2 (parity), 8E1 A on 8N1 (framing).
    parity += 3;
    frame += 3;

    int32_t fd = w.open(base | CS8, 0);
    ASSERT_GE(fd, 0);
    Icount after = w.icount(fd);
    EXPECT_EQ(after.rx - before.rx, rx);
    EXPECT_EQ(after.parity - before.parity, parity);
    EXPECT_EQ(after.frame - before.frame, frame);
    EXPECT_EQ(after.brk - before.brk, brk);
    EXPECT_EQ(after.overrun - before.overrun, overrun);

    // The driver's own file shows the same counters, and the line's modem
    // lines: the outputs raised by the open, the host's inputs.
    std::string proc = w.proc("tty/driver/serial");
    ASSERT_EQ(proc.rfind("serinfo:1.0 driver revision:\n", 0), 0u) << proc;
    char want[256];
    snprintf(want, sizeof(want),
             "\n2: uart:16550A mmio:0x10406880 irq:64 tx:%d rx:%d fe:%d pe:%d brk:%d oe:%d RTS|CTS|DTR|DSR|CD\n",
             after.tx, after.rx, after.frame, after.parity, after.brk, after.overrun);
    EXPECT_NE(proc.find(want), std::string::npos) << want << "in\n" << proc;
    EXPECT_NE(proc.find("\n0: uart:16550A mmio:0x10406800 irq:62 tx:"), std::string::npos) << proc;
    // The slot without hardware shows neither counters nor lines.
    size_t slot = proc.find("\n3: uart:unknown ");
    ASSERT_NE(slot, std::string::npos) << proc;
    std::string line3 = proc.substr(slot + 1, proc.find('\n', slot + 1) - slot - 1);
    EXPECT_EQ(line3.find(" tx:"), std::string::npos) << line3;
    w.close(fd);
}

TEST(SerialWire, HardwareFlowControlStopsBothWays)
{
    Wire w;
    ASSERT_TRUE(w.ok());
    int32_t fd = w.open(B115200 | CS8 | CREAD | CLOCAL | CRTSCTS, IXOFF);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(w.host().rts());
    EXPECT_TRUE(w.host().dtr());

    // The host drops CTS: nothing leaves until it raises it again.
    w.host().set_cts(false);
    w.sleep(2);
    const std::string text = "held back by the host's clear-to-send line";
    EXPECT_EQ(w.write(fd, text), (int32_t)text.size());
    w.sleep(20);
    EXPECT_EQ(w.host().output(), "");
    w.host().set_cts(true);
    w.sleep(20);
    EXPECT_EQ(w.host().output(), text);
    w.host().clear_output();

    // A reader that does not keep up: the line discipline's buffer nears
    // full, the port drops RTS and, with IXOFF, sends STOP; the host, which
    // obeys RTS, holds the rest back.
    std::string flood;
    for (int i = 0; flood.size() < 4600; i++)
        flood += "line " + std::to_string(i) + " of a long paste from the host\n";
    // Interrupts feed the entropy pool, whose first report on the console
    // would otherwise land in the middle of the paste.
    for (int i = 0; i < 40 && w.k().console().find("random: fast init done") == std::string::npos; i++) {
        // What the report overran here is not the point: read and drop it.
        w.host().feed(std::string(64, '.'));
        w.read(fd, 10);
    }
    w.until_log_quiet();
    w.host().set_obey_rts(true);
    w.host().feed(flood);
    w.sleep(600);
    EXPECT_FALSE(w.host().rts());
    EXPECT_EQ(hex(w.host().output()), hex("\x13"));
    EXPECT_GT(w.host().pending(), 0u);
    // Reading it all lets the host go on, and nothing was lost.
    std::string got;
    for (int idle = 0; got.size() < flood.size() && idle < 5;) {
        std::string part = w.read(fd, 20);
        idle = part.empty() ? idle + 1 : 0;
        got += part;
    }
    EXPECT_TRUE(w.host().rts());
    EXPECT_EQ(hex(w.host().output()), hex("\x13\x11"));
    EXPECT_EQ(w.host().pending(), 0u);
    EXPECT_EQ(got.size(), flood.size());
    EXPECT_EQ(got, flood);
    w.close(fd);
}

TEST(SerialWire, SoftwareFlowControlAndHangUpSpeed)
{
    Wire w;
    ASSERT_TRUE(w.ok());
    int32_t fd = w.open(B115200 | CS8 | CREAD | CLOCAL, IXON);
    ASSERT_GE(fd, 0);
    // STOP from the host holds output; START releases it.  Neither reaches
    // the reader.
    w.host().feed("\x13");
    w.sleep(2);
    EXPECT_EQ(w.write(fd, "held"), 4);
    w.sleep(10);
    EXPECT_EQ(w.host().output(), "");
    w.host().feed("\x11");
    w.sleep(10);
    EXPECT_EQ(w.host().output(), "held");
    EXPECT_EQ(w.read(fd, 5), "");

    // B0 hangs the line up: DTR and RTS drop; a speed again raises them.
    w.close(fd);
    fd = w.open(B0 | CS8 | CREAD | CLOCAL, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(w.host().dtr());
    EXPECT_FALSE(w.host().rts());
    w.close(fd);
    fd = w.open(B115200 | CS8 | CREAD | CLOCAL, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(w.host().dtr());
    EXPECT_TRUE(w.host().rts());
    EXPECT_EQ(w.uart().frame().divisor, 44u);
    w.close(fd);
}

} // namespace
} // namespace karvo::test
