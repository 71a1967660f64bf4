#pragma once
// Holding softirqs off on the running CPU.  The enable side lives with the
// softirq code, which runs whatever became pending meanwhile.
#include <karvo/compiler.h>
#include <karvo/preempt.h>

// The softirq code's, weak until it is linked in.  Without it no softirq
// can be pending, and enabling them again only drops the count.
__BEGIN_DECLS
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) __weak;
void _local_bh_enable(void);
__END_DECLS

static __always_inline void local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    if (__local_bh_enable_ip) {
        __local_bh_enable_ip(ip, cnt);
    } else {
        barrier();
        __preempt_count_sub((int)cnt);
    }
}

static __always_inline void local_bh_disable(void)
{
    __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    barrier();
}

static __always_inline void local_bh_enable(void)
{
    local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}
