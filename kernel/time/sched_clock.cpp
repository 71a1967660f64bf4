// The scheduler clock: a counter scaled to nanoseconds through a two-copy
// latch, so that a reader in any context, even inside a writer, sees
// either the old or the new epoch and never a mix.
#include <karvo/bug.h>
#include <karvo/clocksource.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/missing.h>
#include <karvo/printk.h>
#include <karvo/sched_clock.h>
#include <asm/barrier.h>

namespace {

// `jiffies` counts from 300,000 ticks below its wrap; the offset starts
// the reader near the wrap instead of just below it.
u64 jiffy_sched_clock_read(void)
{
    return (u64)(u32)jiffies_64 + 300000;
}

struct clock_data {
    unsigned int seq;
    struct clock_read_data read_data[2];
    ktime_t wrap_kt;
    unsigned long rate;
    u64 (*actual_read_sched_clock)(void);
};

clock_data cd = {
    0,
    {{0, 0, 0, jiffy_sched_clock_read, NSEC_PER_SEC / HZ, 0}, {}},
    0,
    0,
    jiffy_sched_clock_read,
};

u64 suspended_sched_clock_read(void)
{
    return cd.read_data[cd.seq & 1].epoch_cyc;
}

inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift)
{
    return (cyc * mult) >> shift;
}

void update_clock_read_data(const struct clock_read_data *rd)
{
    cd.read_data[1] = *rd;
    smp_wmb();
    WRITE_ONCE(cd.seq, cd.seq + 1);
    smp_wmb();
    cd.read_data[0] = *rd;
    smp_wmb();
    WRITE_ONCE(cd.seq, cd.seq + 1);
    smp_wmb();
}

void update_sched_clock(void)
{
    struct clock_read_data rd = cd.read_data[0];
    u64 cyc = cd.actual_read_sched_clock();
    u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    rd.epoch_ns = ns;
    rd.epoch_cyc = cyc;
    update_clock_read_data(&rd);
}

void sched_clock_refresh_missing(void)
{
    // The epoch refresh timer is a high-resolution timer; without one the
    // epoch holds for half the counter's wrap (24.9 days on the tick count).
    call_missing("hrtimer_start: the sched_clock epoch refresh");
}

} // namespace

extern "C" {

u64 sched_clock(void)
{
    unsigned int seq;
    u64 res;
    do {
        seq = READ_ONCE(cd.seq);
        smp_rmb();
        const struct clock_read_data *rd = &cd.read_data[seq & 1];
        u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
        res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
        smp_rmb();
    } while (READ_ONCE(cd.seq) != seq);
    return res;
}

void __init sched_clock_register(u64 (*read)(void), int bits, unsigned long rate)
{
    if (cd.rate > rate)
        return;
    WARN_ON(!arch_irqs_disabled());

    u32 new_mult, new_shift;
    clocks_calc_mult_shift(&new_mult, &new_shift, (u32)rate, NSEC_PER_SEC, 3600);
    u64 new_mask = CLOCKSOURCE_MASK(bits);
    cd.rate = rate;
    u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
    cd.wrap_kt = ns_to_ktime(wrap);

    struct clock_read_data rd = cd.read_data[0];
    u64 new_epoch = read();
    u64 cyc = cd.actual_read_sched_clock();
    u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    cd.actual_read_sched_clock = read;

    rd.read_sched_clock = read;
    rd.sched_clock_mask = new_mask;
    rd.mult = new_mult;
    rd.shift = new_shift;
    rd.epoch_cyc = new_epoch;
    rd.epoch_ns = ns;
    update_clock_read_data(&rd);

    unsigned long r;
    char r_unit;
    if (rate >= 4000000) {
        r = rate / 1000000;
        r_unit = 'M';
    } else if (rate >= 1000) {
        r = rate / 1000;
        r_unit = 'k';
    } else {
        r = rate;
        r_unit = ' ';
    }
    u64 res = cyc_to_ns(1ull, new_mult, new_shift);
    pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", (unsigned int)bits,
            r, r_unit, (unsigned long long)res, (unsigned long long)wrap);
}

void __init sched_clock_postinit(void)
{
    if (cd.actual_read_sched_clock == jiffy_sched_clock_read)
        sched_clock_register(jiffy_sched_clock_read, BITS_PER_LONG, HZ);
    update_sched_clock();
    sched_clock_refresh_missing();
}

int sched_clock_suspend(void)
{
    struct clock_read_data *rd = &cd.read_data[0];
    update_sched_clock();
    rd->read_sched_clock = suspended_sched_clock_read;
    return 0;
}

void sched_clock_resume(void)
{
    struct clock_read_data *rd = &cd.read_data[0];
    rd->epoch_cyc = cd.actual_read_sched_clock();
    rd->read_sched_clock = cd.actual_read_sched_clock;
}

} // extern "C"
