#pragma once
// Stopping and restarting the other thread contexts of an MT core around a
// change of state they share.
#include <karvo/compiler.h>

// Stops the other contexts; the old MVPControl, whose bit 0 says whether
// they were running.
static __always_inline unsigned int dvpe(void)
{
    unsigned int res;
    __asm__ __volatile__(".set push\n\t.set mt\n\tdvpe\t%0\n\tehb\n\t.set pop" : "=r"(res)::"memory");
    return res;
}

// Lets them run again if dvpe found them running.
static __always_inline void evpe(unsigned int prev)
{
    if (prev & 1)
        __asm__ __volatile__(".set push\n\t.set mt\n\tevpe\n\tehb\n\t.set pop" ::: "memory");
}
