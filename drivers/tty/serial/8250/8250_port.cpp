// One 8250 port: register access, the port types and their probe,
// start-up and shutdown, interrupts, receive and transmit, line settings
// and polled console output.
#include <karvo/bug.h>
#include <karvo/console.h>
#include <karvo/delay.h>
#include <karvo/device.h>
#include <karvo/errno.h>
#include <karvo/interrupt.h>
#include <karvo/ioport.h>
#include <karvo/jiffies.h>
#include <karvo/kstrtox.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/serial_8250_port.h>
#include <karvo/serial_core.h>
#include <karvo/serial_reg.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/sysfs.h>
#include <karvo/termios.h>
#include <karvo/timer.h>
#include <karvo/tty.h>
#include <asm/io.h>

// ---- one 8250 port: register access, types, probing, start-up, shutdown ---------
//
// Everything below runs with the port's lock held by the serial core or
// takes it itself; the interrupt handler takes it around receive, modem
// status and transmit.

struct uart_config_entry {
    // Type name returned by serial8250_type; one entry in uart_config has nullptr here.
    const char *name;
    // Copied into port->fifo_size by serial8250_set_defaults, autoconfig and start-up when the
    // port has none.
    u16 fifo_size;
    // Most bytes serial8250_tx_chars writes to UART_TX for one THRE event; it becomes
    // up->tx_load_size.
    u16 tx_loadsz;
    // Initial FCR value: serial8250_config_port loads it into up->fcr, and
    // serial8250_do_set_termios later writes it to the chip.
    u8 fcr;
    // Receive-trigger byte counts, indexed by FCR bits 7–6. A zero first entry means the type
    // offers no rx_trig_bytes attribute and bytes_to_fcr_rxtrig refuses.
    u8 rxtrig_bytes[4];
    // Capability bits copied into up->capabilities. After autoconfig they replace whatever the
    // probe detected.
    u32 flags;
};

#define HFIFO 0 // no capability bit of its own in this driver

// Indexed directly by port->type. Every lookup either checks type against PORT_TYPE_MAX or uses a
// type that autoconfig has just set.
static constexpr struct uart_config_entry uart_config[PORT_TYPE_MAX + 1] = {
    {"unknown", 1, 1, 0x00, {}, 0},
    {"8250", 1, 1, 0x00, {}, 0},
    {"16450", 1, 1, 0x00, {}, 0},
    {"16550", 1, 1, 0x00, {}, 0},
    {"16550A", 16, 16, 0x87, {1, 4, 8, 14}, CAP_FIFO},
    {"Cirrus", 1, 1, 0x00, {}, 0},
    {"ST16650", 1, 1, 0x00, {}, CAP_FIFO | CAP_EFR | CAP_SLEEP},
    {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, CAP_FIFO | CAP_EFR | CAP_SLEEP},
    {"TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, CAP_FIFO | CAP_SLEEP | CAP_AFE},
    {"Startech", 1, 1, 0x00, {}, 0},
    {"16C950/954", 128, 128, 0x81, {}, CAP_FIFO | CAP_SLEEP},
    {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, CAP_FIFO | CAP_EFR | CAP_SLEEP},
    {"XR16850", 128, 128, 0x81, {}, CAP_FIFO | CAP_EFR | CAP_SLEEP},
    {"RSA", 2048, 2048, 0xc1, {}, CAP_FIFO},
    {"NS16550A", 16, 16, 0x81, {}, CAP_FIFO | CAP_NS_BANK},
    {"XScale", 32, 32, 0x81, {}, CAP_FIFO | CAP_UUE | CAP_RTOIE},
    {nullptr, 0, 0, 0x00, {}, 0},
    {"OCTEON", 64, 64, 0x81, {}, CAP_FIFO},
    {"AR7", 16, 16, 0x01, {}, CAP_FIFO},
    {"U6_16550A", 64, 64, 0x81, {}, CAP_FIFO | CAP_AFE},
    {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, CAP_FIFO | CAP_RTOIE},
    {"XR17D15X", 64, 64, 0x81, {}, CAP_FIFO | CAP_EFR | CAP_SLEEP | CAP_AFE},
    {"LPC3220", 64, 32, 0x09, {}, CAP_FIFO},
    {"CIR port", 0, 0, 0x00, {}, 0},
    {"XR17V35X", 256, 256, 0xf1, {}, CAP_FIFO | CAP_EFR | CAP_SLEEP | CAP_AFE},
    {"Zephlent", 1, 1024, 0x00, {}, HFIFO},
    {"Altera 16550 FIFO32", 32, 32, 0x81, {}, CAP_FIFO | CAP_AFE},
    {"Altera 16550 FIFO64", 64, 64, 0x81, {}, CAP_FIFO | CAP_AFE},
    {"Altera 16550 FIFO128", 128, 128, 0x81, {}, CAP_FIFO | CAP_AFE},
    {"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, CAP_FIFO},
    {"16550A_FSL64", 64, 63, 0xa1, {}, CAP_FIFO},
};

// All register traffic goes through the port's serial_in/serial_out hooks, which set_io_from_upio
// picks by io_type. Offsets are therefore register numbers, not bus addresses.
static inline unsigned int serial_in(struct serial8250_port *up, int offset)
{
    return up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct serial8250_port *up, int offset, int value)
{
    up->port.serial_out(&up->port, offset, value);
}

// Divisor access is a per-port hook too, so a type with its own latch layout can replace the
// default DLL/DLM pair.
static inline void serial_dl_write(struct serial8250_port *up, u32 value)
{
    up->dl_write(up, value);
}

static inline u32 serial_dl_read(struct serial8250_port *up)
{
    return up->dl_read(up);
}

// Valid only while DLAB or an equivalent bank is selected. DLL gives the low byte and DLM the high
// byte, so DLL 0x80 and DLM 0x01 read as 0x0180.
static u32 default_serial_dl_read(struct serial8250_port *up)
{
    return serial_in(up, UART_DLL) | (serial_in(up, UART_DLM) << 8);
}

static void default_serial_dl_write(struct serial8250_port *up, u32 value)
{
    // The divisor is split into two 8-bit halves. Bits above 15 of value are dropped.
    serial_out(up, UART_DLL, (int)(value & 0xff));
    serial_out(up, UART_DLM, (int)((value >> 8) & 0xff));
}

static unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
    // The hub6 bus has two I/O locations: a select byte (hub6 - 1 + offset) goes to io_base, then
    // data moves through io_base + 1. The two accesses must not be interleaved with another access
    // to the same hub.
    outb((u8)(p->hub6 - 1 + offset), p->io_base);
    return inb(p->io_base + 1);
}

static void hub6_serial_out(struct uart_port *p, int offset, int value)
{
    outb((u8)(p->hub6 - 1 + offset), p->io_base);
    outb((u8)value, p->io_base + 1);
}

static unsigned int mem_serial_in(struct uart_port *p, int offset)
{
    // Registers are spaced by 1 << reg_shift bytes. With reg_shift 2, register 3 (LCR) lives at
    // mem_base + 12.
    return readb(p->mem_base + (offset << p->reg_shift));
}

static void mem_serial_out(struct uart_port *p, int offset, int value)
{
    writeb((u8)value, p->mem_base + (offset << p->reg_shift));
}

static unsigned int mem16_serial_in(struct uart_port *p, int offset)
{
    return readw(p->mem_base + (offset << p->reg_shift));
}

static void mem16_serial_out(struct uart_port *p, int offset, int value)
{
    writew((u16)value, p->mem_base + (offset << p->reg_shift));
}

static unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
    return readl(p->mem_base + (offset << p->reg_shift));
}

static void mem32_serial_out(struct uart_port *p, int offset, int value)
{
    writel((u32)value, p->mem_base + (offset << p->reg_shift));
}

static unsigned int mem32be_serial_in(struct uart_port *p, int offset)
{
    // Same spacing as mem32_serial_in, but the 32-bit word is read big-endian.
    return ioread32be(p->mem_base + (offset << p->reg_shift));
}

static void mem32be_serial_out(struct uart_port *p, int offset, int value)
{
    iowrite32be((u32)value, p->mem_base + (offset << p->reg_shift));
}

static unsigned int io_serial_in(struct uart_port *p, int offset)
{
    return inb(p->io_base + (offset << p->reg_shift));
}

static void io_serial_out(struct uart_port *p, int offset, int value)
{
    outb((u8)value, p->io_base + (offset << p->reg_shift));
}

// A write that has reached the part before the next access: read LCR back.
static void serial_out_sync(struct serial8250_port *up, int offset, int value)
{
    struct uart_port *p = &up->port;
    // Only the memory-mapped types get the read-back. A port-I/O write is issued with no trailing
    // read.
    switch (p->io_type) {
    case IOTYPE_MEM:
    case IOTYPE_MEM32:
    case IOTYPE_MEM32BE:
    case IOTYPE_KIND4:
    case IOTYPE_MEM16:
        p->serial_out(p, offset, value);
        (void)p->serial_in(p, UART_LCR);
        break;
    default:
        p->serial_out(p, offset, value);
        break;
    }
}

static int serial8250_default_handle_irq(struct uart_port *port);
static int exar_handle_irq(struct uart_port *port);
static int serial8250_tx_threshold_handle_irq(struct uart_port *port);

static void set_io_from_upio(struct uart_port *p)
{
    // Every port starts with the two-byte DLL/DLM divisor access. A type needing another layout
    // must set dl_read/dl_write after this call.
    struct serial8250_port *up = up_to_u8250p(p);
    up->dl_read = default_serial_dl_read;
    up->dl_write = default_serial_dl_write;

    switch (p->io_type) {
    case IOTYPE_HUB6:
        p->serial_in = hub6_serial_in;
        p->serial_out = hub6_serial_out;
        break;
    case IOTYPE_MEM:
        p->serial_in = mem_serial_in;
        p->serial_out = mem_serial_out;
        break;
    case IOTYPE_MEM16:
        p->serial_in = mem16_serial_in;
        p->serial_out = mem16_serial_out;
        break;
    case IOTYPE_MEM32:
        p->serial_in = mem32_serial_in;
        p->serial_out = mem32_serial_out;
        break;
    case IOTYPE_MEM32BE:
        p->serial_in = mem32be_serial_in;
        p->serial_out = mem32be_serial_out;
        break;
    // Any type not listed, including IOTYPE_IO, uses byte-wide port I/O at io_base.
    default:
        p->serial_in = io_serial_in;
        p->serial_out = io_serial_out;
        break;
    }
    // Records which accessor set is installed, so config_port and start-up call this again only
    // when io_type has changed.
    up->cur_io_type = p->io_type;
    // Resets the interrupt hook to the generic one. Any special handler (Exar, TX threshold) must
    // be installed after this runs.
    p->handle_irq = serial8250_default_handle_irq;
}

static int dma_fail(struct serial8250_port *up)
{
    // Returning nonzero tells callers the transfer was not taken. __start_tx then arms THRI, and
    // serial8250_handle_irq moves the data by register access.
    return -1;
}

void serial8250_set_defaults(struct serial8250_port *up)
{
    struct uart_port *port = &up->port;
    // Only a port marked UPORT_FIXED_TYPE takes table values here. A field already nonzero is
    // kept, so board code can override sizes and capabilities.
    if (port->flags & UPORT_FIXED_TYPE && port->type <= PORT_TYPE_MAX) {
        const struct uart_config_entry *c = &uart_config[port->type];
        if (!port->fifo_size)
            port->fifo_size = c->fifo_size;
        if (!up->tx_load_size)
            up->tx_load_size = c->tx_loadsz;
        if (!up->capabilities)
            up->capabilities = c->flags;
    }
    set_io_from_upio(port);
    if (up->dma) {
        if (!up->dma->tx_dma)
            up->dma->tx_dma = dma_fail;
        if (!up->dma->rx_dma)
            up->dma->rx_dma = dma_fail;
    }
}

void serial8250_init_port(struct serial8250_port *up)
{
    struct uart_port *port = &up->port;
    spin_lock_init(&port->lock);
    port->ops = &serial8250_pops;
    // 0xff matches no io_type, so the first config_port or start-up always installs the accessors.
    up->cur_io_type = 0xff;
}

// Runtime power brackets: no part of this board asks for them.
static void serial8250_rpm_get(struct serial8250_port *p) {}
static void serial8250_rpm_put(struct serial8250_port *p) {}

static void serial8250_rpm_get_tx(struct serial8250_port *p)
{
    // The rpm_tx_active flag tracks only whether THRI is armed, and only on ports with CAP_RPM.
    // __do_stop_tx and __start_tx keep it paired.
    if (!(p->capabilities & CAP_RPM))
        return;
    p->rpm_tx_active = 1;
}

static void serial8250_rpm_put_tx(struct serial8250_port *p)
{
    if (!(p->capabilities & CAP_RPM))
        return;
    p->rpm_tx_active = 0;
}

static void serial8250_clear_fifos(struct serial8250_port *p)
{
    // A part without CAP_FIFO is left untouched. Writing FCR there would reach whatever register
    // shares the offset.
    if (p->capabilities & CAP_FIFO) {
        // The FIFOs are enabled first, then both are flushed, then FCR is written as 0. This
        // leaves them off, so callers that want them must write FCR again.
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(p, UART_FCR, 0);
    }
}

void serial8250_clear_and_reinit_fifos(struct serial8250_port *p)
{
    serial8250_clear_fifos(p);
    // Restores the trigger level and mode kept in p->fcr after the flush has turned the FIFOs off.
    serial_out(p, UART_FCR, p->fcr);
}

// ---- the register region --------------------------------------------------------

static unsigned int serial8250_port_size(struct serial8250_port *pt)
{
    // An explicit size from the board wins. Otherwise a KIND4 window is 0x100 bytes for type 29
    // and 0x1000 for any other type, and a plain port spans eight registers: 8 << 2 = 32 bytes
    // with reg_shift 2.
    if (pt->port.iomem_size)
        return pt->port.iomem_size;
    if (pt->port.io_type == IOTYPE_KIND4)
        return pt->port.type == 29 ? 0x100u : 0x1000u;
    return 8u << pt->port.reg_shift;
}

static bool is_mem_iotype(u8 t)
{
    return t == IOTYPE_MEM || t == IOTYPE_MEM32 || t == IOTYPE_KIND4 || t == IOTYPE_KIND5 ||
           t == IOTYPE_MEM32BE || t == IOTYPE_MEM16;
}

static int serial8250_request_std_resource(struct serial8250_port *up)
{
    // release_std_resource computes the size the same way, so the region released matches the one
    // claimed only while type and reg_shift are unchanged.
    unsigned int size = serial8250_port_size(up);
    struct uart_port *port = &up->port;

    if (is_mem_iotype(port->io_type)) {
        // A memory port without a physical base claims nothing and still succeeds. Its mem_base,
        // if any, was set up elsewhere.
        if (!port->iomem_base)
            return 0;
        if (!request_mem_region(port->iomem_base, size, "serial"))
            return -EBUSY;
        // Only with UPORT_IOREMAP does this code create the mapping. On mapping failure the region
        // claim is undone so the call leaves nothing held.
        if (port->flags & UPORT_IOREMAP) {
            port->mem_base = (unsigned char __iomem *)ioremap_nocache(port->iomem_base, size);
            if (!port->mem_base) {
                release_mem_region(port->iomem_base, size);
                return -ENOMEM;
            }
        }
        return 0;
    }
    // HUB6 claims a range the same way as plain I/O. Any other io_type claims nothing and reports
    // success.
    if (port->io_type == IOTYPE_IO || port->io_type == IOTYPE_HUB6) {
        if (!request_region(port->io_base, size, "serial"))
            return -EBUSY;
    }
    return 0;
}

static void serial8250_release_std_resource(struct serial8250_port *up)
{
    unsigned int size = serial8250_port_size(up);
    struct uart_port *port = &up->port;

    if (is_mem_iotype(port->io_type)) {
        if (!port->iomem_base)
            return;
        // The mapping is dropped before the region is given back, reversing the request order.
        // mem_base is cleared so no accessor uses the stale pointer.
        if (port->flags & UPORT_IOREMAP) {
            iounmap(port->mem_base);
            port->mem_base = nullptr;
        }
        release_mem_region(port->iomem_base, size);
    } else if (port->io_type == IOTYPE_IO || port->io_type == IOTYPE_HUB6) {
        release_region(port->io_base, size);
    }
}

static void serial8250_release_port(struct uart_port *port)
{
    serial8250_release_std_resource(up_to_u8250p(port));
}

static int serial8250_request_port(struct uart_port *port)
{
    return serial8250_request_std_resource(up_to_u8250p(port));
}

static int serial8250_verify_port(struct uart_port *port, struct serial_info *ser)
{
    // Rejects an out-of-range IRQ, a base rate below 9600, a type past the table, and the Cirrus
    // and Startech types, which this code does not drive.
    if (ser->irq < 0 || ser->irq >= NR_IRQS || ser->base_baud < 9600 || ser->type > PORT_TYPE_MAX ||
        ser->type == PORT_TYPE_CIRRUS || ser->type == PORT_TYPE_STARTECH)
        return -EINVAL;
    return 0;
}

static const char *serial8250_type(struct uart_port *port)
{
    // Types beyond the table get a fixed name rather than an out-of-bounds read.
    if (port->type > PORT_TYPE_MAX)
        return "unknown";
    return uart_config[port->type].name;
}

// ---- probing --------------------------------------------------------------------

static u32 autoconfig_read_divisor_id(struct serial8250_port *p)
{
    // LCR is saved so the caller's bank selection survives. CONF_MODE_A exposes the divisor latch.
    unsigned char old_lcr = (unsigned char)serial_in(p, UART_LCR);
    serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
    u32 old_dl = serial_dl_read(p);
    // After a zero is written, the value read back is taken as the chip's identifier, and the
    // original divisor is put back.
    serial_dl_write(p, 0);
    u32 id = serial_dl_read(p);
    serial_dl_write(p, old_dl);
    serial_out(p, UART_LCR, old_lcr);
    return id;
}

// Loops 256 bytes back at the highest rate and counts what the receiver kept.
static int size_fifo(struct serial8250_port *up)
{
    unsigned char old_fcr, old_mcr, old_lcr;
    u32 old_dl;
    int count;

    // LCR 0 makes FCR and MCR reachable. The old values are kept and restored at the end.
    old_lcr = (unsigned char)serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, 0);
    old_fcr = (unsigned char)serial_in(up, UART_FCR);
    old_mcr = (unsigned char)serial_in(up, UART_MCR);
    // Both FIFOs are flushed, and loopback is turned on so transmitted bytes return to the
    // receiver without reaching the line.
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(up, UART_MCR, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    old_dl = serial_dl_read(up);
    // A divisor of 1 gives the fastest rate, and LCR 0x03 sets 8-bit words with DLAB off, so the
    // 256 writes queue as fast as possible.
    serial_dl_write(up, 0x0001);
    serial_out(up, UART_LCR, 0x03);
    for (count = 0; count < 256; count++)
        serial_out(up, UART_TX, count);
    // 20 ms lets the looped bytes arrive. The receiver keeps only what its FIFO holds, so a part
    // with a 64-byte receive FIFO yields 64.
    mdelay(20);
    // The count stops at the first read with DR clear, and never passes 256.
    for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && (count < 256); count++)
        (void)serial_in(up, UART_RX);
    // Restores FCR, MCR and the divisor in the reverse order of setup. DLAB is reopened for the
    // divisor and LCR is restored last.
    serial_out(up, UART_FCR, old_fcr);
    serial_out(up, UART_MCR, old_mcr);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_dl_write(up, old_dl);
    serial_out(up, UART_LCR, old_lcr);
    return count;
}

static unsigned int serial_icr_read(struct serial8250_port *up, int offset)
{
    // Indexed registers are reached by writing an index to SCR and the data through ICR. ACR is
    // rewritten with bit 0x40 added for the read and set back to up->acr afterwards.
    serial_out(up, UART_SCR, UART_ACR);
    serial_out(up, UART_ICR, up->acr | 0x40);
    serial_out(up, UART_SCR, offset);
    unsigned int value = serial_in(up, UART_ICR);
    serial_out(up, UART_SCR, UART_ACR);
    serial_out(up, UART_ICR, up->acr);
    return value;
}

static void serial_icr_write(struct serial8250_port *up, int offset, int value)
{
    // Unlike the read, this leaves SCR holding offset and does not touch ACR.
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_ICR, value);
}

static void autoconfig_has_efr(struct serial8250_port *up)
{
    // Entered only when EFR has been seen in CONF_MODE_B, so every branch below keeps EFR and
    // sleep capabilities.
    up->capabilities |= CAP_EFR | CAP_SLEEP;
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // ECB has to be set in EFR before the indexed ID registers answer. LCR 0 then returns to the
    // normal bank for the reads.
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0x00);
    unsigned int id1 = serial_icr_read(up, UART_ID1);
    unsigned int id2 = serial_icr_read(up, UART_ID2);
    unsigned int id3 = serial_icr_read(up, UART_ID3);
    unsigned int rev = serial_icr_read(up, UART_REV);

    // A match on all three ID bytes settles the type. One ID3 and revision pair also sets
    // BUG_DIV_LOW_ZERO, which makes serial8250_divisor avoid divisors whose low byte is zero.
    if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        up->port.type = PORT_TYPE_16C950;
        if (id3 == 0x52 && rev == 0x01)
            up->bugs |= BUG_DIV_LOW_ZERO;
        return;
    }
    // With no ID match, the high byte of the divisor identifier decides the next type. Failing
    // that, a 64-byte receive FIFO separates the last two types.
    u32 id = autoconfig_read_divisor_id(up);
    unsigned int hi = id >> 8;
    if (hi == 0x10 || hi == 0x12 || hi == 0x14) {
        up->port.type = PORT_TYPE_16850;
        return;
    }
    up->port.type = size_fifo(up) == 64 ? PORT_TYPE_16654 : PORT_TYPE_16650V2;
}

static void autoconfig_16550a(struct serial8250_port *up)
{
    unsigned char status1, status2;

    // Starts from the plain FIFO type, and each test below may refine it. A part that matches none
    // stays 16550A, unless its FIFO measures 64.
    up->port.type = PORT_TYPE_16550A;
    up->capabilities |= CAP_FIFO;

    if (up->port.flags & UPORT_EXAR_EFR) {
        // Only boards flagged UPORT_EXAR_EFR get this device-ID read. Three ID values select
        // XR17V35X at once.
        status1 = (unsigned char)serial_in(up, UART_EXAR_DVID);
        if (status1 == 0x82 || status1 == 0x84 || status1 == 0x88) {
            up->port.type = PORT_TYPE_XR17V35X;
            up->capabilities |= CAP_AFE | CAP_EFR | CAP_SLEEP;
            return;
        }
    }

    // In CONF_MODE_A, a part whose EFR reads 0 is tested by writing 0xa8. If the value sticks, EFR
    // is real and the part is taken as 16650.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    if (serial_in(up, UART_EFR) == 0) {
        serial_out(up, UART_EFR, 0xa8);
        if (serial_in(up, UART_EFR) != 0) {
            up->port.type = PORT_TYPE_16650;
            up->capabilities |= CAP_EFR | CAP_SLEEP;
        } else {
            serial_out(up, UART_LCR, 0);
            // Otherwise the 64-byte FIFO bit is tried. IIR bits 7–5 reading 7 select type 30, and
            // FCR is turned off again afterwards.
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
            status1 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
            serial_out(up, UART_FCR, 0);
            serial_out(up, UART_LCR, 0);
            if (status1 == 7)
                up->port.type = 30;
        }
        // EFR is cleared whichever branch ran, so the test pattern is not left in the chip.
        serial_out(up, UART_EFR, 0);
        return;
    }

    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // EFR reading 0 in CONF_MODE_B sends the part to autoconfig_has_efr, unless its divisor ID is
    // 0x0201 and its FIFO is 16 bytes. Such a part continues with the tests below.
    if (serial_in(up, UART_EFR) == 0 && !(autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16)) {
        autoconfig_has_efr(up);
        return;
    }

    // The NS16550A keeps a second bank at LCR 0xe0 whose EXCR2 follows MCR bit 4.
    serial_out(up, UART_LCR, 0);
    status1 = (unsigned char)serial_in(up, UART_MCR);
    serial_out(up, UART_LCR, 0xe0);
    status2 = (unsigned char)serial_in(up, 0x02);
    // The register at offset 2 in bank 0xe0 is tested by flipping the MCR loop bit and checking
    // whether it follows. MCR is restored before the result is used.
    if (!((status2 ^ status1) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
        serial_out(up, UART_LCR, 0xe0);
        status2 = (unsigned char)serial_in(up, 0x02);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, status1);
        if ((status2 ^ status1) & UART_MCR_LOOP) {
            serial_out(up, UART_LCR, 0xe0);
            // The divisor read in this bank is multiplied by 8 and written back only when EXCR2
            // bits 5–4 are not already 01. For example, a divisor of 12 becomes 96.
            u16 quot = (u16)(serial_dl_read(up) << 3);
            status1 = (unsigned char)serial_in(up, UART_NS_EXCR2);
            if ((status1 & 0x30) != 0x10) {
                serial_out(up, UART_NS_EXCR2, (status1 & 0x4f) | 0x10);
                serial_dl_write(up, quot);
            }
            serial_out(up, UART_LCR, 0);
            // Fixes the input clock at 921600 * 16 = 14745600 Hz for this type, whatever the board
            // set.
            up->port.uartclk = 921600 * 16;
            up->port.type = PORT_TYPE_NS16550A;
            up->capabilities |= CAP_NS_BANK;
            return;
        }
    }

    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    // IIR bits 7–5 are read with the 64-byte bit requested, once in the normal bank and once with
    // DLAB on. A part that only answers 7 under DLAB is the 16750; this fits the FCR ordering in
    // set_termios.
    status1 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    status2 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);
    if (status1 == 6 && status2 == 7) {
        up->port.type = PORT_TYPE_16750;
        up->capabilities |= CAP_AFE | CAP_SLEEP;
        return;
    }

    // If the UUE bit in IER can be both cleared and set, the part is taken as XScale. IER is
    // restored when the test fails.
    unsigned char iersave = (unsigned char)serial_in(up, UART_IER);
    serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, iersave | UART_IER_UUE);
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            up->port.type = PORT_TYPE_XSCALE;
            up->capabilities |= CAP_UUE | CAP_RTOIE;
            return;
        }
    }
    serial_out(up, UART_IER, iersave);

    if (up->port.flags & UPORT_EXAR_EFR) {
        up->port.type = PORT_TYPE_XR17D15X;
        up->capabilities |= CAP_AFE | CAP_EFR | CAP_SLEEP;
        return;
    }
    // The type check matters because the earlier branches have already returned. Only a
    // still-plain 16550A with a 64-byte receive FIFO becomes U6_16550A.
    if (up->port.type == PORT_TYPE_16550A && size_fifo(up) == 64) {
        up->port.type = PORT_TYPE_U6_16550A;
        up->capabilities |= CAP_AFE;
    }
}

static void autoconfig(struct serial8250_port *up)
{
    struct uart_port *port = &up->port;
    unsigned char status1, scratch, scratch2, scratch3, save_lcr, save_mcr;
    unsigned long flags;
    u32 old_capabilities;

    // With no base at all there is nothing to probe, and type, capabilities and bugs stay as they
    // were.
    if (!port->io_base && !port->iomem_base && !port->mem_base)
        return;

    spin_lock_irqsave(&port->lock, flags);
    // Detection starts from empty capability and bug sets. If a presence test fails they stay
    // empty and the type is left unchanged.
    up->capabilities = 0;
    up->bugs = 0;

    if (!(port->flags & UPORT_SKIP_EXIST_TEST)) {
        // Presence test: IER's low four bits must read back both 0 and 0x0f. A bus with nothing on
        // it usually returns a fixed value and fails.
        scratch = (unsigned char)serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0);
        scratch2 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
        serial_out(up, UART_IER, 0x0f);
        scratch3 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
        serial_out(up, UART_IER, scratch);
        if (scratch2 != 0 || scratch3 != 0x0f)
            goto out;
    }

    save_mcr = (unsigned char)serial_in(up, UART_MCR);
    save_lcr = (unsigned char)serial_in(up, UART_LCR);

    if (!(port->flags & UPORT_SKIP_LOOP_TEST)) {
        // In loopback, the outputs set by 0x0a appear in MSR bits 7–4. A working part reads 0x90
        // there; anything else is taken as no UART.
        serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0a);
        status1 = (unsigned char)(serial_in(up, UART_MSR) & 0xf0);
        serial_out(up, UART_MCR, save_mcr);
        if (status1 != 0x90)
            goto out;
    }

    // EFR is cleared through CONF_MODE_B first, so enhanced modes left from before cannot change
    // the IIR answer.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    // IIR bits 7–6 after a FIFO enable: 0 means no FIFO, 1 is treated as unknown, 2 as a 16550 and
    // 3 as FIFO-capable. Only the last case runs the deeper probe.
    scratch = (unsigned char)(serial_in(up, UART_IIR) >> 6);

    switch (scratch) {
    case 0: {
        port->type = PORT_TYPE_8250;
        // A scratch register that holds both 0xa5 and 0x5a marks a 16450 rather than an 8250. The
        // old SCR contents are put back.
        unsigned char save_scr = (unsigned char)serial_in(up, UART_SCR);
        serial_out(up, UART_SCR, 0xa5);
        status1 = (unsigned char)serial_in(up, UART_SCR);
        serial_out(up, UART_SCR, 0x5a);
        unsigned char status2 = (unsigned char)serial_in(up, UART_SCR);
        serial_out(up, UART_SCR, save_scr);
        if (status1 == 0xa5 && status2 == 0x5a)
            port->type = PORT_TYPE_16450;
        break;
    }
    case 1:
        port->type = PORT_TYPE_UNKNOWN;
        break;
    case 2:
        port->type = PORT_TYPE_16550;
        break;
    default:
        autoconfig_16550a(up);
        break;
    }

    serial_out(up, UART_LCR, save_lcr);
    // The table entry for the detected type replaces the size, capabilities and load size. Bits
    // found by the probe therefore serve only the warning below.
    port->fifo_size = uart_config[up->port.type].fifo_size;
    old_capabilities = up->capabilities;
    up->capabilities = uart_config[port->type].flags;
    up->tx_load_size = uart_config[port->type].tx_loadsz;

    // Only a known type is left quiet: MCR restored, FIFOs flushed, a stale byte read away, and
    // interrupts off except UUE, which XScale needs to keep the unit running.
    if (port->type != PORT_TYPE_UNKNOWN) {
        serial_out(up, UART_MCR, save_mcr);
        serial8250_clear_fifos(up);
        (void)serial_in(up, UART_RX);
        serial_out(up, UART_IER, (up->capabilities & CAP_UUE) ? UART_IER_UUE : 0);
    }
    spin_unlock_irqrestore(&port->lock, flags);
    if (up->capabilities != old_capabilities)
        pr_warn("ttyS%d: detected caps %08x should be %08x\n", (int)port->minor - 64, old_capabilities,
                up->capabilities);
    return;
out:
    spin_unlock_irqrestore(&port->lock, flags);
}

static void autoconfig_irq(struct serial8250_port *up) __no_thread_safety_analysis
{
    struct uart_port *port = &up->port;
    unsigned char save_mcr, save_ier;
    unsigned char save_ICP = 0;
    unsigned int ICP = 0;
    unsigned long irqs;
    int irq;

    // ICP boards have a control byte at (io_base & 0xfe0) | 0x1f. Writing 0x80 there is undone at
    // the end with the saved value.
    if (port->flags & UPORT_ICP_BOARD) {
        ICP = (port->io_base & 0xfe0) | 0x1f;
        save_ICP = inb(ICP);
        outb(0x80, ICP);
        (void)inb(ICP);
    }
    // Holding the console lock keeps console output from writing this port's registers while the
    // probe is changing them.
    if (uart_console(port))
        console_lock();

    // One empty probe round discards IRQs that were already pending, so they cannot be mistaken
    // for the port's.
    probe_irq_off(probe_irq_on());
    save_mcr = (unsigned char)serial_in(up, UART_MCR);
    save_ier = (unsigned char)serial_in(up, UART_IER);
    serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

    irqs = probe_irq_on();
    serial_out(up, UART_MCR, 0);
    udelay(10);
    // OUT2 is set on ordinary boards, while ICP boards route the line through their control byte,
    // so only DTR and RTS are raised there.
    if (port->flags & UPORT_ICP_BOARD)
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    else
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    // All four interrupt sources are enabled and every status register is read to clear old
    // causes. A byte is then sent so that THRE raises an interrupt within 20 µs.
    serial_out(up, UART_IER, 0x0f);
    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);
    serial_out(up, UART_TX, 0xff);
    udelay(20);
    // probe_irq_off reports one line that fired, or zero or a negative value when none or several
    // did. Only a positive result is kept, and anything else leaves irq 0.
    irq = probe_irq_off(irqs);

    // The MCR, IER and ICP byte saved at the start are restored in the reverse order of their
    // change.
    serial_out(up, UART_MCR, save_mcr);
    serial_out(up, UART_IER, save_ier);
    if (port->flags & UPORT_ICP_BOARD)
        outb(save_ICP, ICP);
    if (uart_console(port))
        console_unlock();
    port->irq = (irq > 0) ? (u32)irq : 0;
}

// ---- the receive trigger attribute ------------------------------------------------

static int bytes_to_fcr_rxtrig(struct serial8250_port *up, unsigned char bytes)
{
    // Picks the highest trigger not above bytes. With {1, 4, 8, 14}, bytes 10 stops at i = 3
    // because 10 < 14 and returns 2 << 6 = 0x80, which means 8. Bytes 0 gives 0, and 20 gives
    // 0xc0.
    const struct uart_config_entry *c = &uart_config[up->port.type];
    if (!c->rxtrig_bytes[0])
        return -EOPNOTSUPP;
    int i;
    for (i = 1; i < 4; i++)
        if (bytes < c->rxtrig_bytes[i])
            return (i - 1) << 6;
    return 3 << 6;
}

static struct serial8250_port *trig_port(struct device *dev)
{
    // The device's driver data is the tty_port embedded in a uart_line_state, so container_of
    // recovers the line. A line with no uart_port attached yields nullptr.
    auto *tport = static_cast<struct tty_port *>(dev_get_drvdata(dev));
    auto *state = container_of(tport, struct uart_line_state, port);
    return state->uart_port ? up_to_u8250p(state->uart_port) : nullptr;
}

static ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct serial8250_port *up = trig_port(dev);
    if (!up || !(up->capabilities & CAP_FIFO) || up->port.fifo_size <= 1)
        return -EINVAL;
    // Reports the level currently in up->fcr, not a requested one. With fcr 0x87, bits 7–6 give
    // index 2, and a 16550A shows 8.
    int bytes = uart_config[up->port.type].rxtrig_bytes[(up->fcr & UART_FCR_TRIGGER_MASK) >> 6];
    if (!bytes)
        return -EOPNOTSUPP;
    return snprintf(buf, PAGE_SIZE, "%d\n", bytes);
}

static ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                   size_t count)
{
    struct serial8250_port *up = trig_port(dev);
    unsigned char bytes;
    if (!count || !up)
        return -EINVAL;
    // kstrtou8 rejects non-decimal input and values over 255 before the port is touched.
    int ret = kstrtou8(buf, 10, &bytes);
    if (ret < 0)
        return ret;
    struct tty_port *tport = &up->port.state->port;
    // The tty port mutex keeps the FIFO rewrite from racing start-up, shutdown and settings
    // changes.
    mutex_lock(&tport->mutex);
    // fifo_bug, set by compute_lcr for BUG_PARITY_TRIGGER parts using parity, blocks any trigger
    // change.
    if (!(up->capabilities & CAP_FIFO) || up->port.fifo_size <= 1 || up->fifo_bug) {
        ret = -EINVAL;
    } else {
        ret = bytes_to_fcr_rxtrig(up, bytes);
        if (ret >= 0) {
            // The FIFOs are flushed before the new FCR is written, so data already queued is lost.
            serial8250_clear_fifos(up);
            up->fcr = (u8)((up->fcr & ~UART_FCR_TRIGGER_MASK) | (unsigned)ret);
            serial_out(up, UART_FCR, up->fcr);
            ret = 0;
        }
    }
    mutex_unlock(&tport->mutex);
    return ret < 0 ? ret : (ssize_t)count;
}

static struct device_attribute dev_attr_rx_trig_bytes =
    __ATTR(rx_trig_bytes, 0640, rx_trig_bytes_show, rx_trig_bytes_store);

static struct attribute *serial8250_dev_attrs[] = {
    &dev_attr_rx_trig_bytes.attr,
    nullptr,
};

static const struct attribute_group serial8250_dev_attr_group = {
    .attrs = serial8250_dev_attrs,
};

static void serial8250_config_port(struct uart_port *port, int flags)
{
    struct serial8250_port *up = up_to_u8250p(port);
    // If the register region cannot be claimed, nothing is probed and the port stays as it was.
    if (serial8250_request_std_resource(up) < 0)
        return;
    if (port->io_type != up->cur_io_type)
        set_io_from_upio(port);
    if (flags & UART_CONFIG_TYPE)
        autoconfig(up);
    // Marking BUG_NO_MSR makes enable_ms, disable_ms and set_termios leave the modem-status
    // interrupt alone.
    if (port->type == PORT_TYPE_16550A && port->io_type == IOTYPE_KIND4)
        up->bugs |= BUG_NO_MSR;
    if (port->type == PORT_TYPE_TEGRA)
        up->bugs |= BUG_NO_MSR;
    if (port->type != PORT_TYPE_UNKNOWN && (flags & UART_CONFIG_IRQ))
        autoconfig_irq(up);
    // An unidentified port gives its region back, so a later config or request can claim it again.
    if (port->type == PORT_TYPE_UNKNOWN)
        serial8250_release_std_resource(up);
    // Installed after set_io_from_upio has run, so the default handler does not replace it.
    if (port->type == PORT_TYPE_XR17D15X || port->type == PORT_TYPE_XR17V35X)
        port->handle_irq = exar_handle_irq;
    if (port->type <= PORT_TYPE_MAX && uart_config[port->type].rxtrig_bytes[0])
        port->attr_group = &serial8250_dev_attr_group;
    // Each config resets up->fcr to the table value, so any trigger set through the attribute is
    // replaced.
    if (port->type <= PORT_TYPE_MAX)
        up->fcr = uart_config[port->type].fcr;
}

// ---- start-up and shutdown ------------------------------------------------------

void serial8250_wait_for_xmitr(struct serial8250_port *up, int bits)
{
    // Polls LSR at 1 µs steps, up to 10000 times (about 10 ms), and gives up silently if the bits
    // never appear.
    unsigned int status, tmout = 10000;
    for (;;) {
        status = serial_in(up, UART_LSR);
        // Reading LSR clears its error bits, so they are kept in lsr_saved_bits for the next
        // rx_chars call to report.
        up->lsr_saved_bits |= (u8)(status & UART_LSR_BRK_ERROR_BITS);
        if ((status & (unsigned)bits) == (unsigned)bits)
            break;
        if (--tmout == 0)
            break;
        udelay(1);
    }
    // With UPORT_CONSOLE_CTS, output also waits up to about one second for CTS. MSR deltas seen
    // meanwhile are saved for serial8250_modem_status.
    if (up->port.flags & UPORT_CONSOLE_CTS) {
        for (tmout = 1000000; tmout; tmout--) {
            unsigned int msr = serial_in(up, UART_MSR);
            up->msr_saved_bits |= (u8)(msr & UART_MSR_ANY_DELTA);
            if (msr & UART_MSR_CTS)
                break;
            udelay(1);
        }
    }
}

int serial8250_do_startup(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    unsigned char lsr, iir;
    int retval;

    // Same defaults as serial8250_set_defaults, but applied to any type in the table. Nonzero
    // fields are kept.
    if (port->type <= PORT_TYPE_MAX) {
        if (!port->fifo_size)
            port->fifo_size = uart_config[port->type].fifo_size;
        if (!up->tx_load_size)
            up->tx_load_size = uart_config[port->type].tx_loadsz;
        if (!up->capabilities)
            up->capabilities = uart_config[port->type].flags;
    }
    up->mcr = 0;
    if (port->io_type != up->cur_io_type)
        set_io_from_upio(port);

    serial8250_rpm_get(up);
    // On the 16C950, enhanced mode is enabled so CSR can be written through ICR, then enabled once
    // more before leaving the bank. IER is cleared first.
    if (port->type == PORT_TYPE_16C950) {
        up->acr = 0;
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_IER, 0);
        serial_out(up, UART_LCR, 0);
        serial_icr_write(up, UART_CSR, 0);
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }
    if (port->type == PORT_TYPE_XR17V35X) {
        serial_out(up, UART_EXAR_EFR, UART_EFR_ECB);
        serial_out(up, UART_IER, 0);
    }

    // The flush and the four status reads drop anything latched before start-up, so the first
    // interrupt reflects new events.
    serial8250_clear_fifos(up);
    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);

    // An LSR that reads 0xff usually means nothing answers at that address, so start-up fails with
    // -ENODEV. The message is rate-limited to 10 per interval.
    if (!(port->flags & UPORT_SKIP_EXIST_TEST) && serial_in(up, UART_LSR) == 0xff) {
        static struct ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5000, 10);
        if (__ratelimit(&rs))
            pr_info("ttyS%d: LSR safety check engaged!\n", (int)port->line);
        retval = -ENODEV;
        goto out;
    }

    if (port->type == PORT_TYPE_16850) {
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        // With LCR in CONF_MODE_B, bits 7–4 of the FCR offset are replaced. 0x60 is written at
        // offset 0 once with 0x30 and once with 0xb0 set, then LCR goes back to 0.
        unsigned char fctr = (unsigned char)(serial_in(up, UART_FCR) & ~(0x80 | 0x40 | 0x30));
        serial_out(up, UART_FCR, fctr | 0x30);
        serial_out(up, 0, 0x60);
        serial_out(up, UART_FCR, fctr | 0xb0);
        serial_out(up, 0, 0x60);
        serial_out(up, UART_LCR, 0);
    }

    if ((port->type == PORT_TYPE_ALTR_16550_F32 || port->type == PORT_TYPE_ALTR_16550_F64 ||
         port->type == PORT_TYPE_ALTR_16550_F128) &&
        port->fifo_size > 1) {
        // The threshold must be at least 2 and no larger than the FIFO. For fifo_size 128 and
        // tx_load_size 96, TX_LOW becomes 32, the space left when the interrupt is raised.
        if (up->tx_load_size < 2 || up->tx_load_size > port->fifo_size) {
            pr_err("ttyS%d TX FIFO Threshold errors, skipping\n", (int)port->line);
        } else {
            serial_out(up, UART_ALTR_AFR, 1);
            serial_out(up, UART_ALTR_TX_LOW, (int)(port->fifo_size - up->tx_load_size));
            // Replaces the handler for this start-up only. set_io_from_upio would reset it if
            // io_type changed.
            port->handle_irq = serial8250_tx_threshold_handle_irq;
        }
    }

    if (port->irq) {
        // Some parts raise THRE only once: enable THRI twice and see whether
        // the second one is answered.  A shared line is masked so that no
        // other port's handler eats the test interrupt.
        if (port->irq_flags & IRQF_SHARED)
            disable_irq_nosync(port->irq);
        // THRE is waited for first so the two THRI enables each see an empty holding register. The
        // write is synced so the 1 µs delay follows its arrival.
        spin_lock_irqsave(&port->lock, flags);
        serial8250_wait_for_xmitr(up, UART_LSR_THRE);
        serial_out_sync(up, UART_IER, UART_IER_THRI);
        udelay(1);
        unsigned char iir1 = (unsigned char)serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        serial_out_sync(up, UART_IER, UART_IER_THRI);
        udelay(1);
        iir = (unsigned char)serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->irq_flags & IRQF_SHARED)
            enable_irq(port->irq);
        // An interrupt on the first enable but none on the second marks BUG_THRE_LOST.
        // UPORT_THRE_LOST forces the same result.
        if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPORT_THRE_LOST))
            up->bugs |= BUG_THRE_LOST;
    }

    // The IRQ is requested only after the tests, so the handler never sees the test interrupts. A
    // failure skips the rest of start-up.
    retval = up->ops->setup_irq(up);
    if (retval)
        goto out;

    // 8-bit words with DLAB off, so IER and IIR at offsets 1 and 2 are the real registers for the
    // test below.
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    // The handler is installed now: taken on the other CPU, it would read
    // IIR before the test below does and clear the THRE indication the test
    // looks for, so the port would be marked silent for nothing.  The line
    // is masked, and a handler already running waited out, before the port
    // lock is taken; that handler may itself be waiting for the lock.
    if (port->irq)
        disable_irq(port->irq);
    spin_lock_irqsave(&port->lock, flags);
    // Ordinary boards gate the interrupt line with OUT2, so it is raised only when an IRQ is in
    // use. ICP boards without an IRQ raise OUT1 instead.
    if (port->flags & UPORT_ICP_BOARD) {
        if (!port->irq)
            port->mctrl |= MCTRL_OUT1;
    } else if (port->irq) {
        port->mctrl |= MCTRL_OUT2;
    }
    port->ops->set_mctrl(port, port->mctrl);

    if (!(port->flags & UPORT_NO_TXEN_TEST)) {
        serial_out(up, UART_IER, UART_IER_THRI);
        lsr = (unsigned char)serial_in(up, UART_LSR);
        iir = (unsigned char)serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        // If the transmitter is empty yet no interrupt is pending with THRI on, the part is marked
        // BUG_THRI_SILENT. __start_tx then sends the first bytes itself.
        if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
            up->bugs |= BUG_THRI_SILENT;
        else
            up->bugs &= (u16)~BUG_THRI_SILENT;
    }
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->irq)
        enable_irq(port->irq);

    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);
    // The reads above may have seen stale errors or deltas, so the saved bits are dropped rather
    // than reported later.
    up->lsr_saved_bits = 0;
    up->msr_saved_bits = 0;

    // A DMA set at this point is not used. The port falls back to register transfers and the
    // warning is rate-limited.
    if (up->dma) {
        static struct ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5000, 10);
        if (__ratelimit(&rs))
            pr_warn("ttyS%d - failed to request DMA\n", (int)port->line);
        up->dma = nullptr;
    }

    // Written by the line settings once the FIFOs are on.
    up->ier = UART_IER_RLSI | UART_IER_RDI;

    // Re-arms the ICP control byte that autoconfig_irq wrote and restored.
    if (port->flags & UPORT_ICP_BOARD)
        outb(0x80, (port->io_base & 0xfe0) | 0x1f);
    retval = 0;
out:
    serial8250_rpm_put(up);
    return retval;
}

static int serial8250_startup(struct uart_port *port)
{
    // Board code may replace start-up; the default can still be called from its hook.
    if (port->startup)
        return port->startup(port);
    return serial8250_do_startup(port);
}

void serial8250_do_shutdown(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned long flags;

    serial8250_rpm_get(up);
    spin_lock_irqsave(&port->lock, flags);
    // up->ier and the chip are cleared together under the lock, so start_tx and the handler cannot
    // re-arm from a stale copy.
    up->ier = 0;
    serial_out(up, UART_IER, 0);
    spin_unlock_irqrestore(&port->lock, flags);
    // Waits for a handler already running on another CPU before the modem lines and FIFOs change
    // under it.
    if (port->irq)
        synchronize_irq(port->irq);

    spin_lock_irqsave(&port->lock, flags);
    // Mirrors start-up: OUT2 drops on ordinary boards, and ICP boards read their control byte and
    // set OUT1.
    if (port->flags & UPORT_ICP_BOARD) {
        (void)inb((port->io_base & 0xfe0) | 0x1f);
        port->mctrl |= MCTRL_OUT1;
    } else {
        port->mctrl &= ~MCTRL_OUT2;
    }
    port->ops->set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);

    // Clears a break left on, keeping the rest of LCR, then flushes the FIFOs and drains one byte.
    serial_out(up, UART_LCR, (int)(serial_in(up, UART_LCR) & ~UART_LCR_SBC));
    serial8250_clear_fifos(up);
    (void)serial_in(up, UART_RX);
    serial8250_rpm_put(up);
    // The IRQ is released last, after the chip can no longer raise it.
    up->ops->release_irq(up);
}

static void serial8250_shutdown(struct uart_port *port)
{
    if (port->shutdown)
        port->shutdown(port);
    else
        serial8250_do_shutdown(port);
}

void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
    struct serial8250_port *p = up_to_u8250p(port);
    // Any nonzero state means sleep and 0 means awake; oldstate is not used.
    int sleep = state != 0;

    serial8250_rpm_get(p);
    if (port->type == PORT_TYPE_XR17D15X || port->type == PORT_TYPE_XR17V35X) {
        // The Exar types have their own sleep register, so CAP_SLEEP is not consulted for them.
        serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
    } else if (p->capabilities & CAP_SLEEP) {
        unsigned char lcr = 0, efr = 0;
        // On EFR parts, IER's sleep bit works only with ECB set. LCR and EFR are saved around the
        // write and put back afterwards.
        if (p->capabilities & CAP_EFR) {
            lcr = (unsigned char)serial_in(p, UART_LCR);
            serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
            efr = (unsigned char)serial_in(p, UART_EFR);
            serial_out(p, UART_EFR, UART_EFR_ECB);
            serial_out(p, UART_LCR, 0);
        }
        serial_out(p, UART_IER, sleep ? UART_IER_SLEEP : 0);
        if (p->capabilities & CAP_EFR) {
            serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(p, UART_EFR, efr);
            serial_out(p, UART_LCR, lcr);
        }
    }
    serial8250_rpm_put(p);
}

static void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
    if (port->pm)
        port->pm(port, state, oldstate);
    else
        serial8250_do_pm(port, state, oldstate);
}

// ---- interrupts, receive and transmit -------------------------------------------

static void __do_stop_tx(struct serial8250_port *p)
{
    // Acts only when THRI is armed, so repeated calls do not unbalance the rpm_put_tx pairing.
    if (p->ier & UART_IER_THRI) {
        p->ier &= (u8)~UART_IER_THRI;
        serial_out(p, UART_IER, p->ier);
        serial8250_rpm_put_tx(p);
    }
}

static void __do_stop_tx_rs485(struct serial8250_port *p)
{
    struct rs485_settings *rs = &p->port.rs485;
    unsigned char mcr = (unsigned char)serial_in(p, UART_MCR);
    // Flag bit 0x4 chooses whether RTS is left set or cleared once sending ends. The same rule
    // sets the resting level in serial8250_em485_init.
    if (rs->flags & 0x4)
        mcr |= UART_MCR_RTS;
    else
        mcr &= (unsigned char)~UART_MCR_RTS;
    serial_out(p, UART_MCR, mcr);
    // What came back while sending is our own echo.
    if (!(rs->flags & 0x10)) {
        serial8250_clear_and_reinit_fifos(p);
        p->ier |= UART_IER_RLSI | UART_IER_RDI;
        serial_out(p, UART_IER, p->ier);
    }
}

static void __stop_tx(struct serial8250_port *p)
{
    struct serial8250_em485 *em485 = p->em485;
    if (em485) {
        // RS-485 waits until the shifter and the holding register are both empty. Until then it
        // returns with THRI still armed, so the next THRE interrupt calls it again.
        unsigned char lsr = (unsigned char)serial_in(p, UART_LSR);
        if ((lsr & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
            return;
        // A pending delayed start is cancelled, since sending has already happened.
        del_timer(&em485->start_tx_timer);
        em485->active_timer = nullptr;
        if (p->port.rs485.rts_delay_after) {
            em485->active_timer = &em485->stop_tx_timer;
            // The delay is in milliseconds converted to jiffies with integer division. 10 ms at HZ
            // 250 gives 2 jiffies, and 3 ms gives 0, which fires on the next tick.
            mod_timer(&em485->stop_tx_timer, jiffies + p->port.rs485.rts_delay_after * HZ / 1000);
        } else {
            __do_stop_tx_rs485(p);
        }
    }
    // THRI is dropped even while RTS is still waiting for the stop timer.
    __do_stop_tx(p);
}

static void serial8250_stop_tx(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    __stop_tx(up);
    // On the 16C950, ACR bit 0x02 is set through ICR on stop, and __start_tx clears it again.
    if (port->type == PORT_TYPE_16C950) {
        up->acr |= 0x02;
        serial_icr_write(up, UART_ACR, up->acr);
    }
    serial8250_rpm_put(up);
}

static void __start_tx(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);

    // A DMA hook returning 0 has taken the transfer, so THRI is not armed.
    if (up->dma && !up->dma->tx_dma(up))
        return;
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        // A part that gives no interrupt when THRI is enabled on an empty transmitter is fed
        // directly here. Otherwise sending would never start.
        if (up->bugs & BUG_THRI_SILENT) {
            unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
            // The LSR read clears error bits, which are saved for the receive path.
            up->lsr_saved_bits |= lsr & UART_LSR_BRK_ERROR_BITS;
            if (lsr & UART_LSR_THRE)
                serial8250_tx_chars(up);
        }
    }
    if (port->type == PORT_TYPE_16C950 && (up->acr & 0x02)) {
        up->acr &= (u8)~0x02;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}

static void serial8250_stop_rx(struct uart_port *port);

static void serial8250_start_tx(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    struct serial8250_em485 *em485 = up->em485;

    // Marks THRI as wanted before any early return, so the rpm flag is set even when the start is
    // delayed.
    serial8250_rpm_get_tx(up);
    if (em485) {
        // A delayed start is already pending, and its timer will call __start_tx.
        if (em485->active_timer == &em485->start_tx_timer)
            return;
        // Flag bit 0x10 clear turns reception off while sending, so the port does not read its own
        // output.
        if (!(port->rs485.flags & 0x10))
            serial8250_stop_rx(port);
        del_timer(&em485->stop_tx_timer);
        em485->active_timer = nullptr;
        unsigned char mcr = (unsigned char)serial_in(up, UART_MCR);
        bool want = port->rs485.flags & 0x2;
        // RTS is changed to the level chosen by flag bit 0x2 only if it differs. Only a change
        // waits rts_delay_before milliseconds before the first byte.
        if (!!(mcr & UART_MCR_RTS) != want) {
            if (want)
                mcr |= UART_MCR_RTS;
            else
                mcr &= (unsigned char)~UART_MCR_RTS;
            serial_out(up, UART_MCR, mcr);
            if (port->rs485.rts_delay_before) {
                em485->active_timer = &em485->start_tx_timer;
                mod_timer(&em485->start_tx_timer, jiffies + port->rs485.rts_delay_before * HZ / 1000);
                return;
            }
        }
    }
    __start_tx(port);
}

static void serial8250_em485_handle_start_tx(unsigned long arg)
{
    auto *p = (struct serial8250_port *)arg;
    unsigned long flags;
    spin_lock_irqsave(&p->port.lock, flags);
    // active_timer is checked under the lock so a timer overtaken by a later stop or start does
    // nothing.
    if (p->em485 && p->em485->active_timer == &p->em485->start_tx_timer) {
        __start_tx(&p->port);
        p->em485->active_timer = nullptr;
    }
    spin_unlock_irqrestore(&p->port.lock, flags);
}

static void serial8250_em485_handle_stop_tx(unsigned long arg)
{
    auto *p = (struct serial8250_port *)arg;
    unsigned long flags;
    spin_lock_irqsave(&p->port.lock, flags);
    if (p->em485 && p->em485->active_timer == &p->em485->stop_tx_timer) {
        __do_stop_tx_rs485(p);
        p->em485->active_timer = nullptr;
    }
    spin_unlock_irqrestore(&p->port.lock, flags);
}

int serial8250_em485_init(struct serial8250_port *p)
{
    if (p->em485)
        return 0;
    // Calling init twice keeps the first state. The timers get the port pointer as their argument.
    p->em485 = (struct serial8250_em485 *)kmalloc(sizeof(struct serial8250_em485), GFP_ATOMIC);
    if (!p->em485)
        return -ENOMEM;
    setup_timer(&p->em485->stop_tx_timer, serial8250_em485_handle_stop_tx, (unsigned long)p);
    setup_timer(&p->em485->start_tx_timer, serial8250_em485_handle_start_tx, (unsigned long)p);
    p->em485->active_timer = nullptr;
    // The line rests at the level it has after sending.
    unsigned char mcr = (unsigned char)serial_in(p, UART_MCR);
    if (p->port.rs485.flags & 0x4)
        mcr |= UART_MCR_RTS;
    else
        mcr &= (unsigned char)~UART_MCR_RTS;
    serial_out(p, UART_MCR, mcr);
    return 0;
}

void serial8250_em485_destroy(struct serial8250_port *p)
{
    if (!p->em485)
        return;
    // Both timers are cancelled before the memory is freed. A callback already running is not
    // waited for here.
    del_timer(&p->em485->start_tx_timer);
    del_timer(&p->em485->stop_tx_timer);
    kfree(p->em485);
    p->em485 = nullptr;
}

static void serial8250_throttle(struct uart_port *port)
{
    if (port->throttle)
        port->throttle(port);
}

static void serial8250_unthrottle(struct uart_port *port)
{
    if (port->unthrottle)
        port->unthrottle(port);
}

static void serial8250_stop_rx(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    // Receive interrupts are dropped and DR is taken out of status_report_mask. set_termios puts
    // DR back on the next settings change.
    up->ier &= (u8)~(UART_IER_RLSI | UART_IER_RDI);
    port->status_report_mask &= ~UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
    serial8250_rpm_put(up);
}

static void serial8250_disable_ms(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    // Ports marked BUG_NO_MSR keep the modem-status interrupt as it is, in either direction.
    if (up->bugs & BUG_NO_MSR)
        return;
    up->ier &= (u8)~UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    if (up->bugs & BUG_NO_MSR)
        return;
    up->ier |= UART_IER_MSI;
    serial8250_rpm_get(up);
    serial_out(up, UART_IER, up->ier);
    serial8250_rpm_put(up);
}

unsigned char serial8250_rx_chars(struct serial8250_port *up, unsigned char lsr)
{
    struct uart_port *port = &up->port;
    // At most 256 characters per call, so a flooding line cannot hold the lock without end.
    int max_count = 256;

    do {
        unsigned char ch = 0;
        char flag = TTY_NORMAL;
        if (lsr & UART_LSR_DR)
            ch = (unsigned char)serial_in(up, UART_RX);
        port->icount.rx++;
        // Errors saved by other LSR readers are merged into the first character only, then
        // cleared.
        lsr |= up->lsr_saved_bits;
        up->lsr_saved_bits = 0;

        if (lsr & UART_LSR_BRK_ERROR_BITS) {
            if (lsr & UART_LSR_BI) {
                // A break also looks like a framing (and parity) error.
                lsr &= (unsigned char)~(UART_LSR_FE | UART_LSR_PE);
                port->icount.brk++;
                if (port->handle_break)
                    port->handle_break(port);
                if ((port->flags & UPORT_SAK) && port->state->port.tty)
                    do_SAK(port->state->port.tty);
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            if (lsr & UART_LSR_OE)
                port->icount.overrun++;
            // Counters record every error, but a flag is attached only for conditions in
            // status_report_mask, set by set_termios.
            lsr &= (unsigned char)port->status_report_mask;
            if (lsr & UART_LSR_BI)
                flag = TTY_BREAK;
            else if (lsr & UART_LSR_PE)
                flag = TTY_PARITY;
            else if (lsr & UART_LSR_FE)
                flag = TTY_FRAME;
        }
        // uart_insert_char also gets the OE bit, so an overrun can be recorded along with this
        // character.
        uart_insert_char(port, lsr, UART_LSR_OE, ch, (unsigned)flag);
        if (--max_count == 0)
            break;
        lsr = (unsigned char)serial_in(up, UART_LSR);
    } while (lsr & (UART_LSR_DR | UART_LSR_BI));

    tty_flip_buffer_push(&port->state->port);
    // The last LSR value read is returned, so the caller can test THRE without another read. After
    // the 256th character this is the LSR that came with it.
    return lsr;
}

void serial8250_tx_chars(struct serial8250_port *up)
{
    struct uart_port *port = &up->port;
    struct xmit_ring *xmit = &port->state->xmit;

    // A pending flow-control character goes out alone and ahead of the ring; the rest waits for
    // the next THRE.
    if (port->xchar) {
        serial_out(up, UART_TX, port->xchar);
        port->icount.tx++;
        port->xchar = 0;
        return;
    }
    if (uart_tx_stopped(port)) {
        serial8250_stop_tx(port);
        return;
    }
    if (!xmit->buf || uart_circ_empty(xmit)) {
        __stop_tx(up);
        return;
    }

    // Sends at most tx_load_size bytes. The tail wraps with a mask, so UART_XMIT_SIZE must be a
    // power of two: with 4096, tail 4095 becomes 0.
    u32 count = up->tx_load_size;
    do {
        serial_out(up, UART_TX, xmit->buf[xmit->tail]);
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
        if (uart_circ_empty(xmit))
            break;
        // Parts with CAP_TX_WHEN_EMPTY take another byte only while the transmitter is fully
        // empty.
        if ((up->capabilities & CAP_TX_WHEN_EMPTY) &&
            (serial_in(up, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
            break;
    } while (--count > 0);

    // Writers are woken once fewer than 256 bytes are pending.
    if (uart_circ_chars_pending(xmit) < 256)
        uart_write_wakeup(port);

    // A part with runtime power keeps the interrupt until the FIFO drains.
    if (uart_circ_empty(xmit) && !(up->capabilities & CAP_RPM))
        __stop_tx(up);
}

unsigned int serial8250_modem_status(struct serial8250_port *up)
{
    struct uart_port *port = &up->port;
    unsigned int status = serial_in(up, UART_MSR);

    // Deltas caught by wait_for_xmitr and console_write are merged in and cleared, so each is
    // reported once.
    status |= up->msr_saved_bits;
    up->msr_saved_bits = 0;
    // Changes are acted on only while MSI is enabled and the port is open. The raw status is
    // returned either way.
    if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state != nullptr) {
        if (status & UART_MSR_TERI)
            port->icount.rng++;
        if (status & UART_MSR_DDSR)
            port->icount.dsr++;
        if (status & UART_MSR_DDCD)
            uart_handle_dcd_change(port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS)
            uart_handle_cts_change(port, status & UART_MSR_CTS);
        wake_up_interruptible(&port->state->port.delta_msr_wait);
    }
    return status;
}

int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned long flags;

    // Returning 0 tells the caller this port raised nothing, which matters on a shared line.
    if (iir & UART_IIR_NO_INT)
        return 0;

    spin_lock_irqsave(&port->lock, flags);
    unsigned char status = (unsigned char)serial_in(up, UART_LSR);
    if (status & (UART_LSR_DR | UART_LSR_BI)) {
        unsigned int id = iir & 0x3f;
        // Line-status and receive-timeout interrupts always use register reads. Otherwise a
        // nonzero rx_dma result means DMA declined and the bytes are read here.
        if (!up->dma || id == UART_IIR_RLSI || id == UART_IIR_RX_TIMEOUT || up->dma->rx_dma(up))
            status = serial8250_rx_chars(up, status);
    }
    serial8250_modem_status(up);
    // The THRE test uses the LSR returned by rx_chars when receive ran, so no second read is
    // needed.
    if ((!up->dma || up->dma->tx_dma(up)) && (status & UART_LSR_THRE))
        serial8250_tx_chars(up);
    spin_unlock_irqrestore(&port->lock, flags);
    return 1;
}

static int serial8250_default_handle_irq(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    // IIR is read once here and the whole decision follows from it.
    unsigned int iir = serial_in(up, UART_IIR);
    int ret = serial8250_handle_irq(port, iir);
    serial8250_rpm_put(up);
    return ret;
}

// The Exar parts also latch their own interrupt status, cleared by reading.
static int exar_handle_irq(struct uart_port *port)
{
    unsigned int iir = port->serial_in(port, UART_IIR);
    int ret = serial8250_handle_irq(port, iir);
    if (port->type == PORT_TYPE_XR17D15X || port->type == PORT_TYPE_XR17V35X) {
        // Four reads of registers 0x80 to 0x83 follow the common handling.
        for (int r = 0x80; r <= 0x83; r++)
            (void)port->serial_in(port, r);
    }
    return ret;
}

static int serial8250_tx_threshold_handle_irq(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    unsigned int iir = serial_in(up, UART_IIR);
    // TX work is done first when IIR shows THRI, then IIR is read again so the common handler sees
    // what remains.
    if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
        spin_lock_irqsave(&port->lock, flags);
        serial8250_tx_chars(up);
        spin_unlock_irqrestore(&port->lock, flags);
    }
    iir = serial_in(up, UART_IIR);
    return serial8250_handle_irq(port, iir);
}

// ---- modem lines, break, settings ---------------------------------------------------

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned long flags;

    serial8250_rpm_get(up);
    spin_lock_irqsave(&port->lock, flags);
    unsigned int lsr = serial_in(up, UART_LSR);
    // Error bits cleared by this read are kept for the receive path.
    up->lsr_saved_bits |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
    spin_unlock_irqrestore(&port->lock, flags);
    serial8250_rpm_put(up);
    // Reports empty only when both the holding register and the shifter are empty.
    return (lsr & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

unsigned int serial8250_do_get_mctrl(struct uart_port *port)
{
    struct serial8250_port *up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    // Goes through serial8250_modem_status, so pending deltas are also reported to the core.
    unsigned int status = serial8250_modem_status(up);
    serial8250_rpm_put(up);
    unsigned int ret = 0;
    if (status & UART_MSR_DCD)
        ret |= MCTRL_CD;
    if (status & UART_MSR_RI)
        ret |= MCTRL_RI;
    if (status & UART_MSR_DSR)
        ret |= MCTRL_DSR;
    if (status & UART_MSR_CTS)
        ret |= MCTRL_CTS;
    return ret;
}

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
    if (port->get_mctrl)
        return port->get_mctrl(port);
    return serial8250_do_get_mctrl(port);
}

void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned char mcr = 0;
    if (mctrl & MCTRL_RTS)
        mcr |= UART_MCR_RTS;
    if (mctrl & MCTRL_DTR)
        mcr |= UART_MCR_DTR;
    if (mctrl & MCTRL_OUT1)
        mcr |= UART_MCR_OUT1;
    if (mctrl & MCTRL_OUT2)
        mcr |= UART_MCR_OUT2;
    if (mctrl & MCTRL_LOOP)
        mcr |= UART_MCR_LOOP;
    // mcr_mask filters the requested bits, mcr_force adds fixed ones, and up->mcr adds driver
    // state such as AFE. With a mask of ~LOOP, a loopback request is dropped.
    mcr = (unsigned char)((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
    serial_out(up, UART_MCR, mcr);
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
    if (port->set_mctrl)
        port->set_mctrl(port, mctrl);
    else
        serial8250_do_set_mctrl(port, mctrl);
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    serial8250_rpm_get(up);
    spin_lock_irqsave(&port->lock, flags);
    // Only -1 turns break on; any other value turns it off. up->lcr keeps the state for later LCR
    // writes.
    if (break_state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= (u8)~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
    spin_unlock_irqrestore(&port->lock, flags);
    serial8250_rpm_put(up);
}

static unsigned char serial8250_compute_lcr(struct serial8250_port *up, u32 c_cflag)
{
    // Any size other than CS5, CS6 or CS7 gives 8-bit words.
    unsigned char cval;
    switch (c_cflag & CSIZE) {
    case CS5:
        cval = UART_LCR_WLEN5;
        break;
    case CS6:
        cval = UART_LCR_WLEN6;
        break;
    case CS7:
        cval = UART_LCR_WLEN7;
        break;
    default:
        cval = UART_LCR_WLEN8;
        break;
    }
    if (c_cflag & CSTOPB)
        cval |= UART_LCR_STOP;
    if (c_cflag & PARENB) {
        cval |= UART_LCR_PARITY;
        // Parity on a BUG_PARITY_TRIGGER part sets fifo_bug for good. set_termios then keeps the
        // lowest trigger and the attribute refuses changes.
        if (up->bugs & BUG_PARITY_TRIGGER)
            up->fifo_bug = true;
    }
    // The even-parity bit follows PARODD alone, whether or not PARENB is set.
    if (!(c_cflag & PARODD))
        cval |= UART_LCR_EPAR;
    if (c_cflag & CMSPAR)
        cval |= UART_LCR_SPAR;
    return cval;
}

static void serial8250_set_divisor(struct uart_port *port, unsigned int quot, unsigned int frac)
{
    struct serial8250_port *up = up_to_u8250p(port);
    // NS16550A parts load the divisor in bank 0xe0; other parts use DLAB. Either way the bank is
    // left open and the caller must write LCR afterwards.
    if (up->capabilities & CAP_NS_BANK)
        serial_out(up, UART_LCR, 0xe0);
    else
        serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
    serial_dl_write(up, quot);
    // XR17V35X takes its fractional part at offset 2 while the divisor bank is open.
    if (port->type == PORT_TYPE_XR17V35X)
        serial_out(up, 0x2, (int)frac);
}

static unsigned int serial8250_divisor(struct uart_port *port, unsigned int baud, unsigned int *frac)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned int quot = serial8250_get_divisor(port, baud, frac);
    // A divisor with a zero low byte is bumped by one on parts marked BUG_DIV_LOW_ZERO: 0x100
    // becomes 0x101.
    if ((up->bugs & BUG_DIV_LOW_ZERO) && (quot & 0xff) == 0)
        quot++;
    return quot;
}

void serial8250_do_set_termios(struct uart_port *port, struct termios *termios, struct termios *old)
{
    struct serial8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    unsigned int baud, quot, frac = 0;

    // LCR, baud and divisor are worked out before the lock. compute_lcr may set fifo_bug, which is
    // read below.
    unsigned char cval = serial8250_compute_lcr(up, termios->c_cflag);
    baud = serial8250_get_baud_rate(port, termios, old);
    quot = serial8250_divisor(port, baud, &frac);

    serial8250_rpm_get(up);
    spin_lock_irqsave(&port->lock, flags);
    up->lcr = cval;

    if ((up->capabilities & CAP_FIFO) && port->fifo_size > 1) {
        // Below 2400 baud without DMA, or with fifo_bug, the trigger bits go to zero, the lowest
        // level, so single bytes are not held back. At 1200 baud, fcr 0x87 becomes 0x07.
        if ((baud < 2400 && !up->dma) || up->fifo_bug)
            up->fcr = (u8)(up->fcr & ~UART_FCR_TRIGGER_MASK);
    }
    if (up->capabilities & CAP_AFE) {
        up->mcr &= (u8)~UART_MCR_AFE;
        if (termios->c_cflag & CRTSCTS)
            up->mcr |= UART_MCR_AFE;
    }

    uart_update_timeout(port, termios->c_cflag, baud);

    // THRE and DR are always reported. Parity and framing are added with INPCK, and break with
    // IGNBRK, BRKINT or PARMRK.
    port->status_report_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (termios->c_iflag & INPCK)
        port->status_report_mask |= UART_LSR_FE | UART_LSR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->status_report_mask |= UART_LSR_BI;

    port->status_ignore_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->status_ignore_mask |= UART_LSR_PE | UART_LSR_FE;
    if (termios->c_iflag & IGNBRK) {
        port->status_ignore_mask |= UART_LSR_BI;
        // Overruns are ignored only when both breaks and parity errors are.
        if (termios->c_iflag & IGNPAR)
            port->status_ignore_mask |= UART_LSR_OE;
    }
    if ((termios->c_cflag & CREAD) == 0)
        port->status_ignore_mask |= UART_LSR_DR;

    up->ier &= (u8)~UART_IER_MSI;
    // MSI is wanted for PPS on DCD, for hardware flow control, or when carrier is watched (CLOCAL
    // clear), unless the port has no usable MSR.
    if (!(up->bugs & BUG_NO_MSR) &&
        ((port->flags & UPORT_PPS_DCD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
        up->ier |= UART_IER_MSI;
    if (up->capabilities & CAP_UUE)
        up->ier |= UART_IER_UUE;
    if (up->capabilities & CAP_RTOIE)
        up->ier |= UART_IER_RTOIE;
    serial_out(up, UART_IER, up->ier);

    if (up->capabilities & CAP_EFR) {
        unsigned char efr = 0;
        if (termios->c_cflag & CRTSCTS)
            efr |= UART_EFR_CTS;
        // LCR is left in CONF_MODE_B after the EFR write; set_divisor replaces it right after.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        if (port->flags & UPORT_EXAR_EFR)
            serial_out(up, UART_EXAR_EFR, efr);
        else
            serial_out(up, UART_EFR, efr);
    }

    // Divisor, then the 16750's FCR while DLAB is still set, and only then LCR. Reversing this
    // loses the bank needed for each step.
    serial8250_set_divisor(port, quot, frac);
    // The 16750 takes its 64-byte mode only while DLAB is set.
    if (port->type == PORT_TYPE_16750)
        serial_out(up, UART_FCR, up->fcr);
    serial_out(up, UART_LCR, up->lcr);
    if (port->type != PORT_TYPE_16750) {
        // The FIFO is enabled before the full value with trigger bits is written.
        if (up->fcr & UART_FCR_ENABLE_FIFO)
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, up->fcr);
    }
    serial8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);
    serial8250_rpm_put(up);

    // The actual baud is written back into termios for any rate other than B0.
    if ((termios->c_cflag & CBAUD) != B0 || (termios->c_cflag & CBAUD) == BOTHER)
        tty_termios_encode_baud_rate(termios, baud, baud);
}

static void serial8250_set_termios(struct uart_port *port, struct termios *termios, struct termios *old)
{
    if (port->set_termios)
        port->set_termios(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}

void serial8250_do_set_ldisc(struct uart_port *port, struct termios *termios)
{
    unsigned long flags;
    // Line discipline 18 sets UPORT_PPS_DCD and enables modem-status interrupts. Any other
    // discipline clears the flag, and turns MSI off only under the same CLOCAL-without-CRTSCTS
    // condition set_termios uses.
    if (termios->c_line == 18) {
        port->flags |= UPORT_PPS_DCD;
        spin_lock_irqsave(&port->lock, flags);
        serial8250_enable_ms(port);
        spin_unlock_irqrestore(&port->lock, flags);
    } else {
        port->flags &= ~UPORT_PPS_DCD;
        if (!(termios->c_cflag & CRTSCTS) && (termios->c_cflag & CLOCAL)) {
            spin_lock_irqsave(&port->lock, flags);
            serial8250_disable_ms(port);
            spin_unlock_irqrestore(&port->lock, flags);
        }
    }
}

static void serial8250_set_ldisc(struct uart_port *port, struct termios *termios)
{
    if (port->set_ldisc)
        port->set_ldisc(port, termios);
    else
        serial8250_do_set_ldisc(port, termios);
}

// Several entries are wrappers that prefer a hook set on the port and fall back to the do_
// function.
const struct uart_hw_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
};

// ---- console output -------------------------------------------------------------------

static void serial8250_console_putchar(struct uart_port *port, int ch)
{
    struct serial8250_port *up = up_to_u8250p(port);
    // Each character waits for THRE, up to about 10 ms, so console output works without
    // interrupts.
    serial8250_wait_for_xmitr(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}

// A port that lost power in suspend gets its speed and framing back.
static void serial8250_console_restore(struct serial8250_port *up)
{
    struct uart_port *port = &up->port;
    struct termios termios;
    unsigned int baud, quot, frac = 0;

    memset(&termios, 0, sizeof(termios));
    // The console's own cflag is used first, and the open tty's only when that is zero.
    termios.c_cflag = (u32)port->cons->cflag;
    if (port->state->port.tty && termios.c_cflag == 0)
        termios.c_cflag = port->state->port.tty->termios.c_cflag;
    // Accepts rates from uartclk/16/0xffff up to uartclk/16. For 1843200 Hz this is 1 to 115200
    // baud.
    baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / 0xffff, port->uartclk / 16);
    quot = serial8250_divisor(port, baud, &frac);
    serial8250_set_divisor(port, quot, frac);
    // up->lcr reopens the normal bank after set_divisor, and DTR and RTS are raised.
    serial_out(up, UART_LCR, up->lcr);
    serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
}

void serial8250_console_write(struct serial8250_port *up, const char *s, unsigned int count)
    __no_thread_safety_analysis
{
    struct uart_port *port = &up->port;
    unsigned long flags;
    int locked = 1;

    serial8250_rpm_get(up);
    // During an oops the lock may be held by the code that crashed.
    local_irq_save(flags);
    // Output may go ahead without the lock during an oops. If trylock fails, the unlock below is
    // skipped.
    if (oops_in_progress)
        locked = spin_trylock(&port->lock);
    else
        spin_lock(&port->lock);

    unsigned int ier = serial_in(up, UART_IER);
    // Port interrupts are masked except UUE, so the handler does not race the polled output. The
    // saved IER is written back once the transmitter is empty.
    serial_out(up, UART_IER, (up->capabilities & CAP_UUE) ? UART_IER_UUE : 0);

    // A nonzero canary that no longer matches SCR means the chip lost its settings, so they are
    // restored once and the canary is cleared.
    if (up->canary && up->canary != serial_in(up, UART_SCR)) {
        serial8250_console_restore(up);
        up->canary = 0;
    }

    uart_console_write(port, s, count, serial8250_console_putchar);

    // Waits for both holding register and shifter to empty, so no console byte is still shifting
    // when interrupts return.
    serial8250_wait_for_xmitr(up, UART_LSR_BOTH_EMPTY);
    serial_out(up, UART_IER, (int)ier);

    // A status change seen while interrupts were off goes out now.
    if (up->msr_saved_bits)
        serial8250_modem_status(up);

    if (locked)
        spin_unlock(&port->lock);
    local_irq_restore(flags);
    serial8250_rpm_put(up);
}
