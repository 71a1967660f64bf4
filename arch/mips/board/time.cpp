// The board's clock set-up: the counter frequency measured against the
// wake-up timer, which then becomes a clock source.
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>
#include <karvo/clocksource.h>
#include <karvo/init.h>
#include <karvo/printk.h>

extern "C" {

extern unsigned int mips_hpt_frequency;
extern struct clocksource clocksource_wktmr;

// The CP0 counter's rate measured against 20 ms of the wake-up timer; the
// CPU clock is twice the counter's.
void __init plat_time_init(void)
{
    struct wktmr_time start;
    pr_info("Measuring MIPS counter frequency...\n");
    wktmr_read(&start);
    write_c0_count(0);
    while (wktmr_elapsed(&start) < WKTMR_FREQ / 50)
        ;
    u32 c = read_c0_count();
    mips_hpt_frequency = c * 50;
    orvn_cpu_khz = c * 100 / 1000;
    pr_info("Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
            (unsigned long)(c * 100 / 1000000), (c * 50 / 1000) / 1000, (c * 50 / 1000) % 1000);

    clocksource_wktmr.rating = 250;
    __clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ);
}

} // extern "C"
