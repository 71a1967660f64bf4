// Job control on terminals: whether a process may touch its controlling
// terminal from outside the foreground group, which terminal controls a
// session, and the ioctl entry every tty node shares.
#include <karvo/capability.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/kdev_t.h>
#include <karvo/rcupdate.h>
#include <karvo/serial_core.h>
#include <karvo/tty_file.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <karvo/tty.h>

#include "tty_internal.h"

// Decides whether a process outside a terminal's foreground process group may read it or change
// its settings, and carries out the signalling that follows. It also records and clears which
// session and foreground group own a terminal, on both the terminal and each process. A session
// leader drops its terminal through disassociate_ctty, which signals the foreground group, forgets
// the terminal's session and group, and then clears the terminal from every member of the session.
// tty_ioctl runs a per-request background check, handles the generic requests itself, and passes
// anything left to the driver and then to the line discipline.
extern "C" int is_current_pgrp_orphaned(void);

// True when the current task has sig blocked or set to SIG_IGN; action[] is indexed from zero, so
// signal n sits at n - 1.
static bool is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) ||
           current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

// Returns 0 when tty is not the caller's controlling terminal, when the terminal has no foreground
// group, or when the caller is in that group. A caller in another group gets one of three results.
// If sig is blocked or ignored, SIGTTIN gives -EIO and SIGTTOU gives 0, so a process that ignores
// SIGTTOU may still write. An orphaned group gets -EIO. Otherwise the signal goes to the caller's
// whole group and -ERESTARTSYS is returned, so the call restarts once the group is continued.
int __tty_check_change(struct tty_struct *tty, int sig)
{
    if (current->signal->tty != tty)
        return 0;

    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    // The group is read under ctrl_lock and a reference is taken, so it stays usable after the
    // lock is dropped while tiocspgrp may replace it.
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
            // Marks the signal pending on this thread at once, so the -ERESTARTSYS return path
            // delivers the stop before the call is retried.
            set_bit(TIF_SIGPENDING, &current_thread_info()->flags);
            ret = -ERESTARTSYS;
        }
    }
    put_pid(tty_pgrp);
    // The warning is printed only after the reference is dropped, and it does not change the
    // result, which is still 0.
    if (!tty_pgrp)
        pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
    return ret;
}

// Used before output-side changes such as setting the foreground group or sending a break.
int tty_check_change(struct tty_struct *tty)
{
    return __tty_check_change(tty, SIGTTOU);
}

// Always returns 0. When ws equals the stored size byte for byte, nothing is signalled or stored.
// Otherwise the foreground group gets SIGWINCH and then the new size is stored. winsize_mutex
// keeps this ordered with tiocgwinsz.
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

// ---- controlling terminals ---------------------------------------------------------

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    struct pid *pgrp = get_pid(tty->pgrp);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return pgrp;
}

// Called with the task-list lock and the caller's signal lock held.
void __proc_set_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(task_pgrp(current));
    tty->session = get_pid(task_session(current));
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (current->signal->tty)
        tty_kref_put(current->signal->tty);
    current->signal->tty = tty_kref_get(tty);
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;
}

// Takes the caller's siglock, which __proc_set_tty needs; the task-list lock must already be held,
// as tiocsctty does.
void proc_set_tty(struct tty_struct *tty)
{
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty(tty);
    spin_unlock_irq(&current->sighand->siglock);
}

// Detaches p from its terminal under p's siglock and drops the terminal reference only after
// unlocking.
void proc_clear_tty(struct task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    struct tty_struct *tty = p->signal->tty;
    p->signal->tty = nullptr;
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    tty_kref_put(tty);
}

// Called with the task-list lock held for reading.
void session_clear_tty(struct pid *session)
{
    struct task_struct *p;
    if (!session)
        return;
    for_each_process(p) {
        if (task_session(p) == session)
            proc_clear_tty(p);
    }
}

// SIGCONT is added only when the leader is not exiting, so stopped members wake to receive the
// hang-up.
static void kill_pgrp_hup(struct pid *pgrp, bool on_exit)
{
    kill_pgrp(pgrp, SIGHUP, on_exit);
    if (!on_exit)
        kill_pgrp(pgrp, SIGCONT, on_exit);
}

// Only a session leader acts. With a terminal, an exit on a non-pty hangs up the whole session,
// and in every other case the foreground group gets SIGHUP. Without a terminal on exit, the group
// saved in tty_old_pgrp is signalled and the function returns. In every case that does not return,
// the terminal forgets its session and group and each session member is detached.
void disassociate_ctty(int on_exit)
{
    if (!current->signal->leader)
        return;

    struct tty_struct *tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            tty_vhangup_session(tty);
        } else {
            struct pid *tty_pgrp = tty_get_pgrp(tty);
            if (tty_pgrp) {
                kill_pgrp_hup(tty_pgrp, on_exit);
                put_pid(tty_pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        // The saved group is taken and cleared under siglock, so only one caller signals it and
        // drops its reference.
        spin_lock_irq(&current->sighand->siglock);
        struct pid *old_pgrp = current->signal->tty_old_pgrp;
        current->signal->tty_old_pgrp = nullptr;
        spin_unlock_irq(&current->sighand->siglock);
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }

    spin_lock_irq(&current->sighand->siglock);
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;
    // Re-read under siglock with its own reference, because the terminal may have changed since
    // get_current_tty.
    tty = tty_kref_get(current->signal->tty);
    spin_unlock_irq(&current->sighand->siglock);
    if (tty) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        tty_kref_put(tty);
    }

    read_lock(&tasklist_lock);
    session_clear_tty(task_session(current));
    read_unlock(&tasklist_lock);
}

// disassociate_ctty returns at once for a non-leader, so proc_clear_tty is what detaches an
// ordinary member that asks to drop its terminal.
void no_tty(void)
{
    disassociate_ctty(0);
    proc_clear_tty(current);
}

void tty_vhangup_session(struct tty_struct *tty)
{
    __tty_hangup(tty, 1);
}

void tty_vhangup_self(void)
{
    struct tty_struct *tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

// ---- the ioctl entry ------------------------------------------------------------------

// Session and window-size requests on a pty master act on its slave.
static struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
    if (TTY_TYPE_WORD(tty->driver) == TTY_WORD_PTY_MASTER)
        tty = tty->link;
    return tty;
}

// Feeds one byte into the line discipline as if it had been received, with a zero flag byte. Only
// the controlling terminal or CAP_SYS_ADMIN may do this. The call returns -EIO when no discipline
// is attached.
static int tiocsti(struct tty_struct *tty, char __user *p)
{
    char ch, mbz = 0;
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (get_user(ch, p))
        return -EFAULT;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(tty, (const u8 *)&ch, &mbz, 1);
    tty_ldisc_deref(ld);
    return 0;
}

static int tiocgwinsz(struct tty_struct *tty, struct winsize __user *arg)
{
    mutex_lock(&tty->winsize_mutex);
    int err = copy_to_user(arg, &tty->winsize, sizeof(*arg)) ? -EFAULT : 0;
    mutex_unlock(&tty->winsize_mutex);
    return err;
}

static int tiocswinsz(struct tty_struct *tty, struct winsize __user *arg)
{
    struct winsize tmp_ws;
    if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &tmp_ws);
    return tty_do_resize(tty, &tmp_ws);
}

// Any nonzero value turns O_NONBLOCK on. f_lock orders this with other updates to f_flags.
static int fionbio(struct file *file, int __user *p)
{
    int nonblock;
    if (get_user(nonblock, p))
        return -EFAULT;
    spin_lock(&file->f_lock);
    if (nonblock)
        file->f_flags |= O_NONBLOCK;
    else
        file->f_flags &= ~O_NONBLOCK;
    spin_unlock(&file->f_lock);
    return 0;
}

// Lock order is tty_lock, then the task-list read lock, then the siglock taken in proc_set_tty. A
// leader already in the tty's session gets 0 and nothing changes. A non-leader, or a process that
// already has a terminal, gets -EPERM. The file must be open for reading unless the caller has
// CAP_SYS_ADMIN.
static int tiocsctty(struct tty_struct *tty, struct file *file, int arg) __no_thread_safety_analysis
{
    int ret = 0;

    tty_lock(tty);
    read_lock(&tasklist_lock);

    if (current->signal->leader && task_session(current) == tty->session)
        goto unlock;

    if (!current->signal->leader || current->signal->tty) {
        ret = -EPERM;
        goto unlock;
    }

    if (tty->session) {
        // Stealing another session's terminal needs the privilege and
        // the explicit request.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            // Every member of the current owning session is detached before the terminal passes to
            // the caller.
            session_clear_tty(tty->session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }

    if (!(file->f_mode & FMODE_READ) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto unlock;
    }

    proc_set_tty(tty);
unlock:
    read_unlock(&tasklist_lock);
    tty_unlock(tty);
    return ret;
}

// When tty differs from real_tty the caller holds a pty master and may read its slave's group
// without controlling it. A terminal with no group reports 0.
static int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    struct pid *pid = tty_get_pgrp(real_tty);
    int ret = put_user(pid ? pid_vnr(pid) : 0, p);
    put_pid(pid);
    return ret;
}

// Tries pgrp as a group id first, then as a process id; null when neither names a live task.
static struct pid *session_of_pgrp(struct pid *pgrp)
{
    struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
    if (p == nullptr)
        p = pid_task(pgrp, PIDTYPE_PID);
    return p ? task_session(p) : nullptr;
}

// Sets the foreground group only for the caller's own controlling terminal and only to a group in
// the caller's session. An -EIO from the background check, meaning ignored-signal reads or an
// orphaned group, is reported as -ENOTTY. A missing group gives -ESRCH, and a group in another
// session gives -EPERM.
static int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
    struct pid *pgrp;
    pid_t pgrp_nr;
    int retval = tty_check_change(real_tty);

    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;
    if (!current->signal->tty || current->signal->tty != real_tty ||
        real_tty->session != task_session(current))
        return -ENOTTY;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;
    // The RCU read section keeps the looked-up pid valid until get_pid takes a reference.
    rcu_read_lock();
    pgrp = find_vpid(pgrp_nr);
    retval = -ESRCH;
    if (!pgrp)
        goto out_unlock;
    retval = -EPERM;
    if (session_of_pgrp(pgrp) != task_session(current))
        goto out_unlock;
    retval = 0;
    spin_lock_irq(&real_tty->ctrl_lock);
    put_pid(real_tty->pgrp);
    real_tty->pgrp = get_pid(pgrp);
    spin_unlock_irq(&real_tty->ctrl_lock);
out_unlock:
    rcu_read_unlock();
    return retval;
}

// Reports -ENOTTY when the caller does not control the terminal, unless it holds the pty master,
// and also when the terminal has no session.
static int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    if (!real_tty->session)
        return -ENOTTY;
    return put_user(pid_vnr(real_tty->session), p);
}

// Uses the non-waiting reference, so it returns -EIO while a switch or hang-up holds the
// discipline semaphore.
static int tiocgetd(struct tty_struct *tty, int __user *p)
{
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return -EIO;
    int ret = put_user(ld->ops->num, p);
    tty_ldisc_deref(ld);
    return ret;
}

static int tiocsetd(struct tty_struct *tty, int __user *p)
{
    int disc;
    if (get_user(disc, p))
        return -EFAULT;
    return tty_set_ldisc(tty, disc);
}

// A negative value from the driver is returned as the error; otherwise the line bits are written
// to user space.
static int tty_tiocmget(struct tty_struct *tty, int __user *p)
{
    if (!tty->ops->tiocmget)
        return -EINVAL;
    int retval = tty->ops->tiocmget(tty);
    if (retval >= 0)
        retval = put_user(retval, p);
    return retval;
}

#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

// Only the five bits in lines reach the driver. For TTY_IOC_SET_MODEM_LINES with val = TIOCM_DTR:
// set = 0x002 and clear = ~0x002 & 0xE006 = 0xE004, so DTR is raised and RTS, OUT1, OUT2 and LOOP
// are dropped.
static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned __user *p)
{
    unsigned int set, clear, val;
    if (!tty->ops->tiocmset)
        return -EINVAL;
    if (get_user(val, p))
        return -EFAULT;
    set = clear = 0;
    const unsigned lines = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    switch (cmd) {
    case TTY_IOC_SET_MODEM_BITS:
        set = val;
        break;
    case TTY_IOC_CLEAR_MODEM_BITS:
        clear = val;
        break;
    case TTY_IOC_SET_MODEM_LINES:
        set = val;
        clear = ~val;
        break;
    }
    return tty->ops->tiocmset(tty, set & lines, clear & lines);
}

// Zeroed first, so any counter the driver leaves unset reaches user space as 0. The -EINVAL given
// when the driver has no counters lets tty_ioctl pass the request on.
static int tty_tiocgicount(struct tty_struct *tty, void __user *arg)
{
    struct serial_icounter_struct icount;
    static_assert(sizeof(icount) == 80, "the counter record user space sees");
    memset(&icount, 0, sizeof(icount));
    if (!tty->ops->get_icount)
        return -EINVAL;
    int retval = tty->ops->get_icount(tty, &icount);
    if (retval != 0)
        return retval;
    return copy_to_user(arg, &icount, sizeof(icount)) ? -EFAULT : 0;
}

// Only logs; the request still goes on to the driver.
static void tty_warn_deprecated_flags(void __user *ss)
{
    int flags;
    if (get_user(flags, (int __user *)((char __user *)ss + 16)))
        return;
    flags &= 0x8700;
    tty_warn_limited(flags != 0, "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
                     "tty_warn_deprecated_flags", current->comm, flags);
}

// The 32-bit user encoding of a device number.
static u32 tty_encode_dev(dev_t dev)
{
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    // Requests not handled here go first to the driver's ioctl, and if it answers -ENOIOCTLCMD
    // then to the line discipline.
    struct tty_struct *tty = file_tty(file);
    void __user *p = (void __user *)arg;
    int retval;

    if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
        return -EINVAL;

    struct tty_struct *real_tty = tty_pair_get_tty(tty);

    // Requests that change what the line sends wait for what it holds.
    switch (cmd) {
    case TTY_IOC_SET_LDISC:
    case TTY_IOC_BREAK_ON:
    case TTY_IOC_BREAK_OFF:
    case TTY_IOC_SEND_BREAK:
    case TTY_IOC_SEND_BREAK_TENTHS:
        // Requests that need the background check fail here before any waiting.
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        // Ending a break does not wait; the others drain pending output first and give -EINTR if a
        // signal arrives.
        if (cmd != TTY_IOC_BREAK_OFF) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TTY_IOC_INJECT_INPUT:
        return tiocsti(tty, (char __user *)p);
    case TTY_IOC_GET_WINSIZE:
        return tiocgwinsz(real_tty, (struct winsize __user *)p);
    case TTY_IOC_SET_WINSIZE:
        return tiocswinsz(real_tty, (struct winsize __user *)p);
    case TTY_IOC_REDIRECT_CONSOLE:
        return real_tty != tty ? -EINVAL : tioccons(file);
    case TTY_IOC_SET_NONBLOCK:
        return fionbio(file, (int __user *)p);
    case TTY_IOC_SET_EXCLUSIVE:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TTY_IOC_CLEAR_EXCLUSIVE:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TTY_IOC_GET_EXCLUSIVE: {
        int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
        return put_user(excl, (int __user *)p);
    }
    case TTY_IOC_DROP_CTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TTY_IOC_SET_CTTY:
        return tiocsctty(real_tty, file, (int)arg);
    case TTY_IOC_GET_FG_GROUP:
        return tiocgpgrp(tty, real_tty, (pid_t __user *)p);
    case TTY_IOC_SET_FG_GROUP:
        return tiocspgrp(tty, real_tty, (pid_t __user *)p);
    case TTY_IOC_GET_SESSION:
        return tiocgsid(tty, real_tty, (pid_t __user *)p);
    case TTY_IOC_GET_LDISC:
        return tiocgetd(tty, (int __user *)p);
    case TTY_IOC_SET_LDISC:
        return tiocsetd(tty, (int __user *)p);
    case TTY_IOC_HANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TTY_IOC_GET_DEVICE: {
        u32 ret = tty_encode_dev(tty_devnum(real_tty));
        return put_user(ret, (u32 __user *)p);
    }
    case TTY_IOC_BREAK_ON:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TTY_IOC_BREAK_OFF:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TTY_IOC_SEND_BREAK:
        // Only the historical zero argument asks for a break.
        return arg ? 0 : send_break(tty, 250);
    case TTY_IOC_SEND_BREAK_TENTHS:
        // The argument is in tenths of a second: 3 gives 300 ms and 0 gives 250 ms.
        return send_break(tty, arg ? (unsigned)arg * 100 : 250);
    case TTY_IOC_GET_MODEM_LINES:
        return tty_tiocmget(tty, (int __user *)p);
    case TTY_IOC_SET_MODEM_LINES:
    case TTY_IOC_CLEAR_MODEM_BITS:
    case TTY_IOC_SET_MODEM_BITS:
        return tty_tiocmset(tty, cmd, (unsigned __user *)p);
    case TTY_IOC_GET_COUNTERS:
        retval = tty_tiocgicount(tty, p);
        // -EINVAL means the driver has no counters, so the request falls through to the driver and
        // discipline ioctls.
        if (retval != -EINVAL)
            return retval;
        break;
    case TTY_IOC_FLUSH:
        // Only the receive buffer is flushed here; the request continues below so the discipline
        // can flush its own side.
        if (arg == TCIFLUSH || arg == TCIOFLUSH)
            tty_buffer_flush(tty, nullptr);
        break;
    case TTY_IOC_SET_SERIAL_INFO:
        tty_warn_deprecated_flags(p);
        break;
    }

    if (tty->ops->ioctl) {
        retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, file, cmd, arg);
        // A discipline that does not know the request yields -ENOTTY, and one with no ioctl at all
        // yields -EINVAL.
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}
