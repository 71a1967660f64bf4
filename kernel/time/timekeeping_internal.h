#pragma once
// What the timekeeper's own files share: the fast-reader latches, the
// offsets table and the sleep-time histogram.
#include <karvo/bitops.h>
#include <karvo/timekeeping.h>

struct tk_fast {
    seqcount_t seq;
    struct tk_read_base base[2];
    ktime_t offs_boot[2];
};

__BEGIN_DECLS
extern struct tk_fast tk_fast_mono;
extern struct tk_fast tk_fast_raw;
// Bin n counts suspends of s whole seconds with floor(log2(s)) + 1 = n.
extern unsigned int sleep_time_bin[32];
void tk_debug_account_sleep_time(const struct timespec64 *t);
__END_DECLS

static inline ktime_t *tk_offsets(struct timekeeper *tk, enum tk_offsets offs)
{
    switch (offs) {
    case TK_OFFS_BOOT:
        return &tk->offs_boot;
    case TK_OFFS_TAI:
        return &tk->offs_tai;
    default:
        return &tk->offs_real;
    }
}

static inline int ilog2_u64(u64 v)
{
    return v ? 63 - __builtin_clzll(v) : 0;
}
