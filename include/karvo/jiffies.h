#pragma once
// The tick count: 1000 per second, the low word of jiffies_64.  Compare
// tick values with the time_after() family: the count wraps.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define HZ 1000

__BEGIN_DECLS
// Weak until the timer code is linked in: boot code that runs before the
// first tick may read the count through jiffies_or_zero().
extern volatile unsigned long jiffies __weak;
__END_DECLS

// The tick count, or 0 in an image without the timer code.
static inline unsigned long jiffies_or_zero(void)
{
    return &jiffies ? jiffies : 0;
}

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
