#pragma once
// The tick count: 1000 per second, the low word of jiffies_64.  Compare
// tick values with the time_after() family: the count wraps.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define HZ 1000

__BEGIN_DECLS
extern volatile unsigned long jiffies;
__END_DECLS

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
