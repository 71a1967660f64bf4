#pragma once
// The serial core's records and the helpers UART drivers and the early
// console share.  The port record is the serial core's; the early console
// uses only its lock, addresses, clock, register spacing and access method.
#include <karvo/compiler.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

struct console;
struct device;
struct attribute_group;
struct termios;
struct uart_hw_ops;
struct uart_line_state;
struct uart_port;

// Access methods (io_type).
#define IOTYPE_IO 0      // 8-bit port I/O at io_base
#define IOTYPE_HUB6 1
#define IOTYPE_MEM 2     // 8-bit memory-mapped
#define IOTYPE_MEM32 3   // 32-bit memory-mapped
#define IOTYPE_KIND4 4
#define IOTYPE_KIND5 5
#define IOTYPE_MEM32BE 6 // 32-bit big-endian memory-mapped
#define IOTYPE_MEM16 7   // 16-bit memory-mapped

// Port flags (uart_port.flags) the speed code reads.
#define UPORT_SPD_HI 0x0010
#define UPORT_SPD_VHI 0x0020
#define UPORT_SPD_CUST 0x0030
#define UPORT_SPD_SHI 0x1000
#define UPORT_SPD_WARP 0x1010
#define UPORT_SPD_MASK 0x1030
#define UPORT_DIVISOR_PRESCALE 0x10000

// Modem-control lines (mctrl).
#define MCTRL_DTR 0x002
#define MCTRL_RTS 0x004

struct uart_counters {
    u32 cts, dsr, rng, dcd;
    u32 rx, tx;
    u32 frame, overrun, parity, brk;
    u32 buf_overrun;
};

struct rs485_settings {
    u32 flags;
    u32 rts_delay_before;
    u32 rts_delay_after;
    u32 reserved[5];
};

struct uart_port {
    spinlock_t lock;
    u32 io_base;
    unsigned char __iomem *mem_base;
    unsigned int (*serial_in)(struct uart_port *port, int reg);
    void (*serial_out)(struct uart_port *port, int reg, int value);
    void (*set_termios)(struct uart_port *port, struct termios *new_termios, struct termios *old);
    void (*set_ldisc)(struct uart_port *port, struct termios *termios);
    unsigned int (*get_mctrl)(struct uart_port *port);
    void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
    int (*startup)(struct uart_port *port);
    void (*shutdown)(struct uart_port *port);
    void (*throttle)(struct uart_port *port);
    void (*unthrottle)(struct uart_port *port);
    int (*handle_irq)(struct uart_port *port);
    void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
    void (*handle_break)(struct uart_port *port);
    int (*rs485_config)(struct uart_port *port, struct rs485_settings *rs485);
    u32 irq;
    u32 irq_flags;
    u32 uartclk;
    u32 fifo_size;
    u8 xchar;
    u8 reg_shift;
    u8 io_type;
    u32 status_report_mask;
    u32 status_ignore_mask;
    struct uart_line_state *state;
    struct uart_counters icount;
    struct console *cons;
    u32 flags;
    u32 status;
    int cts_stopped;
    u32 mctrl;
    u32 timeout;
    u32 type;
    const struct uart_hw_ops *ops;
    u32 custom_divisor;
    u32 line;
    u32 minor;
    u32 iomem_base;
    u32 iomem_size;
    struct device *dev;
    u8 hub6;
    u8 suspended;
    u8 irq_wake;
    const struct attribute_group *attr_group;
    const struct attribute_group **line_attr_groups;
    struct rs485_settings rs485;
    void *private_data;
};

// The early console: one port, driven by polling, registered as a boot console.
struct earlycon_port {
    struct console *con;
    struct uart_port port;
    char options[16]; // the option text, cut at the first space
    unsigned int baud; // 0: keep what the firmware programmed
};

// One kind of early console.
struct earlycon_entry {
    char name[16];
    char compatible[128];
    int (*setup)(struct earlycon_port *device, const char *options);
};

__BEGIN_DECLS

extern struct earlycon_port early_console_dev;
extern struct console early_con;

// The earlycon= value: kind[,address[,options]].  0, -EINVAL (empty),
// -EALREADY (one is enabled), -ENOENT (no such kind), -ENODEV, or the
// kind's set-up error.
int setup_earlycon(char *buf);
int early_serial8250_setup(struct earlycon_port *device, const char *options);

// "mmio,", "mmio16,", "mmio32,", "mmio32be,", "mmio32native,", "io," or a
// bare "0x" number, then the address; *options is what follows the next
// comma, or NULL.  0 or -EINVAL.
int uart_parse_earlycon(char *p, unsigned char *iotype, u32 *addr, char **options);
// "115200n8r": rate, then parity, bits and flow when present.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
// Writes count bytes through putchar, a carriage return before every newline.
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, int));

// The rate for new settings between min and max, falling back to the old
// settings, then to the nearest limit (written back into the settings).
unsigned int uart_get_baud_rate(struct uart_port *port, struct termios *termios, const struct termios *old,
                                unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);

// The 8250's choice of rate and divisor for new settings: never a divisor
// the chip cannot run.
unsigned int serial8250_get_baud_rate(struct uart_port *port, struct termios *termios, const struct termios *old);
unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud, unsigned int *frac);
// The rate the divisor latch holds, 0 when it holds none.
unsigned int serial8250_probe_rate(struct uart_port *port);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);

__END_DECLS
