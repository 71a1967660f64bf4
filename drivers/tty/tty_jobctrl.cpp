// Job control on terminals: whether a process may touch its controlling
// terminal from outside the foreground group.
#include <karvo/errno.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/tty.h>

#include "tty_internal.h"

extern "C" int is_current_pgrp_orphaned(void);

static bool is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) ||
           current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

int __tty_check_change(struct tty_struct *tty, int sig)
{
    if (current->signal->tty != tty)
        return 0;

    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    struct pid *tty_pgrp = get_pid(tty->pgrp);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);

    struct pid *pgrp = task_pgrp(current);
    int ret = 0;
    if (tty_pgrp && pgrp != tty_pgrp) {
        if (is_ignored(sig)) {
            if (sig == SIGTTIN)
                ret = -EIO;
        } else if (is_current_pgrp_orphaned()) {
            ret = -EIO;
        } else {
            kill_pgrp(pgrp, sig, 1);
            set_bit(TIF_SIGPENDING, &current_thread_info()->flags);
            ret = -ERESTARTSYS;
        }
    }
    put_pid(tty_pgrp);
    if (!tty_pgrp)
        pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
    return ret;
}

int tty_check_change(struct tty_struct *tty)
{
    return __tty_check_change(tty, SIGTTOU);
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
    mutex_lock(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        goto done;

    {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        struct pid *pgrp = get_pid(tty->pgrp);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        put_pid(pgrp);
    }
    tty->winsize = *ws;
done:
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}
