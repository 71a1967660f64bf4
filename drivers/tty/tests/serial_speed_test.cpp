// Serial speeds: the rate the core chooses with its fall-backs, the 8250's
// limits and divisors (never 0), and the console set-up that reads the rate
// from the divisor latch, on a port whose registers are plain memory.
#include <karvo/console.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/serial_core.h>
#include <karvo/serial_reg.h>
#include <karvo/string.h>
#include <karvo/termios.h>

namespace {

// A 16550 register file: DLAB selects the latch at registers 0 and 1.
struct fake_regs {
    unsigned int r[8];
    unsigned int dll, dlm;
    unsigned int dl_writes; // latch writes seen
    unsigned int last_divisor;
    unsigned int set_termios_calls;
} regs;

unsigned int fake_in(struct uart_port *port, int reg)
{
    bool dlab = regs.r[UART_LCR] & UART_LCR_DLAB;
    if (dlab && reg == UART_DLL)
        return regs.dll;
    if (dlab && reg == UART_DLM)
        return regs.dlm;
    return regs.r[reg & 7];
}

void fake_out(struct uart_port *port, int reg, int value)
{
    bool dlab = regs.r[UART_LCR] & UART_LCR_DLAB;
    if (dlab && reg == UART_DLL) {
        regs.dll = (unsigned)value & 0xff;
        regs.dl_writes++;
    } else if (dlab && reg == UART_DLM) {
        regs.dlm = (unsigned)value & 0xff;
        regs.dl_writes++;
    } else {
        regs.r[reg & 7] = (unsigned)value & 0xff;
    }
}

// What a driver's set_termios does with the rate: choose it, program it.
void fake_set_termios(struct uart_port *port, struct termios *nw, struct termios *old)
{
    unsigned int frac;
    regs.set_termios_calls++;
    unsigned int baud = serial8250_get_baud_rate(port, nw, old);
    unsigned int quot = serial8250_get_divisor(port, baud, &frac);
    regs.last_divisor = quot;
    unsigned int lcr = regs.r[UART_LCR];
    fake_out(port, UART_LCR, (int)(lcr | UART_LCR_DLAB));
    fake_out(port, UART_DLL, (int)(quot & 0xff));
    fake_out(port, UART_DLM, (int)((quot >> 8) & 0xff));
    fake_out(port, UART_LCR, (int)lcr);
    if (tty_termios_baud_rate(nw))
        tty_termios_encode_baud_rate(nw, baud, baud);
}

struct uart_port make_port(u32 uartclk, u32 flags = 0)
{
    memset(&regs, 0, sizeof(regs));
    struct uart_port port = {};
    port.uartclk = uartclk;
    port.flags = flags;
    port.serial_in = fake_in;
    port.serial_out = fake_out;
    port.set_termios = fake_set_termios;
    port.mem_base = (unsigned char *)0x10406800;
    return port;
}

struct termios with_rate(u32 cbaud, u32 speed = 0)
{
    struct termios tio = {};
    tio.c_cflag = cbaud | CS8 | CREAD;
    tio.c_ospeed = tio.c_ispeed = speed;
    return tio;
}

void the_38400_aliases_follow_the_spd_field(struct ktest *t)
{
    static const struct {
        u32 spd;
        unsigned int rate;
    } cases[] = {{0, 38400}, {UPORT_SPD_HI, 57600}, {UPORT_SPD_VHI, 115200}, {UPORT_SPD_SHI, 230400},
                 {UPORT_SPD_WARP, 460800}, {UPORT_SPD_CUST, 38400}};
    for (const auto &c : cases) {
        struct uart_port port = make_port(81000000, c.spd);
        struct termios tio = with_rate(B38400);
        KTEST_EXPECT_EQ(t, serial8250_get_baud_rate(&port, &tio, nullptr), c.rate);
    }
    // The custom field uses the custom divisor for 38400.
    struct uart_port port = make_port(1843200, UPORT_SPD_CUST);
    port.custom_divisor = 7;
    KTEST_EXPECT_EQ(t, uart_get_divisor(&port, 38400), 7u);
    KTEST_EXPECT_EQ(t, uart_get_divisor(&port, 9600), 12u);
}

void rates_past_the_chip_fall_back_and_never_program_0(struct ktest *t)
{
    // 5062500 Hz base rate: uartclk 81 MHz, uartclk / 16 = 5062500.
    const u32 clk = 81000000;
    static const struct {
        u32 speed;            // BOTHER request
        bool with_old;        // old settings at 115200
        unsigned int rate;    // the rate chosen
    } cases[] = {
        {clk / 32, false, clk / 32},        // inside: as asked
        {clk / 16 + 1000, true, 115200},    // above uartclk / 16: the old rate
        {clk / 16 + 1000, false, clk / 16 - 1},
        {clk / 8 + 1000, true, 115200},     // above uartclk / 8: the old rate
        {clk / 8 + 1000, false, clk / 16 - 1},
        {clk, false, clk / 16 - 1},
    };
    for (const auto &c : cases) {
        struct uart_port port = make_port(clk);
        struct termios nw = with_rate(BOTHER, c.speed);
        struct termios old = with_rate(B115200, 115200);
        unsigned int rate = serial8250_get_baud_rate(&port, &nw, c.with_old ? &old : nullptr);
        KTEST_EXPECT_EQ(t, rate, c.rate);
        // The settings tell user space the rate used.
        KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&nw), c.rate);
        unsigned int frac;
        unsigned int quot = serial8250_get_divisor(&port, rate, &frac);
        KTEST_EXPECT_GE(t, quot, 1u);
        // The chip runs within 2 % of the rate chosen.
        unsigned int actual = clk / 16 / quot;
        KTEST_EXPECT_LE(t, actual > rate ? actual - rate : rate - actual, rate / 50 + 1);
    }
    // A custom divisor of 0 still programs a running clock.
    struct uart_port port = make_port(clk, UPORT_SPD_CUST);
    unsigned int frac;
    KTEST_EXPECT_EQ(t, serial8250_get_divisor(&port, 38400, &frac), 1u);
}

void the_prescaler_has_its_own_divisors(struct ktest *t)
{
    const u32 clk = 81000000;
    struct uart_port port = make_port(clk, UPORT_DIVISOR_PRESCALE);
    unsigned int frac;
    struct termios nw = with_rate(BOTHER, clk / 4);
    KTEST_EXPECT_EQ(t, serial8250_get_baud_rate(&port, &nw, nullptr), clk / 4);
    KTEST_EXPECT_EQ(t, serial8250_get_divisor(&port, clk / 4, &frac), 0x8001u);
    KTEST_EXPECT_EQ(t, serial8250_get_divisor(&port, clk / 8, &frac), 0x8002u);
    KTEST_EXPECT_EQ(t, serial8250_get_divisor(&port, 115200, &frac), 44u);
    // Past uartclk / 4 even the prescaler falls back.
    nw = with_rate(BOTHER, clk / 2);
    KTEST_EXPECT_EQ(t, serial8250_get_baud_rate(&port, &nw, nullptr), clk / 4 - 1);
}

void b0_runs_at_9600_and_is_kept(struct ktest *t)
{
    struct uart_port port = make_port(81000000);
    struct termios nw = with_rate(B0);
    KTEST_EXPECT_EQ(t, serial8250_get_baud_rate(&port, &nw, nullptr), 9600u);
    KTEST_EXPECT_EQ(t, nw.c_cflag & CBAUD, (u32)B0);
    // A rate below the slowest divisor is clipped to min + 1 (77 + 1 at 81 MHz).
    nw = with_rate(B50);
    unsigned int min = port.uartclk / 16 / 0xffff;
    KTEST_EXPECT_EQ(t, serial8250_get_baud_rate(&port, &nw, nullptr), min + 1);
    KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&nw), min + 1);
}

void console_setup_reads_the_latch_and_keeps_9600_over_0(struct ktest *t)
{
    const u32 clk = 81000000;
    struct uart_port port = make_port(clk);
    // The firmware left 115200: divisor 44 (81 MHz / 16 / 44 = 115056).
    regs.dll = 44;
    KTEST_EXPECT_EQ(t, serial8250_probe_rate(&port), clk / 16 / 44);
    KTEST_EXPECT_EQ(t, serial8250_console_setup(&port, nullptr, true), 0);
    KTEST_EXPECT_EQ(t, regs.last_divisor, 44u);
    KTEST_EXPECT_EQ(t, regs.r[UART_LCR] & UART_LCR_DLAB, 0u);

    // A latch that reads 0: no rate, the default 9600 stands.
    port = make_port(clk);
    KTEST_EXPECT_EQ(t, serial8250_probe_rate(&port), 0u);
    KTEST_EXPECT_EQ(t, serial8250_console_setup(&port, nullptr, true), 0);
    KTEST_EXPECT_EQ(t, regs.set_termios_calls, 1u);
    KTEST_EXPECT_EQ(t, regs.last_divisor, (clk + 8 * 9600) / (16 * 9600));

    // Options win over the latch; a port without registers is refused.
    port = make_port(clk);
    regs.dll = 44;
    char opts[] = "9600e7";
    struct console con = {};
    port.cons = &con;
    KTEST_EXPECT_EQ(t, serial8250_console_setup(&port, opts, true), 0);
    KTEST_EXPECT_EQ(t, con.cflag & (CSIZE | PARENB | PARODD), CS7 | PARENB);
    KTEST_EXPECT_EQ(t, (u32)con.cflag & CBAUD, (u32)B9600);
    port.mem_base = nullptr;
    KTEST_EXPECT_EQ(t, serial8250_console_setup(&port, nullptr, true), -ENODEV);
}

void drain_time_counts_the_frame(struct ktest *t)
{
    struct uart_port port = make_port(1843200);
    port.fifo_size = 16;
    uart_update_timeout(&port, CS8, 9600);
    KTEST_EXPECT_EQ(t, port.timeout, 1000u * 10 * 16 / 9600 + 20);
    uart_update_timeout(&port, CS7 | PARENB | CSTOPB, 9600);
    KTEST_EXPECT_EQ(t, port.timeout, 1000u * 11 * 16 / 9600 + 20);
}

const struct ktest_case serial_speed_cases[] = {
    KTEST_CASE(the_38400_aliases_follow_the_spd_field),
    KTEST_CASE(rates_past_the_chip_fall_back_and_never_program_0),
    KTEST_CASE(the_prescaler_has_its_own_divisors),
    KTEST_CASE(b0_runs_at_9600_and_is_kept),
    KTEST_CASE(console_setup_reads_the_latch_and_keeps_9600_over_0),
    KTEST_CASE(drain_time_counts_the_frame),
    {},
};

} // namespace

KTEST_SUITE(serial_speed, serial_speed_cases);
