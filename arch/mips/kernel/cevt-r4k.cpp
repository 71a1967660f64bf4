// Each CPU's Count/Compare pair as its one-shot clock event device.
#include <karvo/clockchips.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/interrupt.h>
#include <karvo/irq.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <asm/cpu-info.h>
#include <asm/irq_cpu.h>
#include <asm/mipsregs.h>
#include <asm/orvnstb.h>
#include <asm/traps.h>

#include "cevt-r4k.h"

extern "C" {

unsigned int mips_hpt_frequency;
extern int cp0_perfcount_irq;
extern int (*perf_irq)(void);

DEFINE_PER_CPU(struct clock_event_device, mips_clockevent_device);
int cp0_timer_irq_installed;

irqreturn_t c0_compare_interrupt(int irq, void *dev_id);

struct irqaction c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .dev_id = nullptr,
    .percpu_dev_id = nullptr,
    .next = nullptr,
    .thread_fn = nullptr,
    .thread = nullptr,
    .secondary = nullptr,
    .irq = 0,
    // Shared, timer, not suspended, not threaded, per CPU.
    .flags = IRQF_PERCPU | IRQF_TIMER | IRQF_SHARED | IRQF_NO_SUSPEND | IRQF_NO_THREAD,
    .thread_flags = 0,
    .thread_mask = 0,
    .name = "timer",
    .dir = nullptr,
};

} // extern "C"

namespace {

inline bool timer_pending(void)
{
    return ((read_c0_cause() >> cp0_compare_irq_shift) & 0x100) != 0;
}

// One reprogramming's cost in counts: read Count, write it to Compare,
// read Count again.
unsigned int reprogram_cost(void)
{
    unsigned int cnt = read_c0_count();
    write_c0_compare(cnt);
    return read_c0_count() - cnt;
}

// Keeps the `cap` smallest values seen, sorted; the largest falls out.
void insert_smallest(unsigned int *buf, unsigned int cap, unsigned int *n, unsigned int d)
{
    unsigned int k = *n;
    while (k > 0 && buf[k - 1] > d) {
        if (k < cap)
            buf[k] = buf[k - 1];
        k--;
    }
    if (k < cap)
        buf[k] = d;
    if (*n < cap)
        (*n)++;
}

} // namespace

extern "C" {

int mips_next_event(unsigned long delta, struct clock_event_device *)
{
    unsigned int cnt = read_c0_count();
    cnt += orvn_fixup_ticks((u32)delta);
    write_c0_compare(cnt);
    // Count already passed the new Compare: the event is lost, say so.
    int res = ((int)(read_c0_count() - cnt) >= 0) ? -ETIME : 0;
    return res;
}

void mips_event_handler(struct clock_event_device *)
{
}

irqreturn_t c0_compare_interrupt(int, void *)
{
    // A shared performance-counter overflow is not a tick, unless the core
    // can tell the two causes apart.
    if (cp0_perfcount_irq < 0 && perf_irq() && !cpu_has_mips_r6)
        return IRQ_HANDLED;
    if (cpu_has_mips_r6 && !(read_c0_cause() & (1u << 30)))
        return IRQ_NONE;
    write_c0_compare(read_c0_compare());
    struct clock_event_device *cd = this_cpu_ptr(&mips_clockevent_device);
    cd->event_handler(cd);
    return IRQ_HANDLED;
}

int get_c0_compare_int(void)
{
    return MIPS_CPU_IRQ_BASE + cp0_compare_irq;
}

int c0_compare_int_usable(void)
{
    unsigned int cnt;
    if (timer_pending()) {
        cnt = read_c0_count();
        write_c0_compare(cnt);
        while ((int)(read_c0_count() - cnt) <= 50 && timer_pending())
            ;
        if (timer_pending())
            return 0;
    }

    unsigned int delta = 16;
    for (int i = 0; i < 19; i++) {
        cnt = read_c0_count();
        cnt += delta;
        write_c0_compare(cnt);
        if ((int)(read_c0_count() - cnt) < 0)
            break;
        delta <<= 1;
    }
    while ((int)(read_c0_count() - cnt) <= 0)
        ;
    while ((int)(read_c0_count() - cnt) <= 50 && !timer_pending())
        ;
    if (!timer_pending())
        return 0;

    cnt = read_c0_count();
    write_c0_compare(cnt);
    while ((int)(read_c0_count() - cnt) <= 50 && timer_pending())
        ;
    return timer_pending() ? 0 : 1;
}

// Five rounds of five samples; each round keeps the 75th percentile (the
// largest of its four smallest), and the median round counts twice, with a
// floor of 0x300.
unsigned int r4k_min_delta(unsigned int (*sample)(void))
{
    unsigned int buf1[4], buf2[3];
    unsigned int n2 = 0;

    for (unsigned int i = 0; i < 5; ++i) {
        unsigned int n1 = 0;
        for (unsigned int j = 0; j < 5; ++j)
            insert_smallest(buf1, 4, &n1, sample());
        insert_smallest(buf2, 3, &n2, buf1[3]);
    }
    unsigned int min_delta = buf2[2] * 2;
    return min_delta < 0x300 ? 0x300 : min_delta;
}

unsigned int calculate_min_delta(void)
{
    return r4k_min_delta(reprogram_cost);
}

int r4k_clockevent_init(void)
{
    unsigned int cpu = smp_processor_id();
    if (!(current_cpu_data.options & MIPS_CPU_COUNTER) || !mips_hpt_frequency)
        return -ENXIO;
    if (!c0_compare_int_usable())
        return -ENXIO;

    int irq = get_c0_compare_int();
    struct clock_event_device *cd = &per_cpu(mips_clockevent_device, cpu);
    cd->name = "MIPS";
    cd->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
    cd->rating = 300;
    cd->irq = irq;
    cd->cpumask = cpumask_of(cpu);
    cd->set_next_event = mips_next_event;
    cd->event_handler = mips_event_handler;

    unsigned int min_delta = calculate_min_delta();
    clockevents_config_and_register(cd, mips_hpt_frequency, min_delta, 0x7fffffff);

    if (cp0_timer_irq_installed)
        return 0;
    cp0_timer_irq_installed = 1;
    setup_irq((unsigned int)irq, &c0_compare_irqaction);
    return 0;
}

} // extern "C"
