// The 8250 driver on the board's simulated 16550A parts: the boot's three
// ports, start-up with the THRE re-assertion and transmit-interrupt tests,
// the interrupt-driven transmit path, loop-back receive with breaks, the
// receive status masks the line settings give, and the serial information
// the core reports.  ttyS2 is the port under test: nothing else opens it.
#include <karvo/delay.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/interrupt.h>
#include <karvo/irqdesc.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/serial_8250_port.h>
#include <karvo/serial_core.h>
#include <karvo/serial_reg.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/termios.h>
#include <karvo/tty.h>

#include "uart_xmit.h"

extern "C" {
extern struct uart_driver serial8250_reg;
unsigned int serial8250_selftest_write(unsigned int line, const char *text, unsigned int loop);
unsigned int serial_line_open(unsigned int line);
unsigned int serial_line_write(unsigned int tty_addr, unsigned int bytes);
}

namespace {

constexpr unsigned kLine = 2;

struct termios line_settings(u32 cflag, u32 iflag)
{
    struct termios t;
    memset(&t, 0, sizeof(t));
    t.c_cflag = cflag;
    t.c_iflag = iflag;
    tty_termios_encode_baud_rate(&t, 115200, 115200);
    return t;
}

// Starts the port as an open would, without a terminal on top: the line's
// ring is borrowed for the test.
struct started_port {
    struct serial8250_port *up;
    struct uart_port *port;
    int error;
    u8 *page = nullptr;

    explicit started_port(unsigned line, u32 cflag = B115200 | CS8 | CREAD | CLOCAL)
        : up(serial8250_get_port((int)line)), port(&up->port)
    {
        error = -ENODEV;
        if (!port->state || port->type == 0)
            return;
        page = (u8 *)get_zeroed_page(GFP_KERNEL);
        if (!page) {
            error = -ENOMEM;
            return;
        }
        port->state->xmit.buf = page;
        port->state->xmit.head = port->state->xmit.tail = 0;
        memset(&port->icount, 0, sizeof(port->icount));
        error = port->ops->startup(port);
        if (error)
            return;
        struct termios t = line_settings(cflag, 0);
        port->ops->set_termios(port, &t, nullptr);
    }
    ~started_port()
    {
        if (error == 0)
            port->ops->shutdown(port);
        if (page) {
            port->state->xmit.buf = nullptr;
            free_page((unsigned long)page);
        }
    }

    void send(const char *text) { uart_test::send(port, text); }

    bool drained() { return uart_test::drained(port); }
};

void the_boot_registers_three_16550a_ports(struct ktest *t)
{
    static const u32 addr[] = {0x10406800, 0x10406840, 0x10406880};
    static const u32 irq[] = {62, 63, 64};
    for (int i = 0; i < 3; i++) {
        struct uart_port *port = &serial8250_get_port(i)->port;
        KTEST_EXPECT_EQ(t, port->type, (u32)PORT_TYPE_16550A);
        KTEST_EXPECT_EQ(t, port->iomem_base, addr[i]);
        KTEST_EXPECT_EQ(t, port->irq, irq[i]);
        KTEST_EXPECT_EQ(t, port->fifo_size, 16u);
        KTEST_EXPECT_EQ(t, up_to_u8250p(port)->tx_load_size, 16u);
        KTEST_EXPECT_NOT_NULL(t, port->mem_base);
        KTEST_EXPECT_TRUE(t, port->state != nullptr);
    }
    // The fourth line has no hardware and stays silent.
    KTEST_EXPECT_EQ(t, serial8250_get_port(3)->port.type, 0u);
    KTEST_EXPECT_EQ(t, serial8250_reg.nr, 4);
}

void startup_on_a_16550a_sees_thre_raised_again(struct ktest *t)
{
    {
        started_port s(kLine);
        KTEST_ASSERT_EQ(t, s.error, 0);
        KTEST_EXPECT_EQ(t, s.up->bugs & (BUG_THRE_LOST | BUG_THRI_SILENT), 0);
        // Receive and line-status interrupts on, the interrupt line claimed.
        KTEST_EXPECT_EQ(t, s.up->ier & (UART_IER_RDI | UART_IER_RLSI), UART_IER_RDI | UART_IER_RLSI);
        KTEST_EXPECT_TRUE(t, irq_to_desc(kLine + 62)->action != nullptr);
        // Eight data bits as the line settings asked, and the copy agrees.
        KTEST_EXPECT_EQ(t, (unsigned)s.port->serial_in(s.port, UART_LCR), (unsigned)s.up->lcr);
        KTEST_EXPECT_EQ(t, s.up->lcr & 0x0f, UART_LCR_WLEN8);
    }
    // Shut down: the interrupt is given back with the last port of its chain.
    KTEST_EXPECT_TRUE(t, irq_to_desc(kLine + 62)->action == nullptr);
}

void interrupt_driven_transmit_drains_the_ring(struct ktest *t)
{
    started_port s(kLine);
    KTEST_ASSERT_EQ(t, s.error, 0);
    // More than one FIFO load: the transmit interrupt has to come back.
    s.send("0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    KTEST_EXPECT_TRUE(t, s.drained());
    KTEST_EXPECT_EQ(t, s.port->icount.tx, 72u);
    // Nothing left to send: the transmit interrupt is off again.
    KTEST_EXPECT_EQ(t, s.up->ier & UART_IER_THRI, 0);
}

void loopback_counts_bytes_and_a_break_is_not_a_framing_error(struct ktest *t)
{
    started_port s(kLine);
    KTEST_ASSERT_EQ(t, s.error, 0);
    unsigned long flags;
    spin_lock_irqsave(&s.port->lock, flags);
    s.port->mctrl |= MCTRL_LOOP;
    s.port->ops->set_mctrl(s.port, s.port->mctrl);
    spin_unlock_irqrestore(&s.port->lock, flags);

    s.send("loop");
    KTEST_EXPECT_TRUE(t, s.drained());
    for (int i = 0; i < 100 && s.port->icount.rx < 4; i++)
        mdelay(1);
    KTEST_EXPECT_EQ(t, s.port->icount.rx, 4u);

    s.port->ops->break_ctl(s.port, -1);
    for (int i = 0; i < 100 && s.port->icount.brk == 0; i++)
        mdelay(1);
    s.port->ops->break_ctl(s.port, 0);
    KTEST_EXPECT_EQ(t, s.port->icount.brk, 1u);
    KTEST_EXPECT_EQ(t, s.port->icount.frame, 0u);
    KTEST_EXPECT_EQ(t, s.port->icount.parity, 0u);

    spin_lock_irqsave(&s.port->lock, flags);
    s.port->mctrl &= ~MCTRL_LOOP;
    s.port->ops->set_mctrl(s.port, s.port->mctrl);
    spin_unlock_irqrestore(&s.port->lock, flags);
}

void line_settings_choose_what_is_reported_and_dropped(struct ktest *t)
{
    constexpr u32 OE = UART_LSR_OE, PE = UART_LSR_PE, FE = UART_LSR_FE, BI = UART_LSR_BI, DR = UART_LSR_DR;
    constexpr u32 BASE = OE | UART_LSR_THRE | DR;
    struct {
        u32 cflag, iflag;
        u32 report, ignore;
        u8 lcr;
    } cases[] = {
        {CS8 | CREAD, 0, BASE, 0, 0x13},
        {CS7 | PARENB | CREAD, INPCK, BASE | FE | PE, 0, 0x1a},
        {CS8 | PARENB | PARODD | CSTOPB | CREAD, PARMRK, BASE | BI, 0, 0x0f},
        {CS8 | CREAD, IGNBRK, BASE | BI, BI, 0x13},
        {CS8 | CREAD, IGNPAR, BASE, PE | FE, 0x13},
        {CS8 | CREAD, IGNBRK | IGNPAR, BASE | BI, PE | FE | BI | OE, 0x13},
        {CS8, BRKINT, BASE | BI, DR, 0x13},
        {CS5 | CMSPAR | PARENB | CREAD, 0, BASE, 0, 0x38},
    };
    started_port s(kLine);
    KTEST_ASSERT_EQ(t, s.error, 0);
    for (auto &c : cases) {
        struct termios nt = line_settings(c.cflag | B9600, c.iflag);
        s.port->ops->set_termios(s.port, &nt, nullptr);
        KTEST_EXPECT_EQ(t, s.port->status_report_mask, c.report);
        KTEST_EXPECT_EQ(t, s.port->status_ignore_mask, c.ignore);
        KTEST_EXPECT_EQ(t, s.up->lcr, c.lcr);
        KTEST_EXPECT_EQ(t, (unsigned)s.port->serial_in(s.port, UART_LCR), (unsigned)c.lcr);
    }
    // Below 2400 baud the receive trigger drops to one byte.
    struct termios slow = line_settings(CS8 | CREAD | B1200, 0);
    tty_termios_encode_baud_rate(&slow, 1200, 1200);
    s.port->ops->set_termios(s.port, &slow, nullptr);
    KTEST_EXPECT_EQ(t, s.up->fcr & UART_FCR_TRIGGER_MASK, 0);
}

void divisor_latch_never_holds_0(struct ktest *t)
{
    started_port s(kLine);
    KTEST_ASSERT_EQ(t, s.error, 0);
    const u32 clk = s.port->uartclk;
    const u32 rates[] = {115200, clk / 16, clk / 12, clk / 8 + 1, clk};
    for (u32 rate : rates) {
        struct termios nt = line_settings(CS8 | CREAD | BOTHER, 0);
        nt.c_cflag = (nt.c_cflag & ~CBAUD) | BOTHER;
        nt.c_ospeed = nt.c_ispeed = rate;
        struct termios old = line_settings(CS8 | CREAD | B115200, 0);
        s.port->ops->set_termios(s.port, &nt, &old);
        unsigned long flags;
        spin_lock_irqsave(&s.port->lock, flags);
        unsigned lcr = s.port->serial_in(s.port, UART_LCR);
        s.port->serial_out(s.port, UART_LCR, (int)(lcr | UART_LCR_DLAB));
        u32 dl = s.up->dl_read(s.up);
        s.port->serial_out(s.port, UART_LCR, (int)lcr);
        spin_unlock_irqrestore(&s.port->lock, flags);
        KTEST_EXPECT_NE(t, dl, 0u);
        // What the settings say is what the latch runs.
        KTEST_EXPECT_EQ(t, nt.c_ospeed <= clk / 16, true);
    }
}

void serial_information_reports_the_port(struct ktest *t)
{
    struct uart_port *port = &serial8250_get_port(kLine)->port;
    KTEST_ASSERT_NOT_NULL(t, serial8250_reg.tty_driver);
    KTEST_EXPECT_EQ(t, port->minor, 64u + kLine);
    KTEST_EXPECT_STREQ(t, port->ops->type(port), "16550A");
    struct serial_info ser;
    memset(&ser, 0, sizeof(ser));
    ser.type = 4;
    ser.base_baud = 9600;
    KTEST_EXPECT_EQ(t, port->ops->verify_port(port, &ser), 0);
    int bad[][2] = {{5, 9600}, {9, 9600}, {31, 9600}, {4, 9599}};
    for (auto &b : bad) {
        ser.type = b[0];
        ser.base_baud = b[1];
        KTEST_EXPECT_EQ(t, port->ops->verify_port(port, &ser), -EINVAL);
    }
}

// ttyS1 opened as a program would open it, and left open: the board test
// types into it once the suites are done and reads the echo.
void a_line_opens_under_n_tty_and_stays_open(struct ktest *t)
{
    auto *tty = (struct tty_struct *)(uintptr_t)serial_line_open(1);
    KTEST_ASSERT_NOT_NULL(t, tty);
    KTEST_EXPECT_EQ(t, tty->ldisc->ops->num, N_TTY);
    KTEST_EXPECT_FALSE(t, test_bit(TTY_IO_ERROR, &tty->flags));
    struct uart_port *port = &serial8250_get_port(1)->port;
    KTEST_EXPECT_TRUE(t, tty_port_initialized(&port->state->port));
    KTEST_EXPECT_TRUE(t, port->state->xmit.buf != nullptr);
    // Opened: DTR and RTS raised, receive interrupts on.
    KTEST_EXPECT_EQ(t, port->mctrl & (MCTRL_DTR | MCTRL_RTS), (u32)(MCTRL_DTR | MCTRL_RTS));
    KTEST_EXPECT_EQ(t, serial8250_get_port(1)->ier & UART_IER_RDI, UART_IER_RDI);
}

const struct ktest_case serial8250_cases[] = {
    KTEST_CASE(the_boot_registers_three_16550a_ports),
    KTEST_CASE(startup_on_a_16550a_sees_thre_raised_again),
    KTEST_CASE(interrupt_driven_transmit_drains_the_ring),
    KTEST_CASE(loopback_counts_bytes_and_a_break_is_not_a_framing_error),
    KTEST_CASE(line_settings_choose_what_is_reported_and_dropped),
    KTEST_CASE(divisor_latch_never_holds_0),
    KTEST_CASE(serial_information_reports_the_port),
    KTEST_CASE(a_line_opens_under_n_tty_and_stays_open),
    {},
};

} // namespace

KTEST_SUITE(serial8250, serial8250_cases);

// For the board tests: starts `line`, writes `text` through the interrupt-
// driven transmit path (in loop-back with `loop`), and stops it again.
// The port's fault bits, with 0x10000 added when the text went out.
unsigned int serial8250_selftest_write(unsigned int line, const char *text, unsigned int loop)
{
    started_port s(line);
    if (s.error)
        return 0x80000000u;
    if (loop) {
        unsigned long flags;
        spin_lock_irqsave(&s.port->lock, flags);
        s.port->mctrl |= MCTRL_LOOP;
        s.port->ops->set_mctrl(s.port, s.port->mctrl);
        spin_unlock_irqrestore(&s.port->lock, flags);
    }
    s.send(text);
    unsigned int result = s.up->bugs;
    if (s.drained())
        result |= 0x10000;
    return result;
}

// Opens serial line `line` as a program's open would (N_TTY on top, the
// port started), without a file.  The tty, or 0.
// Writes `bytes` bytes of text in lines of 64 through N_TTY to an open
// line, blocking while the ring is full; the bytes accepted.

unsigned int serial_line_open(unsigned int line)
{
    struct tty_driver *drv = serial8250_reg.tty_driver;
    if (!drv || line >= drv->num)
        return 0;
    mutex_lock(&tty_mutex);
    struct tty_struct *tty = tty_init_dev(drv, (int)line);
    mutex_unlock(&tty_mutex);
    if (IS_ERR(tty))
        return 0;
    int ret = tty->ops->open(tty, nullptr);
    tty_unlock(tty);
    return ret == 0 ? (unsigned int)(uintptr_t)tty : 0;
}

unsigned int serial_line_write(unsigned int tty_addr, unsigned int bytes)
{
    auto *tty = (struct tty_struct *)(uintptr_t)tty_addr;
    static char text[64];
    memset(text, 'w', sizeof(text));
    text[63] = '\n';
    struct file f = {};
    unsigned int sent = 0;
    while (sent < bytes) {
        size_t n = bytes - sent < sizeof(text) ? bytes - sent : sizeof(text);
        ssize_t w = tty->ldisc->ops->write(tty, &f, (const u8 *)text, n);
        if (w <= 0)
            break;
        sent += (unsigned)w;
    }
    tty_wait_until_sent(tty, 0);
    return sent;
}

