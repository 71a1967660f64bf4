#pragma once
// The board's description of its 8250 ports, handed to the "serial8250"
// platform device; a list ended by an entry whose flags are 0.  The
// driver's own record of a port is in serial_8250_port.h.
#include <karvo/types.h>

struct uart_port;
struct termios;

// Access method and port flags of a description (the serial core's values).
#define IOTYPE_MEM32 3
#define UPORT_SKIP_LOOP_TEST 0x40u
#define UPORT_FIXED_TYPE 0x8000000u
#define UPORT_IOREMAP 0x80000000u
#define PORT_TYPE_16550A 4

struct serial8250_platform_port {
    u32 io_base;
    void __iomem *mem_base;
    u32 iomem_base;
    u32 irq;
    u32 irq_flags;
    u32 uartclk;
    void *private_data;
    u8 reg_shift;
    u8 io_type;
    u8 hub6;
    u32 flags;
    u32 type;
    unsigned int (*serial_in)(struct uart_port *port, int offset);
    void (*serial_out)(struct uart_port *port, int offset, int value);
    void (*set_termios)(struct uart_port *port, struct termios *new_termios, struct termios *old);
    void (*set_ldisc)(struct uart_port *port, struct termios *termios);
    unsigned int (*get_mctrl)(struct uart_port *port);
    int (*handle_irq)(struct uart_port *port);
    void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
    void (*handle_break)(struct uart_port *port);
};

