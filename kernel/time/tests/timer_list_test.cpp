// The timer list's text, written into a buffer.
#include <karvo/hrtimer.h>
#include <karvo/jiffies.h>
#include <karvo/ktest.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <bare/thread.h>
#include "../timer_base.h"
#include "../timer_list.h"

namespace {

char g_text[8192];

// Every clock base of CPU 0 reads its time through this, so nothing depends on a real clock.
ktime_t zero_clock()
{
    return 0;
}

// The callback of timers that are cancelled before any run could expire them.
enum hrtimer_restart never_runs(struct hrtimer *)
{
    return HRTIMER_NORESTART;
}

struct timer_list_sink buffer_sink()
{
    memset(g_text, 0, sizeof(g_text));
    // The limit is one byte less than the buffer, so the zeroed last byte stays and g_text remains
    // a terminated string for strstr and the string compare.
    return {nullptr, g_text, 0, sizeof(g_text) - 1};
}

bool has(const char *text, const char *line)
{
    return strstr(text, line) != nullptr;
}

void header_lines(struct ktest *t)
{
    bare_thread th;
    struct timer_list_sink s = buffer_sink();
    timer_list_header(&s, 123456789);
    KTEST_EXPECT_STREQ(t, g_text,
                       "Timer List Version: v0.8\n"
                       "HRTIMER_MAX_CLOCK_BASES: 4\n"
                       "now at 123456789 nsecs\n"
                       "\n");
}

void a_cpu_block_with_a_queued_timer(struct ktest *t)
{
    bare_thread th;
    hrtimers_prepare_cpu(0);
    struct hrtimer_cpu_base *cb = &hrtimer_bases[0];
    for (auto &b : cb->clock_base)
        b.get_time = zero_clock;
    // Gives the realtime base a nonzero offset, so its timer's distance from now differs from the
    // monotonic one's.
    cb->clock_base[HRTIMER_BASE_REALTIME].offset = 2000;
    struct hrtimer a, r;
    hrtimer_init(&a, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    a.function = never_runs;
    // Expiry 1000 with 50 ns of slack: printed as the range 1000-1050.
    hrtimer_start_range_ns(&a, 1000, 50, HRTIMER_MODE_ABS);
    hrtimer_init(&r, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    r.function = never_runs;
    hrtimer_start(&r, 2500, HRTIMER_MODE_ABS);

    struct timer_list_sink s = buffer_sink();
    // With now = 100 the monotonic timer is due in 1000-100 = 900 to 1050-100 = 950 nsecs.
    print_cpu(&s, 0, 100);
    // The timers live on this stack frame, so they must leave their bases before the case returns.
    hrtimer_cancel(&a);
    hrtimer_cancel(&r);

    // Each fragment stops before a pointer or name, whose printed value the case cannot fix in
    // advance.
    const char *lines[] = {
        "cpu: 0\n clock 0:\n  .base:       ",
        "  .index:      0\n  .resolution: 1000000 nsecs\n  .get_time:   ",
        "  .offset:     0 nsecs\nactive timers:\n #0: ",
        ", S:01\n # expires at 1000-1050 nsecs [in 900 to 950 nsecs]\n clock 1:\n",
        "  .offset:     2000 nsecs\nactive timers:\n #0: ",
        // m = now + the base's offset = 2100.
        ", S:01\n # expires at 2500-2500 nsecs [in 400 to 400 nsecs]\n clock 2:\n",
        "  .index:      3\n",
        "  .expires_next   : 9223372036854775807 nsecs\n"
        "  .hres_active    : 0\n"
        "  .nr_events      : 0\n"
        "  .nr_retries     : 0\n"
        "  .nr_hangs       : 0\n"
        "  .max_hang_time  : 0\n"
        "  .nohz_mode      : 0\n"
        "  .last_tick      : 0 nsecs\n",
        "  .idle_sleeptime : 0 nsecs\n"
        "  .iowait_sleeptime: 0 nsecs\n"
        "  .last_jiffies   : 0\n"
        "  .next_timer     : 0\n"
        "  .idle_expires   : 0 nsecs\n"
        "jiffies: ",
    };
    for (const char *l : lines) {
        KTEST_EXPECT_TRUE(t, has(g_text, l));
        // Names the fragment that was not found, so a failure shows which part of the text
        // differs.
        if (!has(g_text, l))
            ktest_log_str(t, l);
    }
    char jline[40];
    snprintf(jline, sizeof(jline), "jiffies: %llu\n\n", (unsigned long long)jiffies_or_zero());
    KTEST_EXPECT_TRUE(t, has(g_text, jline));
    // Each base names only its own timers.
    KTEST_EXPECT_FALSE(t, has(g_text, " #1: "));
}

void a_cpu_without_a_tick_device(struct ktest *t)
{
    bare_thread th;
    struct timer_list_sink s = buffer_sink();
    timer_list_tickdevice(&s, 1);
    KTEST_EXPECT_TRUE(t, has(g_text, "Per CPU device: 1\nClock Event Device: "));
    // Checks only the 23-character prefix of the tick device line; the mode value after it is not
    // compared.
    KTEST_EXPECT_TRUE(t, !strncmp(g_text, "Tick Device: mode:     ", 23));
}

const struct ktest_case timer_list_cases[] = {
    KTEST_CASE(header_lines),
    KTEST_CASE(a_cpu_block_with_a_queued_timer),
    KTEST_CASE(a_cpu_without_a_tick_device),
    {},
};

} // namespace

KTEST_SUITE(timer_list_text, timer_list_cases);
