// The chip: which family it is, which optional blocks it has, the always-on
// wake-up timer, the USB polarities and the SATA PHYs.
#include <asm/orvnstb.h>
#include <asm/qbf.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>

extern "C" {
// Set by ochip_set_features: SMP and PM are always 1, SATA and USB follow the bond-out register,
// and MoCA and PCIe are always 0. platform_devices_setup reads the USB and SATA flags to decide
// what to register.
int qmips_smp_enabled;
int orvn_pm_enabled;
int orvn_sata_enabled;
int orvn_usb_enabled;
int orvn_moca_enabled;
int orvn_pcie_enabled;
// Bit p turns on spread-spectrum clocking for SATA port p. The sata3_ssc boot parameter sets it
// and ochip_sata3_init reads it.
u32 sata3_enable_ssc;

// ochip_early_setup fills only port 0. platform_devices_setup skips any port whose reg_offset is
// zero.
struct kelmo_port kelmo_pdata[2];
}

namespace {

// The chip-ID register's chip number: the upper half when the top nibble is
// set, else the three digits above the revision byte.
u32 chip_number(u32 id)
{
    // For example, 0x74250010 gives 0x7425 and 0x00074010 gives 0x740.
    return (id & 0xf0000000u) ? id >> 16 : id >> 8;
}

constexpr u32 kSataPortsImplemented = 0x18100cu;
constexpr u32 kSataTopCtrl = 0x180024u;
constexpr u32 kSataPhyBank = 0x18033cu;
constexpr u32 kSataPhyCtrl = 0x180304u;
constexpr u32 kSataPhyTxPll = 0x18030cu;
constexpr u32 kSataPhySsc = 0x180310u;
constexpr u32 kSataHostCtrl = 0x181000u;

} // namespace

extern "C" {

void __init ochip_check_compat(void)
{
    u32 chip = chip_number(BDEV_RD(ORVN_CHIP_ID));
    // Either family constant is accepted. Any other chip number stops the boot and prints both
    // numbers.
    if (chip == ORVN_CHIP_FAMILY || chip == ORVN_CHIP_FAMILY_LONG)
        return;
    qbf_die("PANIC: OVN%04x kernel cannot boot on OVN%04x chip.\n", ORVN_CHIP_FAMILY, chip);
}

void __init ochip_set_features(void)
{
    u32 bond = BDEV_RD(ORVN_BOND_OUT);
    qmips_smp_enabled = 1;
    orvn_pm_enabled = 1;
    // A set bond-out bit means the block is absent.
    orvn_sata_enabled = !(bond & ORVN_BOND_NO_SATA);
    orvn_usb_enabled = !(bond & ORVN_BOND_NO_USB);
    orvn_moca_enabled = 0;
    orvn_pcie_enabled = 0;
}

void __init ochip_early_setup(void)
{
    BDEV_SET(ORVN_WKTMR_CTRL, 1);
    BDEV_WR_FIELD(ORVN_WKTMR_PRESCALER, 0, 24, WKTMR_FREQ);
    BDEV_WR(ORVN_WKTMR_COUNTER, 0);
    // Not on until it is seen to count.
    struct wktmr_time t;
    wktmr_read(&t);
    while (!wktmr_elapsed(&t))
        ;

    // This offset is added to the register base in platform_devices_setup. Port 0 uses the
    // internal PHY at address 1.
    struct kelmo_port *p = &kelmo_pdata[0];
    p->reg_offset = 0x430000;
    p->irq0 = 25;
    p->irq1 = 26;
    p->phy_type = KELMO_PHY_INT;
    p->phy_id = 1;
}

void ochip_usb_init(void)
{
    BDEV_UNSET(ORVN_USB_CTRL_SETUP, 0xf);
    BDEV_SET(ORVN_USB_CTRL_SETUP, 0x3);
    u32 setup = BDEV_RD(ORVN_USB_CTRL_SETUP);
    // Bit 4 holds the overcurrent polarity and bit 5 the power-enable polarity; a set bit means
    // active low. If bit 4 was left clear, both bits are set and the register is read again, so
    // the message reports what the hardware now holds.
    if (!(setup & (1u << 4))) {
        printk(KERN_WARNING "USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
        BDEV_SET(ORVN_USB_CTRL_SETUP, 1u << 4);
        BDEV_SET(ORVN_USB_CTRL_SETUP, 1u << 5);
        setup = BDEV_RD(ORVN_USB_CTRL_SETUP);
    }
    printk(KERN_INFO "USB%d: power enable is active %s; overcurrent is active %s\n", 0,
           (setup & (1u << 5)) ? "low" : "high", (setup & (1u << 4)) ? "low" : "high");

    BDEV_UNSET(ORVN_USB_CTRL_MDIO, 1u << 0);
    BDEV_UNSET(ORVN_USB_CTRL_OBRIDGE, 1u << 0);
    BDEV_WR_FIELD(ORVN_USB_CTRL_OBRIDGE, 7, 11, 0);
    BDEV_SET(ORVN_USB_CTRL_OBRIDGE, 1u << 10);
    BDEV_SET(ORVN_USB_CTRL_EBRIDGE, 1u << 27);
}

void ochip_sata3_init(void)
{
    u32 implemented = BDEV_RD(kSataPortsImplemented);
    // The port count is the highest implemented bit plus one. For example, 0x4 gives 3 ports, so
    // ports 0 and 1 are programmed too. A value of 0 skips the loop.
    int ports = implemented ? 32 - __builtin_clz(implemented) : 0;

    BDEV_WR(kSataTopCtrl, 0);
    for (int p = 0; p < ports; p++) {
        // Each port's PHY bank is 16 apart (0x1a0, 0x1b0, ...). The bank is selected again before
        // each access, so every write lands in this port's bank.
        u32 bank = 0x1a0 + 16 * (u32)p;
        BDEV_WR(kSataPhyBank, bank);
        BDEV_SET(kSataPhyCtrl, 0x3);
        BDEV_WR(kSataPhyBank, bank);
        BDEV_WR_FIELD(kSataPhyTxPll, 0, 9, 0x3df);
        BDEV_WR(kSataPhyBank, bank);
        if (sata3_enable_ssc & (1u << p)) {
            printk(KERN_INFO "SATA3: enabling SSC on port %d\n", p);
            BDEV_WR_FIELD(kSataPhySsc, 0, 9, 0x83);
        } else {
            BDEV_WR_FIELD(kSataPhySsc, 0, 9, 0x3df);
        }
    }
    BDEV_SET(kSataTopCtrl, 1u << 16);
    BDEV_UNSET(kSataHostCtrl, 1u << 30);
    BDEV_UNSET(kSataTopCtrl, 1u << 16);
}

} // extern "C"

// Bare: every port; with a list, the listed ports below 32.
static int __init sata3_ssc_setup(char *str)
{
    // str is the text after "sata3_ssc". An empty string selects every port, and "=0,2" sets bits
    // 0 and 2 to give 0x5. Any other text, such as "x", changes nothing.
    if (*str != '=') {
        if (!*str)
            sata3_enable_ssc = ~0u;
        return 0;
    }
    int ints[33];
    // get_options puts the count in ints[0] and at most 32 numbers after it. Numbers outside 0-31
    // are dropped, and the bits accumulate onto whatever is already set.
    get_options(str + 1, (int)(sizeof(ints) / sizeof(ints[0])), ints);
    for (int i = 1; i <= ints[0]; i++)
        if (ints[i] >= 0 && ints[i] < 32)
            sata3_enable_ssc |= 1u << ints[i];
    return 0;
}
__setup("sata3_ssc", sata3_ssc_setup);
