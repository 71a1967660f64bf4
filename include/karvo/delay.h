#pragma once
// Busy-wait delays, calibrated by the delay-loop code; the routines are the
// architecture's and stay weak until they land.
#include <karvo/compiler.h>

__BEGIN_DECLS
void __delay(unsigned long loops) __weak;
void __udelay(unsigned long us) __weak;
void __ndelay(unsigned long ns) __weak;

// Sleeping delays, on the timer wheel and the high-resolution timers.
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
__END_DECLS

#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)

static inline void mdelay(unsigned long ms)
{
    while (ms--)
        __udelay(1000);
}
