#pragma once
// The 8250/16550 driver's record of one port, its port types, capability
// and fault bits, and the calls bus drivers and the console use.
#include <karvo/irq_work.h>
#include <karvo/list.h>
#include <karvo/serial_8250.h>
#include <karvo/serial_core.h>
#include <karvo/timer.h>

#define PORT_TYPE_UNKNOWN 0
#define PORT_TYPE_8250 1
#define PORT_TYPE_16450 2
#define PORT_TYPE_16550 3
#define PORT_TYPE_CIRRUS 5
#define PORT_TYPE_16650 6
#define PORT_TYPE_16650V2 7
#define PORT_TYPE_16750 8
#define PORT_TYPE_STARTECH 9
#define PORT_TYPE_16C950 10
#define PORT_TYPE_16654 11
#define PORT_TYPE_16850 12
#define PORT_TYPE_RSA 13
#define PORT_TYPE_NS16550A 14
#define PORT_TYPE_XSCALE 15
#define PORT_TYPE_OCTEON 17
#define PORT_TYPE_AR7 18
#define PORT_TYPE_U6_16550A 19
#define PORT_TYPE_TEGRA 20
#define PORT_TYPE_XR17D15X 21
#define PORT_TYPE_LPC3220 22
#define PORT_TYPE_CIR 23
#define PORT_TYPE_XR17V35X 24
#define PORT_TYPE_ALTR_16550_F32 26
#define PORT_TYPE_ALTR_16550_F64 27
#define PORT_TYPE_ALTR_16550_F128 28
#define PORT_TYPE_MAX 30

// Capabilities of a port type.
#define CAP_NS_BANK 0x8u
#define CAP_FIFO 0x100u
#define CAP_EFR 0x200u
#define CAP_SLEEP 0x400u
#define CAP_AFE 0x800u
#define CAP_UUE 0x1000u
#define CAP_RTOIE 0x2000u
#define CAP_TX_WHEN_EMPTY 0x4000u
#define CAP_RPM 0x8000u

// Faults of a part found at start-up or by probing.
#define BUG_DIV_LOW_ZERO 0x1u
#define BUG_THRI_SILENT 0x2u
#define BUG_NO_MSR 0x4u
#define BUG_THRE_LOST 0x8u
#define BUG_PARITY_TRIGGER 0x10u

struct serial8250_port;

// How a port joins and leaves its interrupt chain.
struct serial8250_ops {
    int (*setup_irq)(struct serial8250_port *up);
    void (*release_irq)(struct serial8250_port *up);
};

// DMA hooks; no port of this board has them.
struct uart_8250_dma {
    int (*tx_dma)(struct serial8250_port *up);
    int (*rx_dma)(struct serial8250_port *up);
};

struct serial8250_em485 {
    struct timer_list start_tx_timer;
    struct timer_list stop_tx_timer;
    struct timer_list *active_timer;
};

struct serial8250_port {
    struct uart_port port;
    struct timer_list timer;
    struct list_head list;
    u32 capabilities;
    u16 bugs;
    bool fifo_bug;
    u32 tx_load_size;
    u8 acr;
    u8 fcr;
    u8 ier;
    u8 lcr;
    u8 mcr;
    u8 mcr_mask;
    u8 mcr_force;
    u8 cur_io_type;
    u32 rpm_tx_active;
    u8 canary;
    u8 lsr_saved_bits;
    u8 msr_saved_bits;
    struct uart_8250_dma *dma;
    const struct serial8250_ops *ops;
    u32 (*dl_read)(struct serial8250_port *up);
    void (*dl_write)(struct serial8250_port *up, u32 value);
    struct serial8250_em485 *em485;
    // Set by a console write, under `lock`, while it takes in what the
    // receiver gets; the work item pushes that input on from interrupt
    // context once the write is over.
    bool console_rx;
    struct irq_work console_rx_push;
};

static inline struct serial8250_port *up_to_u8250p(struct uart_port *port)
{
    return container_of(port, struct serial8250_port, port);
}

__BEGIN_DECLS

extern const struct uart_hw_ops serial8250_pops;

void serial8250_init_port(struct serial8250_port *up);
void serial8250_set_defaults(struct serial8250_port *up);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
void serial8250_do_set_termios(struct uart_port *port, struct termios *termios, struct termios *old);
void serial8250_do_set_ldisc(struct uart_port *port, struct termios *termios);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
unsigned int serial8250_do_get_mctrl(struct uart_port *port);
void serial8250_clear_and_reinit_fifos(struct serial8250_port *up);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
unsigned char serial8250_rx_chars(struct serial8250_port *up, unsigned char lsr);
void serial8250_tx_chars(struct serial8250_port *up);
unsigned int serial8250_modem_status(struct serial8250_port *up);
int serial8250_em485_init(struct serial8250_port *up);
void serial8250_em485_destroy(struct serial8250_port *up);
void serial8250_console_write(struct serial8250_port *up, const char *s, unsigned int count);
// Waits, polling LSR, until every bit of `bits` is set (about 10 ms at most).
void serial8250_wait_for_xmitr(struct serial8250_port *up, int bits);

int serial8250_register_8250_port(struct serial8250_port *up);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
struct serial8250_port *serial8250_get_port(int line);
int early_serial_setup(struct uart_port *port);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities));
void serial8250_exit(void);

__END_DECLS
