#pragma once
// The set-top-box board: its SoC register window, what the firmware told the
// kernel about the board, and the chip's features.
#include <karvo/compiler.h>
#include <karvo/types.h>

// SoC registers are named by their offset in the register window at
// physical 0x10000000, reached uncached at 0x90000000 once the core's
// extended segments are on.
#define ORVN_REG_PHYS 0x10000000u
#define ORVN_REG_VIRT 0x90000000u

static __always_inline volatile u32 *orvn_reg(u32 offset)
{
    return (volatile u32 *)(ORVN_REG_VIRT + offset);
}

static __always_inline u32 BDEV_RD(u32 offset)
{
    return *orvn_reg(offset);
}

// Every register write is read back: the read cannot complete before the
// write has reached the block.
static __always_inline void BDEV_WR(u32 offset, u32 value)
{
    *orvn_reg(offset) = value;
    (void)*orvn_reg(offset);
}

// A write whose read-back would have side effects (a UART's data register).
static __always_inline void BDEV_WR_ONLY(u32 offset, u32 value)
{
    *orvn_reg(offset) = value;
}

static __always_inline void BDEV_SET(u32 offset, u32 bits)
{
    BDEV_WR(offset, BDEV_RD(offset) | bits);
}

static __always_inline void BDEV_UNSET(u32 offset, u32 bits)
{
    BDEV_WR(offset, BDEV_RD(offset) & ~bits);
}

// Bits lo..hi of the register become value.
static __always_inline void BDEV_WR_FIELD(u32 offset, unsigned lo, unsigned hi, u32 value)
{
    u32 mask = (hi - lo == 31) ? ~0u : ((1u << (hi - lo + 1)) - 1) << lo;
    BDEV_WR(offset, (BDEV_RD(offset) & ~mask) | ((value << lo) & mask));
}

// Chip identification, reset and pin multiplexing.
#define ORVN_CHIP_ID 0x404000u
#define ORVN_BOND_OUT 0x404030u
#define ORVN_BOND_NO_SATA (1u << 21)
#define ORVN_BOND_NO_USB (1u << 27)
#define ORVN_RESET_SOURCE_ENABLE 0x404304u
#define ORVN_SW_RESET 0x404308u

// This kernel's chip family, in the two forms the chip-ID register gives it.
#define ORVN_CHIP_FAMILY 0x9308u
#define ORVN_CHIP_FAMILY_LONG 0x93080u

// The UARTs: 16550 registers, 32 bits each, 4 bytes apart.
#define ORVN_UART0 0x406800u
#define ORVN_UART1 0x406840u
#define ORVN_UART2 0x406880u
#define UART_RBR 0
#define UART_THR 0
#define UART_DLL 0
#define UART_IER 1
#define UART_DLM 1
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_LCR_WLEN8 0x03
#define UART_LCR_DLAB 0x80
#define UART_MCR_DTR_RTS 0x03
#define UART_LSR_THRE 0x20

// The wake-up timer.
#define ORVN_WKTMR_CTRL 0x408e80u
#define ORVN_WKTMR_COUNTER 0x408e84u
#define ORVN_WKTMR_PRESCALER 0x408e8cu
#define ORVN_WKTMR_PRESCALER_VAL 0x408e90u
#define WKTMR_FREQ 27000000u

// USB control block.
#define ORVN_USB_CTRL_SETUP 0x480200u
#define ORVN_USB_CTRL_EBRIDGE 0x480204u
#define ORVN_USB_CTRL_OBRIDGE 0x48020cu
#define ORVN_USB_CTRL_MDIO 0x480210u

__BEGIN_DECLS

// ------------------------------------------------- from the firmware environment
extern u8 orvn_primary_macaddr[6];
extern int orvn_eth0_no_mdio;
extern char orvn_eth0_phy[64];
extern char orvn_eth0_phyaddr[64];
extern unsigned int orvn_eth0_speed;
extern unsigned long orvn_dram0_size_mb;
extern unsigned long orvn_dram1_size_mb;
extern char orvn_qbf_boardname[64];
extern u32 orvn_mtd_rootfs_start, orvn_mtd_rootfs_len;
extern u32 orvn_mtd_kernel_start, orvn_mtd_kernel_len;
extern u32 orvn_mtd_ocap_start, orvn_mtd_ocap_len;
extern char orvn_mtd_flash_type[64];

extern unsigned long orvn_dram1_karvo_mb;
extern unsigned long orvn_dram1_start;
extern unsigned long orvn_early_uart;
extern unsigned long orvn_base_baud0;
extern char orvn_system_type[64];

// ---------------------------------------------------------------- features
extern int qmips_smp_enabled;
extern int orvn_pm_enabled;
extern int orvn_sata_enabled;
extern int orvn_usb_enabled;
extern int orvn_moca_enabled;
extern int orvn_pcie_enabled;
extern u32 sata3_enable_ssc;

// The Ethernet ports' fixed description, filled for port 0 at start-up.
struct kelmo_port {
    u32 reg_offset;  // 0: the port does not exist
    int irq0;
    int irq1;
    int phy_type;
    int phy_id;
    int speed;       // forced link speed, 0 for none
    u8 macaddr[6];
};
extern struct kelmo_port kelmo_pdata[2];

// PHY types of kelmo_port.phy_type.
#define KELMO_PHY_INT 1
#define KELMO_PHY_MII 2
#define KELMO_PHY_RVMII 3
#define KELMO_PHY_RGMII 4
#define KELMO_PHY_RGMII_NO_ID 6

struct wktmr_time {
    u32 sec;
    u32 pre;  // 27 MHz ticks into the second
};

// ------------------------------------------------------------ start-up
void prom_init(void);
void plat_mem_setup(void);
void prom_putchar(char c);
void prom_free_prom_memory(void);
const char *get_system_type(void);
int hex(char c);
void board_get_ram_size(unsigned long *dram0_mb, unsigned long *dram1_mb);

void ochip_check_compat(void);
void ochip_set_features(void);
void ochip_early_setup(void);
void ochip_usb_init(void);
void ochip_sata3_init(void);
void wktmr_read(struct wktmr_time *t);
void wktmr_read_regs(u32 (*read_reg)(u32 offset), struct wktmr_time *t);
u32 wktmr_elapsed(const struct wktmr_time *t);
struct timespec64;
void wktmr_to_timespec64(const struct wktmr_time *t, struct timespec64 *ts);
void read_persistent_clock64(struct timespec64 *ts);

void board_pinmux_setup(void);
void orvnstb_cpu_setup(void);

void plat_wired_tlb_setup(void);
void orvn_wraparound_check(void);

// --------------------------------------------------------- restart and speed
extern unsigned int cpu_div;
extern int fixed_counter_freq;
extern unsigned long orig_udelay_val[2];

struct orvn_speed_change {
    unsigned int old_div;
    unsigned int new_div;
    unsigned long adj_khz;
    unsigned long adj_khz2;
};

__noreturn void orvn_machine_restart(void);
__noreturn void orvn_machine_restart_mips(char *command);
__noreturn void orvn_machine_halt(void);
void orvn_set_cpu_speed(void *request);
char *orvnstb_pcibios_setup(char *option);
void bus_error_init(void);

__END_DECLS

__BEGIN_DECLS
// The CPU clock as measured at boot and as adjusted since, and the
// correction applied to counter ticks after a divider change.
extern unsigned long orvn_cpu_khz;
extern unsigned long orvn_adj_cpu_khz;
extern unsigned long fixup_ticks_ratio;
u32 orvn_fixup_ticks(u32 ticks);

// Powers the chip down so that the next wake-up is a cold boot (the standby
// code's, weak until it is linked in).
int orvn_pm_s3_cold_boot(void) __weak;

// NMIs reach a handler registered here; the board notifier passes it the
// interrupted registers.
struct pt_regs;
int orvn_set_nmi_handler(void (*handler)(struct pt_regs *regs));
__END_DECLS
