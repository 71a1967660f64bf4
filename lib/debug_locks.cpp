// The global lock-debugging switch.
#include <karvo/atomic.h>
#include <karvo/debug_locks.h>
#include <karvo/printk.h>

extern "C" {
int debug_locks = 1;
int debug_locks_silent;
}

extern "C" int debug_locks_off(void)
{
    // One exchange decides, so of several CPUs turning it off at once
    // exactly one sees the old non-zero value.
    if (xchg(&debug_locks, 0)) {
        if (!debug_locks_silent) {
            console_verbose();
            return 1;
        }
    }
    return 0;
}
