// The 8250 kind of early console: polled output on a 16550 that the
// firmware may already have set up.
#include <karvo/console.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/serial_core.h>
#include <karvo/serial_reg.h>
#include <asm/io.h>

static unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
    void __iomem *reg = port->mem_base + (offset << port->reg_shift);
    switch (port->io_type) {
    case IOTYPE_MEM:
        return readb(reg);
    case IOTYPE_MEM16:
        return readw(reg);
    case IOTYPE_MEM32:
        return readl(reg);
    case IOTYPE_MEM32BE:
        return ioread32be(reg);
    case IOTYPE_IO:
        return inb(port->io_base + (offset << port->reg_shift));
    default:
        return 0;
    }
}

static void serial8250_early_out(struct uart_port *port, int offset, int value)
{
    void __iomem *reg = port->mem_base + (offset << port->reg_shift);
    switch (port->io_type) {
    case IOTYPE_MEM:
        writeb((u8)value, reg);
        break;
    case IOTYPE_MEM16:
        writew((u16)value, reg);
        break;
    case IOTYPE_MEM32:
        writel((u32)value, reg);
        break;
    case IOTYPE_MEM32BE:
        iowrite32be((u32)value, reg);
        break;
    case IOTYPE_IO:
        outb((u8)value, port->io_base + (offset << port->reg_shift));
        break;
    default:
        break;
    }
}

// No time limit: there is nothing better to do with an early message.
static void serial_putc(struct uart_port *port, int c)
{
    serial8250_early_out(port, UART_TX, c);
    while ((serial8250_early_in(port, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
        barrier();
}

static void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
    auto *device = static_cast<struct earlycon_port *>(console->data);
    uart_console_write(&device->port, s, count, serial_putc);
}

static void init_port(struct earlycon_port *device)
{
    struct uart_port *port = &device->port;
    serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8);
    unsigned int ier = serial8250_early_in(port, UART_IER);
    serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
    serial8250_early_out(port, UART_FCR, 0);
    serial8250_early_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    // The nearest whole divisor; a rate past uartclk / 8 rounds to 0, which
    // would stop the baud generator: run at the fastest rate instead.
    unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
    if (divisor == 0)
        divisor = 1;
    unsigned int c = serial8250_early_in(port, UART_LCR);
    serial8250_early_out(port, UART_LCR, (int)(c | UART_LCR_DLAB));
    serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
    serial8250_early_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
    serial8250_early_out(port, UART_LCR, (int)(c & ~UART_LCR_DLAB));
}

int early_serial8250_setup(struct earlycon_port *device, const char *options)
{
    struct uart_port *port = &device->port;
    if (!port->mem_base && !port->io_base)
        return -ENODEV;

    if (!device->baud) {
        // The firmware set the line up: keep its speed, only mask interrupts.
        unsigned int ier = serial8250_early_in(port, UART_IER);
        serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
    } else {
        init_port(device);
    }

    device->con->write = early_serial8250_write;
    return 0;
}
