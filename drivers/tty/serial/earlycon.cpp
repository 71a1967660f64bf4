// The early console: selected by earlycon=, set up by its kind, and
// registered as a boot console until the real serial console takes over.
#define pr_fmt(fmt) "earlycon: " fmt

#include <karvo/console.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/serial_core.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <asm/io.h>

// The rate clock a 16550 has in the usual PC wiring (16 x 115200).
#define EARLYCON_UARTCLK 1843200

struct console early_con = {
    "uart", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    CONSOLE_REPLAY | CONSOLE_BOOT, 0, 0, &early_console_dev, nullptr,
};

struct earlycon_port early_console_dev = {&early_con, {}, {}, 0};

// Rows in matching order; the compatible strings name device-tree nodes,
// which this system does not use.
const struct earlycon_entry __earlycon_table[] = {
    {"uart", "snps,dw-apb-uart", early_serial8250_setup},
    {"uart", "nvidia,tegra20-uart", early_serial8250_setup},
    {"ns16550a", "ns16550a", early_serial8250_setup},
    {"ns16550", "ns16550", early_serial8250_setup},
    {"uart", "", early_serial8250_setup},
    {"uart8250", "", early_serial8250_setup},
};

static void __iomem *earlycon_map(u32 paddr, size_t size)
{
    void __iomem *base = ioremap_nocache(paddr, size);
    if (!base)
        pr_err("%s: Couldn't map %pa\n", __func__, &paddr);
    return base;
}

// "uart8250" is the console uart8250, "ns16550" the console ns16550:
// trailing digits become the index.
static void earlycon_init(struct earlycon_port *device, const char *name)
{
    struct console *earlycon = device->con;
    struct uart_port *port = &device->port;
    const char *s = name + strlen(name);
    while (s > name && s[-1] >= '0' && s[-1] <= '9')
        s--;
    if (*s)
        earlycon->index = (short)simple_strtoul(s, nullptr, 10);
    size_t len = (size_t)(s - name);
    strlcpy(earlycon->name, name, min(len + 1, sizeof(earlycon->name)));
    earlycon->data = device;

    switch (port->io_type) {
    case IOTYPE_MEM:
    case IOTYPE_MEM16:
    case IOTYPE_MEM32:
    case IOTYPE_MEM32BE: {
        const char *width = port->io_type == IOTYPE_MEM     ? ""
                            : port->io_type == IOTYPE_MEM16 ? "16"
                            : port->io_type == IOTYPE_MEM32 ? "32"
                                                            : "32be";
        phys_addr_t addr = port->iomem_base;
        pr_info("%s%d at MMIO%s %pa (options '%s')\n", earlycon->name, earlycon->index, width, &addr,
                device->options);
        break;
    }
    default:
        pr_info("%s%d at I/O port 0x%lx (options '%s')\n", earlycon->name, earlycon->index,
                (unsigned long)port->io_base, device->options);
        break;
    }
}

// The address part and the rate; false when the text holds no address of
// a kind the early console can use.
static bool parse_options(struct earlycon_port *device, char *options)
{
    struct uart_port *port = &device->port;
    u32 addr;
    if (uart_parse_earlycon(options, &port->io_type, &addr, &options))
        return false;

    switch (port->io_type) {
    case IOTYPE_MEM:
        port->iomem_base = addr;
        break;
    case IOTYPE_MEM16:
        port->reg_shift = 1;
        port->iomem_base = addr;
        break;
    case IOTYPE_MEM32:
    case IOTYPE_MEM32BE:
        port->reg_shift = 2;
        port->iomem_base = addr;
        break;
    case IOTYPE_IO:
        port->io_base = addr;
        break;
    default:
        return false;
    }

    if (options) {
        device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
        size_t length = min(strcspn(options, " ") + 1, sizeof(device->options));
        strlcpy(device->options, options, length);
    }
    return true;
}

static int register_earlycon(char *buf, const struct earlycon_entry *match)
{
    struct uart_port *port = &early_console_dev.port;

    // A parsed address leaves nothing for the kind's own set-up to read.
    if (buf && parse_options(&early_console_dev, buf))
        buf = nullptr;

    spin_lock_init(&port->lock);
    port->uartclk = EARLYCON_UARTCLK;

    if (port->iomem_base)
        port->mem_base = static_cast<unsigned char *>(earlycon_map(port->iomem_base, 64));

    earlycon_init(&early_console_dev, match->name);
    int err = match->setup(&early_console_dev, buf);
    if (err < 0)
        return err;
    if (!early_console_dev.con->write)
        return -ENODEV;

    register_console(early_console_dev.con);
    return 0;
}

int setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return -EINVAL;
    if (early_con.flags & CONSOLE_ENABLED)
        return -EALREADY;

    for (const struct earlycon_entry &match : __earlycon_table) {
        size_t len = strlen(match.name);
        if (strncmp(buf, match.name, len))
            continue;
        char *options;
        if (buf[len]) {
            if (buf[len] != ',')
                continue;
            options = buf + len + 1;
        } else {
            options = nullptr;
        }
        return register_earlycon(options, &match);
    }
    return -ENOENT;
}

// An unknown kind and a second earlycon= are not errors of the command line.
static int __init param_setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return -ENODEV;
    int err = setup_earlycon(buf);
    if (err == -ENOENT || err == -EALREADY)
        return 0;
    return err;
}
early_param("earlycon", param_setup_earlycon);
