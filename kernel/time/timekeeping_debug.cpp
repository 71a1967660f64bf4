// The histogram of suspend lengths.
#include <karvo/printk.h>

#include "timekeeping_internal.h"

extern "C" {

unsigned int sleep_time_bin[32];

void tk_debug_account_sleep_time(const struct timespec64 *t)
{
    u64 s = (u64)t->tv_sec;
    // Only whole seconds count: s = 0 goes to bin 0, s = 5 to bin 3, and s of 2^31 or more is
    // clamped to bin 31.
    int bin = s ? ilog2_u64(s) + 1 : 0;
    if (bin > 31)
        bin = 31;
    sleep_time_bin[bin]++;
    printk_deferred(KERN_INFO "Suspended for %lld.%03lu seconds\n", (long long)t->tv_sec,
                    (unsigned long)(t->tv_nsec / NSEC_PER_MSEC));
}

} // extern "C"
