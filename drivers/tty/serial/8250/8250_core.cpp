// The 8250 driver's table of ports: the UART driver "serial" with its lines
// ttyS0 to ttyS3, ports that share an interrupt linked into one chain with
// one handler, the polling and back-up timers, the "serial8250" platform
// driver that turns the board's descriptions into table ports, and the
// "ttyS" console that carries the log once the ports are up.
//
// Lock order: serial_mutex before the serial core's mutexes; hash_mutex
// before a chain's lock; a chain's lock (interrupt context) before each
// port's lock.
#include <karvo/bug.h>
#include <karvo/console.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/interrupt.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/moduleparam.h>
#include <karvo/mutex.h>
#include <karvo/platform_device.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/serial_8250_port.h>
#include <karvo/serial_core.h>
#include <karvo/serial_reg.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/timer.h>

// UART_NR sizes the port table and is the serial core's line count; nr_uarts is clamped to it when
// the table is set up, so there are never more than four ttyS lines here.
#define UART_NR 4
// PASS_LIMIT counts full turns round a chain, not ports handled: the handler counts a turn only
// when its walk comes back to the head.
#define PASS_LIMIT 512
// Gives 32 buckets; an IRQ picks its bucket by its low five bits, so irq 37 lands in bucket 5 (37
// & 31) beside irq 5, and find_chain tells them apart by the stored number.
#define IRQ_HASH_BITS 5

extern "C" {
// How many table entries are in use; serial8250_init_table cuts it to UART_NR, and zero makes
// console init, early setup and driver init all return -ENODEV.
unsigned int nr_uarts = UART_NR;
// When nonzero, the platform probe adds IRQF_SHARED to the irq flags of every port it describes.
unsigned int share_irqs = 0;
// When nonzero, UPORT_NO_TXEN_TEST is set on each port just before it is added to the serial core.
unsigned int skip_txen_test = 0;
// Indexed by line number; entries are reused by later registrations and never freed.
struct serial8250_port serial8250_ports[UART_NR];
extern struct console univ8250_console;
extern struct uart_driver serial8250_reg;
// While non-null, unregistering a port puts its entry back under this device as an unknown-type
// port instead of detaching it.
struct platform_device *serial8250_isa_devs;
}

// The parameters answer to both of the driver's historical prefixes.
#define SERIAL8250_PARAM(tag, prefix, name)                                                          \
    static const char __param_str_##tag##name[] = prefix #name;                                       \
    static const struct kernel_param __param_##tag##name __used __section("__param") __aligned(4) = { \
        __param_str_##tag##name, nullptr, &param_ops_uint, 0644, -1, 0, {(void *)&name}}

// Each parameter is declared twice, once per prefix, both pointing at the same variable, so either
// name changes the one value; the tag keeps the two generated symbols apart.
SERIAL8250_PARAM(a_, "8250.", nr_uarts);
SERIAL8250_PARAM(a_, "8250.", share_irqs);
SERIAL8250_PARAM(a_, "8250.", skip_txen_test);
SERIAL8250_PARAM(b_, "8250_core.", nr_uarts);
SERIAL8250_PARAM(b_, "8250_core.", share_irqs);
SERIAL8250_PARAM(b_, "8250_core.", skip_txen_test);

// Filled with a copy of the ops the first port had after serial8250_init_port, so all table ports
// share one table owned by this file.
static struct uart_hw_ops univ8250_port_ops;
// The ops pointer taken from the first initialised port before it is replaced; null until
// serial8250_init_table runs.
static const struct uart_hw_ops *base_ops;
// Optional hook called on each port just before it is added in serial8250_register_8250_port; null
// means it is skipped.
static void (*serial8250_isa_config)(int port, struct uart_port *up, u32 *capabilities);

void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities))
{
    // A later call replaces the hook; passing null turns it off.
    serial8250_isa_config = v;
}

// ---- interrupt chains -------------------------------------------------------------

struct irq_chain {
    // Links the chain into the irq_lists bucket picked by its IRQ's low bits.
    struct hlist_node node;
    // All ports on the chain share this IRQ; find_chain matches on it.
    int irq;
    // Guards head and the ring of ports; taken in the handler, and with interrupts off in process
    // context.
    spinlock_t lock;
    // Points at one port's list node in a circular list that has no separate head node, so every
    // node is a port; null only while a chain has no ports.
    struct list_head *head;
};

// One chain per IRQ in use; buckets change only under hash_mutex.
static struct hlist_head irq_lists[1 << IRQ_HASH_BITS];
// Guards irq_lists and the creation and freeing of chains.
static DEFINE_MUTEX(hash_mutex);
// Serialises adding and removing ports in the table, including their removal from and return to
// the serial core.
static DEFINE_MUTEX(serial_mutex);

// Walks the ports of one line until a whole turn finds nothing to do.
static irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
    // The chain was passed to request_irq as dev_id, so one handler serves every port on the line.
    auto *i = static_cast<struct irq_chain *>(dev_id);
    // end marks the first port of the current run of idle ports; coming back to it means a whole
    // turn found nothing to do.
    struct list_head *l, *end = nullptr;
    int pass_counter = 0, handled = 0;

    spin_lock(&i->lock);
    l = i->head;
    do {
        struct serial8250_port *up = list_entry(l, struct serial8250_port, list);
        struct uart_port *port = &up->port;
        // Work on any port clears end, forcing another full turn. Example with ports A, B, C where
        // only B is busy once: A sets end, B clears it, C sets end, then A and B are idle and the
        // walk stops on reaching C.
        if (port->handle_irq(port)) {
            handled = 1;
            end = nullptr;
        } else if (end == nullptr) {
            end = l;
        }
        l = l->next;
        // Only after more than PASS_LIMIT returns to the head does the handler give up, so one
        // stuck port cannot keep the chain lock forever; the message is rate-limited to bursts of
        // 10.
        if (l == i->head && pass_counter++ > PASS_LIMIT) {
            static struct ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5000, 10);
            if (__ratelimit(&rs))
                pr_err("serial8250: too much work for irq%d\n", irq);
            break;
        }
    } while (l != end);
    spin_unlock(&i->lock);
    // IRQ_NONE tells the interrupt core that no port on this chain had anything to do.
    return handled ? IRQ_HANDLED : IRQ_NONE;
}

// Callers hold hash_mutex; returns null when no port on this IRQ is linked.
static struct irq_chain *find_chain(int irq)
{
    struct irq_chain *i;
    hlist_for_each_entry(i, &irq_lists[irq & ((1 << IRQ_HASH_BITS) - 1)], node)
        if (i->irq == irq)
            return i;
    return nullptr;
}

// Callers hold hash_mutex. An empty list at head means up is the only port; otherwise, when up is
// the head, head moves on first so it never points at a removed node.
static void serial_do_unlink(struct irq_chain *i, struct serial8250_port *up)
{
    spin_lock_irq(&i->lock);
    if (!list_empty(i->head)) {
        if (i->head == &up->list)
            i->head = i->head->next;
        list_del(&up->list);
    } else {
        // With one port left on the ring, that port must be up.
        BUG_ON(i->head != &up->list);
        i->head = nullptr;
    }
    spin_unlock_irq(&i->lock);
    // The chain is freed after its spinlock is released; hash_mutex, held by every caller, stops
    // find_chain handing it out in between.
    if (i->head == nullptr) {
        hlist_del(&i->node);
        kfree(i);
    }
}

// Finds or makes the IRQ's chain under hash_mutex, then adds the port; only the chain's first port
// requests the IRQ. Returns 0 or a negative errno.
static int serial_link_irq_chain(struct serial8250_port *up)
{
    struct irq_chain *i;
    int ret;

    mutex_lock(&hash_mutex);
    i = find_chain((int)up->port.irq);
    if (!i) {
        // Zeroed, so head starts null, which the branch below reads as a chain with no port yet.
        i = (struct irq_chain *)kzalloc(sizeof(*i), GFP_KERNEL);
        if (!i) {
            mutex_unlock(&hash_mutex);
            return -ENOMEM;
        }
        spin_lock_init(&i->lock);
        i->irq = (int)up->port.irq;
        hlist_add_head(&i->node, &irq_lists[i->irq & ((1 << IRQ_HASH_BITS) - 1)]);
    }
    mutex_unlock(&hash_mutex);

    spin_lock_irq(&i->lock);
    // The IRQ is already requested for this chain, so joining the ring is enough; the handler sees
    // the port on its next walk.
    if (i->head) {
        list_add(&up->list, i->head);
        spin_unlock_irq(&i->lock);
        ret = 0;
    } else {
        // head is set before request_irq, since the handler may run as soon as the line is
        // requested and must find a port on the ring.
        INIT_LIST_HEAD(&up->list);
        i->head = &up->list;
        spin_unlock_irq(&i->lock);
        unsigned long flags = up->port.irq_flags;
        // The first port's flags decide how the line is requested for every port that joins later.
        if (up->port.flags & UPORT_SHARE_IRQ)
            flags |= IRQF_SHARED;
        ret = request_irq(up->port.irq, serial8250_interrupt, flags, "serial", i);
        // On failure the port is taken back out; being the only port, its removal also frees the
        // new chain, which needs hash_mutex again.
        if (ret < 0) {
            mutex_lock(&hash_mutex);
            serial_do_unlink(i, up);
            mutex_unlock(&hash_mutex);
        }
    }
    return ret;
}

// The port must be linked: a missing chain or empty head hits BUG_ON.
static void serial_unlink_irq_chain(struct serial8250_port *up)
{
    mutex_lock(&hash_mutex);
    struct irq_chain *i = find_chain((int)up->port.irq);
    BUG_ON(i == nullptr);
    BUG_ON(i->head == nullptr);
    // free_irq runs only for the last port and before the chain is freed, so the handler is gone
    // before its dev_id memory is.
    if (list_empty(i->head))
        free_irq(up->port.irq, i);
    serial_do_unlink(i, up);
    mutex_unlock(&hash_mutex);
}

// Half the port's timeout less two jiffies, at least 1: timeout 20 gives 8, timeout 7 gives 1, and
// 6 or less gives 1.
static inline unsigned long uart_poll_timeout(struct uart_port *port)
{
    unsigned long timeout = port->timeout;
    return timeout > 6 ? (timeout / 2 - 2) : 1;
}

// Drives a port with no IRQ: runs its handler, then re-arms itself until univ8250_release_irq
// stops it with del_timer_sync.
static void serial8250_timeout(unsigned long data)
{
    auto *up = (struct serial8250_port *)data;
    up->port.handle_irq(&up->port);
    mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

// For parts that do not raise THRE again: look for it by hand.
static void serial8250_backup_timeout(unsigned long data)
{
    auto *up = (struct serial8250_port *)data;
    unsigned int iir, ier = 0, lsr;
    unsigned long flags;

    // The port lock keeps this check and the transmit step from racing the port's normal handling.
    spin_lock_irqsave(&up->port.lock, flags);
    // On an interrupt-driven port, IER is saved and zeroed so it raises nothing while the
    // registers are read, then restored below; polled ports (irq 0) skip this.
    if (up->port.irq) {
        ier = up->port.serial_in(&up->port, UART_IER);
        up->port.serial_out(&up->port, UART_IER, 0);
    }
    iir = up->port.serial_in(&up->port, UART_IIR);
    lsr = up->port.serial_in(&up->port, UART_LSR);
    // The error and break bits seen in this LSR read are kept in lsr_saved_bits rather than lost.
    up->lsr_saved_bits |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
    struct uart_line_state *state = up->port.state;
    // The lost-THRE case: IIR shows no interrupt although THRI is enabled, data or an xchar is
    // waiting and the holding register is empty, so IIR is rewritten as a THRI interrupt.
    if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && state &&
        (!uart_circ_empty(&state->xmit) || up->port.xchar) && (lsr & UART_LSR_THRE)) {
        iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
        iir |= UART_IIR_THRI;
    }
    // Any pending interrupt, real or rewritten above, runs the transmitter here.
    if (!(iir & UART_IIR_NO_INT))
        serial8250_tx_chars(up);
    if (up->port.irq)
        up->port.serial_out(&up->port, UART_IER, (int)ier);
    spin_unlock_irqrestore(&up->port.lock, flags);

    // Re-arms a fifth of a second later than the polling rate: with HZ 100 and timeout 20, that is
    // 8 + 20 = 28 jiffies.
    mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port) + HZ / 5);
}

// A port with BUG_THRE_LOST gets the backup timer; a port with no IRQ is then driven only by its
// timer and returns 0 without joining a chain.
static int univ8250_setup_irq(struct serial8250_port *up)
{
    struct uart_port *port = &up->port;

    if (up->bugs & BUG_THRE_LOST) {
        up->timer.function = serial8250_backup_timeout;
        up->timer.data = (unsigned long)up;
        mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + HZ / 5);
    }
    if (!port->irq) {
        up->timer.data = (unsigned long)up;
        mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
        return 0;
    }
    // Returns 0 or the errno from linking and requesting the IRQ.
    return serial_link_irq_chain(up);
}

// The timer is stopped first so neither timer function runs during unlinking; its function goes
// back to plain polling for the next setup_irq.
static void univ8250_release_irq(struct serial8250_port *up)
{
    struct uart_port *port = &up->port;
    del_timer_sync(&up->timer);
    up->timer.function = serial8250_timeout;
    if (port->irq)
        serial_unlink_irq_chain(up);
}

// The hooks each table port calls to get and drop its interrupt or timer.
static const struct serial8250_ops univ8250_driver_ops = {
    .setup_irq = univ8250_setup_irq,
    .release_irq = univ8250_release_irq,
};

// ---- the table -------------------------------------------------------------------

struct serial8250_port *serial8250_get_port(int line)
{
    // line is used directly as the table index.
    return &serial8250_ports[line];
}

// Runs its body once, whichever of console init, early setup or driver init calls it first.
static void serial8250_init_table(void)
{
    static int first = 1;
    if (!first)
        return;
    first = 0;

    if (nr_uarts > UART_NR)
        nr_uarts = UART_NR;
    for (unsigned int i = 0; i < nr_uarts; i++) {
        struct serial8250_port *up = &serial8250_ports[i];
        struct uart_port *port = &up->port;
        port->line = i;
        serial8250_init_port(up);
        if (!base_ops)
            base_ops = port->ops;
        // Every port points at the shared copy, which is filled only after the loop.
        port->ops = &univ8250_port_ops;
        // Polling is the timer's default job; univ8250_setup_irq may switch it to the backup
        // check.
        setup_timer(&up->timer, serial8250_timeout, (unsigned long)up);
        up->ops = &univ8250_driver_ops;
        up->mcr_mask = 0xff;
        up->mcr_force = 0;
    }
    // univ8250_port_ops stays zeroed until this copy.
    if (base_ops)
        univ8250_port_ops = *base_ops;
}

// Adds each port that has no device yet, giving it dev; CIR entries are skipped and add failures
// ignored.
static void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
    for (unsigned int i = 0; i < nr_uarts; i++) {
        struct serial8250_port *up = &serial8250_ports[i];
        if (up->port.type == PORT_TYPE_CIR || up->port.dev)
            continue;
        up->port.dev = dev;
        if (skip_txen_test)
            up->port.flags |= UPORT_NO_TXEN_TEST;
        (void)uart_add_one_port(drv, &up->port);
    }
}

// ---- the console ------------------------------------------------------------------

static void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
    // co->index was chosen by setup or match.
    serial8250_console_write(&serial8250_ports[co->index], s, count);
}

static int univ8250_console_setup(struct console *co, char *options)
{
    // Unsigned on purpose: the unset index -1 becomes 0 as well.
    if ((unsigned int)co->index >= nr_uarts)
        co->index = 0;
    struct uart_port *port = &serial8250_ports[co->index].port;
    port->cons = co;
    // On failure cons is cleared so the port is not left bound to this console.
    int retval = serial8250_console_setup(port, options, false);
    if (retval != 0)
        port->cons = nullptr;
    return retval;
}

// Accepts names starting with "uart", parses the io type and address from options, and binds the
// console to the first table port with the same type and address.
static int univ8250_console_match(struct console *co, char *name, int idx, char *options)
{
    char match[] = "uart";
    unsigned char iotype;
    u32 addr;

    if (strncmp(name, match, 4) != 0)
        return -ENODEV;
    if (uart_parse_earlycon(options, &iotype, &addr, &options))
        return -ENODEV;

    for (unsigned int i = 0; i < nr_uarts; i++) {
        struct uart_port *port = &serial8250_ports[i].port;
        if (port->io_type != iotype)
            continue;
        // Memory types compare iomem_base and IOTYPE_IO compares io_base; any other io type
        // matches on the type alone.
        if ((iotype == IOTYPE_MEM || iotype == IOTYPE_MEM16 || iotype == IOTYPE_MEM32 ||
             iotype == IOTYPE_MEM32BE) &&
            port->iomem_base != addr)
            continue;
        if (iotype == IOTYPE_IO && port->io_base != addr)
            continue;
        // The chosen index steers every later write to this port.
        co->index = (short)i;
        port->cons = co;
        return serial8250_console_setup(port, options, true);
    }
    return -ENODEV;
}

// Index -1 until setup or match picks a port.
struct console univ8250_console = {
    .name = "ttyS",
    .write = univ8250_console_write,
    .device = uart_console_device,
    .setup = univ8250_console_setup,
    .match = univ8250_console_match,
    .flags = CONSOLE_REPLAY | CONSOLE_ANYTIME,
    .index = -1,
    .data = &serial8250_reg,
};

// Sets up the table so the console can write before driver init; with no ports there is no
// console.
static int __init univ8250_console_init(void)
{
    if (nr_uarts == 0)
        return -ENODEV;
    serial8250_init_table();
    register_console(&univ8250_console);
    return 0;
}
console_initcall(univ8250_console_init);

// nr is UART_NR, so the serial core keeps state for every table entry even when nr_uarts is
// smaller.
struct uart_driver serial8250_reg = {
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = UART_NR,
    .cons = &univ8250_console,
};

// Copies a board-described port into the entry at port->line before driver init; only non-null
// accessors from the caller replace those of serial8250_set_defaults.
int __init early_serial_setup(struct uart_port *port)
{
    if (port->line >= UART_NR || nr_uarts == 0)
        return -ENODEV;
    serial8250_init_table();
    struct serial8250_port *up = &serial8250_ports[port->line];
    struct uart_port *p = &up->port;
    p->io_base = port->io_base;
    p->mem_base = port->mem_base;
    p->irq = port->irq;
    p->irq_flags = port->irq_flags;
    p->uartclk = port->uartclk;
    p->fifo_size = port->fifo_size;
    p->reg_shift = port->reg_shift;
    p->io_type = port->io_type;
    p->flags = port->flags;
    p->iomem_base = port->iomem_base;
    p->iomem_size = port->iomem_size;
    p->private_data = port->private_data;
    p->type = port->type;
    p->line = port->line;
    // Runs before the accessor overrides below, so a non-null accessor from the caller is what
    // remains.
    serial8250_set_defaults(up);
    if (port->serial_in)
        p->serial_in = port->serial_in;
    if (port->serial_out)
        p->serial_out = port->serial_out;
    if (port->handle_irq)
        p->handle_irq = port->handle_irq;
    return 0;
}

void serial8250_suspend_port(int line)
{
    struct serial8250_port *up = &serial8250_ports[line];
    struct uart_port *port = &up->port;
    // Only when the console stays up through suspend and the port is not a plain 8250: 0xa5 goes
    // to the scratch register, and canary is set if it reads back.
    if (!console_suspend_enabled && uart_console(port) && port->type != PORT_TYPE_8250) {
        port->serial_out(port, UART_SCR, 0xa5);
        if (port->serial_in(port, UART_SCR) == 0xa5)
            up->canary = 0xa5;
    }
    (void)uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line)
{
    struct serial8250_port *up = &serial8250_ports[line];
    struct uart_port *port = &up->port;
    up->canary = 0;
    // For CAP_NS_BANK parts EXCR2 is reached with LCR at 0xe0 and LCR is set to 0 after; bits 4
    // and 5 become 01, keeping the bits in 0x4f, and uartclk becomes 921600 * 16 = 14745600.
    if (up->capabilities & CAP_NS_BANK) {
        port->serial_out(port, UART_LCR, 0xe0);
        unsigned int tmp = port->serial_in(port, UART_NS_EXCR2);
        if ((tmp & 0x30) != 0x10)
            port->serial_out(port, UART_NS_EXCR2, (int)((tmp & 0x4f) | 0x10));
        port->serial_out(port, UART_LCR, 0);
        port->uartclk = 921600 * 16;
    }
    (void)uart_resume_port(&serial8250_reg, port);
}

// ---- registering ports ---------------------------------------------------------------

static struct serial8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
    unsigned int i;
    for (i = 0; i < nr_uarts; i++)
        if (uart_match_port(&serial8250_ports[i].port, port))
            return &serial8250_ports[i];
    i = port->line;
    if (i < nr_uarts && serial8250_ports[i].port.type == 0 && serial8250_ports[i].port.io_base == 0)
        return &serial8250_ports[i];
    for (i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.type == 0 && serial8250_ports[i].port.io_base == 0)
            return &serial8250_ports[i];
    for (i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.type == 0)
            return &serial8250_ports[i];
    // Null makes the caller return -ENOSPC.
    return nullptr;
}

// Copies the caller's description into a table entry and adds it; returns the line, 0 for a CIR
// port, -EINVAL for a zero uartclk or -ENOSPC.
int serial8250_register_8250_port(struct serial8250_port *up)
{
    struct serial8250_port *uart;
    int ret = -ENOSPC;

    if (up->port.uartclk == 0)
        return -EINVAL;

    mutex_lock(&serial_mutex);
    uart = serial8250_find_match_or_unused(&up->port);
    if (uart && uart->port.type != PORT_TYPE_CIR) {
        // An entry already added is removed first so it can be added again with the new settings.
        if (uart->port.dev)
            (void)uart_remove_one_port(&serial8250_reg, &uart->port);

        uart->port.io_base = up->port.io_base;
        uart->port.mem_base = up->port.mem_base;
        uart->port.irq = up->port.irq;
        uart->port.irq_flags = up->port.irq_flags;
        uart->port.uartclk = up->port.uartclk;
        uart->port.fifo_size = up->port.fifo_size;
        uart->port.reg_shift = up->port.reg_shift;
        uart->port.io_type = up->port.io_type;
        // UPORT_CONFIG_ON_ADD is always set on entries registered here.
        uart->port.flags = up->port.flags | UPORT_CONFIG_ON_ADD;
        uart->bugs = up->bugs;
        uart->port.iomem_base = up->port.iomem_base;
        uart->port.iomem_size = up->port.iomem_size;
        uart->port.private_data = up->port.private_data;
        uart->tx_load_size = up->tx_load_size;
        uart->capabilities = up->capabilities;
        uart->port.throttle = up->port.throttle;
        uart->port.unthrottle = up->port.unthrottle;
        uart->port.rs485_config = up->port.rs485_config;
        uart->port.rs485 = up->port.rs485;
        uart->dma = up->dma;

        // tx_load_size falls back to the FIFO size: fifo 16 and load 0 give 16.
        if (uart->port.fifo_size && !uart->tx_load_size)
            uart->tx_load_size = uart->port.fifo_size;
        if (up->port.dev)
            uart->port.dev = up->port.dev;
        if (skip_txen_test)
            uart->port.flags |= UPORT_NO_TXEN_TEST;
        // Without UPORT_FIXED_TYPE the entry keeps the type it already had.
        if (up->port.flags & UPORT_FIXED_TYPE)
            uart->port.type = up->port.type;

        // Runs before the overrides below, so each non-null callback from the caller wins.
        serial8250_set_defaults(uart);

        if (up->port.serial_in)
            uart->port.serial_in = up->port.serial_in;
        if (up->port.serial_out)
            uart->port.serial_out = up->port.serial_out;
        if (up->port.handle_irq)
            uart->port.handle_irq = up->port.handle_irq;
        if (up->port.set_termios)
            uart->port.set_termios = up->port.set_termios;
        if (up->port.set_ldisc)
            uart->port.set_ldisc = up->port.set_ldisc;
        if (up->port.get_mctrl)
            uart->port.get_mctrl = up->port.get_mctrl;
        if (up->port.set_mctrl)
            uart->port.set_mctrl = up->port.set_mctrl;
        if (up->port.startup)
            uart->port.startup = up->port.startup;
        if (up->port.shutdown)
            uart->port.shutdown = up->port.shutdown;
        if (up->port.pm)
            uart->port.pm = up->port.pm;
        if (up->port.handle_break)
            uart->port.handle_break = up->port.handle_break;
        if (up->dl_read)
            uart->dl_read = up->dl_read;
        if (up->dl_write)
            uart->dl_write = up->dl_write;

        if (uart->port.type != PORT_TYPE_CIR) {
            if (serial8250_isa_config)
                serial8250_isa_config(0, &uart->port, &uart->capabilities);
            ret = uart_add_one_port(&serial8250_reg, &uart->port);
            // Success returns the line, the ttyS number the caller got.
            if (ret == 0)
                ret = (int)uart->port.line;
        } else {
            pr_info("skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", (unsigned long)uart->port.io_base,
                    (unsigned long long)uart->port.iomem_base, (int)uart->port.irq);
            ret = 0;
        }
    }
    mutex_unlock(&serial_mutex);
    return ret;
}

// Removes the port from the serial core; while the platform device exists, the entry is re-added
// under it as an unknown-type port, otherwise it is left without a device.
void serial8250_unregister_port(int line)
{
    struct serial8250_port *uart = &serial8250_ports[line];

    mutex_lock(&serial_mutex);
    // em485 is destroyed under the port lock.
    if (uart->em485) {
        unsigned long flags;
        spin_lock_irqsave(&uart->port.lock, flags);
        serial8250_em485_destroy(uart);
        spin_unlock_irqrestore(&uart->port.lock, flags);
    }
    (void)uart_remove_one_port(&serial8250_reg, &uart->port);
    if (serial8250_isa_devs) {
        uart->port.flags &= ~UPORT_CONFIG_ON_ADD;
        if (skip_txen_test)
            uart->port.flags |= UPORT_NO_TXEN_TEST;
        uart->port.type = PORT_TYPE_UNKNOWN;
        uart->port.dev = &serial8250_isa_devs->dev;
        // Capabilities from the old description are dropped along with its type.
        uart->capabilities = 0;
        (void)uart_add_one_port(&serial8250_reg, &uart->port);
    } else {
        uart->port.dev = nullptr;
    }
    mutex_unlock(&serial_mutex);
}

// ---- the platform driver ---------------------------------------------------------------

static int serial8250_probe(struct platform_device *dev)
{
    // platform_data is an array ended by an entry whose flags are 0; with none, nothing is
    // registered.
    auto *p = static_cast<struct serial8250_platform_port *>(dev->dev.platform_data);
    struct serial8250_port uart;
    unsigned int irqflag = share_irqs ? IRQF_SHARED : 0;

    for (int i = 0; p && p->flags != 0; p++, i++) {
        // Zeroed per entry so no field of the previous entry carries over; registration copies
        // from it, so a stack value suffices.
        memset(&uart, 0, sizeof(uart));
        uart.port.io_base = p->io_base;
        uart.port.mem_base = (unsigned char __iomem *)p->mem_base;
        uart.port.irq = p->irq;
        uart.port.irq_flags = p->irq_flags | irqflag;
        uart.port.uartclk = p->uartclk;
        uart.port.reg_shift = p->reg_shift;
        uart.port.io_type = p->io_type;
        uart.port.flags = p->flags;
        uart.port.iomem_base = p->iomem_base;
        uart.port.hub6 = p->hub6;
        uart.port.private_data = p->private_data;
        uart.port.type = p->type;
        uart.port.serial_in = p->serial_in;
        uart.port.serial_out = p->serial_out;
        uart.port.handle_irq = p->handle_irq;
        uart.port.handle_break = p->handle_break;
        uart.port.set_termios = p->set_termios;
        uart.port.set_ldisc = p->set_ldisc;
        uart.port.get_mctrl = p->get_mctrl;
        uart.port.pm = p->pm;
        uart.port.dev = &dev->dev;
        int ret = serial8250_register_8250_port(&uart);
        // Failures are logged by index only; probe still returns 0.
        if (ret < 0 && dev_err)
            dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
                    (unsigned long)p->io_base, (unsigned long long)p->iomem_base, (int)p->irq, ret);
    }
    return 0;
}

// Unregisters each entry owned by this device.
static int serial8250_remove(struct platform_device *dev)
{
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.dev == &dev->dev)
            serial8250_unregister_port((int)i);
    return 0;
}

static int serial8250_suspend(struct platform_device *dev, struct pm_message state)
{
    for (int i = 0; i < UART_NR; i++) {
        struct serial8250_port *up = &serial8250_ports[i];
        // Unknown-type entries are skipped.
        if (up->port.type != PORT_TYPE_UNKNOWN && up->port.dev == &dev->dev)
            (void)uart_suspend_port(&serial8250_reg, &up->port);
    }
    return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
    for (int i = 0; i < UART_NR; i++) {
        struct serial8250_port *up = &serial8250_ports[i];
        if (up->port.type != PORT_TYPE_UNKNOWN && up->port.dev == &dev->dev)
            serial8250_resume_port(i);
    }
    return 0;
}

static struct platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {
        .name = "serial8250",
    },
};

// Order: table, UART driver, the "serial8250" device, its ports, then the platform driver; each
// failure unwinds the earlier steps in reverse.
static int __init serial8250_init(void)
{
    int ret;

    if (nr_uarts == 0)
        return -ENODEV;
    serial8250_init_table();

    pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", (int)nr_uarts,
            share_irqs ? "en" : "dis");

    serial8250_reg.nr = UART_NR;
    ret = uart_register_driver(&serial8250_reg);
    if (ret)
        goto out;

    serial8250_isa_devs = platform_device_alloc("serial8250", PLATFORM_DEVID_NONE);
    if (!serial8250_isa_devs) {
        ret = -ENOMEM;
        goto unreg_uart_drv;
    }
    ret = platform_device_add(serial8250_isa_devs);
    if (ret)
        goto put_dev;

    // Ports filled by early setup are added here, now owned by the platform device.
    serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret == 0)
        goto out;

    platform_device_del(serial8250_isa_devs);
put_dev:
    platform_device_put(serial8250_isa_devs);
    serial8250_isa_devs = nullptr;
unreg_uart_drv:
    uart_unregister_driver(&serial8250_reg);
out:
    return ret;
}
device_initcall(serial8250_init);

// isa_devs is cleared first, so ports unregistered while the driver goes away are left detached
// instead of being re-added.
void serial8250_exit(void)
{
    struct platform_device *isa_dev = serial8250_isa_devs;
    serial8250_isa_devs = nullptr;
    platform_driver_unregister(&serial8250_isa_driver);
    platform_device_unregister(isa_dev);
    uart_unregister_driver(&serial8250_reg);
}
