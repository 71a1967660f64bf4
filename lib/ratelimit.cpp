// The rate limiter of repeated messages.
#include <karvo/jiffies.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/spinlock.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
    if (!rs->interval)
        return 1;

    // Never spin here: a caller that finds the state busy simply loses.
    unsigned long flags;
    local_irq_save(flags);
    if (!raw_spin_trylock(&rs->lock)) {
        local_irq_restore(flags);
        return 0;
    }

    // Before the timer code is in the image time stands still at 0: the
    // first interval then never ends, which only keeps the limit strict.
    unsigned long now = jiffies_or_zero();
    if (!rs->begin)
        rs->begin = now;

    if (time_after(now, rs->begin + rs->interval)) {
        if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
            printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
            rs->missed = 0;
        }
        rs->begin = now;
        rs->printed = 0;
    }

    int ret;
    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    raw_spin_unlock(&rs->lock);
    local_irq_restore(flags);
    return ret;
}
