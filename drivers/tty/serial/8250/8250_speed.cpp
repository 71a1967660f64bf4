// 8250 line speeds: the rate a port is asked to run at, the divisor that
// gives it, and the console set-up that can take the rate from the divisor
// latch the firmware left.
//
// A 16550 divides its clock by 16 times the divisor, so the fastest rate it
// runs is uartclk / 16; a port with the prescaler reaches uartclk / 4 and
// uartclk / 8 through its own divisors.  Asking the core for more than the
// port can run let the nearest divisor round to 0, which programs a
// stopped baud generator: the limit keeps every request inside what the
// divisor latch can express.
#include <karvo/console.h>
#include <karvo/errno.h>
#include <karvo/serial_core.h>
#include <karvo/serial_reg.h>
#include <karvo/termios.h>

#define PORT_FRACTIONAL 24 // the part with a fractional divisor register

unsigned int serial8250_get_baud_rate(struct uart_port *port, struct termios *termios, const struct termios *old)
{
    unsigned int max = port->uartclk / 16;
    if (port->flags & UPORT_DIVISOR_PRESCALE)
        max = port->uartclk / 4;
    return uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, max);
}

unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud, unsigned int *frac)
{
    unsigned int quot;

    *frac = 0;
    if ((port->flags & UPORT_DIVISOR_PRESCALE) && baud == port->uartclk / 4) {
        quot = 0x8001;
    } else if ((port->flags & UPORT_DIVISOR_PRESCALE) && baud == port->uartclk / 8) {
        quot = 0x8002;
    } else if (port->type == PORT_FRACTIONAL) {
        unsigned int q = (port->uartclk + baud / 2) / baud;
        quot = q >> 4;
        *frac = q & 0x0f;
    } else {
        quot = uart_get_divisor(port, baud);
    }
    // A custom divisor of 0, or a rate past the chip, still gets a running clock.
    if (quot == 0)
        quot = 1;
    return quot;
}

unsigned int serial8250_probe_rate(struct uart_port *port)
{
    unsigned int lcr = port->serial_in(port, UART_LCR);
    port->serial_out(port, UART_LCR, (int)(lcr | UART_LCR_DLAB));
    unsigned int dll = port->serial_in(port, UART_DLL);
    unsigned int dlm = port->serial_in(port, UART_DLM);
    port->serial_out(port, UART_LCR, (int)lcr);
    unsigned int quot = (dlm << 8) | dll;
    // An unprogrammed latch holds no rate.
    if (quot == 0)
        return 0;
    return (port->uartclk / 16) / quot;
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
    int baud = 9600;
    int bits = 8;
    int parity = 'n';
    int flow = 'n';

    if (!port->io_base && !port->mem_base)
        return -ENODEV;

    if (options) {
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    } else if (probe) {
        unsigned int rate = serial8250_probe_rate(port);
        if (rate)
            baud = (int)rate;
    }
    return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

