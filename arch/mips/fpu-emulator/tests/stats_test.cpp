// The counter files' getter: the sum over the online CPUs.
#include <karvo/cpumask.h>
#include <karvo/ktest.h>

#include "../cp1emu.h"
#include "fpu_test_env.h"

namespace {

void getter_sums_online_cpus_in_32_bits(struct ktest *t)
{
    // 0xfffffffe + 3 wraps to 1, which shows the sum is taken in 32 bits.
    fpuemustats[0].loads = 0xfffffffe;
    fpuemustats[1].loads = 3;
    fpuemustats[0].ds_emul = 5;
    fpuemustats[1].ds_emul = 7;
    // Starting v at all ones shows that the getter writes all 64 bits, not just the low half.
    u64 v = ~0ull;
    // The getter takes the counter's byte offset in struct fpuemu_stats as its data pointer.
    void *loads = (void *)__builtin_offsetof(struct fpuemu_stats, loads);
    void *ds_emul = (void *)__builtin_offsetof(struct fpuemu_stats, ds_emul);

    // Bits 0 and 1 set: CPUs 0 and 1 online.
    __cpu_online_mask.bits[0] = 0x3;
    KTEST_EXPECT_EQ(t, fpuemu_stat_get(loads, &v), 0);
    KTEST_EXPECT_EQ(t, v, 1ull);   // wrapped, high half 0
    KTEST_EXPECT_EQ(t, fpuemu_stat_get(ds_emul, &v), 0);
    KTEST_EXPECT_EQ(t, v, 12ull);

    __cpu_online_mask.bits[0] = 0x2;   // CPU 0 offline: not counted
    KTEST_EXPECT_EQ(t, fpuemu_stat_get(ds_emul, &v), 0);
    KTEST_EXPECT_EQ(t, v, 7ull);
}

const struct ktest_case fpuemu_stats_cases[] = {
    KTEST_CASE(getter_sums_online_cpus_in_32_bits),
    {},
};

} // namespace

KTEST_SUITE_FULL(fpuemu_stats, fpuemu_stats_cases, fpu_test_init, fpu_test_exit);
