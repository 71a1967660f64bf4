#pragma once
// The serial core's records and the helpers UART drivers and the early
// console share.  The port record is the serial core's; the early console
// uses only its lock, addresses, clock, register spacing and access method.
#include <karvo/compiler.h>
#include <karvo/spinlock_types.h>
#include <karvo/console.h>
#include <karvo/tty.h>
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

// Port flags (uart_port.flags); user space sees the same values.
#define UPORT_ICP_BOARD 0x0002
#define UPORT_SAK 0x0004
#define UPORT_SPD_HI 0x0010
#define UPORT_SPD_VHI 0x0020
#define UPORT_SPD_CUST 0x0030
#define UPORT_SPD_SHI 0x1000
#define UPORT_SPD_WARP 0x1010
#define UPORT_SPD_MASK 0x1030
#define UPORT_SKIP_LOOP_TEST 0x40u
#define UPORT_AUTO_IRQ 0x80u
#define UPORT_PPS_DCD 0x800u
#define UPORT_LOW_LATENCY 0x2000u
#define UPORT_SKIP_EXIST_TEST 0x4000u
#define UPORT_NO_TXEN_TEST 0x8000u
#define UPORT_DIVISOR_PRESCALE 0x10000
#define UPORT_HW_XONXOFF 0x400000u
#define UPORT_CONSOLE_CTS 0x800000u
#define UPORT_SHARE_IRQ 0x1000000u
#define UPORT_EXAR_EFR 0x2000000u
#define UPORT_THRE_LOST 0x4000000u
#define UPORT_FIXED_TYPE 0x8000000u
#define UPORT_CONFIG_ON_ADD 0x10000000u
#define UPORT_FIXED_PORT 0x20000000u
#define UPORT_DEAD 0x40000000u
#define UPORT_IOREMAP 0x80000000u
#define UPORT_USER_MASK 0x3030u
#define UPORT_ADMIN_MASK 0x17fffu

// Status bits (uart_port.status).
#define USTAT_CTS_ENABLE 0x1u
#define USTAT_DCD_ENABLE 0x2u
#define USTAT_AUTORTS 0x4u
#define USTAT_AUTOCTS 0x8u
#define USTAT_AUTOXOFF 0x10u

// Modem-control lines (mctrl); the modem-line ioctls use the same bits.
#define MCTRL_DTR 0x002
#define MCTRL_RTS 0x004
#define MCTRL_CTS 0x040
#define MCTRL_CD 0x100
#define MCTRL_RI 0x200
#define MCTRL_DSR 0x400
#define MCTRL_OUT1 0x2000
#define MCTRL_OUT2 0x4000
#define MCTRL_LOOP 0x8000

// The serial ioctls.
#define TIOCGSERIAL 0x5484
#define TIOCSSERIAL 0x5485
#define TIOCSERCONFIG 0x5488
#define TIOCSERGWILD 0x5489
#define TIOCSERSWILD 0x548a
#define TIOCSERGETLSR 0x548e
#define TIOCMIWAIT 0x5491
#define TIOCGRS485 0x4020542eu
#define TIOCSRS485 0xc020542fu
#define TIOCSER_TEMT 0x01

#define UART_XMIT_SIZE 4096
#define UART_CONFIG_TYPE 1
#define UART_CONFIG_IRQ 2
#define UART_PM_ON 0
#define UART_PM_OFF 3
#define UART_PM_UNDEFINED 4
#define TTY_PORT_SUSPENDED 1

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

// The serial information record of TIOCGSERIAL and TIOCSSERIAL.
struct serial_info {
    s32 type;
    s32 line;
    u32 port;
    s32 irq;
    s32 flags;
    s32 xmit_fifo_size;
    s32 custom_divisor;
    s32 base_baud;
    u16 close_delay;
    u8 io_type;
    u8 reserved_char;
    s32 hub6;
    u16 closing_wait;
    u16 closing_wait_spare;
    u32 iomem_base;
    u16 iomem_reg_shift;
    u16 pad;
    u32 port_upper;
    u32 map_base_spare;
};
static_assert(sizeof(struct serial_info) == 60);

// The line counters as TIOCGICOUNT gives them.
struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};

// A UART driver's operations on its hardware.
struct uart_hw_ops {
    unsigned int (*tx_empty)(struct uart_port *port);
    void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
    unsigned int (*get_mctrl)(struct uart_port *port);
    void (*stop_tx)(struct uart_port *port);
    void (*start_tx)(struct uart_port *port);
    void (*throttle)(struct uart_port *port);
    void (*unthrottle)(struct uart_port *port);
    void (*send_xchar)(struct uart_port *port, char ch);
    void (*stop_rx)(struct uart_port *port);
    void (*enable_ms)(struct uart_port *port);
    void (*break_ctl)(struct uart_port *port, int state);
    int (*startup)(struct uart_port *port);
    void (*shutdown)(struct uart_port *port);
    void (*flush_buffer)(struct uart_port *port);
    void (*set_termios)(struct uart_port *port, struct termios *new_termios, struct termios *old);
    void (*set_ldisc)(struct uart_port *port, struct termios *termios);
    void (*pm)(struct uart_port *port, unsigned int state, unsigned int oldstate);
    const char *(*type)(struct uart_port *port);
    void (*release_port)(struct uart_port *port);
    int (*request_port)(struct uart_port *port);
    void (*config_port)(struct uart_port *port, int flags);
    int (*verify_port)(struct uart_port *port, struct serial_info *ser);
    int (*ioctl)(struct uart_port *port, unsigned int cmd, unsigned long arg);
};

// The transmit ring: one page; one byte always stays free.
struct xmit_ring {
    u8 *buf;
    int head;
    int tail;
};

static inline int uart_circ_chars_pending(const struct xmit_ring *c)
{
    return (c->head - c->tail) & (UART_XMIT_SIZE - 1);
}
static inline int uart_circ_chars_free(const struct xmit_ring *c)
{
    return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1);
}
static inline bool uart_circ_empty(const struct xmit_ring *c) { return c->head == c->tail; }

struct uart_line_state {
    struct tty_port port;
    int pm_state;
    struct xmit_ring xmit;
    atomic_t refcount;
    struct wait_queue_head remove_wait;
    struct uart_port *uart_port;
};

struct uart_driver {
    struct module *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    struct console *cons;
    struct uart_line_state *state;
    struct tty_driver *tty_driver;
};

static inline bool uart_console(const struct uart_port *port)
{
    return port->cons && port->cons->index == (short)port->line;
}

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

// Drivers and ports.
int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_match_port(struct uart_port *port1, struct uart_port *port2);
struct tty_driver *uart_console_device(struct console *co, int *index);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);

// Called by drivers, with the port's lock held, from their interrupt handlers.
void uart_write_wakeup(struct uart_port *port);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag);
void uart_handle_dcd_change(struct uart_port *port, unsigned int status);
void uart_handle_cts_change(struct uart_port *port, unsigned int status);

extern const struct tty_operations uart_ops;
extern const struct tty_port_operations uart_port_ops;

__END_DECLS

static inline bool uart_tx_stopped(const struct uart_port *port)
{
    struct tty_struct *tty = port->state->port.tty;
    return (tty && tty->stopped) || port->cts_stopped;
}
