// Floating proportions.  The global count is aged inside a write section of
// its sequence count with interrupts off; each participant catches up with
// the global period lazily, under its own lock, the first time it is used.
#include <karvo/bitops.h>
#include <karvo/cpumask.h>
#include <karvo/flex_proportions.h>
#include <karvo/irqflags.h>

namespace {

// Participant batch: 8 x (1 + log2 of the CPU ids), 16 on two CPUs.
inline s32 prop_batch(void)
{
    return 8 * (1 + (fls(nr_cpu_ids) - 1));
}

// Counts older than this many periods are gone.
constexpr unsigned int kMaxShift = 32;

void fprop_reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl)
{
    unsigned int period = READ_ONCE(p->period);
    if (pl->period == period)
        return;
    raw_spin_lock_irqsave_guard g(&pl->lock);
    // Someone else aged it meanwhile.
    if (pl->period >= period)
        return;
    unsigned int d = period - pl->period;
    pl->events = d < kMaxShift ? pl->events >> d : 0;
    pl->period = period;
}

void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    unsigned int period = READ_ONCE(p->period);
    if (pl->period == period)
        return;
    raw_spin_lock_irqsave_guard g(&pl->lock);
    if (pl->period >= period)
        return;
    unsigned int d = period - pl->period;
    if (d < kMaxShift) {
        s64 val = percpu_counter_read(&pl->events);
        // A small rough value may be mostly error: take the exact one.
        if (val < (s64)nr_cpu_ids * prop_batch())
            val = percpu_counter_sum(&pl->events);
        __percpu_counter_add(&pl->events, -val + (val >> d), prop_batch());
    } else {
        percpu_counter_set(&pl->events, 0);
    }
    pl->period = period;
}

} // namespace

extern "C" {

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
    p->period = 0;
    int err = percpu_counter_init(&p->events, 1, gfp);
    if (err)
        return err;
    seqcount_init(&p->sequence);
    return 0;
}

void fprop_global_destroy(struct fprop_global *p)
{
    percpu_counter_destroy(&p->events);
}

bool fprop_new_period(struct fprop_global *p, int periods)
{
    local_irq_save_guard g;
    s64 events = percpu_counter_sum(&p->events);
    // Nothing counted since the start: no period worth ending.
    if (events <= 1)
        return false;
    write_seqcount_begin(&p->sequence);
    // What to take away, so that events counted meanwhile are kept.
    if (periods < 64)
        events -= events >> periods;
    percpu_counter_add(&p->events, -events);
    p->period += periods;
    write_seqcount_end(&p->sequence);
    return true;
}

int fprop_local_init_single(struct fprop_local_single *pl)
{
    pl->events = 0;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *pl)
{
}

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
    fprop_reflect_period_single(p, pl);
    pl->events++;
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    unsigned long num, den;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&p->sequence);
        fprop_reflect_period_single(p, pl);
        num = pl->events;
        den = (unsigned long)percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));

    // At most 1, and never over 0.
    if (den <= num)
        den = num ? num : 1;
    *denominator = den;
    *numerator = num;
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
    int err = percpu_counter_init(&pl->events, 0, gfp);
    if (err)
        return err;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
    percpu_counter_destroy(&pl->events);
}

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    fprop_reflect_period_percpu(p, pl);
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    unsigned long num, den;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&p->sequence);
        fprop_reflect_period_percpu(p, pl);
        num = (unsigned long)percpu_counter_read_positive(&pl->events);
        den = (unsigned long)percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));

    if (den <= num)
        den = num ? num : 1;
    *denominator = den;
    *numerator = num;
}

void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac)
{
    if (unlikely((unsigned int)max_frac < FPROP_FRAC_BASE)) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        if (numerator > (((u64)denominator * (unsigned int)max_frac) >> FPROP_FRAC_SHIFT))
            return;
    } else {
        fprop_reflect_period_percpu(p, pl);
    }
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}

} // extern "C"
