// The QMIPS core's own set-up beyond what the generic CPU probe does: its
// configuration register bits, emulation of two instructions the core lacks,
// the CPU clock divider and the module loader's board hook.
#include <asm/atomic.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/missing.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>

struct device;
struct device_attribute;
struct module;
struct elf32_hdr;
struct elf32_shdr;

extern "C" {
unsigned int cpu_div = 1;
int fixed_counter_freq;
atomic_t orvn_rdhwr_count;
// A board may want a say in a module's sections; none does here.
int (*module_frob_sections)(struct elf32_hdr *hdr, struct elf32_shdr *sechdrs, char *secstrings,
                            struct module *mod);
}

namespace {

// The early QMIPSK196 revisions whose core register at CBR + 0xc needs its
// bits 24-26 cleared.
constexpr u32 kEarlyRevisions[] = {0x0002a040, 0x0002a041, 0x0002a042, 0x0002a043};

constexpr u32 kRdhwrMask = 0xfc00003fu;
constexpr u32 kRdhwrSpecial3 = 0x7c00003bu;
constexpr u32 kRdhwrLegacy = 0xec00003bu;
constexpr u32 kMfc0Mask = 0xfc00ffffu;
constexpr u32 kMfc0Prid = 0x40007800u;
constexpr unsigned kHwrThreadPointer = 29;

unsigned insn_rt(u32 insn)
{
    return (insn >> 16) & 31;
}

unsigned insn_rd(u32 insn)
{
    return (insn >> 11) & 31;
}

void set_reg(struct pt_regs *regs, unsigned reg, unsigned long v)
{
    // The r0 slot holds the system-call number for restarts.
    if (reg)
        regs->regs[reg] = v;
}

} // namespace

extern "C" {

void orvnstb_cpu_setup(void)
{
    u32 cbr = read_c0_qmips_cbr() & 0x7ffc0000u;
    u32 prid = read_c0_prid();
    for (u32 rev : kEarlyRevisions) {
        if (prid == rev) {
            volatile u32 *r = (volatile u32 *)(0x80000000u | (cbr + 0xc));
            *r = *r & ~(7u << 24);
            break;
        }
    }

    write_c0_qmips_config(read_c0_qmips_config() & ~(1u << 21));

    if (boot_cpu_data.options & MIPS_CPU_RIXI) {
        write_c0_qmips_config(read_c0_qmips_config() | (1u << 23));
        write_c0_qmips_action(read_c0_qmips_action() | (1u << 15));
    }
}

int orvn_simulate_opcode(struct pt_regs *regs, unsigned int opcode)
{
    u32 masked = opcode & kRdhwrMask;
    if ((masked == kRdhwrSpecial3 || masked == kRdhwrLegacy) && insn_rd(opcode) == kHwrThreadPointer) {
        set_reg(regs, insn_rt(opcode), current_thread_info()->thread_pointer);
        atomic_inc(&orvn_rdhwr_count);
        return 0;
    }
    if ((opcode & kMfc0Mask) == kMfc0Prid) {
        set_reg(regs, insn_rt(opcode), read_c0_prid());
        return 0;
    }
    return -1;
}

ssize_t orvn_pm_show_cpu_div(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", cpu_div);
}

ssize_t orvn_pm_store_cpu_div(struct device *dev, struct device_attribute *attr, const char *buf,
                              size_t count)
{
    int div;
    if (sscanf(buf, "%d", &div) != 1)
        return -EINVAL;
    if (div != 1 && div != 2 && div != 4 && div != 8)
        return -EINVAL;
    // Both CPUs change speed together, against the clock the clock code
    // measured at boot.
    if (!on_each_cpu) {
        call_missing("on_each_cpu: the CPU clock divider");
        return -ENODEV;
    }
    struct orvn_speed_change req = {cpu_div, (unsigned int)div, orvn_adj_cpu_khz, orvn_adj_cpu_khz};
    on_each_cpu(orvn_set_cpu_speed, &req, 1);
    cpu_div = (unsigned int)div;
    return (ssize_t)count;
}

int module_frob_arch_sections(struct elf32_hdr *hdr, struct elf32_shdr *sechdrs, char *secstrings,
                              struct module *mod)
{
    if (!module_frob_sections)
        return 0;
    int ret = module_frob_sections(hdr, sechdrs, secstrings, mod);
    return ret < 0 ? ret : 0;
}

} // extern "C"

static int __init qmips_check_caps(void)
{
    fixed_counter_freq = (read_c0_qmips_config() >> 6) & 1;
    printk(KERN_INFO "PM: CP0 COUNT/COMPARE frequency %s on divisor\n",
           fixed_counter_freq ? "does not depend" : "depends");
    return 0;
}
late_initcall(qmips_check_caps);
