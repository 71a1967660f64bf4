// The registry of clock sources, ordered by rating, the choice of the
// current one, and the conversion factors derived from a frequency.
#include <karvo/bitops.h>
#include <karvo/errno.h>
#include <karvo/clocksource.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <karvo/time64.h>

namespace {

// Kept in descending rating by enqueue, so its head is the best-rated source.
LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
// The name from the clocksource= or clock= option, truncated to 31 characters. select_locked
// clears it when the named source can never be used.
char override_name[32];
// Until clocksource_done_booting sets this, select_locked does nothing, so sources registered
// earlier are only queued.
int finished_booting;

// Early boot and the bare images run with no sleeping lock yet.
void cs_lock() __no_thread_safety_analysis
{
    // mutex_lock and mutex_unlock are tested by address, so without them both calls do nothing.
    if (mutex_lock)
        mutex_lock(&clocksource_mutex);
}

void cs_unlock() __no_thread_safety_analysis
{
    if (mutex_unlock)
        mutex_unlock(&clocksource_mutex);
}

u64 jiffies_read(struct clocksource *)
{
    // Returns the low 32 bits to match the 32-bit mask, or 0 when jiffies_64 is not linked.
    return &jiffies_64 ? (u64)(u32)jiffies_64 : 0;
}

// Inserts after the last entry whose rating is at least the new one, so equal ratings keep
// registration order. With ratings 300, 250, 250, a new 250 goes third and a new 400 goes first.
void enqueue(struct clocksource *cs)
{
    struct list_head *entry = &clocksource_list;
    struct clocksource *tmp;
    list_for_each_entry(tmp, &clocksource_list, list) {
        if (tmp->rating < cs->rating)
            break;
        entry = &tmp->list;
    }
    list_add(&cs->list, entry);
}

// First takes the highest-rated usable source. skip_current leaves out the current one, and in
// one-shot mode only sources valid for high resolution count. A source matching the override name
// then replaces it if usable. The switch happens only when timekeeping_notify accepts it.
void select_locked(bool skip_current)
{
    if (!finished_booting || list_empty(&clocksource_list))
        return;
    bool oneshot = tick_oneshot_mode_active();
    struct clocksource *best = nullptr, *cs;
    list_for_each_entry(cs, &clocksource_list, list) {
        if (skip_current && cs == curr_clocksource)
            continue;
        if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
            continue;
        best = cs;
        break;
    }
    // No usable source: the current one stays.
    if (!best)
        return;
    list_for_each_entry(cs, &clocksource_list, list) {
        if (skip_current && cs == curr_clocksource)
            continue;
        if (strcmp(cs->name, override_name) != 0)
            continue;
        // An unstable, unfit override can never qualify, so its name is dropped. A stable one
        // keeps its name and may be chosen at a later selection.
        if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
            if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
                pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
                        cs->name);
                override_name[0] = 0;
            } else {
                pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
                        cs->name);
            }
        } else {
            best = cs;
        }
        break;
    }
    if (curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("clocksource: Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

// A zero frequency keeps the jiffies source's fixed factor; only maxadj and the idle limits are
// derived.
int __init init_jiffies_clocksource(void)
{
    return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}
core_initcall(init_jiffies_clocksource);

// From here on, sources are selected. The default jiffies source is current until the first
// selection picks a better one.
int __init clocksource_done_booting(void)
{
    cs_lock();
    curr_clocksource = clocksource_default_clock();
    finished_booting = 1;
    select_locked(false);
    cs_unlock();
    return 0;
}
fs_initcall(clocksource_done_booting);

int __init boot_override_clocksource(char *str)
{
    cs_lock();
    if (str)
        strlcpy(override_name, str, sizeof(override_name));
    cs_unlock();
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

int __init boot_override_clock(char *str)
{
    // The old pmtmr name is mapped to acpi_pm; any other value is used as given.
    if (!strcmp(str, "pmtmr")) {
        pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        return boot_override_clocksource(const_cast<char *>("acpi_pm"));
    }
    pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

} // namespace

extern "C" {

struct clocksource *curr_clocksource;

// Rating 1 puts it last. Its flags are 0, so it is never marked valid for high resolution and is
// never chosen in one-shot mode.
struct clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    // One jiffy is 1,000,000 ns; the shift keeps the factor exact.
    .mult = (u32)(TICK_NSEC << 8),
    .shift = 8,
    .max_idle_ns = 0,
    .maxadj = 0,
    .vdso_clock_mode = 0,
    .max_cycles = 0,
    .name = "jiffies",
    .list = {},
    .rating = 1,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};

struct clocksource *clocksource_default_clock(void)
{
    return &clocksource_jiffies;
}

// The largest shift, from 32 down, whose multiplier still keeps maxsec
// seconds of input within 64 bits.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    // tmp counts how far maxsec seconds of input reach above 32 bits, and sftacc is the number of
    // bits left for the multiplier. Example: from 1e9 and maxsec 178 give tmp 41, a 6-bit value,
    // so sftacc is 26.
    u64 tmp = ((u64)maxsec * from) >> 32;
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    // Tries shifts from 32 down. mult is to<<sft / from, rounded to nearest, and the loop stops at
    // the first mult that fits sftacc bits. Example: to 24e6 and from 1e9 give 103079215 at shift
    // 32, which is too big for 26 bits, so the result is 51539608 at shift 31.
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64)to << sft;
        tmp += from / 2;
        tmp /= from;
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles)
{
    // The largest cycle count whose product with the largest adjusted factor fits in 64 bits,
    // capped at the counter mask. Its nanoseconds are taken at the smallest adjusted factor and
    // returned halved.
    u64 max_cyc = ~0ull / ((u64)mult + maxadj);
    if (max_cyc > mask)
        max_cyc = mask;
    u64 max_nsecs = (max_cyc * (u64)(mult - maxadj)) >> shift;
    if (max_cycles)
        *max_cycles = max_cyc;
    return max_nsecs >> 1;
}

static u32 clocksource_max_adjustment(const struct clocksource *cs)
{
    // 11% of the factor, the most that timekeeping may adjust it by.
    return (u32)((u64)cs->mult * 11 / 100);
}

// sec is how long the counter runs before wrapping: mask / freq / scale, at least 1, and at most
// 600 for counters wider than 32 bits. Example: a 32-bit mask at 24 MHz with scale 1 gives 178 s.
// A zero frequency keeps the factor already set.
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    if (freq) {
        u64 sec = cs->mask / freq / scale;
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffull)
            sec = 600;
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale,
                               (u32)(sec * scale));
    }
    cs->maxadj = clocksource_max_adjustment(cs);
    // Halves the factor and lowers the shift together, keeping their ratio, until mult plus or
    // minus maxadj no longer wraps in 32 bits.
    while (freq && (cs->mult + cs->maxadj < cs->mult || cs->mult - cs->maxadj > cs->mult)) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = clocksource_max_adjustment(cs);
    }
    if (cs->mult + cs->maxadj < cs->mult)
        pr_warn_once("timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask,
                                            &cs->max_cycles);
    pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n",
            cs->name, cs->mask, cs->max_cycles, cs->max_idle_ns);
}

// The factors are computed before the lock is taken. Continuous sources become valid for high
// resolution, and selection is rerun. The result is always 0.
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    __clocksource_update_freq_scale(cs, scale, freq);
    cs_lock();
    enqueue(cs);
    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
        cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
    select_locked(false);
    cs_unlock();
    return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
    cs_lock();
    // Re-queued so that the list stays sorted under the new rating.
    list_del(&cs->list);
    cs->rating = rating;
    enqueue(cs);
    select_locked(false);
    cs_unlock();
}

int clocksource_unregister(struct clocksource *cs)
{
    int ret = 0;
    cs_lock();
    // A source never listed (null next) or already removed is a no-op with result 0.
    if (!cs->list.next || list_empty(&cs->list)) {
        cs_unlock();
        return 0;
    }
    // The current source can only leave if selection, skipping it, switches away. Otherwise, for
    // example before boot finishes or with nothing else usable, the result is -EBUSY.
    if (cs == curr_clocksource) {
        select_locked(true);
        if (cs == curr_clocksource)
            ret = -EBUSY;
    }
    if (!ret) {
        list_del(&cs->list);
        // The node is re-initialised so that a second unregister sees an empty node and returns at
        // once.
        INIT_LIST_HEAD(&cs->list);
    }
    cs_unlock();
    return ret;
}

void clocksource_suspend(void)
{
    struct clocksource *cs;
    // Lowest rating first; resume goes highest first.
    list_for_each_entry_reverse(cs, &clocksource_list, list)
        if (cs->suspend)
            cs->suspend(cs);
}

void clocksource_resume(void)
{
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list)
        if (cs->resume)
            cs->resume(cs);
}

// No watchdog: a clock source is never found unstable at run time.
void clocksource_mark_unstable(struct clocksource *) {}
void clocksource_touch_watchdog(void) {}

} // extern "C"
