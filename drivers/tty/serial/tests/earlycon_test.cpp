// The early console on the simulated board's first UART: earlycon= forms,
// the kinds' names and indices, keeping or programming the rate, output
// with carriage returns, and the serial core's option parsers.
#include <karvo/console.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/ktest.h>
#include <karvo/serial_core.h>
#include <karvo/serial_reg.h>
#include <karvo/string.h>

#include "printk_fixture.h"

namespace {

constexpr u32 UART0 = 0x10406800;

// Bare images have no SoC devices: the UART's registers are a block of RAM,
// with the transmitter always empty.
u32 fake_uart[16];

u32 reg(int n) { return READ_ONCE(fake_uart[n]); }

// Takes down an early console left by an earlier case, before the log is reset.
struct earlycon_reset {
    earlycon_reset()
    {
        if (early_con.flags & CONSOLE_ENABLED)
            unregister_console(&early_con);
    }
};

// A fresh early console; the firmware left the line at divisor 0x2a.
struct earlycon_fixture : earlycon_reset {
    printk_fixture pf;
    earlycon_fixture()
    {
        strlcpy(early_con.name, "uart", sizeof(early_con.name));
        early_con.flags = CONSOLE_REPLAY | CONSOLE_BOOT;
        early_con.index = 0;
        early_con.write = nullptr;
        early_con.next = nullptr;
        early_console_dev = {&early_con, {}, {}, 0};
        memset(fake_uart, 0, sizeof(fake_uart));
        fake_uart[UART_DLL] = 0x2a; // shares its offset with IER and THR
        fake_uart[UART_IER] = 0x4f;
        fake_uart[UART_LCR] = UART_LCR_WLEN8;
        fake_uart[UART_LSR] = UART_LSR_BOTH_EMPTY;
        // The same seen as byte registers (mmio, no spacing).
        ((u8 *)fake_uart)[UART_LSR] = UART_LSR_BOTH_EMPTY;
    }
    ~earlycon_fixture()
    {
        if (early_con.flags & CONSOLE_ENABLED)
            unregister_console(&early_con);
    }
    const char *log(void) { return log_text_all(buf, sizeof(buf)); }
    char buf[4096];
};

} // namespace

// The board's mapping hook: it maps the UART's register block.
extern "C" void __iomem *plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags)
{
    if (offset == UART0 && size <= sizeof(fake_uart))
        return (void __iomem *)fake_uart;
    return nullptr;
}

static void firmware_speed_is_kept_without_a_rate(struct ktest *t)
{
    earlycon_fixture f;
    char arg[] = "uart,mmio32,0x10406800";
    KTEST_ASSERT_EQ(t, setup_earlycon(arg), 0);
    struct uart_port *port = &early_console_dev.port;
    KTEST_EXPECT_EQ(t, port->io_type, (u8)IOTYPE_MEM32);
    KTEST_EXPECT_EQ(t, port->reg_shift, 2u);
    KTEST_EXPECT_EQ(t, port->iomem_base, UART0);
    KTEST_EXPECT_EQ(t, (void *)port->mem_base, (void *)fake_uart);
    KTEST_EXPECT_EQ(t, early_console_dev.baud, 0u);
    KTEST_EXPECT_EQ(t, port->uartclk, 1843200u);
    // Only the interrupts were masked (keeping the unit-enable bit); the
    // line settings were not touched.
    KTEST_EXPECT_EQ(t, reg(UART_IER), (u32)UART_IER_UUE);
    KTEST_EXPECT_EQ(t, reg(UART_LCR), (u32)UART_LCR_WLEN8);
    KTEST_EXPECT_EQ(t, reg(UART_MCR), 0u);
    KTEST_EXPECT_TRUE(t, early_con.flags & CONSOLE_ENABLED);
    KTEST_EXPECT_EQ(t, (void *)console_drivers, (void *)&early_con);
    KTEST_EXPECT_TRUE(t, strstr(f.log(), "earlycon: uart0 at MMIO32 0x10406800 (options '')\n") != nullptr);
    KTEST_EXPECT_TRUE(t, strstr(f.log(), "bootconsole [uart0] enabled\n") != nullptr);
    // The last thing sent was the end of that line.
    KTEST_EXPECT_EQ(t, reg(UART_TX), (u32)'\n');

    // A second one finds it enabled.
    char again[] = "uart,mmio32,0x10406840";
    KTEST_EXPECT_EQ(t, setup_earlycon(again), -EALREADY);
}

static void a_rate_programs_the_divisor_for_a_1843200_hz_clock(struct ktest *t)
{
    static const struct {
        unsigned int baud;
        u32 divisor;
    } rates[] = {{115200, 1}, {9600, 12}, {300, 384}, {57600, 2},
                 // Past uartclk / 8 the nearest divisor is 0: the fastest rate runs.
                 {460800, 1}, {921600, 1}};
    for (const auto &c : rates) {
        earlycon_fixture f;
        struct earlycon_port dev = {&early_con, {}, {}, c.baud};
        dev.port.mem_base = (unsigned char *)fake_uart;
        dev.port.reg_shift = 2;
        dev.port.io_type = IOTYPE_MEM32;
        dev.port.uartclk = 1843200;
        KTEST_ASSERT_EQ(t, early_serial8250_setup(&dev, nullptr), 0);
        KTEST_EXPECT_EQ(t, reg(UART_DLL) | reg(UART_DLM) << 8, c.divisor);
        KTEST_EXPECT_EQ(t, reg(UART_LCR), (u32)UART_LCR_WLEN8);
        KTEST_EXPECT_EQ(t, reg(UART_FCR), 0u);
        KTEST_EXPECT_EQ(t, reg(UART_MCR), (u32)(UART_MCR_DTR | UART_MCR_RTS));
        KTEST_EXPECT_NOT_NULL(t, early_con.write);
    }

    static const struct {
        const char *arg;
        unsigned int baud;
        const char *name;
        int index;
        const char *options;
    } cases[] = {
        {"uart8250,mmio32,0x10406800,115200", 115200, "uart", 8250, "115200"},
        {"uart,mmio32,0x10406800,9600n8 junk", 9600, "uart", 0, "9600n8"},
        {"ns16550,mmio32,0x10406800,0x4b0", 1200, "ns", 16550, "0x4b0"},
        {"ns16550a,0x10406800,38400", 38400, "ns16550a", 0, "38400"},
    };
    for (const auto &c : cases) {
        earlycon_fixture f;
        char arg[64];
        strlcpy(arg, c.arg, sizeof(arg));
        KTEST_ASSERT_EQ(t, setup_earlycon(arg), 0);
        KTEST_EXPECT_EQ(t, early_console_dev.baud, c.baud);
        // The divisor's high byte, at the port's own register spacing.
        u8 dlm = ((u8 *)fake_uart)[UART_DLM << early_console_dev.port.reg_shift];
        KTEST_EXPECT_EQ(t, dlm, (1843200 / 16 / c.baud) >> 8);
        KTEST_EXPECT_STREQ(t, early_con.name, c.name);
        KTEST_EXPECT_EQ(t, early_con.index, c.index);
        KTEST_EXPECT_STREQ(t, early_console_dev.options, c.options);
    }
}

static char sent[16];
static unsigned nsent;
static void record_putc(struct uart_port *, int c)
{
    if (nsent + 1 < sizeof(sent))
        sent[nsent++] = (char)c;
    sent[nsent] = '\0';
}

static void output_goes_out_with_carriage_returns(struct ktest *t)
{
    nsent = 0;
    uart_console_write(nullptr, "ab\n\nc\r", 6, record_putc);
    KTEST_EXPECT_STREQ(t, sent, "ab\r\n\r\nc\r");

    earlycon_fixture f;
    char arg[] = "uart,mmio32,0x10406800";
    KTEST_ASSERT_EQ(t, setup_earlycon(arg), 0);
    early_con.write(&early_con, "xyz", 3);
    KTEST_EXPECT_EQ(t, reg(UART_TX), (u32)'z');
}

static void kinds_that_do_not_fit_are_refused(struct ktest *t)
{
    static const struct {
        const char *arg;
        int err;
    } cases[] = {
        {"", -EINVAL},
        {"uart8250x,mmio32,0x10406800", -ENOENT}, // neither end nor comma after the name
        {"pl011,mmio32,0x10406800", -ENOENT},
        {"uart,bogus", -ENODEV},                  // no address: the 8250 has nothing to drive
        {"uart", -ENODEV},
        {"uart,mmio32,0x50000000", -ENODEV},      // nothing maps it
    };
    for (const auto &c : cases) {
        earlycon_fixture f;
        char arg[64];
        strlcpy(arg, c.arg, sizeof(arg));
        KTEST_EXPECT_EQ(t, setup_earlycon(arg), c.err);
        KTEST_EXPECT_FALSE(t, early_con.flags & CONSOLE_ENABLED);
        KTEST_EXPECT_NULL(t, console_drivers);
    }
    earlycon_fixture f;
    char arg[] = "uart,mmio32,0x50000000";
    setup_earlycon(arg);
    KTEST_EXPECT_TRUE(t, strstr(f.log(), "earlycon: earlycon_map: Couldn't map 0x50000000\n") != nullptr);
}

static void boot_option_and_the_console_word(struct ktest *t)
{
    {
        earlycon_fixture f;
        // The board names the serial port as preferred console first.
        add_preferred_console((char *)"ttyS", 0, (char *)"115200");
        char line[] = "earlycon=uart,mmio32,0x10406800 earlycon=uart8250x earlycon";
        parse_early_options(line);
        KTEST_EXPECT_TRUE(t, early_con.flags & CONSOLE_ENABLED);
        // The empty one is malformed; the unknown kind and the second one are not.
        KTEST_EXPECT_TRUE(t, strstr(f.log(), "Malformed early option 'earlycon'\n") != nullptr);
        KTEST_EXPECT_TRUE(t, strstr(f.log(), "Malformed early option 'earlycon'\nMalformed") == nullptr);
    }
    {
        earlycon_fixture f;
        char line[] = "console=ttyS0,115200";
        parse_early_options(line);
        KTEST_EXPECT_FALSE(t, early_con.flags & CONSOLE_ENABLED);
        KTEST_EXPECT_TRUE(t, strstr(f.log(), "Malformed") == nullptr);
    }
    {
        earlycon_fixture f;
        char line[] = "console=uart,mmio32,0x10406800";
        parse_early_options(line);
        KTEST_EXPECT_TRUE(t, early_con.flags & CONSOLE_ENABLED);
    }
}

static void option_parsers(struct ktest *t)
{
    static const struct {
        const char *text;
        int ret;
        unsigned char iotype;
        u32 addr;
        const char *options;
    } addrs[] = {
        {"mmio,0x1000", 0, IOTYPE_MEM, 0x1000, nullptr},
        {"0x1000,115200", 0, IOTYPE_MEM, 0x1000, "115200"},
        {"mmio16,0x20", 0, IOTYPE_MEM16, 0x20, nullptr},
        {"mmio32,0x1000", 0, IOTYPE_MEM32, 0x1000, nullptr},
        {"mmio32be,4096,9600", 0, IOTYPE_MEM32BE, 4096, "9600"},
        {"mmio32native,010", 0, IOTYPE_MEM32, 8, nullptr},
        {"io,0x3f8", 0, IOTYPE_IO, 0x3f8, nullptr},
        {"mem,0x1000", -EINVAL, 0, 0, nullptr},
    };
    for (const auto &c : addrs) {
        char text[32];
        strlcpy(text, c.text, sizeof(text));
        unsigned char iotype = 0xff;
        u32 addr = 0;
        char *options = (char *)"unset";
        KTEST_EXPECT_EQ(t, uart_parse_earlycon(text, &iotype, &addr, &options), c.ret);
        if (c.ret)
            continue;
        KTEST_EXPECT_EQ(t, iotype, c.iotype);
        KTEST_EXPECT_EQ(t, addr, c.addr);
        KTEST_EXPECT_STREQ(t, options, c.options);
    }

    static const struct {
        const char *text;
        int baud, parity, bits, flow;
    } opts[] = {
        {"115200n8", 115200, 'n', 8, '-'},
        {"9600e7r", 9600, 'e', 7, 'r'},
        {"n8", 0, 'n', 8, '-'},
        {"38400", 38400, '-', -1, '-'},
    };
    for (const auto &c : opts) {
        int baud = -1, parity = '-', bits = -1, flow = '-';
        uart_parse_options(c.text, &baud, &parity, &bits, &flow);
        KTEST_EXPECT_EQ(t, baud, c.baud);
        KTEST_EXPECT_EQ(t, parity, c.parity);
        KTEST_EXPECT_EQ(t, bits, c.bits);
        KTEST_EXPECT_EQ(t, flow, c.flow);
    }
}

static const struct ktest_case earlycon_cases[] = {
    KTEST_CASE(firmware_speed_is_kept_without_a_rate),
    KTEST_CASE(a_rate_programs_the_divisor_for_a_1843200_hz_clock),
    KTEST_CASE(output_goes_out_with_carriage_returns),
    KTEST_CASE(kinds_that_do_not_fit_are_refused),
    KTEST_CASE(boot_option_and_the_console_word),
    KTEST_CASE(option_parsers),
    {},
};
KTEST_SUITE(earlycon, earlycon_cases);
