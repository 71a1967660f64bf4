// The SoC's on-chip controllers as platform devices: fixed register
// windows and interrupts, matched by name to the drivers that register
// later.  The Ethernet settings come from the firmware environment.
#include <asm/orvnstb.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/platform_device.h>
#include <karvo/printk.h>
#include <karvo/serial_8250.h>
#include <karvo/string.h>

#include "platform.h"

extern "C" {
// The UARTs 1 and 2 input clock over 16 (port 0 has orvn_base_baud0).
unsigned long orvn_base_baud = 5062500;
// Set by the "nommc" boot parameter. While it is set, the SDHCI device is not registered.
int nommc;
}

namespace {

// Every register window and UART address below is an offset from this base.
constexpr u32 kRegPhys = ORVN_REG_PHYS;

// Each port uses 32-bit memory-mapped registers 4 bytes apart, a fixed 16550A type, no loop test,
// and a window the driver ioremaps. uartclk is filled in later by platform_devices_setup.
#define UART_PORT(off, irq_)                                                                               \
    {                                                                                                     \
        .iomem_base = kRegPhys + (off), .irq = (irq_), .reg_shift = 2, .io_type = IOTYPE_MEM32,          \
        .flags = UPORT_SKIP_LOOP_TEST | UPORT_FIXED_TYPE | UPORT_IOREMAP, .type = PORT_TYPE_16550A,      \
    }

// The zeroed entry ends the port list.
struct serial8250_platform_port serial8250_ports[] = {
    UART_PORT(0x406800, 62),
    UART_PORT(0x406840, 63),
    UART_PORT(0x406880, 64),
    {},
};

struct platform_device serial8250_device = {
    .name = "serial8250",
    .id = 0,
    .dev = { .platform_data = serial8250_ports },
};

// A 32-bit DMA mask, shared by the EHCI and OHCI devices.
u64 usb_dmamask = 0xffffffffull;

struct resource ehci_resources[] = {
    DEFINE_RES_MEM(kRegPhys + 0x480300, 0x100),
    DEFINE_RES_IRQ(66),
};

struct resource ohci_resources[] = {
    DEFINE_RES_MEM(kRegPhys + 0x480400, 0x100),
    DEFINE_RES_IRQ(67),
};

struct platform_device ehci_device = {
    .name = "ehci-orvn",
    .id = 0,
    .dev = { .dma_mask = &usb_dmamask, .coherent_dma_mask = 0xffffffffull },
    .num_resources = ARRAY_SIZE(ehci_resources),
    .resource = ehci_resources,
};

struct platform_device ohci_device = {
    .name = "ohci-orvn",
    .id = 0,
    .dev = { .dma_mask = &usb_dmamask, .coherent_dma_mask = 0xffffffffull },
    .num_resources = ARRAY_SIZE(ohci_resources),
    .resource = ohci_resources,
};

// Two 0x100-byte windows and IRQ 83. These are passed to platform_device_register_full rather than
// through a static device.
const struct resource sdhci_resources[] = {
    DEFINE_RES_MEM(kRegPhys + 0x410000, 0x100),
    DEFINE_RES_MEM(kRegPhys + 0x410100, 0x100),
    DEFINE_RES_IRQ(83),
};

u64 sata_dmamask = 0xffffffffull;

// This window starts at the same offset that ochip_sata3_init writes as the host control register.
struct resource ahci_resources[] = {
    DEFINE_RES_MEM(kRegPhys + 0x181000, 0x10000),
    DEFINE_RES_IRQ(87),
};

struct platform_device ahci_device = {
    .name = "ahci",
    .id = 0,
    .dev = { .dma_mask = &sata_dmamask, .coherent_dma_mask = 0xffffffffull },
    .num_resources = ARRAY_SIZE(ahci_resources),
    .resource = ahci_resources,
};

struct kelmo_eth_data kelmo_data[2];

// One row per port, holding the memory window, irq0 and irq1, in the order the loop fills them.
struct resource kelmo_resources[2][3];

struct platform_device kelmo_devices[2];

// Any text after "nommc" is accepted and ignored.
int __init nommc_setup(char *)
{
    nommc = 1;
    return 0;
}

} // namespace

extern "C" {

int orvn_get_macaddr(u8 *buf, unsigned int n)
{
    memcpy(buf, orvn_primary_macaddr, 6);
    // Only byte 4 is raised, wrapping with no carry. For example, 0xfe plus 3 gives 0x01. The
    // primary address itself is left unchanged.
    buf[4] = (u8)(buf[4] + n);
    return 0;
}

int orvn_alloc_macaddr(u8 *buf)
{
    memcpy(buf, orvn_primary_macaddr, 6);
    // Each call hands out the current primary address and advances it. Later calls to
    // orvn_get_macaddr then start from the advanced value.
    orvn_primary_macaddr[4]++;
    return 0;
}

int orvn_phy_mode(int phy_type)
{
    switch (phy_type) {
    case KELMO_PHY_MII:
        return PHY_IFACE_MII;
    case KELMO_PHY_RVMII:
        return PHY_IFACE_REVMII;
    case KELMO_PHY_RGMII:
        // Plain RGMII maps to the variant with the transmit delay, while RGMII_NO_ID maps to plain
        // RGMII. INT and any unknown type map to PHY_IFACE_NONE.
        return PHY_IFACE_RGMII_TXID;
    case KELMO_PHY_RGMII_NO_ID:
        return PHY_IFACE_RGMII;
    default:
        return PHY_IFACE_NONE;
    }
}

void orvn_eth0_settings(struct kelmo_port *p, const char *phy, const char *phyaddr, int no_mdio,
                        unsigned int speed)
{
    static const struct {
        const char *text;
        int type;
    } kPhyTypes[] = {
        { "INT", KELMO_PHY_INT },     { "MII", KELMO_PHY_MII },
        { "RVMII", KELMO_PHY_RVMII }, { "RGMII", KELMO_PHY_RGMII },
        { "RGMII_NO_ID", KELMO_PHY_RGMII_NO_ID },
    };
    // Text that matches no entry leaves phy_type as it was; for port 0 that is INT from
    // ochip_early_setup.
    for (const auto &e : kPhyTypes)
        if (!strcmp(phy, e.text))
            p->phy_type = e.type;
    if (speed)
        p->speed = (int)speed;
    // phy_id is -2 for no MDIO, -1 for probe, or an address from 0 to 31. Bad text, including a
    // negative number (which becomes large once cast to unsigned), falls back to 1. An INT PHY
    // keeps its existing phy_id.
    if (no_mdio) {
        p->phy_id = -2;
    } else if (p->phy_type != KELMO_PHY_INT) {
        if (!strcmp(phyaddr, "probe")) {
            p->phy_id = -1;
        } else {
            int id;
            if (kstrtoint(phyaddr, 10, &id) || (unsigned int)id > 31) {
                pr_warn("Invalid ETH0_PHYADDR, ignoring\n");
                id = 1;
            }
            p->phy_id = id;
        }
    }
}

void orvn_kelmo_data(const struct kelmo_port *p, unsigned int port, struct kelmo_eth_data *d)
{
    d->mdio_enabled = 1;
    d->phy_interface = orvn_phy_mode(p->phy_type);
    // An INT PHY always reports address 1, even after no_mdio stored -2. mdio_enabled is always 1.
    d->phy_id = p->phy_type == KELMO_PHY_INT ? 1 : p->phy_id;
    d->speed = p->speed;
    memcpy(d->macaddr, p->macaddr, sizeof(d->macaddr));
    d->version = 2;
}

int __init platform_devices_setup(void)
{
    // uartclk is the base baud times 16. For example, 5062500 × 16 = 81000000.
    serial8250_ports[0].uartclk = (u32)(orvn_base_baud0 * 16);
    serial8250_ports[1].uartclk = (u32)(orvn_base_baud * 16);
    serial8250_ports[2].uartclk = (u32)(orvn_base_baud * 16);
    (void)platform_device_register(&serial8250_device);

    if (orvn_usb_enabled) {
        // USB set-up runs before EHCI and OHCI are registered.
        ochip_usb_init();
        (void)platform_device_register(&ehci_device);
        (void)platform_device_register(&ohci_device);
    }

    // Only port 0 takes the firmware's Ethernet settings. This must run before the loop, which
    // copies them into kelmo_data.
    orvn_eth0_settings(&kelmo_pdata[0], orvn_eth0_phy, orvn_eth0_phyaddr, orvn_eth0_no_mdio, orvn_eth0_speed);
    for (unsigned int i = 0; i < ARRAY_SIZE(kelmo_pdata); i++) {
        struct kelmo_port *p = &kelmo_pdata[i];
        if (!p->reg_offset)
            continue;
        orvn_get_macaddr(p->macaddr, i);
        orvn_kelmo_data(p, i, &kelmo_data[i]);
        u32 base = kRegPhys + p->reg_offset;
        // Each port gets a 0x5000-byte window.
        kelmo_resources[i][0] = DEFINE_RES_MEM(base, 0x5000);
        kelmo_resources[i][1] = DEFINE_RES_IRQ((resource_size_t)p->irq0);
        kelmo_resources[i][2] = DEFINE_RES_IRQ((resource_size_t)p->irq1);
        struct platform_device *pdev = &kelmo_devices[i];
        pdev->name = "ovnkelmo";
        pdev->id = (int)i;
        pdev->num_resources = 3;
        pdev->resource = kelmo_resources[i];
        pdev->dev.platform_data = &kelmo_data[i];
        (void)platform_device_register(pdev);
    }

    if (nommc) {
        pr_info("SDIO_%d: disabled via command line\n", 0);
    } else {
        struct platform_device_info info = {
            .name = "sdhci-orvnstb",
            .id = 0,
            .res = sdhci_resources,
            .num_res = ARRAY_SIZE(sdhci_resources),
        };
        platform_device_register_full(&info);
    }

    // Whether AHCI is registered depends only on the bond-out flag; ochip_sata3_init is not called
    // here.
    if (orvn_sata_enabled)
        (void)platform_device_register(&ahci_device);
    return 0;
}

} // extern "C"

__setup("nommc", nommc_setup);
arch_initcall(platform_devices_setup);
