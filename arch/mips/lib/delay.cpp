// Microsecond and nanosecond waits scaled by the running CPU's loops per
// jiffy.  The multipliers are 2^32 / 10^6 and 2^32 / 10^9, rounded up, times
// the 1000 jiffies of a second; the product is taken in 64 bits.
#include <karvo/types.h>
#include <asm/cpu-info.h>

extern "C" void __delay(unsigned long loops);

extern "C" void __udelay(unsigned long us)
{
    u64 lpj = current_cpu_data.udelay_val;
    __delay((unsigned long)(((u64)us * lpj * 0x418958ull) >> 32));
}

extern "C" void __ndelay(unsigned long ns)
{
    u64 lpj = current_cpu_data.udelay_val;
    __delay((unsigned long)(((u64)ns * lpj * 0x1388ull) >> 32));
}
