// Serial core speeds: the rate for new settings with its fall-backs, the
// divisor for a rate, the FIFO drain time, and console options applied to a
// port.
#include <karvo/bug.h>
#include <karvo/console.h>
#include <karvo/jiffies.h>
#include <karvo/serial_core.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/termios.h>

// Returns the first rate that falls inside [min, max], and rewrites termios on the way so that it
// ends up holding the rate that was accepted. On the first pass a requested 38400 stands for the
// port's alternative speed. After a miss, the code tries the old settings' rate once, then clamps
// just inside the range and reads termios again. The second pass takes 38400 literally. If both
// passes miss, it warns and returns 0.
unsigned int uart_get_baud_rate(struct uart_port *port, struct termios *termios, const struct termios *old,
                                unsigned int min, unsigned int max)
{
    unsigned int try_, baud, altbaud = 38400;
    bool hung_up = false;
    // Only the speed field of the flags picks the alternative; any other value, including no speed
    // flag, keeps 38400.
    u32 flags = port->flags & UPORT_SPD_MASK;

    switch (flags) {
    case UPORT_SPD_HI:
        altbaud = 57600;
        break;
    case UPORT_SPD_VHI:
        altbaud = 115200;
        break;
    case UPORT_SPD_SHI:
        altbaud = 230400;
        break;
    case UPORT_SPD_WARP:
        altbaud = 460800;
        break;
    default:
        break;
    }

    for (try_ = 0; try_ < 2; try_++) {
        baud = tty_termios_baud_rate(termios);
        // The 38400 code stands for the port's alternative speed.
        if (try_ == 0 && baud == 38400)
            baud = altbaud;
        // B0 asks for a hang-up: run at 9600 meanwhile.
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        // Both bounds are inclusive, so a request equal to min or max is returned unchanged.
        if (baud >= min && baud <= max)
            return baud;

        // The rejected rate is cleared before anything else is encoded. After a hang-up nothing is
        // encoded, so termios keeps B0 and the next pass again reads 0 and tries 9600.
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            // The old settings are consulted only once; if their rate also misses, the next
            // failure goes to the clamping branch.
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            // The clamp lands strictly inside the range. With min 300 and max 115200, a request of
            // 230400 is encoded as 115199 and 50 as 301.
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    // Only reached when neither pass produced an in-range rate.
    WARN_ON(1);
    return 0;
}

// Rounds uartclk / (16 * baud) to the nearest integer by adding half the denominator. With a
// 1843200 Hz clock, 115200 gives 2764800 / 1843200 = 1, and 9600 gives 1920000 / 153600 = 12.
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
    // With the custom speed flag, a 38400 request uses the port's own divisor and ignores uartclk.
    if (baud == 38400 && (port->flags & UPORT_SPD_MASK) == UPORT_SPD_CUST)
        return port->custom_divisor;
    return (port->uartclk + 8 * baud) / (16 * baud);
}

// Sets port->timeout in jiffies to the time needed to send a full FIFO, plus HZ/50 (20 ms) of
// slack.
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
    unsigned int bits;
    // Each count is the data bits plus one start bit and one stop bit: CS5 gives 7, and anything
    // other than CS5 to CS7 counts as 8 data bits, giving 10.
    switch (cflag & CSIZE) {
    case CS5:
        bits = 7;
        break;
    case CS6:
        bits = 8;
        break;
    case CS7:
        bits = 9;
        break;
    default:
        bits = 10;
        break;
    }
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    bits = bits * port->fifo_size;
    // Example with HZ 1000, 8N1 and a 16-byte FIFO at 115200: 160 bits, 160000 / 115200 = 1, plus
    // 20, so the timeout is 21 jiffies.
    port->timeout = (HZ * bits) / baud + HZ / 50;
}

// Builds a fresh termios from console-style options and applies it through the port's set_termios,
// passing a zeroed old termios. Parity 'o' or 'O' sets PARODD and falls through to PARENB; 'e' or
// 'E' sets PARENB alone; any other character means no parity. Bits other than 7 mean CS8, and only
// flow 'r' enables CRTSCTS. It always returns 0.
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
    struct termios termios, dummy = {};

    // The lock is initialised unless this port is the line of an enabled console, which may
    // already be using it.
    if (!(co && (co->flags & CONSOLE_ENABLED) && co->index == (short)port->line))
        spin_lock_init(&port->lock);

    memset(&termios, 0, sizeof(struct termios));
    termios.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, (u32)baud, (u32)baud);
    if (bits == 7)
        termios.c_cflag |= CS7;
    else
        termios.c_cflag |= CS8;
    switch (parity) {
    case 'o':
    case 'O':
        termios.c_cflag |= PARODD;
        [[fallthrough]];
    case 'e':
    case 'E':
        termios.c_cflag |= PARENB;
        break;
    default:
        break;
    }
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;

    port->mctrl |= MCTRL_DTR;
    if (port->ops && port->ops->set_termios)
        port->ops->set_termios(port, &termios, &dummy);
    else if (port->set_termios)
        port->set_termios(port, &termios, &dummy);
    // Read after set_termios, so the console keeps whatever c_cflag the driver left in termios.
    if (co)
        co->cflag = (int)termios.c_cflag;
    return 0;
}
