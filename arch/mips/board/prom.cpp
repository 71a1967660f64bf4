// The board's first code: the firmware's environment read into kernel
// variables, the early serial port, the command line's conveniences and the
// memory of the first controller.
#include <asm/bootinfo.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>
#include <asm/qbf.h>
#include <asm/reboot.h>
#include <asm/smp-ops.h>
#include <asm/traps.h>
#include <karvo/console.h>
#include <karvo/hexdump.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/root_dev.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>


extern "C" {
// One scratch buffer for every variable: take_var copies or parses each value before the next read
// overwrites it.
char qbf_buf[4096] __initdata;
// BOOT_FLAGS replaces it whole; cmdline_conveniences then reads it and may extend it.
char arcs_cmdline[COMMAND_LINE_SIZE];

u8 orvn_primary_macaddr[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
// These stay zero or empty when the firmware lacks their variable: kEnvVars writes them only after
// a successful read and, for numbers, a whole parse.
int orvn_eth0_no_mdio;
char orvn_eth0_phy[64];
char orvn_eth0_phyaddr[64];
unsigned int orvn_eth0_speed;
unsigned long orvn_dram0_size_mb;
unsigned long orvn_dram1_size_mb;
char orvn_qbf_boardname[64];
u32 orvn_mtd_rootfs_start, orvn_mtd_rootfs_len;
u32 orvn_mtd_kernel_start, orvn_mtd_kernel_len;
u32 orvn_mtd_ocap_start, orvn_mtd_ocap_len;
char orvn_mtd_flash_type[64];

unsigned long orvn_dram1_karvo_mb;
// add_dram0_regions moves it past the mapped part of the first controller when that controller has
// more than 1 GB and no second size is known.
unsigned long orvn_dram1_start = 0x60000000;
unsigned long orvn_early_uart;
unsigned long orvn_base_baud0 = 5062500;
char orvn_system_type[64];
}

namespace {

// Indexed by early_uart_port, which only returns 0, 1 or 2.
constexpr u32 kUartPorts[3] = {ORVN_UART0, ORVN_UART1, ORVN_UART2};
constexpr const char kUbiRoot[] = " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs";

// A number only when the conversion takes the whole text.
__init bool parse_whole(const char *s, unsigned int base, unsigned long *out)
{
    char *end;
    unsigned long v = simple_strtoul(s, &end, base);
    // "64" gives 64; "64M" and "" give false and leave *out untouched. Base 0 also reads a 0x
    // prefix as hex.
    if (end == s || *end)
        return false;
    *out = v;
    return true;
}

__init void take_macaddr(const char *s)
{
    // Six digit pairs at 0-1, 3-4, ... 15-16: anything shorter would read
    // what an earlier, longer variable left in the buffer.  Not mac_pton:
    // the firmware's separators are not checked, so dashes do as well.
    if (strlen(s) < 17)
        return;
    u8 mac[6];
    for (unsigned i = 0; i < 6; i++) {
        int hi = hex_to_bin(s[3 * i]), lo = hex_to_bin(s[3 * i + 1]);
        if (hi < 0 || lo < 0)
            return;
        mac[i] = (u8)(hi << 4 | lo);
    }
    // Copied only after all six pairs parse, so one bad digit keeps the previous address whole.
    memcpy(orvn_primary_macaddr, mac, sizeof(mac));
}

__init void take_number(const char *s, unsigned int base, unsigned long *dst)
{
    unsigned long v;
    if (parse_whole(s, base, &v))
        *dst = v;
}

__init void take_u32(const char *s, unsigned int base, u32 *dst)
{
    unsigned long v;
    if (parse_whole(s, base, &v))
        *dst = (u32)v;
}

enum class env_kind { macaddr, mdio_mode, text, speed, number, hex32, flash_size, cmdline };

// dst is the field written by the text, cmdline, number, hex32 and flash_size kinds, and size
// bounds the copy for text and cmdline only; the other kinds write fixed globals and leave both
// empty.
struct env_var {
    const char *name;
    env_kind kind;
    void *dst;
    size_t size;
};

unsigned long flash_size_read __initdata;

// In the order the firmware is asked.
const env_var kEnvVars[] __initconst = {
    {"ETH0_HWADDR", env_kind::macaddr, nullptr, 0},
    {"ETH0_MDIO_MODE", env_kind::mdio_mode, nullptr, 0},
    {"ETH0_PHY", env_kind::text, orvn_eth0_phy, sizeof(orvn_eth0_phy)},
    {"ETH0_PHYADDR", env_kind::text, orvn_eth0_phyaddr, sizeof(orvn_eth0_phyaddr)},
    {"ETH0_SPEED", env_kind::speed, nullptr, 0},
    {"DRAM0_SIZE", env_kind::number, &orvn_dram0_size_mb, 0},
    {"DRAM1_SIZE", env_kind::number, &orvn_dram1_size_mb, 0},
    {"QBF_BOARDNAME", env_kind::text, orvn_qbf_boardname, sizeof(orvn_qbf_boardname)},
    {"BOOT_FLAGS", env_kind::cmdline, arcs_cmdline, sizeof(arcs_cmdline)},
    {"KARVO_FFS_STARTAD", env_kind::hex32, &orvn_mtd_rootfs_start, 0},
    {"KARVO_FFS_SIZE", env_kind::hex32, &orvn_mtd_rootfs_len, 0},
    {"KARVO_PART_STARTAD", env_kind::hex32, &orvn_mtd_kernel_start, 0},
    {"KARVO_PART_SIZE", env_kind::hex32, &orvn_mtd_kernel_len, 0},
    {"OCAP_PART_STARTAD", env_kind::hex32, &orvn_mtd_ocap_start, 0},
    {"OCAP_PART_SIZE", env_kind::hex32, &orvn_mtd_ocap_len, 0},
    {"FLASH_SIZE", env_kind::flash_size, &flash_size_read, 0},
    {"FLASH_TYPE", env_kind::text, orvn_mtd_flash_type, sizeof(orvn_mtd_flash_type)},
};

__init void take_var(const env_var &v, const char *val)
{
    switch (v.kind) {
    case env_kind::macaddr:
        take_macaddr(val);
        break;
    case env_kind::mdio_mode:
        // Any other value leaves orvn_eth0_no_mdio untouched.
        if (!strcmp(val, "boot") || !strcmp(val, "0"))
            orvn_eth0_no_mdio = 1;
        break;
    case env_kind::text:
    case env_kind::cmdline:
        // strlcpy cuts a longer value to size - 1 bytes and terminates it; BOOT_FLAGS thus
        // replaces the whole command line.
        strlcpy((char *)v.dst, val, v.size);
        break;
    case env_kind::speed: {
        unsigned long speed;
        if (parse_whole(val, 0, &speed))
            orvn_eth0_speed = (unsigned int)speed;
        break;
    }
    case env_kind::number:
    case env_kind::flash_size:
        take_number(val, 0, (unsigned long *)v.dst);
        break;
    case env_kind::hex32:
        take_u32(val, 16, (u32 *)v.dst);
        break;
    }
}

__init int fetch_env_vars(void)
{
    int found = 0;
    for (const env_var &v : kEnvVars) {
        // A nonzero status skips the variable and its default stands; only successful reads are
        // counted.
        if (qbf_getenv(v.name, qbf_buf, sizeof(qbf_buf)) != 0)
            continue;
        found++;
        take_var(v, qbf_buf);
    }
    return found;
}

// The port named by "console=": the first of the digits 0 to 3 after it,
// scanning no further than the word's end.  Port 3 has no UART here.
__init unsigned early_uart_port(const char *cmdline)
{
    const char *p = strstr(cmdline, "console=");
    if (!p)
        return 0;
    // The scan stops at the string's end or the first space: "console=ttyS1,115200" gives 1,
    // "console=ttyS3" gives 0.
    for (p += strlen("console="); *p && *p != ' '; p++) {
        if (*p >= '0' && *p <= '3') {
            unsigned port = (unsigned)(*p - '0');
            return port == 3 ? 0 : port;
        }
    }
    return 0;
}

__init void early_uart_setup(void)
{
    u32 uart = kUartPorts[early_uart_port(arcs_cmdline)];
    orvn_early_uart = uart;
    // Rounded to nearest: (5062500 + 57600) / 115200 = 44, where the exact quotient is about 43.9.
    u32 divisor = (u32)((orvn_base_baud0 + 57600) / 115200);
    // Registers lie 32 bits apart, hence the factor 4; DLAB is set only while the divisor latch is
    // written, then cleared so the data registers are reachable again.
    BDEV_WR(uart + 4 * UART_LCR, UART_LCR_WLEN8);
    BDEV_WR(uart + 4 * UART_IER, 0);
    BDEV_WR(uart + 4 * UART_FCR, 0);
    BDEV_WR(uart + 4 * UART_MCR, UART_MCR_DTR_RTS);
    BDEV_WR(uart + 4 * UART_LCR, UART_LCR_WLEN8 | UART_LCR_DLAB);
    BDEV_WR(uart + 4 * UART_DLL, divisor & 0xff);
    BDEV_WR(uart + 4 * UART_DLM, (divisor >> 8) & 0xff);
    BDEV_WR(uart + 4 * UART_LCR, UART_LCR_WLEN8);
}

__init void cmdline_conveniences(void)
{
    // Appended only whole: a cut-off root= would name a different root.
    if (strstr(arcs_cmdline, "ubiroot") && strlen(arcs_cmdline) + strlen(kUbiRoot) < sizeof(arcs_cmdline))
        strlcat(arcs_cmdline, kUbiRoot, sizeof(arcs_cmdline));
    // memparse takes suffixes: "memc1=256M" gives 256 after the shift by 20.
    const char *memc1 = strstr(arcs_cmdline, "memc1=");
    if (memc1)
        orvn_dram1_karvo_mb = (unsigned long)(memparse(memc1 + strlen("memc1="), nullptr) >> 20);
}

__init void add_dram0_regions(void)
{
    // Up to 256 MB go at 0 and up to 768 MB more at 0x20000000 after the wired TLB set-up. With
    // 2048 MB the remaining 1024 MB become the extra region at 0x50000000 when no second size was
    // given; with 128 MB only the region at 0 is added.
    unsigned long d = orvn_dram0_size_mb;
    unsigned long low = d < 256 ? d : 256;
    add_memory_region(0, (phys_addr_t)low << 20, BOOT_MEM_RAM);
    if (d <= 256)
        return;
    unsigned long upper = d - 256 < 768 ? d - 256 : 768;
    plat_wired_tlb_setup();
    add_memory_region(0x20000000, (phys_addr_t)upper << 20, BOOT_MEM_RAM);
    unsigned long rest = d - 256 - upper;
    if (rest && !orvn_dram1_size_mb) {
        printk(KERN_INFO "MEMC0 split: %lu MB -> Karvo; %lu MB -> extra qmem\n", low + upper, rest);
        orvn_dram1_start = 0x20000000 + (upper << 20);
        orvn_dram1_size_mb = rest;
    }
}

__init void flush_dcache_line(unsigned long addr)
{
    // Hit_Writeback_Inv_D.
    __asm__ __volatile__("cache 0x15, 0(%0)" ::"r"(addr) : "memory");
}

} // namespace

extern "C" {

int hex(char c)
{
    return hex_to_bin(c);
}

// A nonzero DRAM0_SIZE is trusted; only a zero size is probed, and *dram1_mb is never changed.
void __init board_get_ram_size(unsigned long *dram0_mb, unsigned long *dram1_mb)
{
    if (*dram0_mb) {
        printk(KERN_INFO "Using %lu MB + %lu MB RAM (from QBF)\n", *dram0_mb, *dram1_mb);
        return;
    }

    printk("Probing system memory size... ");
    // Interrupts stay off so nothing else writes the borrowed base word, which is saved in kept
    // and restored after.
    unsigned long flags = arch_local_irq_save();
    volatile u32 *base = (volatile u32 *)0x80000000u;
    flush_dcache_line(0x80000000u);
    u32 kept = *base;
    unsigned long found = 256;
    // Memory that wraps at mb megabytes makes the probe an alias of the base word. With 64 MB,
    // probes at 4 to 32 MB read other words and the 64 MB probe sees both patterns, so found is
    // 64; with no alias up to 128 MB, 256 is assumed. The second pattern rules out a probe word
    // that already held the first.
    for (unsigned long mb = 4; mb <= 128; mb <<= 1) {
        volatile u32 *probe = (volatile u32 *)(0x80000000u + (mb << 20));
        // Each pattern is pushed to memory and the probe line dropped, so
        // the read sees the memory the aliased write reached.
        *base = 0xdeadbeef;
        flush_dcache_line(0x80000000u);
        flush_dcache_line((unsigned long)probe);
        if (*probe != 0xdeadbeef)
            continue;
        *base = 0xfeedcafe;
        flush_dcache_line(0x80000000u);
        flush_dcache_line((unsigned long)probe);
        if (*probe == 0xfeedcafe) {
            found = mb;
            break;
        }
    }
    *base = kept;
    flush_dcache_line(0x80000000u);
    arch_local_irq_restore(flags);
    printk(KERN_CONT "found %u MB\n", (unsigned)found);
    *dram0_mb = found;
}

void __init prom_init(void)
{
    // Must come first: until the firmware entry is stored, no firmware call below is made.
    qbf_init(qbf_handle, qbf_entry);
    ochip_check_compat();
    orvnstb_cpu_setup();

    // Written only when both objects are present in the image, with a nonzero address; otherwise
    // the step is reported by name.
    if (&root_mountflags && &ROOT_DEV) {
        root_mountflags &= ~MS_RDONLY;
        ROOT_DEV = MKDEV(8, 1);
    } else {
        start_step_missing("root device defaults");
    }

    ochip_set_features();

    printk(KERN_INFO "Fetching vars from bootloader... ");
    if (qbf_seal != QBF_SEAL)
        printk(KERN_CONT "none present, using defaults.\n");
    else
        printk(KERN_CONT "found %d vars.\n", fetch_env_vars());

    // After the variables, as BOOT_FLAGS may supply the console= the port is taken from;
    // cmdline_conveniences also needs the final command line and sets orvn_dram1_karvo_mb, checked
    // below.
    early_uart_setup();
    cmdline_conveniences();

    printk(KERN_INFO "Options: moca=%d sata=%d pcie=%d usb=%d\n", orvn_moca_enabled, orvn_sata_enabled,
           orvn_pcie_enabled, orvn_usb_enabled);

    ochip_early_setup();
    board_pinmux_setup();

    // Needs DRAM0_SIZE already read; add_dram0_regions then uses the result and may fill the extra
    // region's start and size.
    board_get_ram_size(&orvn_dram0_size_mb, &orvn_dram1_size_mb);
    add_dram0_regions();

    if (orvn_dram1_karvo_mb) {
        printk(KERN_WARNING "warning: MEMC1 is not available on this system; ignoring\n");
        orvn_dram1_karvo_mb = 0;
    }

    if (&board_ebase_setup)
        board_ebase_setup = qmips_ebase_setup;
    else
        start_step_missing("board_ebase_setup");
    if (&qmipsk1xx_smp_ops)
        register_smp_ops(&qmipsk1xx_smp_ops);
    else
        start_step_missing("qmipsk1xx_smp_ops");
}

void prom_putchar(char c)
{
    // Busy-waits on the port early_uart_setup chose, so it needs that set-up to have run.
    while (!(BDEV_RD(orvn_early_uart + 4 * UART_LSR) & UART_LSR_THRE))
        ;
    BDEV_WR_ONLY(orvn_early_uart + 4 * UART_THR, (u8)c);
}

void prom_free_prom_memory(void)
{
}

const char *get_system_type(void)
{
    u32 id = BDEV_RD(ORVN_CHIP_ID);
    // IDs at or above 0x10000000 hold the chip in the top 16 bits, others in the top 24. For
    // 0x74250010 the chip is 0x7425, whose top byte matches neither family, and the revision byte
    // 0x10 plus 0xa0 prints as B0: "OVN7425B0 STB platform".
    u32 chip = id >= 0x10000000 ? id >> 16 : id >> 8;
    // Start-up refuses the maker's other families; they would print these.
    const char *platform = "STB";
    if ((chip >> 8) == 0x35)
        platform = "DTV";
    else if ((chip >> 8) == 0x75)
        platform = "DVD";
    snprintf(orvn_system_type, sizeof(orvn_system_type), "OVN%04x%02X %s platform", chip,
             (id & 0xff) + 0xa0, platform);
    return orvn_system_type;
}

void __init plat_mem_setup(void)
{
    if (&_machine_restart && &_machine_halt && &pm_power_off) {
        _machine_restart = orvn_machine_restart_mips;
        _machine_halt = orvn_machine_halt;
        pm_power_off = orvn_machine_halt;
    } else {
        start_step_missing("machine reset hooks");
    }

    orvn_wraparound_check();

    // In seconds: after a panic the board restarts once three minutes have passed.
    panic_timeout = 180;
    add_preferred_console((char *)"ttyS", 0, (char *)"115200");
}

} // extern "C"
