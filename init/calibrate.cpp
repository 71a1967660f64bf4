// How many turns of the delay loop fill one tick, found once per CPU by
// timing the loop against the tick count, or given with "lpj=".
#include <karvo/delay.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kstrtox.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/smp.h>

extern "C" {
// Enough for rough delays before the calibration.
unsigned long loops_per_jiffy = 1 << 12;
unsigned long preset_lpj;
DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
}

namespace {

bool printed;

int __init lpj_setup(char *str)
{
    unsigned long v;
    if (!kstrtoul(str, 0, &v))
        preset_lpj = v;
    return 1;
}
__setup("lpj=", lpj_setup);

inline unsigned long tick_count(void)
{
    return *(volatile unsigned long *)&jiffies;
}

unsigned long wait_for_tick_start(void)
{
    unsigned long t = tick_count();
    while (t == tick_count())
        ;
    return tick_count();
}

// Coarse stage: delays in growing bands until one tick has passed, then a
// binary search downwards from that underestimate, 8 bits deep.
unsigned long calibrate_delay_converge(void)
{
    const unsigned long lpj_unit = 1 << 12;
    unsigned long trials = 0, band = 0, in_band = 0;
    unsigned long start = wait_for_tick_start();
    do {
        if (++in_band == (1ul << band)) {
            ++band;
            in_band = 0;
        }
        __delay(lpj_unit * band);
        trials += band;
    } while (tick_count() == start);
    // The last delay overshot the tick.
    trials -= band;
    unsigned long lpj_base = lpj_unit * trials;
    unsigned long chop_limit;
    unsigned long step0 = lpj_unit * band;
    unsigned long lpj, step;

recalibrate:
    lpj = lpj_base;
    step = step0;
    chop_limit = lpj >> 8;
    while (step > chop_limit) {
        lpj += step;
        start = wait_for_tick_start();
        __delay(lpj);
        if (tick_count() != start)
            lpj -= step;
        step >>= 1;
    }
    // Every step was kept: the first estimate was far too low.
    if (lpj + step * 2 == lpj_base + step0 * 2) {
        lpj_base = lpj;
        step0 *= 4;
        goto recalibrate;
    }
    return lpj;
}

} // namespace

extern "C" {

unsigned long calibrate_delay_is_known(void)
{
    return 0;
}

void calibration_delay_done(void)
{
}

void calibrate_delay(void)
{
    unsigned long lpj;
    unsigned int cpu = smp_processor_id();

    if (per_cpu(cpu_loops_per_jiffy, cpu)) {
        lpj = per_cpu(cpu_loops_per_jiffy, cpu);
        if (!printed)
            pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
    } else if (preset_lpj) {
        lpj = preset_lpj;
        if (!printed)
            pr_info("Calibrating delay loop (skipped) preset value.. ");
    } else if ((lpj = calibrate_delay_is_known())) {
        ;
    } else {
        if (!printed)
            pr_info("Calibrating delay loop... ");
        lpj = calibrate_delay_converge();
    }
    per_cpu(cpu_loops_per_jiffy, cpu) = lpj;
    if (!printed)
        pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);
    loops_per_jiffy = lpj;
    printed = true;
    calibration_delay_done();
}

} // extern "C"
