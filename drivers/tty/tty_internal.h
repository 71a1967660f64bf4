#pragma once
// Calls the tty core's files share among themselves.
#include <karvo/sched.h>
#include <karvo/tty.h>
#include <asm/page.h>

// Open flags as this system numbers them.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x0080
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0x0800
#endif

// Sleeps up to timeout jiffies or until a signal; what is left.
static inline long tty_sleep_interruptible(long timeout)
{
    __set_current_state(STATE_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

#include <karvo/printk.h>
#include <karvo/ratelimit.h>

// A warning printed at most 10 times in 5 s; the condition's value.
#define tty_warn_limited(cond, ...)                                          \
    ({                                                                       \
        static struct ratelimit_state _rs = RATELIMIT_STATE_INIT(_rs, 5000, 10); \
        bool _c = (cond);                                                    \
        if (_c && __ratelimit(&_rs))                                         \
            pr_warn(__VA_ARGS__);                                            \
        _c;                                                                  \
    })

__BEGIN_DECLS
int __tty_check_change(struct tty_struct *tty, int sig);
int tty_ldiscs_show(char *buf, size_t size);
int tty_check_change(struct tty_struct *tty);
// A fresh record for line idx of the driver, not yet installed.
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
__END_DECLS
