// Restart, halt and power-off of the board, its NMI hook, and the per-CPU
// half of a CPU clock divider change.
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>
#include <asm/smp.h>
#include <asm/traps.h>
#include <karvo/delay.h>
#include <karvo/math64.h>
#include <karvo/missing.h>
#include <karvo/notifier.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <karvo/string.h>

extern "C" {
unsigned long orig_udelay_val[2];
}

namespace {

void (*orvn_nmi_handler)(struct pt_regs *regs);

int orvn_nmi_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    if (orvn_nmi_handler)
        orvn_nmi_handler((struct pt_regs *)data);
    return 0;
}

struct notifier_block orvn_nmi_notifier = {orvn_nmi_notify, nullptr, 0};

unsigned log2_div(unsigned div)
{
    return div == 8 ? 3 : div == 4 ? 2 : div == 2 ? 1 : 0;
}

// Touching the word after the core's control register lets a clock change
// take effect.  The core block lies inside the register window, so the
// window's uncached alias reaches it (0xa0000000 is cached RAM here).
void core_block_touch(void)
{
    volatile u32 *w = (volatile u32 *)(0x80000000u | ((read_c0_qmips_cbr() & 0x7ffc0000u) + 4));
    *w = *w;
}

} // namespace

extern "C" {

__noreturn void orvn_machine_restart(void)
{
    if (smp_send_stop)
        smp_send_stop();
    // The delay loop belongs to the delay code; a restart goes on without it.
    if (__udelay)
        udelay(10);
    BDEV_SET(ORVN_RESET_SOURCE_ENABLE, 1);
    BDEV_SET(ORVN_SW_RESET, 1);
    for (;;)
        ;
}

__noreturn void orvn_machine_restart_mips(char *command)
{
    orvn_machine_restart();
}

__noreturn void orvn_machine_halt(void)
{
    if (orvn_pm_s3_cold_boot)
        orvn_pm_s3_cold_boot();
    else
        call_missing("orvn_pm_s3_cold_boot: halt stops here without powering down");
    arch_local_irq_disable();
    for (;;)
        ;
}

int orvn_set_nmi_handler(void (*handler)(struct pt_regs *regs))
{
    orvn_nmi_handler = handler;
    return register_nmi_notifier(&orvn_nmi_notifier);
}

void orvn_set_cpu_speed(void *request)
{
    const struct orvn_speed_change *req = (const struct orvn_speed_change *)request;
    unsigned cpu = raw_smp_processor_id();
    struct cpuinfo_mips *c = &cpu_data[cpu];

    // Always derived from the value at the first change, so that going back
    // to divider 1 restores it exactly.
    if (!orig_udelay_val[cpu])
        orig_udelay_val[cpu] = c->udelay_val;
    if (req->adj_khz != orvn_cpu_khz)
        c->udelay_val = (unsigned long)div64_u64((u64)orig_udelay_val[cpu] * req->adj_khz,
                                                 (u64)req->new_div * orvn_cpu_khz);
    else
        c->udelay_val = orig_udelay_val[cpu] / req->new_div;

    u32 count = read_c0_count(), compare = read_c0_compare();
    s32 left = (s32)(compare - count);
    if (left > 0) {
        u64 interval;
        if (!fixed_counter_freq)
            interval = div64_u64((u64)(u32)left * req->adj_khz * req->old_div,
                                 (u64)req->adj_khz * req->new_div);
        else
            interval = div64_u64((u64)(u32)left * req->adj_khz, req->adj_khz);
        write_c0_compare(count + (u32)interval);
    }

    if (cpu != 0)
        return;

    if (orvn_cpu_khz == orvn_adj_cpu_khz) {
        if (fixed_counter_freq || req->new_div == 1)
            fixup_ticks_ratio = 0;
        else
            fixup_ticks_ratio = 65536 / req->new_div;
    } else {
        fixup_ticks_ratio = (unsigned long)div64_u64((u64)orvn_adj_cpu_khz * 65536, orvn_cpu_khz);
        if (!fixed_counter_freq)
            fixup_ticks_ratio /= req->new_div;
    }
    printk(KERN_DEBUG "ratio=%lu adj=%lu freq=%lu new_div=%d\n", fixup_ticks_ratio, orvn_adj_cpu_khz,
           orvn_cpu_khz, (int)req->new_div);

    unsigned shift = log2_div(req->new_div);
    u32 v = read_c0_qmips_clkdiv();
    if (shift == 0) {
        write_c0_qmips_clkdiv((v & ~(3u << 29)) | (1u << 28));
        back_to_back_c0_hazard();
        write_c0_qmips_clkdiv(v & ~(7u << 28));
        core_block_touch();
        back_to_back_c0_hazard();
    } else {
        back_to_back_c0_hazard();
        v = (v & ~(3u << 29)) | (1u << 28);
        write_c0_qmips_clkdiv(v);
        core_block_touch();
        back_to_back_c0_hazard();
        write_c0_qmips_clkdiv(v | (shift << 29));
    }
}

char *orvnstb_pcibios_setup(char *option)
{
    if (!strcmp(option, "off")) {
        orvn_sata_enabled = 0;
        orvn_pcie_enabled = 0;
        return nullptr;
    }
    return option;
}

void bus_error_init(void)
{
}

} // extern "C"
